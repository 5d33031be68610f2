/*
 * Builds request handlers for a server's chain; each factory captures its settings in the handler
 * it returns, so they live as long as that handler. The access log runs the rest of the chain
 * first and then reads the finished response, while the token and proxy checks act before it and
 * end a request through one shared 401 helper. Panic recovery and the system log are only
 * configured here, and the work is done by the shared recovery and log steps.
 */
#include "common/backend/tools/http-middleware/middleware.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backend/tools/http/recovery.hpp"
#include "common/backend/tools/module/log_middleware.hpp"
#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/platform/secret_compare.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::http_middleware {

tools::http::Handler AccessLog(std::shared_ptr<tools::logging::Logger> log) {
  return [log](tools::http::Context& c) {
    auto t0 = std::chrono::steady_clock::now();
    c.next();
    const std::string& path = c.path();
    // Checked after next(), so these two paths are still served and only their log line is
    // dropped. An exception that leaves next() skips the line as well.
    if (path == "/api/v1/metrics" || path == "/api/health-check") return;
    auto latency = std::chrono::steady_clock::now() - t0;
    log->with_ctx(c.ctx()).infof("| {:6d} |  {:>20} | {:>20} | {:<15} {}", c.response().status,
                                 tools::platform::format_duration(latency), c.client_ip(), c.method(), path);
  };
}

tools::http::Handler Recovery(std::shared_ptr<tools::logging::Logger> log) {
  tools::http::RecoveryOptions o;
  o.report = [log](tools::http::Context& c, std::string_view what) {
    log->with_ctx(c.ctx()).infof("[Recovery] panic recovered: {}", what);
  };
  o.answer = [](tools::http::Context& c) { c.json(500, {{"Message", "internal server error"}}); };
  return tools::http::recovery(o);
}

bool Forwarded(const tools::http::Context& c) {
  for (const char* h : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-IP", "Forwarded"}) {
    if (!c.header(h).empty()) return true;
  }
  return false;
}

namespace {

void refuse(tools::http::Context& c, std::string message) {
  auto e = tools::server_errors::Unauthorized(std::move(message));
  c.abort_with_json_ordered(401, tools::rest_service::error_answer(e));
}

}  // namespace

tools::http::Handler ModuleToken(std::string token) {
  return [token = std::move(token)](tools::http::Context& c) {
    // With no token set, a direct request passes unchecked; with one set, forwarding headers no
    // longer matter and only Module-Token decides.
    if (token.empty()) {
      if (Forwarded(c)) refuse(c, "forwarded requests are refused while no module token is set");
      return;
    }
    if (!tools::platform::constant_time_equal(c.header("Module-Token"), token)) refuse(c, "invalid module token");
  };
}

tools::http::Handler RefuseForwarded() {
  return [](tools::http::Context& c) {
    if (Forwarded(c)) refuse(c, "forwarded requests are refused");
  };
}

tools::http::Handler SystemLog(std::shared_ptr<tools::logging::LineLogger> logger, bool with_response,
                               std::vector<std::string> secrets) {
  tools::module::LoggerConfig cfg;
  cfg.Logger = std::move(logger);
  cfg.SkipPaths = {"/api/v1/metrics", "/api/health-check"};
  cfg.WithResponse = with_response;
  cfg.Secrets = std::move(secrets);
  cfg.Formatter = [](const tools::module::LogParams& p) {
    return fmt::format(
        " server request | Latency={} | StatusCode={} | ClientIP={} | Method={} | Path={} | ResponseBody={} | "
        "Error={}",
        tools::platform::format_duration(p.Latency), p.StatusCode, p.ClientIP, p.Method, p.Path, p.ResponseBody,
        p.ErrorMessage);
  };
  // Holds because the formatter above uses nothing but the LogParams values; revisit it if the
  // formatter starts to read the request itself.
  cfg.FormatterReadsRequest = false;
  return tools::module::LogMiddleware(std::move(cfg));
}

tools::http::Handler SystemRecovery(std::shared_ptr<tools::logging::LineLogger> logger,
                                    std::function<void(tools::http::Context&)> answer) {
  tools::http::RecoveryOptions opts;
  opts.report = [logger](tools::http::Context& c, std::string_view what) {
    // A null logger drops the report only; the answer is configured separately below.
    if (logger) logger->ErrorStr(c.ctx(), fmt::format("[Recovery] panic recovered:\n{}", what));
  };
  opts.answer = std::move(answer);
  return tools::http::recovery(std::move(opts));
}

}  // namespace tools::http_middleware
