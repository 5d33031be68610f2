/*
 * Replaces the payload of a project's settings item and keeps an index of the dataset columns that
 * table items read. An update checks the caller, loads the item with its layer, then writes
 * payload and index in one transaction. When a column is deleted, the synchronizer callback looks
 * up the affected items in that index, takes the column out of their payloads and clears its index
 * rows. Both paths depend on index and payload agreeing: an item without index rows is not found
 * by the callback.
 */
#include "dashboard/backend/internal/use-cases/settings-item-use-case/settings_item_use_case.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/backend/db-connector/tx/db_handle.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/models/columns.hpp"

namespace dashboard::internal::use_cases::settings_item_use_case {

namespace {

namespace ar = services::access_rights_service;
using ::tools::platform::Error;
using ::tools::platform::fail;

// The one item type that has index rows; the callback leaves items of other types unchanged.
constexpr const char* kTable = "table";
constexpr std::int64_t kRoleMask =
    services::role_model_service::kProjectsView | services::role_model_service::kProjectsFull;

// Builds the context put around an error: wrap_text("Update", "HasAccessRights") gives
// "settings_item_use_case useCase Update HasAccessRights failed".
std::string wrap_text(std::string_view op, std::string_view step) {
  return fmt::format("settings_item_use_case useCase {} {} failed", op, step);
}

// The table payload's object and its data option, or the decoding error. The record is decoded whole, so a
// payload that is not a table's (a type that is not a number, say) is refused.
struct TablePayload {
  // Keeps members the record does not know, and keeps them in stored order, so the payload can be
  // written back with one member changed.
  nlohmann::ordered_json object;
  // The typed reading of the same payload; its data option is the part used here.
  models::SettingsItemTable record;
};
// Turns the exceptions of the JSON library into an error result, so callers can choose between
// ignoring a bad payload and failing.
Result<TablePayload> decode_table(const models::PayloadType& payload) {
  try {
    TablePayload out;
    out.object = nlohmann::ordered_json::parse(payload.view());
    // Text such as [1] or 5 is valid JSON and parses without an exception, so it has to be refused
    // separately.
    if (!out.object.is_object()) return fail("the table payload is not an object");
    out.object.get_to(out.record);
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Keeps nothing between calls but its dependencies; the state lives in the item and index tables.
class useCase final : public UseCase {
 public:
  useCase(std::shared_ptr<::db_connector::tx::Injector> injector,
          std::shared_ptr<repository::db::SettingsItemRepo> items,
          std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
          std::shared_ptr<services::role_model_service::Interface> roles, std::shared_ptr<ar::Service> rights,
          std::shared_ptr<const services::data_option_service::DataOptionService> data_options,
          std::shared_ptr<const ::tools::logging::Logger> log)
      : injector_(::tools::di::NotNil(std::move(injector))),
        items_(::tools::di::NotNil(std::move(items))),
        item_columns_(::tools::di::NotNil(std::move(item_columns))),
        roles_(::tools::di::NotNil(std::move(roles))),
        rights_(::tools::di::NotNil(std::move(rights))),
        data_options_(::tools::di::NotNil(std::move(data_options))),
        log_(::tools::di::NotNil(std::move(log))) {}

  Result<UpdatedItem> Update(const UserContext& ctx, std::uint64_t project_id, std::uint64_t item_id,
                             const RequestUpdate& request) override {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), kRoleMask))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    // The right is checked on the project the caller named, which says nothing yet about the item.
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = project_id, .Right = ar::kAccessEdit}),
        wrap_text("Update", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden("not enough access rights"));

    auto loaded = items_->Get(ctx, item_id);
    if (!loaded) return fail(repository::db::not_found());
    UpdatedItem out{.item = std::move(loaded->first), .layer = std::move(loaded->second)};
    // Ties the item to the project whose rights were checked. With edit access to project 5, an
    // item whose layer is in project 9 is refused; without this test it would be changed.
    if (out.layer.project_id != project_id)
      return fail(::tools::server_errors::BadRequest("the settings item do not belong to this project"));
    // Without a payload in the request the item is written back as loaded, and its index is still
    // rebuilt.
    if (request.payload) out.item.payload = models::PayloadType(*request.payload);

