// The application page over a stand-in of the manager's module API, and the metrics after a cycle.
#include <gtest/gtest.h>

#include "common/backend/tools/testing/ctx.hpp"
#include "gateway/internal/remote/remote-discovery/client.hpp"
#include "gateway/internal/use-cases/app-use-cases/use_case.hpp"
#include "gateway/tests/fixture.hpp"

namespace gateway::testing {
namespace {

using tools::platform::Ctx;

// The manager's module API: the modules the user may open, and its application information.
struct ManagerStub : Backend {
  // The handler captures this, so the stub must stay where it was built. It takes over the paths
  // Backend::handle doesn't answer itself; health checks and metrics never get here.
  ManagerStub() {
    handler = [this](Context& c) {
      std::lock_guard lk(mm);
      if (c.path() == "/api/module/v1/check-access/modules") {
        // The headers are noted separately for each endpoint, because Backend::seen keeps only the
        // last request and building one page calls both.
        access_headers = c.request().headers;
        return c.json(200, access);
      }
      if (c.path() == "/api/v1/data/page") {
        page_headers = c.request().headers;
        page_query = c.request().raw_query;
        return c.json(page_status, {{"user", "ann"}, {"lang", "en"}});
      }
      c.status(404);
    };
  }
  // Guards what the handler notes on a server thread while the test reads it. Backend::handle has
  // already released its own mutex when the handler runs.
  std::mutex mm;
  nlohmann::json access = {{"module_names", nlohmann::json::array()}, {"super_user", false}};
  int page_status = 200;
  tools::http::Headers access_headers, page_headers;
  std::string page_query;
};

// Keeps the order of the page, which the tests compare as well as the names.
std::vector<std::string> module_names(const nlohmann::json& page) {
  std::vector<std::string> out;
  for (const auto& m : page["row"]["app_modules"]) out.push_back(m["name"]);
  return out;
}

// Fixes the order the filter leaves behind, which is not the input order. B gives way to the last
// entry, turning A B C D E into A E C D; then D, now last itself, drops off and leaves A E C.
TEST(Page, RemovalKeepsTheSwapWithLastOrder) {
  auto svc = [](std::string n) {
    internal::models::Service s;
    s.Name = std::move(n);
    return s;
  };
  std::vector<internal::models::Service> list{svc("A"), svc("B"), svc("C"), svc("D"), svc("E")};
  internal::use_cases::app_use_cases::keep_allowed(list, {"A", "C", "E"});
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "E", "C"}));
}

