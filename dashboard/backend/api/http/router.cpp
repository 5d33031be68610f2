/*
 * Turns the route table into a serving engine. The constructor installs the logging and recovery
 * middleware, derives the OpenAPI document, then walks the table once and puts the guard steps
 * from chain() in front of each handler. Handlers are matched by the route's name, so a key
 * spelled differently from the table leaves its route answering 501. A guard step that returns
 * without answering lets the request go on to the next one; a refusing step answers through the
 * shared rest service. Order matters in two places: the document must exist before its page is
 * registered, and authorization must run before the steps that read what it stored.
 */
#include "dashboard/backend/api/http/router.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>

#include "common/backend/tools/http-middleware/middleware.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/swagger/swagger.hpp"
#include "common/backend/tools/tracer/tracer.hpp"
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"

namespace dashboard::api::http {

namespace fs = std::filesystem;
namespace se = ::tools::server_errors;
using ::tools::http::Context;
using ::tools::http::Handler;
using ::tools::http::HandlersChain;

// Built on the first call and kept for the life of the process, so references into it stay valid.
// The name need not be unique: GET and HEAD of the static files share "svg static" and so one
// handler. The optional fifth and sixth values of a row are shared_project_scope and body_limit.
const std::vector<Route>& route_table() {
  using C = Chain;
  // clang-format off
  static const std::vector<Route> table = {
      {"GET", "/component", C::AuditedUser, "component List"},
      {"GET", "/component/:id", C::AuditedUser, "component Get"},
      {"POST", "/component/upload", C::AuditedUser, "component Upload"},
      {"POST", "/component", C::AuditedUser, "component Create"},
      {"PUT", "/component/:id", C::AuditedUser, "component Edit"},
      {"DELETE", "/component", C::AuditedUser, "component Delete"},
      {"GET", "/embed-video/get", C::PlainUser, "embed-video Get"},
      {"GET", "/entity/:entity_type/:id/dependencies", C::PlainUser, "entity-dependencies GetDependencies"},
      {"GET", "/project", C::AuditedUser, "project List"},
      {"GET", "/project/:id", C::AuditedUserOrShare, "project Get", true},
      {"GET", "/project/:id/filter", C::AuditedUser, "project Filters"},
      {"GET", "/project/:id/filters/:filter_id/datasets/:dataset_id", C::AuditedUser,
       "project GetEmbeddedFilterAssociatedDataset"},
      {"POST", "/project", C::AuditedUser, "project Create"},
      {"POST", "/project/:id/reorder-layers", C::AuditedUser, "project ReorderLayers"},
      {"POST", "/project/:id/export-image", C::AuditedUser, "project ExportSingleImage"},
      {"POST", "/project/:id/export-element-data", C::AuditedUser, "project ExportElementData"},
      {"POST", "/project/:id/export-layer-data", C::AuditedUser, "project ExportLayerData"},
      {"POST", "/project/:id/copy", C::AuditedUser, "project Copy"},
      {"PUT", "/project/:id", C::AuditedUser, "project Edit"},
      {"DELETE", "/project", C::AuditedUser, "project DeleteMultiple"},
      {"GET", "/project/:id/share", C::AuditedUser, "share GetSharedInfo"},
      {"POST", "/project/:id/share", C::AuditedUser, "share Share"},
      {"POST", "/project/:id/share/update-url", C::AuditedUser, "share UpdateUrl"},
      {"PUT", "/project/:id/share", C::AuditedUser, "share Edit"},
      {"DELETE", "/project/:id/share", C::AuditedUser, "share CloseShare"},
      {"GET", "/project/:id/layer", C::AuditedUserOrShare, "layer List", true},
      {"GET", "/project/:id/layer/:layer_id", C::AuditedUserOrShare, "layer Get", true},
      {"POST", "/project/:id/layer", C::AuditedUserOrShare, "layer Create", true},
      {"POST", "/project/:id/layer/:layer_id/copy", C::AuditedUserOrShare, "layer Copy", true},
      {"PATCH", "/project/:id/layer/settings-item/:settings_item_id", C::UserOrShare, "settings_item Edit", true},
      {"PATCH", "/project/:id/layer/:layer_id", C::AuditedUserOrShare, "layer Edit", true},
      {"DELETE", "/project/:id/layer/:layer_id", C::AuditedUserOrShare, "layer Delete", true},
      {"GET", "/renderer/payload/:key", C::Open, "renderer GetPayload"},
      {"POST", "/renderer/export-image/test", C::PlainUser, "renderer CreateUuid"},
      {"GET", "/svg", C::AuditedUser, "svg List"},
      {"GET", "/svg/:id", C::AuditedUser, "svg Get"},
      {"POST", "/svg", C::AuditedUser, "svg Create"},
      {"POST", "/svg/upload", C::AuditedUser, "svg Upload"},
      {"PUT", "/svg/:id", C::AuditedUser, "svg Update"},
      {"DELETE", "/svg", C::AuditedUser, "svg Delete"},
      {"GET", "/svg/static/*filepath", C::AuditedUser, "svg static"},
      {"HEAD", "/svg/static/*filepath", C::AuditedUser, "svg static"},
      {"GET", "/theme", C::AuditedUser, "theme List"},
      {"GET", "/theme/:id", C::AuditedUser, "theme Get"},
      {"GET", "/theme/:id/download", C::AuditedUser, "theme Download"},
      {"POST", "/theme", C::AuditedUser, "theme Create"},
      {"POST", "/theme/upload", C::AuditedUser, "theme Upload"},
      {"PUT", "/theme/:id", C::AuditedUser, "theme Edit"},
      {"DELETE", "/theme", C::AuditedUser, "theme Delete"},
      {"ANY", "/tiles/*proxyPath", C::Open, "tiles TileServerProxy", false, kTilesBodyLimit},
      {"GET", "/widget", C::AuditedUserOrShare, "widget List"},
      {"GET", "/widget/:id", C::AuditedUserOrShare, "widget GetWidget"},
      {"GET", "/widget/:id/info", C::AuditedUserOrShare, "widget GetWidgetInfo"},
      {"GET", "/widget/:id/dataset/:dataset_id", C::AuditedUserOrShare, "widget GetWidgetDataset"},
      {"POST", "/widget", C::AuditedUserOrShare, "widget CreateWidget"},
      {"PATCH", "/widget/:id", C::AuditedUserOrShare, "widget EditWidget"},
      {"DELETE", "/widget", C::AuditedUserOrShare, "widget DeleteMultiple"},
  };
  // clang-format on
  return table;
}

namespace {

// Passed by AuthorizeShared alone: the caller is a share-link visitor, not a user.
bool share_only(const Context& c) { return c.get_bool("sharedAuthorized") && !c.get_bool("authorized"); }

// Must run after the authorization step, whose flags share_only() reads; a signed-in user passes
// untouched. The id is compared as text, so for a share of project 5 in space 1 the path id "5"
// passes while "6" and also "05" get 403.
Handler shared_project_scope(std::shared_ptr<::tools::rest_service::Service> rest) {
  return [rest](Context& c) {
    if (!share_only(c)) return;
    // A missing share record counts as out of scope, so a visitor without one is refused instead
    // of the null pointer being read.
    const auto* share = c.get_as<::tools::module::ShareResponse>("sharedInfo");
    const bool in_scope = share && share->space == 1 && std::to_string(share->source_id) == c.param("id");
    if (!in_scope) rest->ResponseError(c, se::ServiceError(se::kForbidden, "Forbidden", "", 403).error());
  };
}

// Identifiers are bigint in the store: a whole number above its range names no row, and a statement given
// one fails. A path or query id written as such a number is refused as that field's error before the
// handler reads it; any other text is left to the handler's binding.
bool id_key(std::string_view key) {
  // The underscore is part of the match: "layer_id" and "filter_ids" count as identifiers, "uuid"
  // and "grid" do not.
  return key == "id" || key == "ids" || key.ends_with("_id") || key.ends_with("_ids");
}

// Compares digits as text, so a number of any length is judged without overflowing an integer.
// "09223372036854775808" loses its zero, has the 19 digits of kMax and is greater in the last one
// (8 against 7), hence true.
bool above_store_range(std::string_view v) {
  constexpr std::string_view kMax = "9223372036854775807";
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  // Signs, blanks and commas make the text something other than a whole number, so "-5" and a
  // joined list such as "1,2" are reported as not above the range.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // With leading zeros gone, more digits means a larger number, and for equal lengths text order
  // is the same as numeric order.
  return v.size() > kMax.size() || (v.size() == kMax.size() && v > kMax);
}

// Looks at path parameters first, then at each value of a repeated query key, so
// ids=1&ids=9223372036854775808 is refused for its second value. Only the first offending field is
// reported.
Handler ids_in_store_range(std::shared_ptr<::tools::rest_service::Service> rest) {
  return [rest](Context& c) {
    std::optional<std::string> field;
    for (const auto& [k, v] : c.params())
      if (!field && id_key(k) && above_store_range(v)) field = k;
    for (const auto& [k, vs] : c.request().query())
      for (const auto& v : vs)
        if (!field && id_key(k) && above_store_range(v)) field = k;
    if (!field) return;
    se::ServiceError e(se::kValidationError, "Validation request error", "validation error", 400);
    // nlohmann turns a braced list of pairs that start with a string into an object, so this reads
    // {"<field>": {"key": "max", "condition": "9223372036854775807"}}. The line below records the
    // same finding in typed form; keep the two in step.
    e.Errors = nlohmann::json::object({{*field, {{"key", "max"}, {"condition", "9223372036854775807"}}}});
    e.ValidationErrors[*field] = se::ValidationErrorField{*field, "max", "9223372036854775807"};
    rest->ResponseError(c, e.error());
  };
}

// Placed last in the route's steps, so the guards still come first: a caller without a token gets
// 401 from a guarded route, not the 501.
Handler not_implemented(std::shared_ptr<::tools::rest_service::Service> rest, std::string name) {
  return [rest, name](Context& c) {
    rest->ResponseError(
        c, se::ServiceError("not implemented", "Not implemented", name + " is not implemented", 501).error());
  };
}

std::string openapi_path(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] == ':' || path[i] == '*') {
      size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      out += "{" + std::string(path.substr(i + 1, end - i - 1)) + "}";
      // Stops on the slash after the parameter, which the next round copies as ordinary text.
      i = end;
    } else {
      out += path[i++];
    }
  }
  return out;
}

}  // namespace

