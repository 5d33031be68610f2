/*
 * Describes the manager's HTTP interface as tables, one function for each handler class, and joins
 * them into one list. A row ties a method and a path pattern to a handler member function and to
 * the callers it admits; suffixes such as share, super_user and right refine who may call. Each
 * table is a static local, built on the first call and returned by reference, so references to it
 * stay valid until the program ends. unbound_routes gathers the rows of all tables, so a new table
 * has to be added there as well.
 */
#include "manager/backend/api/http/routes.hpp"

// after the toolkit headers: these declare manager::internal::tools, which hides ::tools for them
#include "common/backend/tools/entities/handler.hpp"
#include "manager/backend/api/http/client-api/app/app.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "manager/backend/api/http/client-api/auth/external.hpp"
#include "manager/backend/api/http/client-api/data-line/data_line.hpp"
#include "manager/backend/api/http/client-api/data/data.hpp"
#include "manager/backend/api/http/client-api/dataset/column/column.hpp"
#include "manager/backend/api/http/client-api/dataset-local/dataset_local.hpp"
#include "manager/backend/api/http/client-api/dataset-merge/dataset_merge.hpp"
#include "manager/backend/api/http/client-api/dataset/data-restrictions/data_restrictions.hpp"
#include "manager/backend/api/http/client-api/dataset/dataset.hpp"
#include "manager/backend/api/http/client-api/datasource-external/datasource_external.hpp"
#include "manager/backend/api/http/client-api/datasource/datasource.hpp"
#include "manager/backend/api/http/client-api/debug/debug.hpp"
#include "manager/backend/api/http/client-api/group/group.hpp"
#include "manager/backend/api/http/client-api/dataset/segment/segment.hpp"
#include "manager/backend/api/http/client-api/filter/filter.hpp"
#include "manager/backend/api/http/client-api/theme/theme.hpp"
#include "common/backend/tools/service-endpoints/health-check/health_check.hpp"
#include "common/backend/tools/service-endpoints/metrics/metrics.hpp"
#include "manager/backend/api/http/client-api/notification/notification.hpp"
#include "manager/backend/api/http/client-api/openid/openid.hpp"
#include "manager/backend/api/http/client-api/plugin/plugin.hpp"
#include "manager/backend/api/http/client-api/role/role.hpp"
#include "manager/backend/api/http/client-api/shared/shared.hpp"
#include "manager/backend/api/http/client-api/storage/storage.hpp"
#include "manager/backend/api/http/client-api/user/user.hpp"
#include "manager/backend/api/http/client-api/ws-server/ws_server.hpp"
#include "manager/backend/api/http/client-api/ws/ws.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"
#include "manager/backend/api/http/module-api/dataset/dataset.hpp"
#include "manager/backend/api/http/module-api/shared/shared.hpp"
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"

namespace manager::api::http {

namespace {
using A = Access;
// Role right codes of the manager's role model used by the routes.
constexpr std::int64_t kRightViewDatasets = 4;
// Set on the three filter rows that write. The filter rows that read carry no right, so a user
// without this code can still get as far as their handlers.
constexpr std::int64_t kRightFilters = 2048;
}  // namespace

// clang-format off
const RouteTable<::tools::service_endpoints::health_check::Handler>& health_check_routes() {
  using H = ::tools::service_endpoints::health_check::Handler;
  // The handler is a template argument, a pointer to a member of H, so a misspelt name fails to
  // compile and no handler object is needed to build the table. If two threads make the first call
  // at once, C++ still builds the static one time.
  static const RouteTable<H> t{Api::Service, "client-api/health-check", {
      route<&H::Get>("GET", "/health-check", A::None),
  }};
  return t;
}

// The version is part of this row's own path; the other rows, health-check included, have none.
// Both service tables admit callers without a log-in, as a probe or a metrics collector has no
// user session to send.
const RouteTable<::tools::service_endpoints::metrics::Handler>& metrics_routes() {
  using H = ::tools::service_endpoints::metrics::Handler;
  static const RouteTable<H> t{Api::Service, "client-api/metrics", {
      route<&H::Metrics>("GET", "/v1/metrics", A::None),
  }};
  return t;
}

// A::None leaves the checks to the handlers. POST /auth/change-password arrives here without a
// signed-in user, unlike POST /user/change-password in user_routes, which needs one. Logout is
// open too, so an expired session does not block it.
const RouteTable<client_api::auth::Handler>& auth_routes() {
  using H = client_api::auth::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/auth", {
      route<&H::LoginStandard>("POST", "/auth/api/login", A::None),
      route<&H::Logout>("GET", "/auth/logout", A::None),
      route<&H::ResendPassword>("POST", "/auth/resend-password", A::None),
      route<&H::ChangePassword>("POST", "/auth/change-password", A::None),
  }};
  return t;
}

