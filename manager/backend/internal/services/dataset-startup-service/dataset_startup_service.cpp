/*
 * Collects what an earlier run left behind and tidies it in a separate, later step. Read only
 * queries the repository; Repair works on the lists it is given and does not query again, so a
 * load begun between the two calls is left alone. Neither method reports an error to its caller;
 * failures end in the logs.
 */
#include "manager/backend/internal/services/dataset-startup-service/dataset_startup_service.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::services::dataset_startup_service {

Service::Service(std::shared_ptr<repository::dataset_repo::Repository> datasets,
                 std::shared_ptr<::cache_connector::EngineHandlersInterface> cache, Logs logs)
    : datasets_(std::move(datasets)), cache_(std::move(cache)), logs_(std::move(logs)) {
  ::tools::di::NotNil(datasets_);
  ::tools::di::NotNil(cache_);
  // Calling an empty std::function throws, so a log that was not given becomes one that does
  // nothing.
  if (!logs_.info) logs_.info = [](const std::string&) {};
  if (!logs_.error) logs_.error = [](const std::string&) {};
}

Leftovers Service::Read(const Ctx& ctx) const {
  // A read cut short by a stop during the start-up is no error: what it would tidy waits for the next start.
  const auto& failed = [&]() -> const std::function<void(const std::string&)>& {
    // The context is asked when a query has failed, not once at the beginning.
    return ctx.done() ? logs_.info : logs_.error;
  };
  Leftovers left;
  if (auto r = datasets_->GetUnfinishedLoadTasks(ctx); r) {
    left.unfinished = std::move(*r);
  } else {
    failed()(fmt::format("cmd - rejectUnfinishedTasks GetUnfinishedLoadTasks failed: {}", r.error().what()));
  }
  // Runs even if the first query failed; each list stands alone.
  if (auto r = datasets_->ListInternal(ctx); r) {
    left.internal_datasets = std::move(*r);
  } else {
    failed()("Get internal dataset error: " + r.error().what());
  }
  return left;
}

void Service::Repair(const Ctx& ctx, const Leftovers& left) const {
  reject_unfinished(ctx, left.unfinished);
  delete_internal(ctx, left.internal_datasets);
}

void Service::reject_unfinished(const Ctx& ctx, const std::vector<DatasetTables>& unfinished) const {
  std::vector<std::uint64_t> ids;
  for (const auto& d : unfinished) {
    // Collected before the drop, so a failed drop does not keep the load from being rejected.
    ids.push_back(d.id);
    // With equal names the drop would remove the dataset's current table.
    if (d.local_id && !d.pending_collection_name.empty() && d.pending_collection_name != d.collection_name) {
      if (auto st = cache_->Drop(ctx, d.pending_collection_name); !st) {
        logs_.error(fmt::format("cmd - rejectUnfinishedTasks Drop failed: {}", st.error().what()));
      }
    }
  }
  if (auto st = datasets_->RejectUnfinishedLoadTasks(ctx, "server shutdown", ids); !st) {
    logs_.error(fmt::format("cmd - rejectUnfinishedTasks RejectUnfinishedLoadTasks failed: {}", st.error().what()));
  }
}

void Service::delete_internal(const Ctx& ctx, const std::vector<DatasetTables>& internal_datasets) const {
  if (internal_datasets.empty()) return;
  logs_.info("internal datasets found: " + std::to_string(internal_datasets.size()) + " starting to delete");
  for (const auto& d : internal_datasets) {
    // The record goes before its tables: if it cannot be deleted, the return comes while its
    // tables are still in place.
    if (auto st = datasets_->Delete(ctx, d); !st) {
      logs_.error("cmd - deleteInternalDatasets delete error:" + st.error().what());
      return;
    }
    if (!d.collection_name.empty()) {
      if (auto st = cache_->Drop(ctx, d.collection_name); !st) {
        logs_.error("cmd - deleteInternalDatasets drop collection error:" + st.error().what());
        return;
      }
    }
    // An equal name was dropped just above.
    if (!d.pending_collection_name.empty() && d.pending_collection_name != d.collection_name) {
      if (auto st = cache_->Drop(ctx, d.pending_collection_name); !st) {
        logs_.error("cmd - deleteInternalDatasets drop pending collection error:" + st.error().what());
        return;
      }
    }
  }
  logs_.info("internal datasets have been deleted");
}

}  // namespace manager::internal::services::dataset_startup_service
