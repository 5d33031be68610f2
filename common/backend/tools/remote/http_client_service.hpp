#pragma once
// The one HTTP client of a service process, built once at start and shared by all its service clients.
// Options decorate it while it is built: WithLogger writes one line per completed exchange, and
// WithTraceInjection (applied after it, so it is the outermost layer) carries the caller's trace context
// in the W3C headers.
//
//   auto http = NewHTTPClientService({WithLogger(system_log, request_logger::ClientRequestFormatter, false),
//                                     WithTraceInjection(rt.tracer)});
//   auto r = http->GetClient().get(ctx, url);
//
// The client keeps no cookies between exchanges: one client serves the calls made for every user, so a
// cookie one answer set must never ride on another user's request.

#include <functional>
#include <memory>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/request-logger/request_logger.hpp"
#include "common/backend/tools/tracing/span_context.hpp"

namespace tools::remote {

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  virtual const http_client::Client& GetClient() const = 0;
};
using HTTPClientServicePtr = std::shared_ptr<HTTPClientService>;

// Changes the client being built.
class Option {
 public:
  explicit Option(std::function<void(http_client::Client&)> f) : f_(std::move(f)) {}
  void apply(http_client::Client& c) const { f_(c); }

 private:
  std::function<void(http_client::Client&)> f_;
};

// A new client with the standard settings (120 s per exchange, up to 10 redirects, proxy from the
// environment, 100 idle connections kept 90 s), the options applied in the order given.
HTTPClientServicePtr NewHTTPClientService(std::vector<Option> options = {});
// The same with other settings or another base transport (tests).
HTTPClientServicePtr NewHTTPClientServiceWith(http_client::ClientSettings settings, std::vector<Option> options,
                                              http_client::TransportPtr base = nullptr);

// Replaces the transport by the request-log transport around it.
Option WithLogger(std::shared_ptr<tools::logging::LineLogger> logger, request_logger::FormatterFunc formatter,
                  bool with_response);
// Replaces the transport by a tracing transport around it: a client span, child of the context's span,
// written into the request headers by the given propagator (the service's; a null one stops the process).
Option WithTraceInjection(std::shared_ptr<tools::tracing::TextMapPropagator> propagator);

}  // namespace tools::remote
