#include "manager/backend/api/http/router.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string_view>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/swagger/schema.hpp"
#include "common/backend/tools/swagger/swagger.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "manager/backend/internal/models/records.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/group-repo/group_repo.hpp"
#include "manager/backend/internal/tracer/tracer.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "manager/backend/api/http/client-api/datasource-external/datasource_external.hpp"
#include "manager/backend/api/http/client-api/datasource/datasource.hpp"
#include "manager/backend/api/http/client-api/group/group.hpp"
#include "manager/backend/api/http/client-api/notification/notification.hpp"
#include "manager/backend/api/http/client-api/plugin/plugin.hpp"
#include "manager/backend/api/http/client-api/role/role.hpp"
#include "manager/backend/api/http/client-api/shared/shared.hpp"
#include "manager/backend/api/http/client-api/user/user.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"

namespace manager::api::http {

namespace se = ::tools::server_errors;
using ::tools::http::Handler;
using ::tools::http::HandlersChain;
using ::tools::http::RouterGroup;

namespace {

// Role right codes of the manager's role model used by the routes.
constexpr std::int64_t kRightViewDatasets = 4;
constexpr std::int64_t kRightFilters = 2048;

struct Row {
  const char* method;
  const char* path;
  Access access;
  std::vector<std::int64_t> rights;
  bool super_user;
  const char* handler;
};

using A = Access;

// Client API, relative to /api/v1, in registration order.
const std::vector<Row>& client_routes() {
  // clang-format off
  static const std::vector<Row> rows = {
      // log-in, log-out and application information
      {"POST", "/auth/api/login", A::None, {}, false, "client-api/auth LoginStandard"},
      {"POST", "/auth/ldap/login", A::None, {}, false, "client-api/auth LoginLDAP"},
      {"GET", "/auth/oidc/:provider_name", A::None, {}, false, "client-api/auth OIDCAuthRedirect"},
      {"POST", "/auth/oidc/:provider_name/login", A::None, {}, false, "client-api/auth OIDCAuthorize"},
      {"POST", "/auth/custom-client-rec/login", A::None, {}, false, "client-api/auth LoginCustomClientREC"},
      {"GET", "/auth/logout", A::None, {}, false, "client-api/auth Logout"},
      {"POST", "/auth/resend-password", A::None, {}, false, "client-api/auth ResendPassword"},
      {"POST", "/auth/change-password", A::None, {}, false, "client-api/auth ChangePassword"},
      {"GET", "/data/page", A::None, {}, false, "client-api/app Info"},
      // files
      {"GET", "/storage/*filepath", A::None, {}, false, "client-api/storage RouteStorageHandler"},
      {"HEAD", "/storage/*filepath", A::None, {}, false, "client-api/storage RouteStorageHandler"},
      {"GET", "/static/*filepath", A::None, {}, false, "client-api/storage RouteStaticHandler"},
      {"HEAD", "/static/*filepath", A::None, {}, false, "client-api/storage RouteStaticHandler"},
      {"POST", "/storage", A::UserOrModule, {}, false, "client-api/storage Upload"},
      {"PUT", "/storage", A::UserOrModule, {}, false, "client-api/storage Move"},
      {"DELETE", "/storage", A::UserOrModule, {}, false, "client-api/storage Delete"},
      // data queries and data lines
      {"POST", "/data/dataset", A::UserOrShare, {}, false, "client-api/data Dataset"},
      {"POST", "/data/export", A::UserOrShareGet, {}, false, "client-api/data Export"},
      {"GET", "/data/aggregate-funcs-implemented/:dataset_id", A::UserOrShareGet, {}, false,
       "client-api/data AggregateFuncsImplemented"},
      {"POST", "/data-line/:dataset_id", A::UserOrShareGet, {}, false, "client-api/data-line InsertLine"},
      {"POST", "/data-line/:dataset_id/rows", A::UserOrShareGet, {}, false, "client-api/data-line InsertLines"},
      {"GET", "/data-line/:dataset_id/:id", A::UserOrShareGet, {}, false, "client-api/data-line GetLine"},
      {"PUT", "/data-line/:dataset_id/:id", A::UserOrShareGet, {}, false, "client-api/data-line EditLine"},
      {"DELETE", "/data-line/:dataset_id/:id", A::UserOrShareGet, {}, false, "client-api/data-line DeleteLine"},
      {"GET", "/entity/:entity_type/:id/dependencies", A::UserOrShareGet, {}, false,
       "client-api/entity-dependencies GetDependencies"},
      // users, groups and roles: users only (a share-link visitor acts with its creator's snapshot)
      {"POST", "/user", A::User, {}, false, "client-api/user Create"},
      {"PUT", "/user/:id", A::User, {}, false, "client-api/user Edit"},
      {"GET", "/user", A::User, {}, false, "client-api/user List"},
      {"GET", "/user/:id", A::User, {}, false, "client-api/user Get"},
      {"DELETE", "/user/:id", A::User, {}, false, "client-api/user Delete"},
      {"DELETE", "/user", A::User, {}, false, "client-api/user DeleteList"},
      {"POST", "/user/update-token", A::User, {}, false, "client-api/user UpdateToken"},
      {"POST", "/user/change-password", A::User, {}, false, "client-api/user ChangePassword"},
      {"PUT", "/user/me", A::User, {}, false, "client-api/user EditSelf"},
      {"GET", "/group", A::User, {}, false, "client-api/group List"},
      {"GET", "/group/:id", A::User, {}, false, "client-api/group Get"},
      {"POST", "/group", A::User, {}, false, "client-api/group Create"},
      {"DELETE", "/group", A::User, {}, false, "client-api/group DeleteMultiple"},
      {"PUT", "/group/:id", A::User, {}, false, "client-api/group Edit"},
      {"DELETE", "/group/:id", A::User, {}, false, "client-api/group DeleteSingle"},
      {"POST", "/role", A::User, {}, false, "client-api/role Create"},
      {"GET", "/role/:id", A::User, {}, false, "client-api/role Get"},
      {"GET", "/role", A::User, {}, false, "client-api/role List"},
      {"PUT", "/role/:id", A::User, {}, false, "client-api/role Edit"},
      {"DELETE", "/role", A::User, {}, false, "client-api/role DeleteMultiple"},
      {"POST", "/role/validate", A::User, {}, false, "client-api/role Validate"},
      // datasets
      {"GET", "/dataset", A::UserOrShareGet, {}, false, "client-api/dataset List"},
      {"GET", "/dataset/:id", A::UserOrShareGet, {}, false, "client-api/dataset Get"},
      {"GET", "/dataset/ping", A::UserOrShareGet, {}, false, "client-api/dataset PingState"},
      {"PUT", "/dataset/:id/insert", A::UserOrShareGet, {}, false, "client-api/dataset GetInserter(replace)"},
      {"PUT", "/dataset/:id/override", A::UserOrShareGet, {}, false, "client-api/dataset GetOverrider(replace)"},
      {"POST", "/dataset/:id/insert", A::UserOrShareGet, {}, false, "client-api/dataset GetInserter"},
      {"POST", "/dataset/:id/override", A::UserOrShareGet, {}, false, "client-api/dataset GetOverrider"},
      {"PUT", "/dataset/:id/replace-sql", A::UserOrShareGet, {}, false, "client-api/dataset ReplaceSql"},
      {"POST", "/dataset/:id/replace-sql/preview", A::UserOrShareGet, {}, false,
       "client-api/dataset ReplaceSqlPreview"},
      {"DELETE", "/dataset", A::UserOrShareGet, {}, false, "client-api/dataset DeleteMultiple"},
      {"PUT", "/dataset/:id", A::UserOrShareGet, {}, false, "client-api/dataset Edit"},
      {"POST", "/dataset/:id/update-data", A::UserOrShareGet, {}, false, "client-api/dataset UpdateData"},
      {"POST", "/dataset/:id/lock", A::UserOrShareGet, {}, false, "client-api/dataset LockDataset"},
      {"POST", "/dataset/:id/unlock", A::UserOrShareGet, {}, false, "client-api/dataset UnlockDataset"},
      {"GET", "/dataset/:id/redirect", A::UserOrShareGet, {}, false, "client-api/dataset RedirectToKestroAnal"},
      {"PUT", "/dataset/:id/schedule-updates", A::UserOrShareGet, {}, false, "client-api/dataset ScheduleUpdate"},
      {"GET", "/dataset/:id/schedule-updates", A::UserOrShareGet, {}, false,
       "client-api/dataset GetScheduleUpdatesParams"},
      {"POST", "/dataset-local", A::UserOrShareGet, {}, false, "client-api/dataset-local Create"},
      {"PUT", "/dataset-local", A::UserOrShareGet, {}, false, "client-api/dataset-local Edit"},
      {"POST", "/dataset-merge", A::UserOrShareGet, {}, false, "client-api/dataset-merge Create"},
      // dataset segments
      {"GET", "/dataset/segment", A::UserOrShareGet, {kRightViewDatasets}, false,
       "client-api/dataset/segment ListSegments"},
      {"GET", "/dataset/:id/segment/:segment_id", A::UserOrShareGet, {kRightViewDatasets}, false,
       "client-api/dataset/segment Get"},
      {"PUT", "/dataset/:id/segment/:segment_id", A::UserOrShareGet, {kRightViewDatasets}, false,
       "client-api/dataset/segment UpdateSegment"},
      {"POST", "/dataset/:id/segment", A::UserOrShareGet, {kRightViewDatasets}, false,
       "client-api/dataset/segment CreateSegment"},
      {"DELETE", "/dataset/:id/segment/:segment_id", A::UserOrShareGet, {kRightViewDatasets}, false,
       "client-api/dataset/segment DeleteSegment"},
      // dataset columns
      {"GET", "/dataset/:id/column", A::UserOrShareGet, {}, false, "client-api/dataset/column List"},
      {"GET", "/dataset/:id/column/:column_id", A::UserOrShareGet, {}, false, "client-api/dataset/column Get"},
      {"POST", "/dataset/:id/column/:column_id/get-conversion-preview", A::UserOrShareGet, {}, false,
       "client-api/dataset/column GetConversionPreview"},
      {"POST", "/dataset/:id/column", A::UserOrShareGet, {}, false, "client-api/dataset/column CreateColumn"},
      {"POST", "/dataset/:id/column-calculate", A::UserOrShareGet, {}, false,
       "client-api/dataset/column CreateColumnCalculate"},
      {"PUT", "/dataset/:id/column-reset/:column_id", A::UserOrShareGet, {}, false,
       "client-api/dataset/column ColumnFormatReset"},
      {"PUT", "/dataset/:id/column/:column_id", A::UserOrShareGet, {}, false, "client-api/dataset/column EditColumn"},
      {"PUT", "/dataset/:id/column-calculate/:column_id", A::UserOrShareGet, {}, false,
       "client-api/dataset/column EditColumnCalculate"},
      {"DELETE", "/dataset/:id/column/:column_id", A::UserOrShareGet, {}, false,
       "client-api/dataset/column DeleteColumn"},
      {"POST", "/dataset/:id/column-calculate/preview", A::UserOrShareGet, {}, false,
       "client-api/dataset/column PreviewColumnCalculate"},
      // dataset data restrictions
      {"GET", "/dataset/:id/data-restrictions/:restriction/rules/:rule_id", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions GetRule"},
      {"GET", "/dataset/:id/data-restrictions/:restriction/rules", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions ListRules"},
      {"GET", "/dataset/:id/data-restrictions/:restriction/rules-groups", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions ListAvailableRuleGroups"},
      {"GET", "/dataset/:id/data-restrictions/:restriction/rules-users", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions ListAvailableRuleUsers"},
      {"GET", "/dataset/:id/data-restrictions/:restriction/groups", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions ListRestrictionGroups"},
      {"GET", "/dataset/:id/data-restrictions/:restriction/users", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions ListRestrictionUsers"},
      {"PATCH", "/dataset/:id/data-restrictions", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions Patch"},
      {"PUT", "/dataset/:id/data-restrictions/:restriction/rules", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions SaveRule"},
      {"DELETE", "/dataset/:id/data-restrictions/:restriction/rules", A::UserOrShareGet, {}, false,
       "client-api/dataset/data-restrictions DeleteRules"},
      // data sources and plug-ins
      {"GET", "/data-source", A::User, {}, false, "client-api/datasource List"},
      {"GET", "/data-source/:id", A::User, {}, false, "client-api/datasource Get"},
      {"POST", "/data-source", A::User, {}, false, "client-api/datasource Create"},
      {"DELETE", "/data-source/:id", A::User, {}, false, "client-api/datasource Delete"},
      {"DELETE", "/data-source", A::User, {}, false, "client-api/datasource DeleteMultiple"},
      {"PUT", "/data-source/:id", A::User, {}, false, "client-api/datasource Edit"},
      {"GET", "/data-source/:id/connect-fields", A::User, {}, false, "client-api/datasource GetConnectFields"},
      {"POST", "/data-source/:id/check-connection", A::User, {}, false, "client-api/datasource CheckConnection"},
      {"GET", "/datasource-external", A::User, {}, false, "client-api/datasource-external List"},
      {"GET", "/datasource-external/:id", A::User, {}, false, "client-api/datasource-external Get"},
      {"GET", "/plugin", A::UserOrShareGet, {}, false, "client-api/plugin List"},
      // a data file for the file plug-ins (stored under a random name, mode 0600, for 12 hours): any signed-in user
      {"PUT", "/plugin/upload-file", A::UserOrShareGet, {}, false, "client-api/plugin Upload"},
      {"GET", "/plugin/:name", A::UserOrShareGet, {}, false, "client-api/plugin Get"},
      {"POST", "/plugin/:name/dataset-list", A::UserOrShareGet, {}, false, "client-api/plugin DatasetList"},
      {"POST", "/plugin/:name/get-columns", A::UserOrShareGet, {}, false, "client-api/plugin GetColumns"},
      {"POST", "/plugin/:name/check-connection", A::UserOrShareGet, {}, false, "client-api/plugin CheckConnection"},
      // WebSockets and notifications (browsers send their session cookie with the upgrade)
      {"GET", "/ws", A::UserOrShare, {}, false, "client-api/ws ServeWebSocket"},
      {"GET", "/ws-server", A::UserOrModule, {}, false, "client-api/ws-server ServeWSClient"},
      {"POST", "/notification", A::UserOrModule, {}, false, "client-api/notification Send"},
      {"POST", "/notification/:id", A::UserOrModule, {}, false, "client-api/notification SendUser"},
      // share links, saved filters, the built-in OpenID provider and themes
      {"GET", "/shared/:hash", A::None, {}, false, "client-api/shared GetByHash"},
      {"POST", "/shared/:hash/auth", A::None, {}, false, "client-api/shared Auth"},
      {"GET", "/filter/:id", A::User, {}, false, "client-api/filter Get"},
      {"GET", "/filter/:id/datasets/:dataset_id", A::User, {}, false, "client-api/filter GetAssociatedDataset"},
      {"GET", "/filter", A::UserOrShare, {}, false, "client-api/filter List"},
      {"POST", "/filter", A::User, {kRightFilters}, false, "client-api/filter Create"},
      {"PUT", "/filter/:id", A::User, {kRightFilters}, false, "client-api/filter Update"},
      {"DELETE", "/filter", A::User, {kRightFilters}, false, "client-api/filter Delete"},
      {"GET", "/openid/auth", A::None, {}, false, "client-api/openid Auth"},
      {"GET", "/openid/login", A::None, {}, false, "client-api/openid GetLoginForm"},
      {"POST", "/openid/login", A::None, {}, false, "client-api/openid Login"},
      {"GET", "/openid/agreement", A::None, {}, false, "client-api/openid GetAgreementForm"},
      {"POST", "/openid/agreement", A::None, {}, false, "client-api/openid Agreement"},
      {"POST", "/openid/token", A::None, {}, false, "client-api/openid GetToken"},
      {"GET", "/themes", A::UserOrShareGet, {}, true, "client-api/theme List"},
      {"GET", "/themes/:id", A::UserOrShareGet, {}, true, "client-api/theme Get"},
      {"GET", "/themes/current", A::None, {}, false, "client-api/theme GetCurrent"},
      {"POST", "/themes", A::UserOrShareGet, {}, true, "client-api/theme Create"},
      {"PUT", "/themes/:id", A::UserOrShareGet, {}, true, "client-api/theme Update"},
      {"DELETE", "/themes", A::UserOrShareGet, {}, true, "client-api/theme Delete"},
      {"POST", "/themes/upload", A::UserOrShareGet, {}, true, "client-api/theme UploadFile"},
      {"POST", "/themes/import", A::UserOrShareGet, {}, true, "client-api/theme Import"},
      {"POST", "/themes/:id/export", A::UserOrShareGet, {}, true, "client-api/theme Export"},
      {"POST", "/themes/:id/select", A::UserOrShareGet, {}, true, "client-api/theme SelectAsGlobal"},
      {"POST", "/themes/reset-global", A::UserOrShareGet, {}, true, "client-api/theme ResetGlobal"},
      // the live statistics page: super users only
      {"GET", "/debug/statsviz/*filepath", A::User, {}, true, "debug Statsviz"},
  };
  // clang-format on
  return rows;
}

// Module API, relative to /api/module/v1.
const std::vector<Row>& module_routes() {
  // clang-format off
  static const std::vector<Row> rows = {
      {"POST", "/check-access", A::Module, {}, false, "module-api/check-access GetUserAccess"},
      {"GET", "/check-access/logs", A::User, {}, false, "module-api/check-access HasLogsAccess"},
      {"GET", "/check-access/modules", A::Module, {}, false, "module-api/check-access GetModulesWithAccess"},
      {"POST", "/sharing/user/:user_id", A::Module, {}, false, "module-api/shared Create"},
      {"POST", "/shared/check-access", A::ModuleOrShare, {}, false, "module-api/shared CheckAccess"},
      {"GET", "/sharing/user/:user_id/space/:space/source/:id", A::Module, {}, false, "module-api/shared Get"},
      {"PUT", "/sharing/user/:user_id/space/:space/source/:id", A::Module, {}, false, "module-api/shared Update"},
      {"DELETE", "/sharing/user/:user_id/space/:space/source/:id", A::Module, {}, false, "module-api/shared Delete"},
      {"DELETE", "/sharing/space/:space/source/:id/all-users", A::Module, {}, false,
       "module-api/shared DeleteSource"},
      {"POST", "/sharing/user/:user_id/space/:space/source/:id/update-url", A::Module, {}, false,
       "module-api/shared UpdateUrl"},
      {"GET", "/user", A::Module, {}, false, "module-api/users-groups ListUsers"},
      {"GET", "/group", A::Module, {}, false, "module-api/users-groups ListGroup"},
      {"GET", "/dataset", A::Module, {}, false, "module-api/dataset ListDatasets"},
      {"GET", "/dataset/:id", A::Module, {}, false, "module-api/dataset Dataset"},
      {"GET", "/dataset/:id/access", A::Module, {}, false, "module-api/dataset DatasetCheckAccess"},
      {"POST", "/dataset/data", A::Module, {}, false, "module-api/dataset GetData"},
  };
  // clang-format on
  return rows;
}

// The routes whose bodies are uploaded files (multipart forms): they read up to the upload limit.
bool upload_route(std::string_view handler) {
  static const std::set<std::string_view> names = {"client-api/storage Upload", "client-api/plugin Upload",
                                                   "client-api/theme UploadFile", "client-api/theme Import"};
  return names.contains(handler);
}

std::string swagger_path(const std::string& path) {
  // "/user/:id" -> "/user/{id}", "/storage/*filepath" -> "/storage/{filepath}"
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if ((path[i] == ':' || path[i] == '*') && (i == 0 || path[i - 1] == '/')) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      out += "{" + path.substr(i + 1, j - i - 1) + "}";
      i = j;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// What the OpenAPI document says of a route beyond its path: the request record and where it is read
// from, and the answer, built from the records' member lists.
using ::tools::swagger::Json;
struct Doc {
  enum class In { none, body, query, form };
  In in = In::none;
  const ::tools::rest_service::RecordSchema* request = nullptr;
  Json (*answer)() = nullptr;
};

template <class T>
Json row_answer() {
  return Json{{"type", "object"}, {"properties", {{"row", ::tools::swagger::AnswerSchema<T>()}}}};
}
template <class T>
Json page_answer() {
  return Json{{"type", "object"},
              {"properties",
               {{"rows", {{"type", "array"}, {"items", ::tools::swagger::AnswerSchema<T>()}}},
                {"total", {{"type", "integer"}}}}}};
}

// A data source as one is read: the record, the caller's right on it and who it is shared with.
struct DatasourceAnswer {
  internal::models::Datasource row;
  internal::repository::access_rights_repo::AccessRight access_right = 0;
  std::vector<internal::repository::access_rights_repo::UsersRights> users;
  std::vector<internal::repository::access_rights_repo::GroupsRights> groups;
  template <class V>
  void visit(V& v) {
    v("row", row);
    v("access_right", access_right);
    v("users", users);
    v("groups", groups);
  }
};

// A page of data sources: each row with the caller's right on it.
Json datasource_page() {
  Json page = page_answer<internal::models::ViewDatasource>();
  page["properties"]["rows"]["items"]["properties"]["access_right"] = {{"type", "integer"}};
  return page;
}

Json id_answer() { return Json{{"type", "object"}, {"properties", {{"id", {{"type", "integer"}}}}}}; }
Json token_answer() { return Json{{"type", "object"}, {"properties", {{"token", {{"type", "string"}}}}}}; }
Json success_answer() { return Json{{"type", "object"}, {"properties", {{"success", {{"type", "boolean"}}}}}}; }

const std::map<std::string_view, Doc>& route_docs() {
  namespace user = client_api::user;
  namespace group = client_api::group;
  namespace role = client_api::role;
  namespace models = internal::models;
  namespace ds = client_api::datasource;
  namespace dse = client_api::datasource_external;
  namespace plugin = client_api::plugin;
  namespace notification = client_api::notification;
  namespace users_groups = module_api::users_groups;
  namespace auth = client_api::auth;
  namespace shared = client_api::shared;
  namespace check_access = module_api::check_access;
  using ::tools::rest_service::schema_of;
  using In = Doc::In;
  static const std::map<std::string_view, Doc> docs = {
      {"client-api/auth LoginStandard", {In::body, schema_of<auth::RequestLogin>()}},
      {"client-api/auth ResendPassword", {In::body, schema_of<auth::RequestResendPassword>()}},
      {"client-api/auth ChangePassword", {In::body, schema_of<auth::RequestChangePassword>()}},
      {"client-api/shared Auth", {In::body, schema_of<shared::RequestAuth>()}},
      {"module-api/check-access GetUserAccess", {In::body, schema_of<check_access::RequestGetUserAccess>()}},
      {"client-api/user Create", {In::body, schema_of<user::RequestCreate>(), row_answer<models::Users>}},
      {"client-api/user Edit", {In::body, schema_of<user::RequestEdit>(), row_answer<models::Users>}},
      {"client-api/user EditSelf", {In::body, schema_of<user::RequestEditSelf>(), row_answer<models::Users>}},
      {"client-api/user ChangePassword", {In::body, schema_of<user::RequestChangePassword>(), success_answer}},
      {"client-api/user List", {In::query, schema_of<user::RequestListParams>(), page_answer<models::Users>}},
      {"client-api/user Get", {In::none, nullptr, row_answer<models::Users>}},
      {"client-api/user UpdateToken", {In::none, nullptr, token_answer}},
      {"client-api/user DeleteList", {In::query, schema_of<user::RequestDeleteList>()}},
      {"client-api/group Create", {In::body, schema_of<group::RequestCreate>(), row_answer<models::Group>}},
      {"client-api/group Edit", {In::body, schema_of<group::RequestEdit>(), row_answer<models::Group>}},
      {"client-api/group Get", {In::none, nullptr, row_answer<models::Group>}},
      {"client-api/group List",
       {In::query, schema_of<group::RequestListParams>(), page_answer<internal::repository::group_repo::ViewGroup>}},
      {"client-api/group DeleteMultiple", {In::query, schema_of<group::RequestIdsArray>()}},
      {"client-api/role Create", {In::body, schema_of<role::RequestCreateEditRole>(), row_answer<models::Role>}},
      {"client-api/role Edit", {In::body, schema_of<role::RequestCreateEditRole>(), row_answer<models::Role>}},
      {"client-api/role Get", {In::none, nullptr, row_answer<models::Role>}},
      {"client-api/role List", {In::query, schema_of<role::RequestListRoles>(), page_answer<models::ViewRole>}},
      {"client-api/role DeleteMultiple", {In::query, schema_of<role::RequestIds>()}},
      {"client-api/role Validate", {In::body, schema_of<role::RequestValidateRole>()}},
      {"client-api/datasource List", {In::query, schema_of<ds::RequestListParams>(), datasource_page}},
      {"client-api/datasource Get", {In::none, nullptr, ::tools::swagger::AnswerSchema<DatasourceAnswer>}},
      {"client-api/datasource Create", {In::body, schema_of<ds::RequestCreate>(), id_answer}},
      {"client-api/datasource Edit", {In::body, schema_of<ds::RequestUpdate>()}},
      {"client-api/datasource DeleteMultiple", {In::query, schema_of<ds::RequestIds>()}},
      {"client-api/datasource CheckConnection", {In::body, schema_of<ds::RequestCheckConnection>()}},
      {"client-api/datasource-external List", {In::query, schema_of<dse::RequestList>()}},
      {"client-api/datasource-external Get", {In::query, schema_of<dse::RequestList>()}},
      {"client-api/plugin List", {In::query, schema_of<plugin::RequestListParams>()}},
      {"client-api/plugin Upload", {In::form, schema_of<plugin::RequestUpload>()}},
      {"client-api/plugin DatasetList", {In::body, schema_of<plugin::RequestBody>()}},
      {"client-api/plugin GetColumns", {In::body, schema_of<plugin::RequestBody>()}},
      {"client-api/plugin CheckConnection", {In::body, schema_of<plugin::RequestCheckConnection>()}},
      {"client-api/notification Send", {In::body, schema_of<notification::RequestMessage>()}},
      {"client-api/notification SendUser", {In::body, schema_of<notification::RequestMessage>()}},
      {"module-api/users-groups ListUsers", {In::query, schema_of<users_groups::RequestIdsArray>()}},
      {"module-api/users-groups ListGroup", {In::query, schema_of<users_groups::RequestIdsArray>()}},
  };
  return docs;
}

// The members of every error answer (the REST service's error form).
Json error_answer_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"code", {{"type", "string"}}},
                {"httpCode", {{"type", "integer"}}},
                {"title", {{"type", "string"}}},
                {"message", {{"type", "string"}}},
                {"error", {{"type", "string"}}},
                {"errors", Json::object()}}}};
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

::tools::http::Handler ResourceHandlers::find(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? ::tools::http::Handler{} : it->second;
}

std::string access_label(Access a, const std::vector<std::int64_t>& rights, bool super_user) {
  std::string s;
  switch (a) {
    case Access::None: s = "none"; break;
    case Access::UserOrShareGet: s = "user or share (GET)"; break;
    case Access::UserOrShare: s = "user or share"; break;
    case Access::User: s = "user"; break;
    case Access::UserOrModule: s = "user or module"; break;
    case Access::Module: s = "module"; break;
    case Access::ModuleOrShare: s = "module or share"; break;
  }
  for (auto r : rights) s += " + right " + std::to_string(r);
  if (super_user) s += " + super user";
  return s;
}

Handler Router::resource(const std::string& name) const {
  if (auto h = deps_.handlers.find(name)) return h;
  auto rest = deps_.RestService;
  return [rest, name](Context& c) {
    rest->ResponseError(
        c, se::ServiceError("not implemented", "Not implemented", name + " is not implemented", 501).error());
  };
}

void Router::add(RouterGroup& g, const char* method, const std::string& path, Access access,
                 std::vector<std::int64_t> rights, bool super_user, const std::string& handler) {
  auto& authz = *deps_.AuthorizationMiddleware;
  HandlersChain chain;
  switch (access) {
    case Access::None: break;
    case Access::UserOrShareGet:
      chain.push_back(authz.Authorization({authz.AuthorizeUser(), authz.AuthorizeShared()}));
      break;
    case Access::UserOrShare:
      chain.push_back(authz.Authorization({authz.AuthorizeUser(), authz.AuthorizeShared(middleware::SharedAllowAny)}));
      break;
    case Access::User: chain.push_back(authz.Authorization({authz.AuthorizeUser()})); break;
    case Access::UserOrModule:
      chain.push_back(authz.Authorization({authz.AuthorizeUser(), authz.AuthorizeModule()}));
      break;
    case Access::Module: chain.push_back(authz.Authorization({authz.AuthorizeModule()})); break;
    case Access::ModuleOrShare:
      chain.push_back(
          authz.Authorization({authz.AuthorizeModule(), authz.AuthorizeShared(middleware::SharedAllowAny)}));
      break;
  }
  if (!rights.empty()) chain.push_back(authz.RoleAccess(rights));
  if (super_user) chain.push_back(authz.SuperUserOnly());
  chain.push_back(resource(handler));
  routes_.push_back({method, g.base_path() + path, access_label(access, rights, super_user), handler});
  auto options = g.handle(method, path, std::move(chain));
  if (upload_route(handler)) options.body_limit(deps_.UploadBodyLimit);
}

Router::Router(RouterDependencies deps) : deps_(std::move(deps)) {
  ::tools::di::NotNil(deps_.AuthenticationMiddleware);
  ::tools::di::NotNil(deps_.AuthorizationMiddleware);
  ::tools::di::NotNil(deps_.LoadModuleMiddleware);
  ::tools::di::NotNil(deps_.RestService);

  // Bodies are bounded by the route's class while they arrive, before any step reads them.
  engine_.body_limit(deps_.JsonBodyLimit);
  // Every request, matched or not: tracing, access log, recovery.
  engine_.use(internal::tracer::Middleware("manager"));
  engine_.use(middleware::SystemLog(deps_.SystemLog, deps_.LogWithResponse, deps_.Secrets));
  engine_.use(middleware::Recovery(deps_.SystemLog));

  // The OpenAPI page: GET only; other methods 405 without a body.
  engine_.any("/swagger/*any", {::tools::swagger::Page([this]() -> std::optional<std::string> {
                if (openapi_.empty()) return std::nullopt;
                return openapi_;
              })});
  routes_.push_back({"GET", "/swagger/*any", "none", "swagger"});

  auto& api = engine_.group("/api");
  add(api, "GET", "/health-check", Access::None, {}, false, "client-api/health-check Get");
  add(api, "GET", "/v1/metrics", Access::None, {}, false, "client-api/metrics Metrics");
  auto authn = deps_.AuthenticationMiddleware;
  auto module = deps_.LoadModuleMiddleware;
  api.use([authn](Context& c) { authn->Handle(c); });
  api.use([module](Context& c) { module->Handle(c); });

  auto& v1 = api.group("/v1");
  for (const auto& r : client_routes()) add(v1, r.method, r.path, r.access, r.rights, r.super_user, r.handler);
  auto& mod = api.group("/module/v1");
  for (const auto& r : module_routes()) add(mod, r.method, r.path, r.access, r.rights, r.super_user, r.handler);

  build_openapi();
}

void Router::build_openapi() {
  Json doc;
  doc["swagger"] = "2.0";
  doc["info"] = {
      {"description", "Основной сервис платформы"}, {"title", "Platform manager service"}, {"version", "1.0"}};
  doc["paths"] = Json::object();
  const Json error_ref = {{"$ref", "#/definitions/ErrorAnswer"}};
  auto error = [&](const char* text) { return Json{{"description", text}, {"schema", error_ref}}; };
  for (const auto& r : routes_) {
    if (r.handler == "swagger" || r.method == "HEAD") continue;
    const auto it = route_docs().find(r.handler);
    const Doc* d = it == route_docs().end() ? nullptr : &it->second;
    Json op;
    op["summary"] = r.handler;
    op["description"] = "Access: " + r.label;
    if (r.label != "none") op["security"] = Json::array({{{"ApiKeyAuth", Json::array()}}});
    Json params = Json::array();
    std::string p = swagger_path(r.path);
    for (size_t i = p.find('{'); i != std::string::npos; i = p.find('{', i + 1)) {
      size_t j = p.find('}', i);
      params.push_back({{"name", p.substr(i + 1, j - i - 1)}, {"in", "path"}, {"required", true}, {"type", "string"}});
    }
    if (d && d->in == Doc::In::body) {
      op["consumes"] = Json::array({"application/json"});
      params.push_back({{"name", "body"},
                        {"in", "body"},
                        {"required", true},
                        {"schema", ::tools::swagger::BodySchema(*d->request)}});
    } else if (d && d->in == Doc::In::query) {
      for (auto& q : ::tools::swagger::Parameters(*d->request, "query")) params.push_back(std::move(q));
    } else if (d && d->in == Doc::In::form) {
      op["consumes"] = Json::array({"multipart/form-data"});
      for (auto& q : ::tools::swagger::Parameters(*d->request, "formData")) params.push_back(std::move(q));
    } else if (upload_route(r.handler)) {
      op["consumes"] = Json::array({"multipart/form-data"});
    }
    if (!params.empty()) op["parameters"] = params;
    Json answers;
    answers["200"] = {{"description", "OK"}};
    if (d && d->answer) answers["200"]["schema"] = d->answer();
    if (!params.empty()) answers["400"] = error("the request's parameters or body do not fit");
    if (r.label != "none") {
      answers["401"] = {{"description", "no valid credentials"}, {"schema", {{"$ref", "#/definitions/Unauthorized"}}}};
    }
    if (r.label.find(" + ") != std::string::npos) answers["403"] = error("the caller lacks the route's right");
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      answers["413"] = error("the request body is larger than the route reads");
    }
    answers["500"] = error("the request failed on the server");
    op["responses"] = std::move(answers);
    doc["paths"][p][lower(r.method)] = op;
  }
  doc["definitions"] = {
      {"ErrorAnswer", error_answer_schema()},
      {"Unauthorized",
       {{"type", "object"}, {"properties", {{"code", {{"type", "integer"}}}, {"message", {{"type", "string"}}}}}}}};
  doc["securityDefinitions"] = {{"ApiKeyAuth",
                                 {{"type", "apiKey"},
                                  {"in", "header"},
                                  {"name", "Authorization"},
                                  {"description", "Type \"Bearer\" followed by a space and the access token."}}}};
  openapi_ = doc.dump();
}

std::unique_ptr<Router> NewRouter(RouterDependencies deps) { return std::make_unique<Router>(std::move(deps)); }

}  // namespace manager::api::http