// The provider is a path segment, so one pair of rows serves several OIDC providers: GET
// /auth/oidc/abc and POST /auth/oidc/abc/login both carry abc as provider_name.
const RouteTable<client_api::auth::ExternalHandler>& external_auth_routes() {
  using H = client_api::auth::ExternalHandler;
  // The name string is the same as in auth_routes, so it cannot serve as a unique key for a table.
  static const RouteTable<H> t{Api::Client, "client-api/auth", {
      route<&H::LoginLDAP>("POST", "/auth/ldap/login", A::None),
      route<&H::OIDCAuthRedirect>("GET", "/auth/oidc/:provider_name", A::None),
      route<&H::OIDCAuthorize>("POST", "/auth/oidc/:provider_name/login", A::None),
      route<&H::LoginCustomClientREC>("POST", "/auth/custom-client-rec/login", A::None),
  }};
  return t;
}

// Open without a log-in, so the handler cannot count on a user behind the request. The path lies
// under /data, next to those of data_routes, but the access rule is a different one.
const RouteTable<client_api::app::Handler>& app_routes() {
  using H = client_api::app::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/app", {
      route<&H::Info>("GET", "/data/page", A::None),
  }};
  return t;
}

// One row serves several kinds of entity: in /entity/x/12/dependencies, entity_type is x and id is
// 12. The row has no share mark, so a visitor gets 403 although the access value names shares.
const RouteTable<::tools::entities::Handler>& entity_dependencies_routes() {
  using H = ::tools::entities::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/entity-dependencies", {
      route<&H::GetDependencies>("GET", "/entity/:entity_type/:id/dependencies", A::UserOrShareGet),
  }};
  return t;
}

// users, groups and roles: users only (a share-link visitor acts with its creator's snapshot)
const RouteTable<client_api::user::Handler>& user_routes() {
  using H = client_api::user::Handler;
  // PUT /user/me also fits /user/:id. The literal row has to win the match, or Edit would run
  // instead of EditSelf with the text me as its id. Deletion has two forms: one user by the id in
  // the path, or a list on the bare path, which names no ids.
  static const RouteTable<H> t{Api::Client, "client-api/user", {
      route<&H::Create>("POST", "/user", A::User),
      route<&H::Edit>("PUT", "/user/:id", A::User),
      route<&H::List>("GET", "/user", A::User),
      route<&H::Get>("GET", "/user/:id", A::User),
      route<&H::Delete>("DELETE", "/user/:id", A::User),
      route<&H::DeleteList>("DELETE", "/user", A::User),
      route<&H::UpdateToken>("POST", "/user/update-token", A::User),
      route<&H::ChangePassword>("POST", "/user/change-password", A::User),
      route<&H::EditSelf>("PUT", "/user/me", A::User),
  }};
  return t;
}

// GET /group exists here and in users_groups_routes with the same method and path. The Api value
// keeps the two apart, so look for such pairs before moving a row to another Api.
const RouteTable<client_api::group::Handler>& group_routes() {
  using H = client_api::group::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/group", {
      route<&H::List>("GET", "/group", A::User),
      route<&H::Get>("GET", "/group/:id", A::User),
      route<&H::Create>("POST", "/group", A::User),
      route<&H::DeleteMultiple>("DELETE", "/group", A::User),
      route<&H::Edit>("PUT", "/group/:id", A::User),
      route<&H::DeleteSingle>("DELETE", "/group/:id", A::User),
  }};
  return t;
}