    // An error from either write makes the whole transaction fail, so a new payload is not kept
    // beside an old index.
    Status saved = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      // The repositories take a user context, so one is built over the transaction's context with
      // the caller's as parent; passing ctx itself would bypass the transaction.
      auto tx_ctx = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK(items_->Update(tx_ctx, item_id, out.item));
      // The column index follows the stored payload, so a later column deletion finds this item.
      return reindex(tx_ctx, out.item);
    });
    if (!saved) return std::unexpected(saved.error().wrap(wrap_text("Update", "Update")));
    // Returns the item as it was sent to the repository, without reading it again.
    return out;
  }

  // The callback holds a plain pointer to this object, so the use case must outlive whoever keeps
  // the callback.
  DeleteColumnsCallback SynchronizerDeleteColumns() override {
    return [this](const Ctx& ctx, ::tools::db::Conn& conn, std::uint64_t column_id) -> Status {
      return delete_column(ctx, conn, column_id);
    };
  }

 private:
  // Replaces the item's index rows by the columns its table payload names; other items have none.
  Status reindex(const UserContext& ctx, const models::SettingsItem& item) {
    // Old rows go first and for each type, so columns the new payload no longer names do not
    // linger in the index.
    KV_CHECK(item_columns_->Delete(ctx, {item.id}));
    if (item.type != kTable) return {};
    auto table = decode_table(item.payload);
    // The update still succeeds, and the item is left without index rows because the old ones are
    // already deleted.
    if (!table) return {};  // stored as sent; nothing to index
    std::vector<models::SettingsItemColumn> rows;
    // Item 12 on dataset 3 with columns 8 and 9 gives the rows (12, 3, 8) and (12, 3, 9).
    for (auto column : data_options_->ExtractColumnsFromDataOption(table->record.data_option))
      rows.push_back(
          {.settings_item_id = item.id, .dataset_id = table->record.data_option.dataset_id, .column_id = column});
    return item_columns_->Create(ctx, rows);
  }

  Status delete_column(const Ctx& ctx, ::tools::db::Conn& conn, std::uint64_t column_id) {
    // The work runs on the connection lent by the synchronizer, and no transaction is opened or
    // committed here. The system context stands in for a user, as no caller's role or right is
    // checked on this path.
    auto uc = UserContext::New(injector_->WithTX(ctx, ::db_connector::tx::DB::borrow(conn)),
                               {::tools::user_context::AsSystemContext()});
    auto ids = KV_TRY_WRAP(item_columns_->GetTableIdsByColumnId(uc, column_id),
                           wrap_text("SynchronizerDeleteColumns", "GetTableIdsByColumnId"));
    // The first error ends the loop; changes already made for earlier items remain on the lent
    // connection for its owner to settle. With no ids nothing is written and the result is
    // success.
    for (auto id : ids) {
      auto loaded = KV_TRY_WRAP(items_->Get(uc, id), wrap_text("UpSynchronizerDeleteColumns", "Get"));
      auto& item = loaded.first;
      if (item.type != kTable) continue;
      auto table = decode_table(item.payload);
      // Stricter than reindex: an unreadable table stops the deletion here, since the column could
      // not be taken out of it.
      if (!table) return std::unexpected(table.error().wrap(wrap_text("SynchronizerDeleteColumns", "Unmarshal")));
      // Only the data option is rewritten: every other member of the payload stays as stored.
      auto option = data_options_->RecreateDataOptionWithoutColumn(std::move(table->record.data_option), column_id);
      std::string payload;
      // Both the conversion and dump can throw, the latter on a string that is not valid UTF-8, so
      // both are inside the try.
      try {
        table->object["dataOption"] = nlohmann::ordered_json(option);
        payload = table->object.dump();
      } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap(wrap_text("SynchronizerDeleteColumns", "Marshal")));
      }
      item.payload = models::PayloadType(std::move(payload));
      KV_CHECK_WRAP(items_->Update(uc, id, item),
                    "settings_item_use_case useCase SynchronizerDeleteColumns Update Update");
      // Takes the column and not the item. The ids were fetched before the loop, so removing rows
      // here does not cut the list short.
      KV_CHECK_WRAP(item_columns_->DeleteByColumnId(uc, column_id),
                    wrap_text("SynchronizerDeleteColumns", "DeleteByColumnId"));
      log_->infof("SynchronizerDeleteColumns remove column with id {}, SynchronizerDeleteColumns settingsItem by id {}",
                  column_id, id);
    }
    return {};
  }

  // Opens the transaction of an update, and wraps the lent connection in a context for a column
  // deletion.
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::db::SettingsItemRepo> items_;
  // The index from a column to the items using it: rebuilt by reindex, read and cleared by
  // delete_column.
  std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns_;
  std::shared_ptr<services::role_model_service::Interface> roles_;
  std::shared_ptr<ar::Service> rights_;
  // Both lists the columns of a data option and removes one from it, so indexing and deletion
  // share one reading of the option.
  std::shared_ptr<const services::data_option_service::DataOptionService> data_options_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
};

}  // namespace

// The constructor passes each argument through NotNil, so a missing dependency shows when the
// object is built and not at its first use.
std::shared_ptr<UseCase> NewLayerUseCase(
    std::shared_ptr<::db_connector::tx::Injector> injector, std::shared_ptr<repository::db::SettingsItemRepo> items,
    std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
    std::shared_ptr<services::role_model_service::Interface> roles, std::shared_ptr<ar::Service> rights,
    std::shared_ptr<const services::data_option_service::DataOptionService> data_options,
    std::shared_ptr<const ::tools::logging::Logger> log) {
  return std::make_shared<useCase>(std::move(injector), std::move(items), std::move(item_columns), std::move(roles),
                                   std::move(rights), std::move(data_options), std::move(log));
}

}  // namespace dashboard::internal::use_cases::settings_item_use_case
