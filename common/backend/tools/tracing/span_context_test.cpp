/*
 * Checks that a trace identity survives the trip through W3C headers and that malformed headers
 * are ignored. The first test injects a context into a map carrier, extracts it into an empty
 * context and derives a child span from the result. The second feeds bad traceparent values and
 * expects no span to appear, then injects an empty context and expects no keys.
 */
#include "common/backend/tools/tracing/span_context.hpp"

#include <gtest/gtest.h>

using namespace tools::tracing;
using tools::platform::Ctx;

TEST(Tracing, InjectThenExtractKeepsTheTraceAndMarksItRemote) {
  auto sc = SpanContext::child_of(nullptr);
  Ctx ctx =
      Ctx().with_value(std::make_shared<SpanContext>(sc)).with_value(std::make_shared<TraceState>(TraceState{"k=v"}));
  MapCarrier m;
  const W3CPropagator w3c;
  w3c.Inject(ctx, m);
  EXPECT_EQ(m.Get("traceparent"), "00-" + sc.trace_id_hex() + "-" + sc.span_id_hex() + "-01");
  EXPECT_EQ(m.Get("tracestate"), "k=v");
  Ctx back = w3c.Extract(Ctx(), m);
  // A raw pointer to the value that back holds, so back must stay alive while it is used.
  auto* got = back.value<SpanContext>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->trace_id, sc.trace_id);
  EXPECT_EQ(got->span_id, sc.span_id);
  EXPECT_TRUE(got->remote);
  EXPECT_EQ(back.value<TraceState>()->value, "k=v");
  auto child = SpanContext::child_of(got);
  EXPECT_EQ(child.trace_id, sc.trace_id);
  EXPECT_NE(child.span_id, sc.span_id);
}

TEST(Tracing, MalformedTraceparentLeavesTheContextAlone) {
  const W3CPropagator w3c;
  const std::string good_trace(32, 'a'), good_span(16, 'b');
  // Apart from the empty and the short entry (52 characters), the strings have the full 55
  // characters and break one rule each.
  for (std::string tp : {std::string(), "00-" + good_trace + "-" + good_span,     // too short
                         "ff-" + good_trace + "-" + good_span + "-01",            // forbidden version
                         "00-" + std::string(32, '0') + "-" + good_span + "-01",  // zero trace id
                         "00-" + std::string(32, 'A') + "-" + good_span + "-01",  // upper case
                         "00_" + good_trace + "-" + good_span + "-01"}) {
    MapCarrier m;
    m.Set("traceparent", tp);
    EXPECT_EQ(w3c.Extract(Ctx(), m).value<SpanContext>(), nullptr) << tp;
  }
  Ctx none;
  MapCarrier m;
  w3c.Inject(none, m);  // nothing to send without a valid span
  EXPECT_TRUE(m.Keys().empty());
}
