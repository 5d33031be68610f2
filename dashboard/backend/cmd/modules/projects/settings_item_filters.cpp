/*
 * Puts a layer over a settings item use case so that an item's update and the rewrite of its
 * filter links succeed or fail as one. Update notes what the item names beforehand, runs the
 * wrapped update, compares the stored result with those notes, asks the manager about what is
 * newly named, and last hands the item to the layer repository for its links. The checks work on
 * the item the wrapped update returns, not on the raw request.
 */
#include "dashboard/backend/cmd/modules/projects/settings_item_filters.hpp"

#include <set>
#include <utility>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/use-cases/layer-use-case/layer_use_case.hpp"

namespace dashboard::cmd::modules {

namespace {

namespace siu = internal::use_cases::settings_item_use_case;
namespace luc = internal::use_cases::layer_use_case;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;

class withFilterLinks final : public siu::UseCase {
 public:
  withFilterLinks(std::shared_ptr<siu::UseCase> inner, std::shared_ptr<db_connector::tx::Injector> injector,
                  std::shared_ptr<internal::repository::db::SettingsItemRepo> items,
                  std::shared_ptr<internal::repository::db::LayerRepo> layers,
                  ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                  std::shared_ptr<const ::tools::logging::Logger> log)
      : inner_(::tools::di::NotNil(std::move(inner))),
        injector_(::tools::di::NotNil(std::move(injector))),
        items_(::tools::di::NotNil(std::move(items))),
        layers_(::tools::di::NotNil(std::move(layers))),
        manager_(::tools::di::NotNil(std::move(manager))),
        log_(::tools::di::NotNil(std::move(log))) {}

  Result<siu::UpdatedItem> Update(const UserContext& ctx, std::uint64_t project_id, std::uint64_t item_id,
                                  const siu::RequestUpdate& request) override {
    // Filled inside the callback, which can only return a Status, and handed out only once the
    // transaction has succeeded.
    siu::UpdatedItem out;
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      // Built from the transaction's context with the caller as parent; the calls below take uc,
      // not ctx, so that they run within the transaction.
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // The filter the item names before the change; the update itself answers for a missing item.
      auto before = items_->Get(uc, item_id);
      // Has to be read before the wrapped update changes the item. A failed read gives 0, so any
      // filter found afterwards counts as new and is checked.
      const std::uint64_t held = before ? luc::FilterOfItem(before->first, log_.get()) : 0;
      const std::uint64_t held_dataset = before ? luc::DatasetOfItem(before->first) : 0;
      // An error leaves the callback here, before any manager check or link change.
      out = KV_TRY(inner_->Update(uc, project_id, item_id, request));
      const std::uint64_t named = luc::FilterOfItem(out.item, log_.get());
      // With held 5, naming 5 again asks nothing, naming 8 checks {8}, and 0 means no filter. So
      // an item can still be edited in other ways by a caller who lacks access to the filter it
      // already had.
      if (named != 0 && named != held)
        KV_CHECK(luc::CheckFilterDatasets(uc, "Update", *layers_, *manager_, std::set<std::uint64_t>{named}));
      // A dataset the item's payload names itself is read through the project's filter routes as well.
      const std::uint64_t dataset = luc::DatasetOfItem(out.item);
      if (dataset != 0 && dataset != held_dataset)
        KV_CHECK(luc::CheckDatasets(uc, "Update", *manager_, std::set<std::uint64_t>{dataset}));
      // Runs even if the filter stayed the same or was removed; its status is the callback's
      // result, so a failed rewrite fails the whole update.
      return layers_->ReplaceFilterLinks(uc, out.item);
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // Passed straight on: the callback comes from the wrapped use case and gets no link handling
  // here.
  siu::DeleteColumnsCallback SynchronizerDeleteColumns() override { return inner_->SynchronizerDeleteColumns(); }

 private:
  std::shared_ptr<siu::UseCase> inner_;
  std::shared_ptr<db_connector::tx::Injector> injector_;
  std::shared_ptr<internal::repository::db::SettingsItemRepo> items_;
  std::shared_ptr<internal::repository::db::LayerRepo> layers_;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
};

}  // namespace

std::shared_ptr<siu::UseCase> WithFilterLinks(std::shared_ptr<siu::UseCase> inner,
                                              std::shared_ptr<db_connector::tx::Injector> injector,
                                              std::shared_ptr<internal::repository::db::SettingsItemRepo> items,
                                              std::shared_ptr<internal::repository::db::LayerRepo> layers,
                                              ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                                              std::shared_ptr<const ::tools::logging::Logger> log) {
  return std::make_shared<withFilterLinks>(std::move(inner), std::move(injector), std::move(items), std::move(layers),
                                           std::move(manager), std::move(log));
}

}  // namespace dashboard::cmd::modules