// There is no DELETE /role/:id, so removing a single role also goes through DeleteMultiple.
const RouteTable<client_api::role::Handler>& role_routes() {
  using H = client_api::role::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/role", {
      route<&H::Create>("POST", "/role", A::User),
      route<&H::Get>("GET", "/role/:id", A::User),
      route<&H::List>("GET", "/role", A::User),
      route<&H::Edit>("PUT", "/role/:id", A::User),
      route<&H::DeleteMultiple>("DELETE", "/role", A::User),
      route<&H::Validate>("POST", "/role/validate", A::User),
  }};
  return t;
}

// Two of these rows have no dataset in the path, so share() names no parameter. The third passes
// dataset_id, which has to be spelled exactly as in the path pattern; renaming one means renaming
// the other.
const RouteTable<client_api::data::Handler>& data_routes() {
  using H = client_api::data::Handler;
  // UserOrShareGet is not limited to GET: Export uses it on a POST row, and other tables use it
  // for PUT and DELETE. UserOrShare stands on just three rows: POST /data/dataset here, GET
  // /filter and GET /ws.
  static const RouteTable<H> t{Api::Client, "client-api/data", {
      route<&H::Dataset>("POST", "/data/dataset", A::UserOrShare).share(),
      route<&H::Export>("POST", "/data/export", A::UserOrShareGet).share(),
      route<&H::AggregateFuncsImplemented>("GET", "/data/aggregate-funcs-implemented/:dataset_id", A::UserOrShareGet).share("dataset_id"),
  }};
  return t;
}

// Without a share mark a visitor cannot read or change single lines, even in a dataset that the
// link opens. In /data-line/12/3 the dataset is 12 and the line is 3.
const RouteTable<client_api::data_line::Handler>& data_line_routes() {
  using H = client_api::data_line::Handler;
  // In the second row, rows stands where the other paths have the line id. The two do not collide
  // because no POST row takes a line id; adding one would make /data-line/12/rows ambiguous.
  static const RouteTable<H> t{Api::Client, "client-api/data-line", {
      route<&H::InsertLine>("POST", "/data-line/:dataset_id", A::UserOrShareGet),
      route<&H::InsertLines>("POST", "/data-line/:dataset_id/rows", A::UserOrShareGet),
      route<&H::GetLine>("GET", "/data-line/:dataset_id/:id", A::UserOrShareGet),
      route<&H::EditLine>("PUT", "/data-line/:dataset_id/:id", A::UserOrShareGet),
      route<&H::DeleteLine>("DELETE", "/data-line/:dataset_id/:id", A::UserOrShareGet),
  }};
  return t;
}

// The share mark on Get ties the id in the path to the link: if a link opens datasets 1 and 12, a
// visitor passes with GET /dataset/12 and is refused with GET /dataset/5. The list and the ping
// have no id to compare.
const RouteTable<client_api::dataset::Handler>& dataset_routes() {
  using H = client_api::dataset::Handler;
  // GET /dataset/ping also fits /dataset/:id, as does GET /dataset/segment from segment_routes, so
  // the literal segment has to win over the parameter. For insert and override one path serves two
  // steps: POST previews and PUT applies. Swapping the methods would turn a preview into a change
  // of data.
  static const RouteTable<H> t{Api::Client, "client-api/dataset", {
      route<&H::List>("GET", "/dataset", A::UserOrShareGet).share(),
      route<&H::Get>("GET", "/dataset/:id", A::UserOrShareGet).share("id"),
      route<&H::PingState>("GET", "/dataset/ping", A::UserOrShareGet).share(),
      route<&H::InsertApply>("PUT", "/dataset/:id/insert", A::UserOrShareGet),
      route<&H::OverrideApply>("PUT", "/dataset/:id/override", A::UserOrShareGet),
      route<&H::InsertPreview>("POST", "/dataset/:id/insert", A::UserOrShareGet),
      route<&H::OverridePreview>("POST", "/dataset/:id/override", A::UserOrShareGet),
      route<&H::ReplaceSql>("PUT", "/dataset/:id/replace-sql", A::UserOrShareGet),
      route<&H::ReplaceSqlPreview>("POST", "/dataset/:id/replace-sql/preview", A::UserOrShareGet),
      route<&H::DeleteMultiple>("DELETE", "/dataset", A::UserOrShareGet),
      route<&H::Edit>("PUT", "/dataset/:id", A::UserOrShareGet),
      route<&H::UpdateData>("POST", "/dataset/:id/update-data", A::UserOrShareGet),
      route<&H::LockDataset>("POST", "/dataset/:id/lock", A::UserOrShareGet),
      route<&H::UnlockDataset>("POST", "/dataset/:id/unlock", A::UserOrShareGet),
      // the hand-over signs a guest into the analytics product: never for a share-link visitor
      route<&H::RedirectToKestroAnal>("GET", "/dataset/:id/redirect", A::User),
      route<&H::ScheduleUpdate>("PUT", "/dataset/:id/schedule-updates", A::UserOrShareGet),
      route<&H::GetScheduleUpdatesParams>("GET", "/dataset/:id/schedule-updates", A::UserOrShareGet),
  }};
  return t;
}