// The root is resolved once, when the handler is made: a relative path is fixed to the working
// directory of that moment, and links in it are followed so that it can be compared with the
// resolved parent of a file.
Handler StaticFiles(fs::path root) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  return [base](Context& c) {
    std::string_view name = c.param("filepath");
    if (name.starts_with('/')) name.remove_prefix(1);
    // Only what the SVG upload parks: the folder also holds export files and component packages of other
    // users, however random their names.
    std::error_code ec;
    fs::path real;
    // The name is checked before the disk is touched; a name that fails here never reaches the
    // file system.
    bool served = internal::repository::IsSvgUploadName(name);
    if (served) {
      real = fs::canonical(base / std::string(name), ec);  // follows links: the target must still lie below the root
      // canonical() fails on a missing file, so ec is tested first. Comparing the parent with base
      // admits direct children only, and the last test drops folders that carry an upload's name.
      served = !ec && real.parent_path() == base && fs::is_regular_file(real, ec);
    }
    // All refusals share one answer, so a client cannot tell a missing file from one it may not
    // have.
    if (!served) {
      c.abort_with_json(404, nlohmann::json{{"message", "not found"}});
      return;
    }
    // The picture is served from the dashboard's own origin: no script in it may run, no type be guessed.
    c.set_header("Content-Type", "image/svg+xml");
    // "sandbox" without allow-scripts keeps scripts from running when the picture is opened as a
    // document, while 'unsafe-inline' for styles lets its own style rules still apply.
    c.set_header("Content-Security-Policy", std::string(kSvgContentSecurityPolicy));
    c.set_header("X-Content-Type-Options", "nosniff");
    c.file(real);
  };
}

