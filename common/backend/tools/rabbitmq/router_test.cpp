#include "common/backend/tools/rabbitmq/router.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/rabbitmq/delivery_context.hpp"

namespace tools::rabbitmq {
namespace {

// Each handler appends its name; routing a key runs the chain on a scratch context.
struct Trail {
  std::vector<std::string> names;
  ControllerFunc h(std::string n) {
    return [this, n](DeliveryContext&) { names.push_back(n); };
  }
};

std::vector<std::string> route(TopicRouterEngine& e, Trail& t, const std::string& key) {
  t.names.clear();
  DeliveryContext dc(Ctx(), Delivery{}, nullptr, e.Route(key), tools::logging::new_logger());
  dc.Next();
  return t.names;
}

TEST(TopicRouter, WildcardsOrderAndDuplicates) {
  Trail t;
  TopicRouterEngine e;
  e.AddBinding("logkeeper.*.*", {t.h("A")});
  e.AddBinding("logkeeper.*.users", {t.h("B")});
  e.AddBinding("#", {t.h("C")});
  e.AddBinding("notifications.*", {t.h("D")});
  e.AddBinding("*.*.*.*", {t.h("M1"), t.h("M2")});
  e.AddBinding("a.b.c.d", {t.h("H")});
  e.AddBinding("x.#.#", {t.h("X")});

  struct Case {
    std::string key;
    std::vector<std::string> want;
  } cases[] = {
      {"logkeeper.manager.users", {"C", "A", "B"}},
      {"logkeeper.manager.system", {"C", "A"}},
      {"logkeeper.manager", {"C"}},
      {"notifications.dataset_loaded", {"C", "D"}},
      {"", {"C"}},
      {"a.b.c.d", {"C", "M1", "M2", "H"}},
      {"a.b.c.e", {"C", "M1", "M2"}},
      {"x", {"C", "X"}},         // "#.#" matching zero words along several paths
      {"x.y", {"C", "X", "X"}},  // one word split two ways: not de-duplicated
  };
  for (auto& c : cases) EXPECT_EQ(route(e, t, c.key), c.want) << c.key;
}

TEST(TopicRouter, RoutingAKeyAgainReplacesItsHandlers) {
  Trail t;
  Router r;
  auto& g = r.Group({.Name = "q"}, {.Name = "ex"}, {}, {});
  g.Route("k.one", t.h("first"));
  g.Route("k.one", t.h("second"));
  EXPECT_EQ(g.bindings(), (std::vector<std::string>{"k.one", "k.one"}));
  EXPECT_EQ(route(static_cast<TopicRouterEngine&>(g.engine()), t, "k.one"), std::vector<std::string>{"second"});
  EXPECT_TRUE(g.engine().Route("k.two").empty());
}

TEST(DeliveryContext, MiddlewareRunsTheRestOfTheChainInsideItsCall) {
  std::vector<std::string> ran;
  std::vector<ControllerFunc> chain = {
      [&](DeliveryContext& dc) {
        ran.push_back("mw-before");
        dc.Next();
        ran.push_back("mw-after");
      },
      [&](DeliveryContext&) { ran.push_back("one"); },
      [&](DeliveryContext&) { ran.push_back("two"); },
  };
  Delivery d;
  d.RoutingKey = "k";
  DeliveryContext dc(Ctx(), std::move(d), nullptr, chain, tools::logging::new_logger());
  dc.Next();
  EXPECT_EQ(ran, (std::vector<std::string>{"mw-before", "one", "two", "mw-after"}));
}

TEST(DeliveryContext, SettlementLinesGoToTheLoggerItWasGiven) {
  auto log = tools::logging::new_logger();
  auto out = std::make_shared<tools::logging::MemoryWriter>();
  log->set_output(out);
  Delivery d;
  d.RoutingKey = "k.one";
  DeliveryContext dc(Ctx(), std::move(d), nullptr, {}, log);
  EXPECT_FALSE(dc.Ack());  // no channel to settle on
  EXPECT_FALSE(dc.Nack(false, tools::platform::Error("boom")));
  const std::string text = out->text();
  EXPECT_NE(text.find("RabbitMQ DeliveryContext Ack failed: no channel"), std::string::npos) << text;
  EXPECT_NE(text.find("AMQP Consumer k.one not acknowledged, error: boom"), std::string::npos) << text;
}

}  // namespace
}  // namespace tools::rabbitmq