// This table creates and edits but has no rows to read or delete. Neither row has a share mark, so
// a visitor is refused on both.
const RouteTable<client_api::dataset_local::Handler>& dataset_local_routes() {
  using H = client_api::dataset_local::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/dataset-local", {
      route<&H::Create>("POST", "/dataset-local", A::UserOrShareGet),
      route<&H::Edit>("PUT", "/dataset-local/:id", A::UserOrShareGet),
  }};
  return t;
}

// Merging has a create row alone; unlike dataset_local_routes there is no row to edit the result.
const RouteTable<client_api::dataset_merge::Handler>& dataset_merge_routes() {
  using H = client_api::dataset_merge::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/dataset-merge", {
      route<&H::Create>("POST", "/dataset-merge", A::UserOrShareGet),
  }};
  return t;
}

// The :restriction segment narrows every row but Patch, which addresses the dataset's restrictions
// as a whole. SaveRule and DeleteRules work on the collection path, so the rules they touch are
// not named in the path, while GetRule takes rule_id.
const RouteTable<client_api::dataset::data_restrictions::Handler>& data_restrictions_routes() {
  using H = client_api::dataset::data_restrictions::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/dataset/data-restrictions", {
      route<&H::GetRule>("GET", "/dataset/:id/data-restrictions/:restriction/rules/:rule_id", A::UserOrShareGet),
      route<&H::ListRules>("GET", "/dataset/:id/data-restrictions/:restriction/rules", A::UserOrShareGet),
      route<&H::ListAvailableRuleGroups>("GET", "/dataset/:id/data-restrictions/:restriction/rules-groups", A::UserOrShareGet),
      route<&H::ListAvailableRuleUsers>("GET", "/dataset/:id/data-restrictions/:restriction/rules-users", A::UserOrShareGet),
      route<&H::ListRestrictionGroups>("GET", "/dataset/:id/data-restrictions/:restriction/groups", A::UserOrShareGet),
      route<&H::ListRestrictionUsers>("GET", "/dataset/:id/data-restrictions/:restriction/users", A::UserOrShareGet),
      route<&H::Patch>("PATCH", "/dataset/:id/data-restrictions", A::UserOrShareGet),
      route<&H::SaveRule>("PUT", "/dataset/:id/data-restrictions/:restriction/rules", A::UserOrShareGet),
      route<&H::DeleteRules>("DELETE", "/dataset/:id/data-restrictions/:restriction/rules", A::UserOrShareGet),
  }};
  return t;
}

// Here the access value itself leaves out visitors. The dataset tables name shares in theirs and
// refuse visitors through the absent share mark, so adding share() has an effect there that it is
// not meant to have here.
const RouteTable<client_api::datasource::Handler>& datasource_routes() {
  using H = client_api::datasource::Handler;
  // The check-connection row takes the id of a data source. POST /plugin/:name/check-connection in
  // plugin_routes looks alike but is keyed by the plug-in's name.
  static const RouteTable<H> t{Api::Client, "client-api/datasource", {
      route<&H::List>("GET", "/data-source", A::User),
      route<&H::Get>("GET", "/data-source/:id", A::User),
      route<&H::Create>("POST", "/data-source", A::User),
      route<&H::Delete>("DELETE", "/data-source/:id", A::User),
      route<&H::DeleteMultiple>("DELETE", "/data-source", A::User),
      route<&H::Edit>("PUT", "/data-source/:id", A::User),
      route<&H::GetConnectFields>("GET", "/data-source/:id/connect-fields", A::User),
      route<&H::CheckConnection>("POST", "/data-source/:id/check-connection", A::User),
  }};
  return t;
}

