/*
 * Stores the layers of a project together with their settings items, the bindings between those
 * items and an index of the columns that table items use. Callers name the ends of a binding by
 * item uid while the database uses ids, so a save first stores the layer, which gives its items
 * their ids, then translates the bindings and writes them and the index. Creating and copying a
 * single layer share one path that picks a free name and the next order. Update opens its own
 * transaction; the other writes run in the context they are given, so they are undone together
 * only if it carries a transaction.
 */
#include "dashboard/backend/internal/services/layer-service/layer_service.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/models/columns.hpp"

namespace dashboard::internal::services::layer_service {

// Only the exact code "en" gives English; any other value, an empty one included, gives Russian.
std::string DefaultLayerName(const std::string& language) { return language == "en" ? "Layer" : "Слой"; }

// The addition starts with its own space because it is appended directly: "Sales" becomes "Sales -
// copy".
std::string DefaultCopiedLayerNameAddition(const std::string& language) {
  return language == "en" ? " - copy" : " - копия";
}

namespace {

using ::tools::platform::Ctx;
using ::tools::platform::Status;

// "already exists" on the field name.
::tools::platform::Error name_taken() {
  namespace se = ::tools::server_errors;
  se::ServiceError e(se::kValidationError, "Validation request error", "already exists", 400);
  // The same finding is given twice, as JSON here and as a typed entry below; keep the two in
  // step.
  e.Errors = nlohmann::json::object({{"name", {{"key", "exists"}, {"condition", ""}}}});
  e.ValidationErrors["name"] = se::ValidationErrorField{"name", "exists", ""};
  return e.error();
}

// A binding whose uid names no item of the layer: the whole save is refused, nothing of it stays.
Status check_resolved(const std::vector<models::SettingsBinding>& bindings) {
  // An id of 0 is how BindingSettingsUidToId marks a uid it did not find. Either end being 0
  // refuses the save; an empty list passes.
  for (const auto& b : bindings)
    if (b.settings_item_id == 0 || b.bind_settings_item_id == 0)
      return ::tools::platform::fail(
          ::tools::server_errors::BadRequest("a binding names a settings item the layer does not have").error());
  return {};
}

// An item's own columns, for a store under another layer: no id, dates, layer, widget or bindings.
models::SettingsItem fresh_item(const models::SettingsItem& s) {
  // The uid is kept although the id is dropped: it is the only link by which bindings find the
  // item again once it is stored under a new id.
  models::SettingsItem item;
  item.type = s.type;
  item.uid = s.uid;
  item.widget_id = s.widget_id;
  item.svg_id = s.svg_id;
  item.payload = s.payload;
  item.gridster_settings = s.gridster_settings;
  return item;
}

// What a request item brings: its own columns and, when it names one, its id; nested records are dropped.
models::SettingsItem request_item(const models::SettingsItem& s) {
  // Update uses this so that the ids sent in the request survive, whereas create takes fresh_item
  // and lets the store number every item.
  auto item = fresh_item(s);
  item.id = s.id;
  return item;
}

// Holds only its collaborators and keeps nothing between calls. Each of them passes through NotNil
// on construction, so the methods use them without checking.
class service final : public Service {
 public:
  service(std::shared_ptr<repository::db::LayerRepo> layers,
          std::shared_ptr<repository::db::SettingsBindingRepo> bindings,
          std::shared_ptr<::db_connector::tx::Injector> injector,
          std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
          std::shared_ptr<const data_option_service::DataOptionService> data_options)
      : layers_(::tools::di::NotNil(std::move(layers))),
        bindings_(::tools::di::NotNil(std::move(bindings))),
        injector_(::tools::di::NotNil(std::move(injector))),
        item_columns_(::tools::di::NotNil(std::move(item_columns))),
        data_options_(::tools::di::NotNil(std::move(data_options))) {}

