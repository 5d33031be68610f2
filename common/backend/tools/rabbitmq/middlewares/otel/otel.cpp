/*
 * Wraps the rest of the chain in a span whose parent comes from the delivery's headers. The span
 * and its context are placed in dc.Context before Next, and the context found on entry is put back
 * afterwards.
 */
#include "common/backend/tools/rabbitmq/middlewares/otel/otel.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace tools::rabbitmq::middlewares::otel {

ControllerFunc Middleware(const std::string& service_name, Settings settings) {
  tools::di::NotNil(settings.propagator);
  return [service_name, settings](DeliveryContext& dc) {
    Ctx kept = dc.Context;
    const auto& prop = settings.propagator;
    // The carrier needs a reference it may write to, so it gets a copy and the delivery's headers
    // stay as received.
    nlohmann::json headers = dc.delivery.Headers;
    HeadersCarrier carrier(headers);
    Ctx extracted = prop->Extract(kept, carrier);
    auto* parent = extracted.value<tools::logging::SpanContext>();
    auto span = std::make_shared<Span>();
    span->name = dc.delivery.RoutingKey;
    span->attributes = {{"service.name", service_name}, {"messaging.rabbitmq.routing_key", dc.delivery.RoutingKey}};
    if (parent && parent->valid()) span->parent = *parent;
    span->context = tools::logging::SpanContext::child_of(parent);
    span->start = std::chrono::system_clock::now();
    dc.Context = extracted.with_value(std::make_shared<tools::logging::SpanContext>(span->context)).with_value(span);
    try {
      dc.Next();
    } catch (...) {
      // A throwing chain also gets its context restored, but on_end is not called for that span.
      dc.Context = kept;
      throw;
    }
    span->end = std::chrono::system_clock::now();
    if (settings.on_end) settings.on_end(*span);
    dc.Context = kept;
  };
}

}  // namespace tools::rabbitmq::middlewares::otel