// Both rows read; this table offers no way to create, change or delete an external source.
const RouteTable<client_api::datasource_external::Handler>& datasource_external_routes() {
  using H = client_api::datasource_external::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/datasource-external", {
      route<&H::List>("GET", "/datasource-external", A::User),
      route<&H::Get>("GET", "/datasource-external/:id", A::User),
  }};
  return t;
}


// themes: super users only, but the current theme, which the front end reads before any log-in
const RouteTable<client_api::theme::Handler>& theme_routes() {
  using H = client_api::theme::Handler;
  // GET /themes/current also fits /themes/:id and has to reach GetCurrent, since the :id row
  // demands a super user and would turn away a front end without a log-in. The condition is set
  // row by row, so a new management row needs its own super_user(). The two rows that take a file
  // also carry upload().
  static const RouteTable<H> t{Api::Client, "client-api/theme", {
      route<&H::List>("GET", "/themes", A::UserOrShareGet).super_user(),
      route<&H::Get>("GET", "/themes/:id", A::UserOrShareGet).super_user(),
      route<&H::Create>("POST", "/themes", A::UserOrShareGet).super_user(),
      route<&H::Update>("PUT", "/themes/:id", A::UserOrShareGet).super_user(),
      route<&H::Delete>("DELETE", "/themes", A::UserOrShareGet).super_user(),
      route<&H::UploadFile>("POST", "/themes/upload", A::UserOrShareGet).super_user().upload(),
      route<&H::GetCurrent>("GET", "/themes/current", A::None),
      route<&H::SelectAsGlobal>("POST", "/themes/:id/select", A::UserOrShareGet).super_user(),
      route<&H::ResetGlobal>("POST", "/themes/reset-global", A::UserOrShareGet).super_user(),
      route<&H::Import>("POST", "/themes/import", A::UserOrShareGet).super_user().upload(),
      route<&H::Export>("POST", "/themes/:id/export", A::UserOrShareGet).super_user(),
  }};
  return t;
}
// saved filters: reading needs the filter's level only, writing also the filters right
const RouteTable<client_api::filter::Handler>& filter_routes() {
  using H = client_api::filter::Handler;
  // The right is set on each row, not on the table: a new writing row without right(kRightFilters)
  // would be open to users who lack it. List names shares in its access value but has no share
  // mark, so visitors are refused there as well.
  static const RouteTable<H> t{Api::Client, "client-api/filter", {
      route<&H::Get>("GET", "/filter/:id", A::User),
      route<&H::GetAssociatedDataset>("GET", "/filter/:id/datasets/:dataset_id", A::User),
      route<&H::List>("GET", "/filter", A::UserOrShare),
      route<&H::Create>("POST", "/filter", A::User).right(kRightFilters),
      route<&H::Update>("PUT", "/filter/:id", A::User).right(kRightFilters),
      route<&H::Delete>("DELETE", "/filter", A::User).right(kRightFilters),
  }};
  return t;
}
// dataset segments: readers of a dataset may write its segments; the view-datasets right on each
const RouteTable<client_api::dataset::segment::Handler>& segment_routes() {
  using H = client_api::dataset::segment::Handler;
  // GET /dataset/segment has no dataset in its path, while the other four rows name one. The same
  // right covers reading and writing, so code 4 meets it for DELETE just as for GET.
  static const RouteTable<H> t{Api::Client, "client-api/dataset/segment", {
      route<&H::ListSegments>("GET", "/dataset/segment", A::UserOrShareGet).right(kRightViewDatasets),
      route<&H::Get>("GET", "/dataset/:id/segment/:segment_id", A::UserOrShareGet).right(kRightViewDatasets),
      route<&H::UpdateSegment>("PUT", "/dataset/:id/segment/:segment_id", A::UserOrShareGet).right(kRightViewDatasets),
      route<&H::CreateSegment>("POST", "/dataset/:id/segment", A::UserOrShareGet).right(kRightViewDatasets),
      route<&H::DeleteSegment>("DELETE", "/dataset/:id/segment/:segment_id", A::UserOrShareGet).right(kRightViewDatasets),
  }};
  return t;
}
// dataset columns: the use case checks role codes and rights itself
const RouteTable<client_api::dataset::column::Handler>& column_routes() {
  using H = client_api::dataset::column::Handler;
  // The parameter given to share() is the dataset, not the column: for GET /dataset/12/column/3
  // the value to hold against the link is 12. Naming column_id there would compare 3 with dataset
  // ids.
  static const RouteTable<H> t{Api::Client, "client-api/dataset/column", {
      route<&H::List>("GET", "/dataset/:id/column", A::UserOrShareGet).share("id"),
      route<&H::Get>("GET", "/dataset/:id/column/:column_id", A::UserOrShareGet).share("id"),
      route<&H::GetConversionPreview>("POST", "/dataset/:id/column/:column_id/get-conversion-preview", A::UserOrShareGet),
      route<&H::CreateColumn>("POST", "/dataset/:id/column", A::UserOrShareGet),
      route<&H::CreateColumnCalculate>("POST", "/dataset/:id/column-calculate", A::UserOrShareGet),
      route<&H::ColumnFormatReset>("PUT", "/dataset/:id/column-reset/:column_id", A::UserOrShareGet),
      route<&H::EditColumn>("PUT", "/dataset/:id/column/:column_id", A::UserOrShareGet),
      route<&H::EditColumnCalculate>("PUT", "/dataset/:id/column-calculate/:column_id", A::UserOrShareGet),
      route<&H::DeleteColumn>("DELETE", "/dataset/:id/column/:column_id", A::UserOrShareGet),
      route<&H::PreviewColumnCalculate>("POST", "/dataset/:id/column-calculate/preview", A::UserOrShareGet),
  }};
  return t;
}