  // Turns stored bindings into the uid form. With items 7 "a" and 9 "b", a binding from 7 to 9
  // becomes "a" to "b". An id outside `items` gives an empty uid; the binding itself is not
  // dropped.
  std::vector<SettingsBinding> BindingSettingsIdToUid(const std::vector<models::SettingsItem>& items) const override {
    std::unordered_map<std::uint64_t, std::string> uid;
    // All uids are collected before any binding is read, since a binding may point to an item
    // further down the list.
    for (const auto& s : items) uid[s.id] = s.uid;
    const auto uid_of = [&](std::uint64_t id) {
      auto it = uid.find(id);
      return it == uid.end() ? std::string() : it->second;
    };
    std::vector<SettingsBinding> out;
    for (const auto& s : items)
      for (const auto& b : s.bindings)
        out.push_back({.SettingsItemUid = uid_of(b.settings_item_id),
                       .BindWithUid = uid_of(b.bind_settings_item_id),
                       .DatasetId = b.dataset_id,
                       .ColumnId = b.column_id,
                       .BindingType = b.binding_type});
    return out;
  }

  // The reverse of BindingSettingsIdToUid. The items must already be stored, as their ids are what
  // it looks up. A missing and an empty list both give no bindings; an unknown uid gives id 0,
  // which check_resolved can then report.
  std::vector<models::SettingsBinding> BindingSettingsUidToId(
      const std::optional<std::vector<SettingsBinding>>& bindings,
      const std::vector<models::SettingsItem>& items) const override {
    std::vector<models::SettingsBinding> out;
    if (!bindings || bindings->empty()) return out;
    std::unordered_map<std::string, std::uint64_t> id;
    for (const auto& s : items) id[s.uid] = s.id;  // a later item of the same uid wins
    const auto id_of = [&](const std::string& uid) {
      auto it = id.find(uid);
      return it == id.end() ? std::uint64_t{0} : it->second;
    };
    for (const auto& b : *bindings) {
      models::SettingsBinding stored;
      stored.settings_item_id = id_of(b.SettingsItemUid);
      stored.bind_settings_item_id = id_of(b.BindWithUid);
      stored.dataset_id = b.DatasetId;
      stored.column_id = b.ColumnId;
      // An empty type is stored as "suggest".
      stored.binding_type = b.BindingType.empty() ? "suggest" : b.BindingType;
      out.push_back(std::move(stored));
    }
    return out;
  }

  // Builds a save request from the stored layer and hands it to create, which also settles name
  // clashes: if "Sales - copy" is taken, the copy is called "Sales - copy1".
  Result<models::Layer> Copy(const UserContext& ctx, const models::Layer& layer, const models::Project& project,
                             const std::string& language) override {
    // Gives the reference below something to bind to when the layer has no settings, without
    // copying the items when it has.
    static const std::vector<models::SettingsItem> none;
    const auto& items = layer.settings ? *layer.settings : none;
    SaveRequest request{.Name = layer.name + DefaultCopiedLayerNameAddition(language)};
    request.Settings.emplace();
    for (const auto& s : items) request.Settings->push_back(fresh_item(s));
    // Reads the original items, not the request's, because fresh_item has already dropped the ids
    // and bindings needed here.
    request.Bindings = BindingSettingsIdToUid(items);
    // The project's layers as they are now, not as the caller read them.
    models::Project target = project;
    // With no list present, create reads the layers again before it picks a name and order.
    // `target` is a copy, so the caller's project does not gain the new layer in its list.
    target.layers.reset();
    return KV_TRY_WRAP(create(ctx, target, request, false), "layer_service service Copy Create failed");
  }

