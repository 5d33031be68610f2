#pragma once
// Datasets: the dataset use case (creating, reading, listing, editing, locking, deleting, reloading by hand
// and on a schedule) built on the plug-in host, the browser push, the replication producers and the job
// scheduler, whose fired jobs it runs; its client routes, and the module API's dataset routes over the data
// query service.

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
namespace manager::api::http::client_api {
namespace dataset {
class Handler;
}
namespace dataset_local {
class Handler;
}
namespace dataset_merge {
class Handler;
}
}  // namespace manager::api::http::client_api
namespace manager::api::http::module_api::dataset {
class Handler;
}

namespace manager::cmd::modules {

class DataQueries;

class Datasets final : public Module {
 public:
  Datasets(Core& core, PluginHost& plugins, BrowserPush& push, Replication& replication, Scheduler& scheduler,
           DataQueries& queries);
  ~Datasets() override;
  // /dataset, /dataset-local, /dataset-merge and the module API's /dataset.
  std::vector<::manager::api::http::Route> routes() override;

  // exports
  const std::shared_ptr<::manager::internal::use_cases::dataset_use_case::Interface>& use_case() const {
    return use_case_;
  }

 private:
  std::shared_ptr<::manager::internal::use_cases::dataset_use_case::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::dataset::Handler> handler_;
  std::unique_ptr<::manager::api::http::client_api::dataset_local::Handler> local_handler_;
  std::unique_ptr<::manager::api::http::client_api::dataset_merge::Handler> merge_handler_;
  std::unique_ptr<::manager::api::http::module_api::dataset::Handler> module_handler_;
};

}  // namespace manager::cmd::modules