// files: the read routes without log-in (the front end's assets, the global theme, export archives)
const RouteTable<client_api::storage::Handler>& storage_routes() {
  using H = client_api::storage::Handler;
  // The star takes the rest of the path, slashes included, so /storage/a/b.png is a single match.
  // A row holds one method, so HEAD needs rows of its own, with the same handlers as GET. The
  // writing rows use the bare /storage path and also admit modules.
  static const RouteTable<H> t{Api::Client, "client-api/storage", {
      route<&H::RouteStorageHandler>("GET", "/storage/*filepath", A::None),
      route<&H::RouteStorageHandler>("HEAD", "/storage/*filepath", A::None),
      route<&H::RouteStaticHandler>("GET", "/static/*filepath", A::None),
      route<&H::RouteStaticHandler>("HEAD", "/static/*filepath", A::None),
      route<&H::Upload>("POST", "/storage", A::UserOrModule).upload(),
      route<&H::Move>("PUT", "/storage", A::UserOrModule),
      route<&H::Delete>("DELETE", "/storage", A::UserOrModule),
  }};
  return t;
}

// PUT /plugin/upload-file does not collide with /plugin/:name because that pattern is registered
// for GET alone. A PUT row on /plugin/:name would bring the two into conflict.
const RouteTable<client_api::plugin::Handler>& plugin_routes() {
  using H = client_api::plugin::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/plugin", {
      route<&H::List>("GET", "/plugin", A::UserOrShareGet),
      // a data file for the file plug-ins (stored under a random name, mode 0600, for 12 hours): any signed-in user
      route<&H::Upload>("PUT", "/plugin/upload-file", A::UserOrShareGet).upload(),
      route<&H::Get>("GET", "/plugin/:name", A::UserOrShareGet),
      route<&H::DatasetList>("POST", "/plugin/:name/dataset-list", A::UserOrShareGet),
      route<&H::GetColumns>("POST", "/plugin/:name/get-columns", A::UserOrShareGet),
      route<&H::CheckConnection>("POST", "/plugin/:name/check-connection", A::UserOrShareGet),
  }};
  return t;
}

// WebSockets and notifications (browsers send their session cookie with the upgrade)
const RouteTable<client_api::ws::Handler>& ws_routes() {
  using H = client_api::ws::Handler;
  // A WebSocket starts as a GET request that is then upgraded, hence the method. The route's rules
  // apply to that first request; messages sent later do not pass through them, so limits on their
  // content belong in the handler.
  static const RouteTable<H> t{Api::Client, "client-api/ws", {
      route<&H::ServeWebSocket>("GET", "/ws", A::UserOrShare).share(),
  }};
  return t;
}