// The checks read deps_, not deps, which has already been moved from. They come before anything is
// registered, so a bad set of dependencies leaves no half-built router behind.
Router::Router(RouterDependencies deps, Handlers handlers) : deps_(std::move(deps)) {
  if (!deps_.auth || !deps_.user_logger || !deps_.rest || !deps_.tracer || !deps_.log || !deps_.system_log ||
      !deps_.health_check || !deps_.metrics) {
    throw std::invalid_argument("http NewRouter: dependency is nil!");
  }
  // The closures below hold their own share of the service instead of capturing this.
  auto rest = deps_.rest;
  engine_.use(::tools::http_middleware::AccessLog(deps_.log));
  engine_.use(::tools::tracer::Middleware("dashboard", deps_.tracer));
  engine_.use(::tools::http_middleware::SystemLog(deps_.system_log, deps_.log_with_response, deps_.secrets));
  // An exception that escapes a step ends here as a plain 500 answer; its text is not passed on to
  // the client.
  engine_.use(::tools::http_middleware::SystemRecovery(deps_.system_log, [rest](Context& c) {
    rest->ResponseError(c, se::ServiceError(se::kInternalServerError, "Internal server error", "", 500).error());
  }));

  // Has to come before the page is registered, because the page's lambda copies openapi_ as it is
  // at that point.
  build_openapi(handlers);
  // The OpenAPI page: GET only; other methods 405 without a body.
  engine_.any("/swagger/*any",
              {::tools::swagger::Page([doc = openapi_]() -> std::optional<std::string> { return doc; })});
  engine_.GET("/api/health-check", deps_.health_check);
  engine_.GET("/api/v1/metrics", deps_.metrics);

  // A handler supplied under this name wins over the built-in one. The entry is added after
  // build_openapi() has looked at the map, which is why that method counts "svg static" as built
  // by name.
  if (!handlers.contains("svg static")) handlers.emplace("svg static", StaticFiles(deps_.tmp_storage));
  // This step does not by itself refuse a caller without a token: the open routes sit in the same
  // group and serve such callers. The 401 comes from the Authorization step that chain() adds.
  auto& v1 = engine_.group("/api/v1", {deps_.auth->Authentication({"user", "userShared"})});
  for (const auto& r : route_table()) {
    HandlersChain steps = chain(r);
    if (auto it = handlers.find(r.name); it != handlers.end()) {
      steps.push_back(it->second);
    } else {
      steps.push_back(not_implemented(rest, r.name));
      not_built_.push_back(r.method + " " + r.path);
    }
    // "ANY" is the table's own marker, not an HTTP method, so it needs the separate call.
    auto options = r.method == "ANY" ? v1.any(r.path, std::move(steps)) : v1.handle(r.method, r.path, std::move(steps));
    if (r.body_limit != 0) options.body_limit(r.body_limit);
  }
}