TEST(Page, FiltersModulesAndMergesTheManagersInformation) {
  Gateway gw;
  ManagerStub manager;
  gw.add("manager", manager.url());
  int type = 1;
  // Gives the five modules types 1 to 5 and a front URL each.
  for (std::string n : {"A", "B", "C", "D", "E"}) gw.add(n, "http://127.0.0.1:1", "http://front/" + n, type++);
  // Has no front URL, and neither does the manager; both are absent from every module list
  // expected below, even the super user's.
  gw.add("backonly", "http://127.0.0.1:1");

  // The query, the cookie and the Authorization header carry three different values, so the checks
  // below can tell which one was passed on and where.
  auto get_page = [&]() {
    auto r = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/data/page?token=tok&x=1"),
                         {{"Cookie", "token=ck"}, {"Authorization", "Bearer z"}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().what());
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  };

  manager.access = {{"module_names", {"A", "C", "E"}}, {"super_user", false}};
  auto page = get_page();
  EXPECT_EQ(module_names(page), (std::vector<std::string>{"A", "E", "C"}));
  EXPECT_EQ(page["row"]["user"], "ann");
  {
    std::lock_guard lk(manager.mm);
    EXPECT_EQ(manager.access_headers.get("Module-Name"), "gateway");
    EXPECT_EQ(manager.access_headers.get("Module-Token"), "module-secret");
    EXPECT_EQ(manager.access_headers.get("Authorization"), "Bearer z");
    EXPECT_EQ(manager.access_headers.get("Cookie"), "token=ck");
    // Only the token goes on to the manager; x=1 is dropped.
    EXPECT_EQ(manager.page_query, "token=tok");
    EXPECT_EQ(manager.page_headers.get("Cookie"), "token=ck");
  }

  // For a super user the names don't matter: just A is listed, yet all five modules appear, and in
  // their unfiltered order.
  manager.access = {{"module_names", {"A"}}, {"super_user", true}};
  EXPECT_EQ(module_names(get_page()), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  // An empty list of names hides nothing either, even without the super user flag. Filtering
  // starts only once at least one name is given.
  manager.access = {{"module_names", nlohmann::json::array()}, {"super_user", false}};
  EXPECT_EQ(module_names(get_page()), (std::vector<std::string>{"A", "B", "C", "D", "E"}));

  // The access call still works and only the information call fails, so the page is still served
  // with 200, without the manager's user and lang fields.
  manager.page_status = 500;
  page = get_page();
  EXPECT_EQ(page["row"].size(), 1u) << "app_modules alone";
}

TEST(Page, OutboundClientsCallsAndAnswers) {
  Gateway gw;
  ManagerStub manager;
  namespace rm = internal::remote::remote_manager;
  auto client = rm::NewClient(gw.app->callClient, {.name = "gateway", .token = "module-secret"});
  // A request without credentials: the checks below expect Token and Authorization to be sent all
  // the same, Token with an empty value, but no Cookie header.
  tools::http::Request anonymous;
  auto access = client->GetModulesWithAccess(tools::testing::test_ctx(), manager.url("/own/path"), anonymous);
  ASSERT_TRUE(access) << access.error().what();
  {
    std::lock_guard lk(manager.mm);
    EXPECT_EQ(manager.last().raw_path, "/api/module/v1/check-access/modules") << "the base URL's path is replaced";
    EXPECT_TRUE(manager.access_headers.has("Token"));
    EXPECT_EQ(manager.access_headers.get("Token"), "");
    EXPECT_TRUE(manager.access_headers.has("Authorization"));
    EXPECT_FALSE(manager.access_headers.has("Cookie"));
  }
  Backend unavailable;
  unavailable.metrics_status = 503;
  // An answer other than 200 becomes an error whose text ends with the status.
  auto stats = client->GetStats(tools::testing::test_ctx(), unavailable.url());
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().what(), "remote_manager client GetStats failed: 503");

  // GetCaller below finds the manager by name through the discovery use case, so it must be
  // registered and pass its health check first.
  gw.add("manager", manager.url());
  // Puts the caller together by hand from the application's cache, clients and self id, so it sees
  // the same registrations as the gateway.
  internal::remote::service_client::Client caller(
      std::make_shared<internal::use_cases::discovery_use_cases::UseCase>(
          std::make_shared<internal::services::service_registry::Service>(
              gw.app->discoveryCache, std::make_shared<internal::remote::remote_discovery::Client>(gw.app->callClient),
              gw.log),
          gw.app->discoveryCache, gw.app->self),
      gw.app->generalClient, {.name = "gateway", .token = "module-secret"});
  // The short path "data/page" is sent as /api/v1/data/page. No body was supplied, and the request
  // carries the JSON text null.
  auto prepared = caller.GetCaller(internal::user_context::UserContext(), "manager", "data/page");
  ASSERT_TRUE(prepared) << prepared.error().what();
  EXPECT_EQ(prepared->request().method, "GET");
  EXPECT_EQ(prepared->request().body, "null");
  nlohmann::json result = {{"kept", true}};
  manager.page_status = 401;
  // Call reports success even for a 401, so a caller can't tell from its result alone whether
  // result was filled.
  ASSERT_TRUE(prepared->Call(result));
  EXPECT_EQ(result, (nlohmann::json{{"kept", true}})) << "a non-200 answer leaves the result as it was";
  EXPECT_EQ(manager.last().raw_path, "/api/v1/data/page");
  EXPECT_EQ(manager.last().body, "null");
  EXPECT_EQ(manager.last().headers.get("Module-Token"), "module-secret");
}

