#pragma once
// Mirrors: the read-only copies of the manager's users, columns, saved filters and datasets. Its start
// resynchronises every copy that cannot be trusted and binds the four event queues to the consumer server's
// router, before the consumer server listens and before the HTTP server serves.
//
// It owns the dashboard's Redis client (redis.*): the mirrors' synchronisation status is its only use in a run.
//
// The column follow-ups belong to the widget and settings-item use cases: their modules hand them in here
// (until then a stand-in logs the deleted column).

#include <memory>
#include <vector>

#include "dashboard/backend/cmd/modules/core.hpp"
#include "dashboard/backend/internal/synchronizer/synchronizer.hpp"

namespace dashboard::cmd::modules {

// The dashboard's Redis client from its settings (redis.*); a port that is not one fails.
::tools::platform::Result<std::shared_ptr<::tools::redis::Client>> OpenRedis(const config::Config& cfg);
// Drops the saved filters mirror's synchronisation status, so that the next run copies the filters anew
// (the migration that marks every mirrored filter stale asks it).
::tools::platform::Status DropFilterSyncStatus(const config::Config& cfg, const ::tools::platform::Ctx& ctx);

class Mirrors final : public Module {
 public:
  explicit Mirrors(Core& core, internal::synchronizer::DeleteColumnsFunc widget_delete_columns = {},
                   internal::synchronizer::DeleteColumnsFunc settings_item_delete_columns = {});
  ~Mirrors() override;
  void handlers(api::http::Handlers&) override {}
  // "synchronizer StartSynchronizerConsumer ... failed" ends the start.
  ::tools::platform::Status start(::tools::service_kit::Run& run) override;

 private:
  Core& core_;
  internal::synchronizer::Deps deps_;
  std::vector<std::unique_ptr<::tools::synchronizer::consumer::Consumer>> consumers_;
};

}  // namespace dashboard::cmd::modules
