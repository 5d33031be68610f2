#include "common/backend/tools/tracer/tracer.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/trace_context.hpp"
#include "common/backend/tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::tracer {

namespace mw = ::tools::rabbitmq::middlewares;

::tools::http::Handler Middleware(std::string service_name,
                                  std::shared_ptr<::tools::tracing::TextMapPropagator> propagator) {
  (void)service_name;  // spans are not exported, so the service name is not recorded anywhere
  ::tools::di::NotNil(propagator);
  return [propagator = std::move(propagator)](::tools::http::Context& c) {
    nlohmann::json headers = nlohmann::json::object();
    if (auto tp = c.header("traceparent"); !tp.empty()) headers["traceparent"] = std::string(tp);
    if (auto ts = c.header("tracestate"); !ts.empty()) headers["tracestate"] = std::string(ts);
    mw::HeadersCarrier carrier(headers);
    ::tools::platform::Ctx ctx = propagator->Extract(c.ctx(), carrier);
    const auto* parent = ctx.value<::tools::logging::SpanContext>();
    auto span = std::make_shared<::tools::logging::SpanContext>(::tools::logging::SpanContext::child_of(parent));
    span->remote = false;
    if (parent) span->flags = parent->flags;
    c.set_ctx(ctx.with_value(std::move(span)));
    c.next();
  };
}

}  // namespace tools::tracer