TEST(Page, OpenApiDocumentIsServed) {
  Gateway gw;
  auto doc = gw.http.get(Ctx(), gw.url("/proxy/gateway/swagger/doc.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  auto j = nlohmann::json::parse(doc->body);
  EXPECT_EQ(j["swagger"], "2.0");
  EXPECT_EQ(j["info"]["title"], "Platform gateway service");
  EXPECT_EQ(j["info"]["description"], "Входная точка в платформу");
  auto page = gw.http.get(Ctx(), gw.url("/proxy/gateway/swagger/index.html"));
  ASSERT_TRUE(page);
  // The page has to refer to doc.json, or it would have no document to show.
  EXPECT_NE(page->body.find("doc.json"), std::string::npos);
}

// A fresh gateway knows only itself, so the page ends in a 404. That differs from a registered
// manager whose information call fails, where the page is still served.
TEST(Page, ManagerNotRegisteredIsFailToFindModule) {
  Gateway gw;
  auto r = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/data/page"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["code"], "repository");
  EXPECT_EQ(j["title"], "Fail to find module");
  EXPECT_EQ(j["message"], "Возможно этот сервис больше не запущен или упал");
}

// The value of one series in the exposition text.
double gauge(const std::string& text, const std::string& series) {
  // The newline before the name ties the match to the start of a line, and the space after it
  // rules out longer names. The offset of 2 used below skips these two characters, and stod stops
  // at the end of the number.
  auto pos = text.find("\n" + series + " ");
  if (pos == std::string::npos) {
    ADD_FAILURE() << series << " missing";
    return -1;
  }
  return std::stod(text.substr(pos + series.size() + 2));
}

TEST(Metrics, CycleOverStandIns) {
  Gateway gw;
  Backend a, b, dead;
  // Together with b's 5.5 this gives 15.5, the share of the total expected from the two live
  // services.
  a.cpu = 10;
  a.memory = 1;
  b.cpu = 5.5;
  b.memory = 2;
  gw.add("a", a.url());
  gw.add("b", b.url());
  // Nothing is expected to listen on port 1, so this service never delivers figures and its series
  // stays at 0.
  gw.add("dead", "http://127.0.0.1:1");
  // A statistics service of its own, so the registrations above are not among its timed requests.
  namespace ss = internal::services::statistics_service;
  ss::Service stats(
      ss::NewRegistry(), gw.app->discoveryCache, internal::remote::remote_manager::NewClient(gw.app->callClient, {}),
      [] { return 0; }, ss::SelfProcess(), gw.log);
  stats.DoHardwareStats(tools::testing::test_ctx());
  auto text = stats.Expose();
  // With no request timed yet the average is 0, not the result of a division by zero.
  EXPECT_NE(text.find("request_time_average 0"), std::string::npos);
  // The two times average (10 + 21) / 2 = 15.5 ms, so the fraction must not be cut off.
  stats.AppendNetworkTime(10ms);
  stats.AppendNetworkTime(21ms);
  stats.DoHardwareStats(tools::testing::test_ctx());
  text = stats.Expose();
  EXPECT_NE(text.find("cpu_usage{service=\"a\"} 10"), std::string::npos) << text;
  EXPECT_NE(text.find("memory_usage{service=\"b\"} 2"), std::string::npos);
  EXPECT_NE(text.find("cpu_usage{service=\"dead\"} 0"), std::string::npos);
  EXPECT_NE(text.find("request_time_average 15.5"), std::string::npos);
  EXPECT_NE(text.find("promhttp_metric_handler_requests_total{code=\"200\"}"), std::string::npos);
  // The gateway's own figures plus the two live services.
  EXPECT_NEAR(gauge(text, "cpu_usage{service=\"total\"}") - gauge(text, "cpu_usage{service=\"gateway\"}"), 15.5, 1e-6);

  // A service that stops answering keeps its last figures; the total drops its share.
  a.server.reset();
  stats.DoHardwareStats(tools::testing::test_ctx());
  text = stats.Expose();
  EXPECT_NE(text.find("cpu_usage{service=\"a\"} 10"), std::string::npos);
  // Only b's 5.5 is left in the total. The gateway's own usage varies from run to run, so it is
  // subtracted before comparing.
  EXPECT_NEAR(gauge(text, "cpu_usage{service=\"total\"}") - gauge(text, "cpu_usage{service=\"gateway\"}"), 5.5, 1e-6);

  // This comes from the running application's own metrics, not from the stats object above, so
  // only the presence of series is checked and not their values.
  auto served = gw.http.get(Ctx(), gw.url("/metrics"));
  ASSERT_TRUE(served);
  EXPECT_NE(served->body.find("cpu_usage{service=\"gateway\"}"), std::string::npos);
  EXPECT_EQ(served->status, 200);
  EXPECT_NE(served->body.find("# TYPE request_count gauge"), std::string::npos);
}

}  // namespace
}  // namespace gateway::testing
