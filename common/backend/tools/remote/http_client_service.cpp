/*
 * Builds the shared HTTP client by wrapping its transport in layers. Each Option is a stored
 * function that replaces the client's transport by one holding the previous one, so the option
 * applied last sees a request first. A traced request gets its child span and headers in
 * TraceTransport, then passes inward with the new context, which is how an inner logging layer
 * comes to write under that span.
 */
#include "common/backend/tools/remote/http_client_service.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/trace_context.hpp"
#include "common/backend/tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::remote {

namespace {

class ClientService : public HTTPClientService {
 public:
  explicit ClientService(http_client::Client c) : client_(std::move(c)) {}
  const http_client::Client& GetClient() const override { return client_; }
  // Kept off the HTTPClientService interface, so only the building code here can change the
  // client; callers get it const.
  http_client::Client& mutable_client() { return client_; }

 private:
  http_client::Client client_;
};

class TraceTransport : public http_client::Transport {
 public:
  TraceTransport(http_client::TransportPtr next, std::shared_ptr<tools::tracing::TextMapPropagator> propagator)
      : next_(std::move(next)), propagator_(std::move(propagator)) {}
  platform::Result<http_client::Response> RoundTrip(const platform::Ctx& ctx,
                                                    const http_client::Request& req) override {
    auto span = tools::logging::SpanContext::child_of(ctx.value<tools::logging::SpanContext>());
    // The child span goes into a new context, used both for the headers and for the inner
    // transports, so the two agree on the span.
    platform::Ctx sctx = ctx.with_value(std::make_shared<tools::logging::SpanContext>(span));
    nlohmann::json fields = nlohmann::json::object();
    tools::rabbitmq::middlewares::HeadersCarrier carrier(fields);
    propagator_->Inject(sctx, carrier);
    // The request arrives const and belongs to the caller, so the headers go on a copy.
    http_client::Request r = req;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // Getting a std::string from a JSON value of another type would throw, so such fields are
      // skipped.
      if (it->is_string()) r.headers.set(it.key(), it->get<std::string>());
    }
    return next_->RoundTrip(sctx, r);
  }

 private:
  http_client::TransportPtr next_;
  std::shared_ptr<tools::tracing::TextMapPropagator> propagator_;
};

}  // namespace

HTTPClientServicePtr NewHTTPClientServiceWith(http_client::ClientSettings settings, std::vector<Option> options,
                                              http_client::TransportPtr base) {
  auto svc = std::make_shared<ClientService>(http_client::Client(std::move(settings), std::move(base)));
  // With {logger, trace} the layers become trace(logger(base)); swapping the two would leave the
  // logger outside the client span.
  for (const auto& o : options) o.apply(svc->mutable_client());
  return svc;
}

HTTPClientServicePtr NewHTTPClientService(std::vector<Option> options) {
  return NewHTTPClientServiceWith(http_client::ClientSettings{}, std::move(options));
}

Option WithLogger(std::shared_ptr<tools::logging::LineLogger> logger, request_logger::FormatterFunc formatter,
                  bool with_response) {
  return Option([logger = std::move(logger), formatter = std::move(formatter), with_response](http_client::Client& c) {
    c.wrap([&](http_client::TransportPtr prev) -> http_client::TransportPtr {
      return request_logger::NewTransport(std::move(prev), request_logger::Config{logger, formatter, with_response});
    });
  });
}

Option WithTraceInjection(std::shared_ptr<tools::tracing::TextMapPropagator> propagator) {
  // Checked while the option is built, and before the move below empties this pointer.
  tools::di::NotNil(propagator);
  return Option([propagator = std::move(propagator)](http_client::Client& c) {
    c.wrap([propagator](http_client::TransportPtr prev) -> http_client::TransportPtr {
      return std::make_shared<TraceTransport>(std::move(prev), propagator);
    });
  });
}

}  // namespace tools::remote
