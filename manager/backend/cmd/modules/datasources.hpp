#pragma once
// Data sources: the stored sources with their rights (/data-source), connection checks, and the tables of a
// source (/datasource-external); built on the plug-in host.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"
#include "manager/backend/cmd/modules/plugin_host.hpp"

namespace manager::internal::use_cases::datasource_use_case {
class Interface;
}
namespace manager::api::http::client_api {
namespace datasource {
class Handler;
}
namespace datasource_external {
class Handler;
}
}  // namespace manager::api::http::client_api

namespace manager::cmd::modules {

class Datasources final : public Module {
 public:
  Datasources(Core& core, PluginHost& plugins);
  ~Datasources() override;
  std::vector<::manager::api::http::Route> routes() override;

 private:
  std::shared_ptr<::manager::internal::use_cases::datasource_use_case::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::datasource::Handler> handler_;
  std::unique_ptr<::manager::api::http::client_api::datasource_external::Handler> external_;
};

}  // namespace manager::cmd::modules
