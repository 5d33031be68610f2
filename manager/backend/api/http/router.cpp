/*
 * Mounts a list of route records on the HTTP engine and describes the same routes in an OpenAPI
 * document. The constructor installs the engine-wide steps, splits the routes by API and passes
 * each to add(), which builds its chain of access steps and handler and records it in routes_.
 * build_openapi() then reads routes_, so it has to run after the last route is mounted. The
 * route's name ties the parts together: it is the key into route_docs(), the operation's summary
 * and the text of a 501 answer.
 */
#include "manager/backend/api/http/router.hpp"

#include <nlohmann/json.hpp>

#include <map>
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
#include "common/backend/tools/http-middleware/middleware.hpp"
#include "common/backend/tools/tracer/tracer.hpp"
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

// Rewrites the router's path parameters in the OpenAPI form. For "/user/:id" the marker is at 6
// and no slash follows, so j becomes the length 9 and substr(7, 2) gives "id".
std::string swagger_path(const std::string& path) {
  // "/user/:id" -> "/user/{id}", "/storage/*filepath" -> "/storage/{filepath}"
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    // A colon or star counts as a marker only at the start of a segment; "/a:b" is copied
    // unchanged.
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
// request must be set whenever in is not none, because build_openapi() dereferences it without a
// check. A null answer leaves the 200 response with a description and no schema.
struct Doc {
  enum class In { none, body, query, form };
  In in = In::none;
  const ::tools::rest_service::RecordSchema* request = nullptr;
  Json (*answer)() = nullptr;
};

// The envelope of a single record, {"row": ...}. Passed to the table as a function pointer, so the
// schema is built only when the document is.
template <class T>
Json row_answer() {
  return Json{{"type", "object"}, {"properties", {{"row", ::tools::swagger::AnswerSchema<T>()}}}};
}
// The envelope of a list: the records of one page under "rows" and an integer "total".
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
  // These names become the keys of the described answer. As "row" is named here, the type goes to
  // AnswerSchema directly and not through row_answer, which would nest it in a second "row".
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
  // The right is not taken from ViewDatasource; it is added beside the properties that the
  // record's own schema yields.
  page["properties"]["rows"]["items"]["properties"]["access_right"] = {{"type", "integer"}};
  return page;
}

Json id_answer() { return Json{{"type", "object"}, {"properties", {{"id", {{"type", "integer"}}}}}}; }
Json token_answer() { return Json{{"type", "object"}, {"properties", {{"token", {{"type", "string"}}}}}}; }
Json success_answer() { return Json{{"type", "object"}, {"properties", {{"success", {{"type", "boolean"}}}}}}; }

// Looked up by the route's name, "<package> <Member>". A name with no entry is no error: the route
// is still documented, with its path parameters and general answers only. Renaming a handler
// member or a table's package therefore silently drops the details here unless the key is changed
// too.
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
  // Built once, on the first call. The string_view keys point at literals, so they stay valid as
  // long as the map does.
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
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

// Describes a route's access in words: Access::User with right 8 and the super-user mark gives
// "user + right 8 + super user". The text is also read by build_openapi(): exactly "none" means no
// credentials, and " + " means a further condition on the caller. Rewording it changes the
// document, so both places have to be edited together.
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

// Makes the handler of an unbuilt route. It holds its own copies of the service pointer and the
// name, so it does not depend on the Route it was made for.
Handler Router::not_implemented(const std::string& name) const {
  auto rest = deps_.RestService;
  return [rest, name](Context& c) {
    rest->ResponseError(
        c, se::ServiceError("not implemented", "Not implemented", name + " is not implemented", 501).error());
  };
}

