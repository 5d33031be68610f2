#pragma once
// Datasets: the dataset use case (creating, reading, listing, editing, locking, deleting, reloading by hand
// and on a schedule) built on the plug-in host, the browser push, the replication producers and the job
// scheduler, whose fired jobs it runs; the columns and the data lines; its client routes, and the module API's
// dataset routes over the data query service.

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
namespace manager::internal::use_cases::column_use_case {
class Interface;
}
namespace manager::api::http::client_api::dataset::column {
class Handler;
}
namespace manager::internal::use_cases::data_line_use_case {
class Interface;
}
namespace manager::api::http::client_api::data_line {
class Handler;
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

class Auth;
class DataQueries;

class Datasets final : public Module {
 public:
  Datasets(Core& core, PluginHost& plugins, BrowserPush& push, Replication& replication, Scheduler& scheduler,
           Auth& auth, DataQueries& queries);
  ~Datasets() override;
  // /dataset (with its columns), /dataset-local, /dataset-merge, /data-line and the module API's /dataset.
  std::vector<::manager::api::http::Route> routes() override;

  // exports
  const std::shared_ptr<::manager::internal::use_cases::dataset_use_case::Interface>& use_case() const {
    return use_case_;
  }

 private:
  std::shared_ptr<::manager::internal::use_cases::dataset_use_case::Interface> use_case_;
  std::shared_ptr<::manager::internal::use_cases::column_use_case::Interface> columns_;
  std::unique_ptr<::manager::api::http::client_api::dataset::column::Handler> column_handler_;
  std::shared_ptr<::manager::internal::use_cases::data_line_use_case::Interface> lines_;
  std::unique_ptr<::manager::api::http::client_api::data_line::Handler> lines_handler_;
  std::unique_ptr<::manager::api::http::client_api::dataset::Handler> handler_;
  std::unique_ptr<::manager::api::http::client_api::dataset_local::Handler> local_handler_;
  std::unique_ptr<::manager::api::http::client_api::dataset_merge::Handler> merge_handler_;
  std::unique_ptr<::manager::api::http::module_api::dataset::Handler> module_handler_;
};

}  // namespace manager::cmd::modules