// Order: authorization, project scope, id range. The scope step depends on flags set by
// authorization, and being ahead of the range step it answers a visitor's foreign id with 403
// whatever its size.
HandlersChain Router::chain(const Route& r) const {
  namespace mw = ::tools::middleware;
  auto& auth = *deps_.auth;
  auto& users = *deps_.user_logger;
  HandlersChain steps;
  switch (r.chain) {
    case Chain::Open: break;
    case Chain::PlainUser: steps.push_back(auth.Authorization()); break;
    case Chain::AuditedUser: steps.push_back(auth.Authorization({users.AddUserLoggerIf(mw::AuthorizeUser)})); break;
    case Chain::AuditedUserOrShare:
      // The user authorizer is listed before the share one, and only it is wrapped for auditing,
      // so a visitor who passes by share link is served without an audit logger.
      steps.push_back(auth.Authorization({users.AddUserLoggerIf(mw::AuthorizeUser), mw::AuthorizeShared()}));
      break;
    case Chain::UserOrShare: steps.push_back(auth.Authorization({mw::AuthorizeUser, mw::AuthorizeShared()})); break;
  }
  if (r.shared_project_scope) steps.push_back(shared_project_scope(deps_.rest));
  // The open routes take only :key and *proxyPath, neither of which id_key() treats as an
  // identifier.
  if (r.chain != Chain::Open) steps.push_back(ids_in_store_range(deps_.rest));
  return steps;
}

// ordered_json keeps insertion order, so the document lists paths as the table does. Methods of
// the same path land in one entry, as with GET and PUT of "/project/{id}".
void Router::build_openapi(const Handlers& handlers) {
  nlohmann::ordered_json doc;
  doc["swagger"] = "2.0";
  doc["info"] = {{"title", "Platform dashboard service"}, {"version", "1.0"}};
  doc["basePath"] = "/proxy/dashboard";
  nlohmann::ordered_json paths = nlohmann::ordered_json::object();
  auto add = [&](const std::string& method, const std::string& path, const std::string& name, bool built) {
    nlohmann::ordered_json op{{"summary", name}, {"responses", {{"200", {{"description", "OK"}}}}}};
    if (!built) op["x-not-implemented"] = true;
    std::string m = method;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Swagger 2.0 has lower-case method keys and none for "any", so such a route is shown as a
    // GET.
    paths[openapi_path(path)][m == "any" ? "get" : m] = op;
  };
  add("GET", "/api/health-check", "health-check Get", true);
  add("GET", "/api/v1/metrics", "metrics Metrics", true);
  for (const auto& r : route_table()) {
    add(r.method, "/api/v1" + r.path, r.name, r.name == "svg static" || handlers.contains(r.name));
  }
  doc["paths"] = paths;
  openapi_ = doc.dump();
}

// The caller must keep the router as long as a server uses engine(), which is handed out by
// reference. Exceptions of the constructor pass through.
std::unique_ptr<Router> NewRouter(RouterDependencies deps, Handlers handlers) {
  return std::make_unique<Router>(std::move(deps), std::move(handlers));
}

}  // namespace dashboard::api::http