// Neither the access value nor a mark admits shares here, so /ws is the one socket a visitor can
// open.
const RouteTable<client_api::ws_server::Handler>& ws_server_routes() {
  using H = client_api::ws_server::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/ws-server", {
      route<&H::ServeWSClient>("GET", "/ws-server", A::UserOrModule),
  }};
  return t;
}

// An id in the path leads to SendUser, the bare path to Send. Both also admit modules, so a
// handler cannot take it for granted that a signed-in user is behind the request.
const RouteTable<client_api::notification::Handler>& notification_routes() {
  using H = client_api::notification::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/notification", {
      route<&H::Send>("POST", "/notification", A::UserOrModule),
      route<&H::SendUser>("POST", "/notification/:id", A::UserOrModule),
  }};
  return t;
}

// A visitor calls these rows before having share access, so they cannot demand it; the hash in the
// path identifies the link. Creating and changing shares is left to modules, in
// module_shared_routes.
const RouteTable<client_api::shared::Handler>& shared_routes() {
  using H = client_api::shared::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/shared", {
      route<&H::GetByHash>("GET", "/shared/:hash", A::None),
      route<&H::Auth>("POST", "/shared/:hash/auth", A::None),
  }};
  return t;
}

// The manager acts as an OpenID provider here, whereas external_auth_routes deals with outside
// providers. The log-in and agreement paths come in pairs, GET for the form and POST for the
// answer. The token row cannot ask for a user either: in the code flow the client application
// calls it, without the user's session.
const RouteTable<client_api::openid::Handler>& openid_routes() {
  using H = client_api::openid::Handler;
  static const RouteTable<H> t{Api::Client, "client-api/openid", {
      route<&H::Auth>("GET", "/openid/auth", A::None),
      route<&H::GetLoginForm>("GET", "/openid/login", A::None),
      route<&H::Login>("POST", "/openid/login", A::None),
      route<&H::GetAgreementForm>("GET", "/openid/agreement", A::None),
      route<&H::Agreement>("POST", "/openid/agreement", A::None),
      route<&H::GetToken>("POST", "/openid/token", A::None),
  }};
  return t;
}

// the live statistics page: super users only
const RouteTable<client_api::debug::Handler>& debug_routes() {
  using H = client_api::debug::Handler;
  // Both conditions are needed. A visitor acts with the snapshot of the link's creator, so
  // super_user() alone could be met through a super user's link; A::User rules that out. The
  // wildcard puts the paths below the page under the same conditions.
  static const RouteTable<H> t{Api::Client, "debug", {
      route<&H::Statsviz>("GET", "/debug/statsviz/*filepath", A::User).super_user(),
  }};
  return t;
}

// HasLogsAccess is the one row in the module tables that asks for a user instead of a module.
const RouteTable<module_api::check_access::Handler>& check_access_routes() {
  using H = module_api::check_access::Handler;
  static const RouteTable<H> t{Api::Module, "module-api/check-access", {
      route<&H::GetUserAccess>("POST", "/check-access", A::Module),
      route<&H::HasLogsAccess>("GET", "/check-access/logs", A::User),
      route<&H::GetModulesWithAccess>("GET", "/check-access/modules", A::Module),
  }};
  return t;
}

// GET /dataset and GET /dataset/:id repeat paths of dataset_routes, but belong to Api::Module and
// lead to another handler class. Take care with the order of words too: modules read data with
// POST /dataset/data, the client API with POST /data/dataset.
const RouteTable<module_api::dataset::Handler>& module_dataset_routes() {
  using H = module_api::dataset::Handler;
  static const RouteTable<H> t{Api::Module, "module-api/dataset", {
      route<&H::ListDatasets>("GET", "/dataset", A::Module),
      route<&H::Dataset>("GET", "/dataset/:id", A::Module),
      route<&H::DatasetCheckAccess>("GET", "/dataset/:id/access", A::Module),
      route<&H::GetData>("POST", "/dataset/data", A::Module),
  }};
  return t;
}

