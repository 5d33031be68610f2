#include "common/backend/tools/http-middleware/middleware.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backend/tools/http/recovery.hpp"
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

}  // namespace tools::http_middleware