  // Copies layer by layer and stops at the first failure. Name and order are taken over as they
  // are, without create's search for a free name. A source project whose layers are absent counts
  // as nothing to copy.
  Status CopyLayersToNewProject(const UserContext& ctx, const models::Project& from,
                                const models::Project& to) override {
    if (!from.layers) return {};
    for (const auto& source : *from.layers) {
      static const std::vector<models::SettingsItem> none;
      const auto& items = source.settings ? *source.settings : none;
      models::Layer layer;
      layer.project_id = to.id;
      layer.order = source.order;
      layer.name = source.name;
      layer.settings.emplace();
      for (const auto& s : items) layer.settings->push_back(fresh_item(s));
      // Must come first: the bindings and the index below use the item ids that this store puts
      // into layer.settings.
      KV_CHECK_WRAP(layers_->Create(ctx, layer), "layer_service service CopyLayersToNewProject Create failed");
      // Goes from old id to uid to new id. If source item 7 has uid "a" and its copy was stored as
      // 31, a binding end of 7 becomes 31.
      auto bindings = BindingSettingsUidToId(BindingSettingsIdToUid(items), *layer.settings);
      KV_CHECK_WRAP(bindings_->Create(ctx, bindings), "layer_service service CopyLayersToNewProject Create failed");
      KV_CHECK_WRAP(index_items(ctx, *layer.settings, false),
                    "layer_service service CopyLayersToNewProject Create failed");
    }
    return {};
  }

  // Strict, as the payloads come from a request. On success the stored layer is also added to
  // project.layers.
  Result<models::Layer> Create(const UserContext& ctx, models::Project& project, const SaveRequest& request) override {
    return create(ctx, project, request, true);
  }

