#pragma once
// The middleware of the small services (datashaper, the renderer): the access log, the panic recovery,
// the module-token check and the refusal of forwarded requests; the system log and its recovery step of
// the services that keep a system log (the manager, the dashboard).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"

namespace tools::http_middleware {

// One info record per request, "| %6d |  %20s | %20s | %-15s %s\n" (status, latency, client, method,
// path); /api/v1/metrics and /api/health-check are left out.
tools::http::Handler AccessLog(std::shared_ptr<tools::logging::Logger> log);

// A failure inside a handler is logged at info level and answered 500 {"Message": "internal server error"}.
tools::http::Handler Recovery(std::shared_ptr<tools::logging::Logger> log);

// True when the request came through a proxy (it carries a forwarding header).
bool Forwarded(const tools::http::Context& c);

// With a token: a request whose Module-Token differs (tools::platform::constant_time_equal) is refused with 401.
// Without one: requests that came through a proxy are refused with 401, so nothing outside this host
// runs code through the gateway while no token is configured.
tools::http::Handler ModuleToken(std::string token);

// Requests that came through a proxy are refused with 401 (the renderer: nobody reaches it through the
// gateway to make it open pages for them).
tools::http::Handler RefuseForwarded();

// The system-log step of the services with a system log: " server request | Latency=... | StatusCode=...
// | ..." through logger after each request; the health check and the metrics are not logged, and secrets
// never appear in a line.
tools::http::Handler SystemLog(std::shared_ptr<tools::logging::LineLogger> logger, bool with_response,
                               std::vector<std::string> secrets = {});

// The recovery step of the services with a system log: an exception from a later step or the handler is
// written with its text to logger ("[Recovery] panic recovered:") and answered by answer (default: 500
// {"Message":"internal server error"}).
tools::http::Handler SystemRecovery(std::shared_ptr<tools::logging::LineLogger> logger,
                                    std::function<void(tools::http::Context&)> answer = {});

}  // namespace tools::http_middleware
