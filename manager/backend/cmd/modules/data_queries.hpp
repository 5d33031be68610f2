#pragma once
// Data queries: the query service behind /data/dataset, /data/export and /data/aggregate-funcs-implemented,
// with the pivot view and the export's use case (its records and CSV files through the storage module).

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"

namespace manager::internal::services::dataset_service {
class Interface;
}
namespace manager::internal::use_cases::data_use_case {
class Interface;
}
namespace manager::api::http::client_api::data {
class Handler;
}

namespace manager::cmd::modules {

class Auth;
class PluginHost;
class Storage;

class DataQueries final : public Module {
 public:
  DataQueries(Core& core, PluginHost& plugin_host, Auth& auth, Storage& storage);
  ~DataQueries() override;
  std::vector<::manager::api::http::Route> routes() override;

  // Exported to the dataset routes (their data route and the metadata count).
  std::shared_ptr<::manager::internal::services::dataset_service::Interface> queries;

 private:
  std::shared_ptr<::manager::internal::use_cases::data_use_case::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::data::Handler> handler_;
};

}  // namespace manager::cmd::modules