  // Checks ownership and name first, then replaces the layer, its bindings and its column index in
  // one transaction. Unlike create, a taken name is refused here, not numbered.
  Result<models::Layer> Update(const UserContext& ctx, const models::Project& project, std::uint64_t layer_id,
                               const SaveRequest& request) override {
    auto layer = KV_TRY_WRAP(layers_->Get(ctx, layer_id), "layer_service service Update Get failed");
    // A layer of another project is answered as if it did not exist.
    if (layer.project_id != project.id) return std::unexpected(repository::db::not_found());
    auto taken = KV_TRY_WRAP(layers_->AlreadyExists(ctx, layer_id, project.id, request.Name),
                             "layer_service service AlreadyExists Get failed");
    if (taken) return std::unexpected(name_taken());
    layer.name = request.Name;
    layer.layer_type = request.LayerType;
    // Absent settings leave the items as Get read them, and absent display bindings are kept
    // likewise. Name and layer type are overwritten on every call.
    if (request.Settings) {
      layer.settings.emplace();
      for (const auto& s : *request.Settings) layer.settings->push_back(request_item(s));
    }
    if (request.DisplayBindings) layer.display_bindings = *request.DisplayBindings;
    models::Layer out;
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      // Joins the transaction's context with the caller's user context. Every repository call in
      // this block must take uc; one made with ctx would run outside the transaction.
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK_WRAP(layers_->Update(uc, layer_id, layer), "layer_service service Update Update failed");
      KV_CHECK_WRAP(index_items(uc, *layer.settings, true), "layer_service service Update Create failed");
      // Placed after the layer's update so that items new in this request have ids by now. Missing
      // bindings are treated as an empty list.
      auto bindings = BindingSettingsUidToId(request.Bindings, *layer.settings);
      // Returning the error from inside the block makes the transaction drop the layer and index
      // changes made above.
      KV_CHECK(check_resolved(bindings));
      KV_CHECK_WRAP(bindings_->Create(uc, bindings), "layer_service service Update Create failed");
      // Read through uc, so the result includes the writes of this still open transaction.
      out = KV_TRY_WRAP(layers_->Get(uc, layer_id), "layer_service service Update Get failed");
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

 private:
  // A table payload that does not decode fails a store of request items (strict); copies of stored items,
  // whose payloads were accepted as sent, are indexed for what decodes.
  Result<models::Layer> create(const UserContext& ctx, models::Project& project, const SaveRequest& request,
                               bool strict) {
    // A list the caller has already loaded is used as it stands, and both the name and the order
    // are worked out from it.
    if (!project.layers)
      project.layers = KV_TRY_WRAP(layers_->List(ctx, {.ProjectID = project.id}, std::nullopt, std::nullopt),
                                   "layer_service service Create List failed");
    // Starting from 0 gives the first layer of a project order 1. With orders 1, 2 and 5 the new
    // layer gets 6; gaps are not filled.
    std::int64_t top = 0;
    for (const auto& l : *project.layers) top = std::max(top, l.order);
    const std::string base = request.Name.empty() ? DefaultLayerName(request.Language) : request.Name;
    std::string name = base;
    // The number is appended to the base name, not to the last attempt: with "Sales" and "Sales1"
    // present the result is "Sales2", not "Sales12".
    for (int i = 1;
         std::any_of(project.layers->begin(), project.layers->end(), [&](const auto& l) { return l.name == name; });
         ++i)
      name = fmt::format("{}{}", base, i);
    models::Layer layer;
    layer.project_id = project.id;
    layer.order = top + 1;
    layer.name = name;
    layer.layer_type = request.LayerType;
    layer.settings.emplace();
    if (request.Settings)
      for (const auto& s : *request.Settings) layer.settings->push_back(fresh_item(s));
    if (request.DisplayBindings) layer.display_bindings = *request.DisplayBindings;
    // Fills in layer.id and the ids of the items, which all the steps below depend on.
    KV_CHECK_WRAP(layers_->Create(ctx, layer), "layer_service service Create Create failed");
    auto bindings = BindingSettingsUidToId(request.Bindings, *layer.settings);
    // Can only run after the layer is stored, because uids resolve to ids only then. On refusal,
    // the layer row above is withdrawn only by a transaction around this call.
    KV_CHECK(check_resolved(bindings));
    KV_CHECK_WRAP(bindings_->Create(ctx, bindings), "layer_service service Create Create failed");
    KV_CHECK_WRAP(index_items(ctx, *layer.settings, strict),
                  "layer_service service Create createSettingsItemColumnModel failed");
    auto stored = KV_TRY_WRAP(layers_->Get(ctx, layer.id), "layer_service service Create Get failed");
    // Keeps the caller's list current, so a second create on the same project sees this name and
    // order.
    project.layers->push_back(stored);
    return stored;
  }

  // The column index of the table items; a table payload that does not decode fails the store when strict,
  // else it names no column.
  Status index_items(const UserContext& ctx, const std::vector<models::SettingsItem>& items, bool strict) {
    // Collects the rows of all items first and writes them with one call, so a strict decoding
    // failure leaves the index unwritten.
    std::vector<models::SettingsItemColumn> rows;
    for (const auto& item : items) {
      if (item.type != "table") continue;
      models::SettingsItemTable table;
      try {
        // Broken JSON and JSON of the wrong shape both throw here, and the catch turns either into
        // a Status or skips the item.
        nlohmann::json::parse(item.payload.view()).get_to(table);
      } catch (const std::exception& e) {
        if (!strict) continue;
        return ::tools::platform::fail(::tools::platform::Error(e.what()).wrap(
            "layer_service service createSettingsItemColumnModel Unmarshal failed"));
      }
      // One row for each extracted column: item 12 on dataset 3 with columns 5 and 8 gives (12, 3,
      // 5) and (12, 3, 8).
      for (auto column : data_options_->ExtractColumnsFromDataOption(table.data_option))
        rows.push_back({.settings_item_id = item.id, .dataset_id = table.data_option.dataset_id, .column_id = column});
    }
    return item_columns_->Create(ctx, rows);
  }

  std::shared_ptr<repository::db::LayerRepo> layers_;
  std::shared_ptr<repository::db::SettingsBindingRepo> bindings_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns_;
  std::shared_ptr<const data_option_service::DataOptionService> data_options_;
};

}  // namespace

// The way to obtain the service from outside, as the class itself is local to this source. A
// missing collaborator is caught here, at construction, not at the first call.
std::shared_ptr<Service> NewLayerService(std::shared_ptr<repository::db::LayerRepo> layers,
                                         std::shared_ptr<repository::db::SettingsBindingRepo> bindings,
                                         std::shared_ptr<::db_connector::tx::Injector> injector,
                                         std::shared_ptr<repository::db::SettingsItemColumnRepo> item_columns,
                                         std::shared_ptr<const data_option_service::DataOptionService> data_options) {
  return std::make_shared<service>(std::move(layers), std::move(bindings), std::move(injector), std::move(item_columns),
                                   std::move(data_options));
}

}  // namespace dashboard::internal::services::layer_service
