// The request step against a real loopback server and the services' shared HTTP client: the caller's
// trace reaches the handler through the propagators each side is handed.
#include "common/backend/tools/tracer/tracer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/trace_context.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace tools::tracer {
namespace {

using ::tools::logging::SpanContext;
using ::tools::platform::Ctx;

// W3C with a count of its uses, so a test sees that the propagator handed in is the one at work.
struct CountingPropagator : ::tools::tracing::W3CPropagator {
  void Inject(const Ctx& ctx, ::tools::tracing::TextMapCarrier& carrier) const override {
    ++injected;
    W3CPropagator::Inject(ctx, carrier);
  }
  Ctx Extract(const Ctx& ctx, const ::tools::tracing::TextMapCarrier& carrier) const override {
    ++extracted;
    return W3CPropagator::Extract(ctx, carrier);
  }
  mutable std::atomic<int> injected{0}, extracted{0};
};

// Answers with the span the handler runs in and what arrived in "traceparent".
struct TracedServer {
  explicit TracedServer(std::shared_ptr<CountingPropagator> p) {
    engine.use(Middleware("manager", std::move(p)));
    engine.any("/*path", {[](::tools::http::Context& c) {
                 const auto* sc = c.ctx().value<SpanContext>();
                 c.json(200, {{"trace", sc ? sc->trace_id_hex() : ""},
                              {"span", sc ? sc->span_id_hex() : ""},
                              {"remote", sc && sc->remote},
                              {"traceparent", c.header("traceparent")}});
               }});
    server = std::make_unique<::tools::http::testing::TestServer>(engine);
  }
  ::tools::http::Engine engine;
  std::unique_ptr<::tools::http::testing::TestServer> server;
};

TEST(Tracer, TheCallersTraceArrivesThroughTheHandedPropagators) {
  auto client_prop = std::make_shared<CountingPropagator>();
  auto server_prop = std::make_shared<CountingPropagator>();
  TracedServer s(server_prop);
  auto http = ::tools::remote::NewHTTPClientService({::tools::remote::WithTraceInjection(client_prop)});

  const SpanContext caller = SpanContext::child_of(nullptr);
  auto r = http->GetClient().get(Ctx().with_value(std::make_shared<SpanContext>(caller)), s.server->url("/x"));
  ASSERT_TRUE(r) << r.error().what();
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["trace"], caller.trace_id_hex());
  // A server span of its own, child of the client's span (which is not the caller's).
  const std::string tp = j["traceparent"];
  ASSERT_EQ(tp.size(), 55u) << tp;
  EXPECT_NE(tp.substr(36, 16), caller.span_id_hex());
  EXPECT_NE(j["span"], tp.substr(36, 16));
  EXPECT_EQ(j["remote"], false);
  EXPECT_EQ(client_prop->injected.load(), 1);
  EXPECT_EQ(server_prop->extracted.load(), 1);
}

TEST(Tracer, ARequestWithoutAValidTraceStartsANewOne) {
  auto prop = std::make_shared<CountingPropagator>();
  TracedServer s(prop);
  auto client = ::tools::http::testing::no_redirect_client();
  for (std::string tp : {std::string(), "00-" + std::string(32, '0') + "-" + std::string(16, 'b') + "-01"}) {
    ::tools::http_client::Headers headers;
    if (!tp.empty()) headers.set("traceparent", tp);
    auto r = client.get(Ctx(), s.server->url("/x"), headers);
    ASSERT_TRUE(r) << r.error().what();
    auto j = nlohmann::json::parse(r->body);
    const std::string trace = j["trace"];
    EXPECT_EQ(trace.size(), 32u) << tp;
    EXPECT_NE(trace, std::string(32, '0')) << tp;
  }
  EXPECT_EQ(prop->extracted.load(), 2);
}

}  // namespace
}  // namespace tools::tracer
