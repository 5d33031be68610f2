#pragma once
// The middleware of the small services (datashaper, the renderer): the access log, the panic recovery,
// the module-token check and the refusal of forwarded requests.
#include <memory>
#include <string>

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

}  // namespace tools::http_middleware
