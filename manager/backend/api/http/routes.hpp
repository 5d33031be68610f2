#pragma once
// The manager's route rows, one table per handler class (route.hpp), and the rows of the subsystems not
// built yet. A feature module binds the tables of the handlers it owns:
//
//   routes = bind(*datasource_handler, datasource_routes());
//
// Paths are relative to the table's api (Api::Service: /api, Api::Client: /api/v1, Api::Module:
// /api/module/v1).

#include <vector>

#include "manager/backend/api/http/route.hpp"

namespace tools::service_endpoints {
namespace health_check {
class Handler;
}
namespace metrics {
class Handler;
}
}  // namespace tools::service_endpoints
namespace tools::entities {
class Handler;
}  // namespace tools::entities

namespace manager::api::http {

namespace client_api {
namespace dataset::column {
class Handler;
}  // namespace dataset::column
namespace app {
class Handler;
}
namespace auth {
class Handler;
class ExternalHandler;
}  // namespace auth
namespace datasource {
class Handler;
}
namespace datasource_external {
class Handler;
}
namespace data {
class Handler;
}
namespace dataset {
class Handler;
}
namespace dataset_local {
class Handler;
}
namespace dataset_merge {
class Handler;
}
namespace dataset::data_restrictions {
class Handler;
}
namespace debug {
class Handler;
}
namespace dataset::segment {
class Handler;
}
namespace filter {
class Handler;
}
namespace data_line {
class Handler;
}
namespace group {
class Handler;
}
namespace notification {
class Handler;
}
namespace openid {
class Handler;
}
namespace plugin {
class Handler;
}
namespace theme {
class Handler;
}
namespace role {
class Handler;
}
namespace shared {
class Handler;
}
namespace storage {
class Handler;
}
namespace user {
class Handler;
}
namespace ws {
class Handler;
}
namespace ws_server {
class Handler;
}
}  // namespace client_api

namespace module_api {
namespace check_access {
class Handler;
}
namespace dataset {
class Handler;
}
namespace shared {
class Handler;
}
namespace users_groups {
class Handler;
}
}  // namespace module_api

// Service endpoints (before authentication).
const RouteTable<::tools::service_endpoints::health_check::Handler>& health_check_routes();
const RouteTable<::tools::service_endpoints::metrics::Handler>& metrics_routes();

// Client API.
const RouteTable<client_api::auth::Handler>& auth_routes();
const RouteTable<client_api::auth::ExternalHandler>& external_auth_routes();
const RouteTable<client_api::app::Handler>& app_routes();
const RouteTable<::tools::entities::Handler>& entity_dependencies_routes();
const RouteTable<client_api::user::Handler>& user_routes();
const RouteTable<client_api::group::Handler>& group_routes();
const RouteTable<client_api::role::Handler>& role_routes();
const RouteTable<client_api::data::Handler>& data_routes();
const RouteTable<client_api::data_line::Handler>& data_line_routes();
const RouteTable<client_api::theme::Handler>& theme_routes();
const RouteTable<client_api::dataset::column::Handler>& column_routes();
const RouteTable<client_api::dataset::Handler>& dataset_routes();
const RouteTable<client_api::dataset_local::Handler>& dataset_local_routes();
const RouteTable<client_api::dataset_merge::Handler>& dataset_merge_routes();
const RouteTable<client_api::dataset::data_restrictions::Handler>& data_restrictions_routes();
const RouteTable<client_api::datasource::Handler>& datasource_routes();
const RouteTable<client_api::datasource_external::Handler>& datasource_external_routes();
const RouteTable<client_api::storage::Handler>& storage_routes();
const RouteTable<client_api::plugin::Handler>& plugin_routes();
const RouteTable<client_api::ws::Handler>& ws_routes();
const RouteTable<client_api::ws_server::Handler>& ws_server_routes();
const RouteTable<client_api::notification::Handler>& notification_routes();
const RouteTable<client_api::shared::Handler>& shared_routes();
const RouteTable<client_api::openid::Handler>& openid_routes();
const RouteTable<client_api::debug::Handler>& debug_routes();
const RouteTable<client_api::filter::Handler>& filter_routes();
const RouteTable<client_api::dataset::segment::Handler>& segment_routes();

// Module API.
const RouteTable<module_api::check_access::Handler>& check_access_routes();
const RouteTable<module_api::dataset::Handler>& module_dataset_routes();
const RouteTable<module_api::shared::Handler>& module_shared_routes();
const RouteTable<module_api::users_groups::Handler>& users_groups_routes();

// Every route of a subsystem not built yet (storage, data queries and lines, datasets and their segments
// and columns, saved filters, themes, the module API's datasets): each answers 501 naming itself.
std::vector<Route> not_built_routes();

// Every row of the tables above, none bound (each answers 501 naming itself), and the not-built rows:
// the whole surface for tests that serve only some handlers.
std::vector<Route> unbound_routes();

}  // namespace manager::api::http
