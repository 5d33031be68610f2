#pragma once
// Datasets: the dataset use case (creating, reading, listing, editing, locking, deleting, reloading by hand
// and on a schedule) built on the plug-in host, the browser push, the replication producers and the job
// scheduler, whose fired jobs it runs.

#include <memory>
#include <vector>

#include "manager/backend/cmd/modules/browser_push.hpp"
#include "manager/backend/cmd/modules/core.hpp"
#include "manager/backend/cmd/modules/plugin_host.hpp"
#include "manager/backend/cmd/modules/replication.hpp"
#include "manager/backend/cmd/modules/scheduler.hpp"

namespace manager::internal::use_cases::dataset_use_case {
class Interface;
}

namespace manager::cmd::modules {

class Datasets final : public Module {
 public:
  Datasets(Core& core, PluginHost& plugins, BrowserPush& push, Replication& replication, Scheduler& scheduler);
  ~Datasets() override;
  // The dataset routes come with the dataset HTTP API.
  std::vector<::manager::api::http::Route> routes() override { return {}; }

  // exports
  const std::shared_ptr<::manager::internal::use_cases::dataset_use_case::Interface>& use_case() const {
    return use_case_;
  }

 private:
  std::shared_ptr<::manager::internal::use_cases::dataset_use_case::Interface> use_case_;
};

}  // namespace manager::cmd::modules