// User, space and source together address a share, as in /sharing/user/7/space/s/source/12; Get,
// Update and Delete differ by method alone. DeleteSource has no user in its path and ends in
// all-users, so it reaches further than Delete.
const RouteTable<module_api::shared::Handler>& module_shared_routes() {
  using H = module_api::shared::Handler;
  // CheckAccess is the one module row open to visitors. It needs both ModuleOrShare and the share
  // mark; losing either would shut them out.
  static const RouteTable<H> t{Api::Module, "module-api/shared", {
      route<&H::Create>("POST", "/sharing/user/:user_id", A::Module),
      route<&H::CheckAccess>("POST", "/shared/check-access", A::ModuleOrShare).share(),
      route<&H::Get>("GET", "/sharing/user/:user_id/space/:space/source/:id", A::Module),
      route<&H::Update>("PUT", "/sharing/user/:user_id/space/:space/source/:id", A::Module),
      route<&H::Delete>("DELETE", "/sharing/user/:user_id/space/:space/source/:id", A::Module),
      route<&H::DeleteSource>("DELETE", "/sharing/space/:space/source/:id/all-users", A::Module),
      route<&H::UpdateUrl>("POST", "/sharing/user/:user_id/space/:space/source/:id/update-url", A::Module),
  }};
  return t;
}

// Modules can list users and groups here but not change them; the writing rows are in user_routes
// and group_routes and need a signed-in user.
const RouteTable<module_api::users_groups::Handler>& users_groups_routes() {
  using H = module_api::users_groups::Handler;
  static const RouteTable<H> t{Api::Module, "module-api/users-groups", {
      route<&H::ListUsers>("GET", "/user", A::Module),
      route<&H::ListGroup>("GET", "/group", A::Module),
  }};
  return t;
}

// A share-link visitor reaches only the rows marked .share(): the data of the link's datasets, their
// records and columns, their states and the WebSocket of their states. Everything else (other datasets,
// restriction rules, saved filters, segments, schedules, single rows, plug-ins) answers a visitor 403.

// Every route of the manager has its handler now.
std::vector<Route> not_built_routes() { return {}; }
// clang-format on

std::vector<Route> unbound_routes() {
  std::vector<Route> out;
  // Takes the list by value, so a temporary is not copied and its routes can be moved on into out.
  // The order of the calls below becomes the order of the result.
  auto add = [&out](std::vector<Route> rs) {
    for (auto& r : rs) out.push_back(std::move(r));
  };
  // Each table above has its line here. A table that is left out still compiles, but its routes
  // are then absent from the result.
  add(unbound(health_check_routes()));
  add(unbound(metrics_routes()));
  add(unbound(auth_routes()));
  add(unbound(external_auth_routes()));
  add(unbound(app_routes()));
  add(unbound(entity_dependencies_routes()));
  add(unbound(user_routes()));
  add(unbound(group_routes()));
  add(unbound(role_routes()));
  add(unbound(data_routes()));
  add(unbound(data_line_routes()));
  add(unbound(theme_routes()));
  add(unbound(filter_routes()));
  add(unbound(segment_routes()));
  add(unbound(column_routes()));
  add(unbound(dataset_routes()));
  add(unbound(dataset_local_routes()));
  add(unbound(dataset_merge_routes()));
  add(unbound(data_restrictions_routes()));
  add(unbound(datasource_routes()));
  add(unbound(datasource_external_routes()));
  add(unbound(storage_routes()));
  add(unbound(plugin_routes()));
  add(unbound(ws_routes()));
  add(unbound(ws_server_routes()));
  add(unbound(notification_routes()));
  add(unbound(shared_routes()));
  add(unbound(openid_routes()));
  add(unbound(debug_routes()));
  // The module tables start here. From now on out can hold the same method and path twice, such as
  // GET /dataset, so a search of the result has to look at the Api as well.
  add(unbound(check_access_routes()));
  add(unbound(module_dataset_routes()));
  add(unbound(module_shared_routes()));
  add(unbound(users_groups_routes()));
  // Adds nothing while not_built_routes returns an empty list; rows put there would come last.
  add(not_built_routes());
  return out;
}

}  // namespace manager::api::http
