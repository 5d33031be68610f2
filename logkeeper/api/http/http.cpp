/*
 * Builds the HTTP side of the service: an engine with its middleware and routes, the settings its
 * server runs with, and the API description that the engine serves under /swagger. NewRouter wires
 * ready-made handlers from RouterDeps and leaves the request logic to them. ServerSettings
 * converts configuration units into those of the server.
 */
#include "logkeeper/api/http/http.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/recovery.hpp"
#include "common/backend/tools/swagger/swagger.hpp"

namespace logkeeper::api::http {

// The shared dependencies are checked before anything is built. Access differs by route: the
// health check and swagger pages are open, metrics needs authentication, and both log routes need
// authentication and authorization.
std::unique_ptr<tools::http::Engine> NewRouter(const RouterDeps& d) {
  auto logs = tools::di::NotNil(d.logs);
  auto auth = tools::di::NotNil(d.auth);
  auto log = tools::di::NotNil(d.log);
  auto e = std::make_unique<tools::http::Engine>();
  e->use(tools::service_request::AccessLog(log));
  tools::http::RecoveryOptions ro;
  // The logger is captured by value because the callback outlives this function.
  ro.report = [log](tools::http::Context&, std::string_view what) {
    log->info("[Recovery] panic recovered: " + std::string(what));
  };
  e->use(tools::http::recovery(ro));

  e->GET("/api/health-check", d.health_check);
  auto authn = auth->Authentication({"user"});
  auto authz = auth->Authorization();
  e->GET("/api/v1/metrics", tools::http::HandlersChain{authn, d.metrics});
  // The lambda owns a share of the logs handler, which therefore lives as long as the engine's
  // routes.
  e->GET("/api/v1/logs", tools::http::HandlersChain{authn, authz, [logs](tools::http::Context& c) { logs->List(c); }});
  e->GET("/api/v1/logs/zip",
         tools::http::HandlersChain{authn, authz, [logs](tools::http::Context& c) { logs->DownloadZip(c); }});
  e->GET("/swagger/*any", tools::swagger::Page([] { return std::optional<std::string>(swagger_document()); }));
  return e;
}

// Time-outs are configured in seconds and the header size in MiB: 30 becomes 30000 ms, and 1
// becomes 1 << 20 = 1048576 bytes. A negative value is treated like zero.
tools::http::ServerSettings ServerSettings(const config::HttpConfig& cfg, std::shared_ptr<tools::logging::Logger> log) {
  tools::http::ServerSettings s;
  s.host = cfg.host;
  // The port has to lie within 0 to 65535, because the cast keeps just the low 16 bits.
  s.port = static_cast<std::uint16_t>(cfg.port);
  // A year stands in for "no limit", so the settings always carry a real duration.
  const auto unlimited = std::chrono::hours(24 * 365);
  s.read_timeout = cfg.read_timeout > 0 ? std::chrono::milliseconds(cfg.read_timeout * 1000) : unlimited;
  s.write_timeout = cfg.write_timeout > 0 ? std::chrono::milliseconds(cfg.write_timeout * 1000) : unlimited;
  if (cfg.max_header_size > 0) s.max_header_bytes = static_cast<std::size_t>(cfg.max_header_size) << 20;
  s.error_log = [log = tools::di::NotNil(std::move(log))](std::string_view t) { log->error(std::string(t)); };
  return s;
}

// The text is a literal, valid for the life of the program, and is not derived from the route
// table. A changed route in NewRouter or a changed parameter in RequestList or RequestDownload has
// to be repeated here; the order_by list, for one, mirrors the binding rule of RequestList.
const char* swagger_document() {
  return R"json({"swagger":"2.0","info":{"title":"Platform template service","description":"Сервис пример платформы","version":"1.0"},"basePath":"/proxy/logkeeper","paths":{"/api/health-check":{"get":{"summary":"Health check","responses":{"200":{"description":"OK"}}}},"/api/v1/metrics":{"get":{"summary":"CPU and memory of the process","responses":{"200":{"description":"OK"}}}},"/api/v1/logs":{"get":{"summary":"Action log","security":[{"ApiKeyAuth":[]}],"parameters":[{"name":"offset","in":"query","type":"integer"},{"name":"limit","in":"query","type":"integer"},{"name":"search","in":"query","type":"string"},{"name":"order_by","in":"query","type":"string","enum":["create_date","module_name","action_translation","user_id","remote","initiator"]},{"name":"order_direction","in":"query","type":"string","enum":["ASC","DESC"]},{"name":"modules","in":"query","type":"array","items":{"type":"string"},"collectionFormat":"multi"},{"name":"date_from","in":"query","type":"string"},{"name":"date_to","in":"query","type":"string"},{"name":"user_ids","in":"query","type":"array","items":{"type":"integer"},"collectionFormat":"multi"},{"name":"timezone","in":"query","type":"string"}],"responses":{"200":{"description":"rows and total"},"400":{"description":"Validation request error"},"401":{"description":"Unauthorized"},"403":{"description":"has no logs access"}}}},"/api/v1/logs/zip":{"get":{"summary":"Service log files as one zip","security":[{"ApiKeyAuth":[]}],"produces":["application/zip"],"parameters":[{"name":"service_name","in":"query","type":"array","items":{"type":"string"},"collectionFormat":"multi"}],"responses":{"200":{"description":"the zip"},"401":{"description":"Unauthorized"},"403":{"description":"Not superuser"}}}}},"securityDefinitions":{"ApiKeyAuth":{"type":"apiKey","name":"Authorization","in":"header","description":"Введите токен в формате Bearer {access_token}"}}})json";
}

}  // namespace logkeeper::api::http