// Mounts one route on g. The chain runs in the order it is built: access level, share scope,
// rights, super user, handler. The group's own steps are not part of it.
void Router::add(RouterGroup& g, Route r) {
  // Refused while the router is being constructed, so a built route with an empty handler never
  // reaches a request.
  if (r.built && !r.handler) throw std::invalid_argument("router: route " + r.name + " has no handler");
  auto& authz = *deps_.AuthorizationMiddleware;
  HandlersChain chain;
  // Each Access value needs a case here and in access_label(). A value without one would add no
  // step, and the route would be mounted as if it were Access::None.
  switch (r.access) {
    case Access::None: break;
    case Access::UserOrShareGet:
      // The steps in one list are alternatives: a user or a share-link visitor gets through.
      // Without an argument AuthorizeShared keeps the visitor to GET; SharedAllowAny in the cases
      // below lifts that limit.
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
  // A share-link visitor passes the steps above as its link's owner: the route's own mark decides what it
  // reaches.
  if (r.access == Access::UserOrShareGet || r.access == Access::UserOrShare || r.access == Access::ModuleOrShare) {
    // Needed just for the three levels whose access step admits a visitor. It is added even when
    // r.share is false, since that is what turns the visitor away. On any other level a .share()
    // mark adds no step.
    chain.push_back(authz.ShareScope(r.share, r.share_dataset));
  }
  // Rights and the super-user step come behind the access step, so they judge a caller it has
  // already admitted.
  if (!r.rights.empty()) chain.push_back(authz.RoleAccess(r.rights));
  if (r.super_user) chain.push_back(authz.SuperUserOnly());
  // An upload's caller is checked on the header alone, before its body is read: the group's steps
  // (authentication, module) and the route's own access steps.
  HandlersChain before_body;
  if (r.upload && r.access != Access::None) {
    auto authn = deps_.AuthenticationMiddleware;
    auto module = deps_.LoadModuleMiddleware;
    before_body.push_back([authn](Context& c) { authn->Handle(c); });
    before_body.push_back([module](Context& c) { module->Handle(c); });
    // The copy has to be taken before the handler is appended below, or the handler would run
    // ahead of the body. For an upload with Access::User and right 8, before_body holds
    // authentication, module, authorization and role access, while the chain holds authorization,
    // role access and the handler.
    before_body.insert(before_body.end(), chain.begin(), chain.end());
  }
  // An unbuilt route keeps its access steps in front of the 501 handler. Only r.handler is moved
  // from; the other members of r are still read below.
  chain.push_back(r.built ? std::move(r.handler) : not_implemented(r.name));
  // Records the full path, for example "/api/v1" + "/user/:id", because the document lists
  // absolute paths.
  routes_.push_back(
      {r.method, g.base_path() + r.path, access_label(r.access, r.rights, r.super_user), r.name, r.built, r.upload});
  auto options = g.handle(r.method, r.path, std::move(chain));
  // Gives this one route the upload limit in place of the JSON limit set for the whole engine in
  // the constructor.
  if (r.upload) options.body_limit(deps_.UploadBodyLimit);
  if (!before_body.empty()) options.before_body(std::move(before_body));
}

// Takes over the dependencies and consumes the routes. The null checks come first, before a
// dependency is used to build a step. An exception from any of them or from add() leaves no
// router.
Router::Router(RouterDependencies deps, std::vector<Route> routes) : deps_(std::move(deps)) {
  ::tools::di::NotNil(deps_.AuthenticationMiddleware);
  ::tools::di::NotNil(deps_.AuthorizationMiddleware);
  ::tools::di::NotNil(deps_.LoadModuleMiddleware);
  ::tools::di::NotNil(deps_.RestService);
  ::tools::di::NotNil(deps_.Tracer);

  // Bodies are bounded by the route's class while they arrive, before any step reads them.
  engine_.body_limit(deps_.JsonBodyLimit);
  // Every request, matched or not: tracing, access log, recovery.
  engine_.use(::tools::tracer::Middleware("manager", deps_.Tracer));
  engine_.use(::tools::http_middleware::SystemLog(deps_.SystemLog, deps_.LogWithResponse, deps_.Secrets));
  // Registered last of the three, so it stands closest to the handlers, inside tracing and the
  // access log.
  engine_.use(::tools::http_middleware::SystemRecovery(deps_.SystemLog));

  // The OpenAPI page: GET only; other methods 405 without a body.
  engine_.any("/swagger/*any", {::tools::swagger::Page([this]() -> std::optional<std::string> {
                // The page is registered before the document exists, so it reads openapi_ on each
                // request and gives nullopt while that is empty. The lambda holds this: the Router
                // must stay at its address for as long as the engine serves.
                if (openapi_.empty()) return std::nullopt;
                return openapi_;
              })});
  // Recorded by hand because the page is not mounted through add(). build_openapi() recognises it
  // by the name "swagger" and leaves it out.
  routes_.push_back({"GET", "/swagger/*any", "none", "swagger"});

  // The service endpoints come before the authentication steps, the client API before the module API.
  auto of = [&routes](Api api) {
    // Moves the routes of one API out of the list and keeps their order. The moved-from entries
    // keep their api value, so the later calls for the other APIs still skip them correctly; a
    // second call for the same API would return emptied routes.
    std::vector<Route> out;
    for (auto& r : routes) {
      if (r.api == api) out.push_back(std::move(r));
    }
    return out;
  };
  auto service = of(Api::Service), client = of(Api::Client), module_routes = of(Api::Module);
  auto& api = engine_.group("/api");
  for (auto& r : service) add(api, std::move(r));
  auto authn = deps_.AuthenticationMiddleware;
  auto module = deps_.LoadModuleMiddleware;
  // Added after the service routes and before the two versioned groups, so the client and module
  // routes get both steps. Authentication precedes module loading; add() repeats the same pair in
  // the same order for uploads, so a change here has to be made there as well.
  api.use([authn](Context& c) { authn->Handle(c); });
  api.use([module](Context& c) { module->Handle(c); });

  auto& v1 = api.group("/v1");
  for (auto& r : client) add(v1, std::move(r));
  auto& mod = api.group("/module/v1");
  for (auto& r : module_routes) add(mod, std::move(r));

  build_openapi();
}

// Builds the document from routes_ and the request and answer records in route_docs(), and stores
// it as text.
void Router::build_openapi() {
  Json doc;
  // The structure below follows version 2.0: the body is a parameter with "in": "body", form
  // fields are "formData", and shared schemas stand under "definitions". Another version would
  // need other forms, not just another number.
  doc["swagger"] = "2.0";
  doc["info"] = {
      {"description", "Основной сервис платформы"}, {"title", "Platform manager service"}, {"version", "1.0"}};
  doc["paths"] = Json::object();
  const Json error_ref = {{"$ref", "#/definitions/ErrorAnswer"}};
  auto error = [&](const char* text) { return Json{{"description", text}, {"schema", error_ref}}; };
  for (const auto& r : routes_) {
    // The documentation page does not describe itself, and HEAD routes are left out.
    if (r.handler == "swagger" || r.method == "HEAD") continue;
    const auto it = route_docs().find(r.handler);
    const Doc* d = it == route_docs().end() ? nullptr : &it->second;
    Json op;
    op["summary"] = r.handler;
    op["description"] = "Access: " + r.label;
    if (!r.built) op["x-not-implemented"] = true;  // answers 501: its subsystem is not built yet
    if (r.label != "none") op["security"] = Json::array({{{"ApiKeyAuth", Json::array()}}});
    Json params = Json::array();
    std::string p = swagger_path(r.path);
    // Takes the names back out of the rewritten path. In "/api/v1/user/{id}" the braces are at 13
    // and 16, so substr(14, 2) gives "id". swagger_path() closes each brace it opens, so j is
    // found. Every path parameter is described as a string, whatever the handler parses it into.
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
      // A query record becomes separate parameters, whereas a body record above is one parameter
      // with a schema.
      for (auto& q : ::tools::swagger::Parameters(*d->request, "query")) params.push_back(std::move(q));
    } else if (d && d->in == Doc::In::form) {
      op["consumes"] = Json::array({"multipart/form-data"});
      for (auto& q : ::tools::swagger::Parameters(*d->request, "formData")) params.push_back(std::move(q));
    } else if (r.upload) {
      // An upload route without a form entry in route_docs() is still shown as multipart, only
      // without its fields.
      op["consumes"] = Json::array({"multipart/form-data"});
    }
    if (!params.empty()) op["parameters"] = params;
    Json answers;
    answers["200"] = {{"description", "OK"}};
    if (d && d->answer) answers["200"]["schema"] = d->answer();
    // Path parameters count too, so a route with just an id in its path also lists a 400.
    if (!params.empty()) answers["400"] = error("the request's parameters or body do not fit");
    if (r.label != "none") {
      answers["401"] = {{"description", "no valid credentials"}, {"schema", {{"$ref", "#/definitions/Unauthorized"}}}};
    }
    // " + " is in the label only when a right or the super-user mark was appended. "user or share"
    // does not contain it, so a route limited by its access level alone lists no 403.
    if (r.label.find(" + ") != std::string::npos) answers["403"] = error("the caller lacks the route's right");
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      answers["413"] = error("the request body is larger than the route reads");
    }
    answers["500"] = error("the request failed on the server");
    op["responses"] = std::move(answers);
    // Methods of one path share an entry: GET and PUT on the same path become "get" and "put"
    // under one key. The method is lowered because the format names its operations in lower case.
    // A second route with the same path and method would replace the first.
    doc["paths"][p][lower(r.method)] = op;
  }
  // The two names here are the targets of the "$ref" values used above and must match them.
  // Unauthorized is separate because its code is an integer, while ErrorAnswer has a string code
  // and an integer httpCode.
  doc["definitions"] = {
      {"ErrorAnswer", error_answer_schema()},
      {"Unauthorized",
       {{"type", "object"}, {"properties", {{"code", {{"type", "integer"}}}, {"message", {{"type", "string"}}}}}}}};
  // The key "ApiKeyAuth" has to equal the name each operation lists under "security".
  doc["securityDefinitions"] = {{"ApiKeyAuth",
                                 {{"type", "apiKey"},
                                  {"in", "header"},
                                  {"name", "Authorization"},
                                  {"description", "Type \"Bearer\" followed by a space and the access token."}}}};
  // Serialised once, so a request for the page only copies text. dump() throws on a string that is
  // not valid UTF-8, which makes the source file's encoding matter for the description above.
  openapi_ = doc.dump();
}

// Creates the router on the heap, which gives it the fixed address that the documentation page's
// lambda relies on.
std::unique_ptr<Router> NewRouter(RouterDependencies deps, std::vector<Route> routes) {
  return std::make_unique<Router>(std::move(deps), std::move(routes));
}

}  // namespace manager::api::http
