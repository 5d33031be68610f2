// The registry through the gateway's discovery API: registration, removal, look-up with its live check,
// the periodic pass, the list and the toolkit's gateway client.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "gateway/internal/remote/remote-discovery/client.hpp"
#include "gateway/internal/services/service-registry/service_registry.hpp"
#include "gateway/tests/fixture.hpp"

namespace gateway::testing {
namespace {

using tools::platform::Ctx;

// Returns a value, so it can't use ASSERT. A wrong status is recorded and the body still parsed; a
// failed request gives null JSON.
nlohmann::json list(Gateway& gw, const std::string& query = "") {
  auto r = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/discovery" + query));
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().what());
  return r ? nlohmann::json::parse(r->body) : nlohmann::json();
}

// Returns the first row with that name, or null JSON when there is none, so comparisons on a
// missing row fail instead of finding stale data.
nlohmann::json row_of(const nlohmann::json& page, const std::string& name) {
  for (const auto& r : page["rows"])
    if (r["name"] == name) return r;
  return {};
}

// The name identifies a service: a second registration under it updates the same row, keeping the
// id and creation date.
TEST(Discovery, SecondRegistrationKeepsIdAndCreateDateAndWins) {
  Gateway gw;
  auto first = gw.add("svc", "http://127.0.0.1:1/a", "http://front/a", 2);
  auto before = row_of(list(gw), "svc");
  // Leaves time between the two writes, so that the update dates compared below can differ.
  std::this_thread::sleep_for(5ms);
  auto r =
      gw.http.send_json(Ctx(), "POST", gw.url("/proxy/gateway/api/v1/discovery"),
                        {{"name", "svc"},
                         {"back_url", "http://127.0.0.1:2/b"},
                         {"service_type", 3},
                         {"role_model", {{"name", "dropped"}, {"module_access", true}, {"default_user_codes", {4}}}}},
                        gw.module_token());
  ASSERT_TRUE(r && r->status == 200);
  // The answer's "uuid" field holds the numeric id.
  EXPECT_EQ(nlohmann::json::parse(r->body)["uuid"], first);
  auto page = list(gw);
  EXPECT_EQ(page["total"], 2) << "the gateway's own row and svc";
  auto after = row_of(page, "svc");
  EXPECT_EQ(after["id"], first);
  EXPECT_EQ(after["create_date"], before["create_date"]);
  EXPECT_NE(after["update_date"], before["update_date"]);
  EXPECT_EQ(after["back_url"], "http://127.0.0.1:2/b");
  EXPECT_EQ(after["front_url"], "") << "every column takes the new values";
  EXPECT_EQ(after["type"], 3);
  EXPECT_EQ(after["role_model"]["module_access"], true);
  EXPECT_FALSE(after["role_model"].contains("name"));

  // Text that isn't JSON is refused with 400 and an empty body, although the module token is
  // right.
  auto bad = gw.http.send(Ctx(), "POST", gw.url("/proxy/gateway/api/v1/discovery"), "{not json", "application/json",
                          gw.module_token());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "");
}

TEST(Discovery, DeregisterAndLookUp) {
  Gateway gw;
  Backend svc;
  auto id = gw.add("svc", svc.url("/base"));
  // This look-up also makes the gateway call the back end's health check, which is why svc.last()
  // below shows that request.
  auto hit = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/discovery/svc"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  auto j = nlohmann::json::parse(hit->body);
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["back_url"], svc.url("/base"));
  EXPECT_EQ(svc.last().raw_path, "/api/health-check") << "the back URL's own path is replaced";
  // The registration gave no display name, and the answer leaves the key out instead of sending an
  // empty string.
  EXPECT_FALSE(j.contains("display_name"));

  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // "abc" and "-1" are not unsigned numbers and get 400. 987654 is well formed but belongs to no
  // service, and its removal still succeeds and echoes the id, so repeating a removal does no
  // harm.
  for (const auto& c : std::vector<Case>{{"abc", 400, ""}, {"-1", 400, ""}, {"987654", 200, R"({"uuid":987654})"}}) {
    auto r =
        gw.http.send(Ctx(), "DELETE", gw.url("/proxy/gateway/api/v1/discovery/" + c.id), "", "", gw.module_token());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.id;
    EXPECT_EQ(r->body, c.body) << c.id;
  }
  auto del = gw.http.send(Ctx(), "DELETE", gw.url("/proxy/gateway/api/v1/discovery/" + std::to_string(id)), "", "",
                          gw.module_token());
  ASSERT_TRUE(del && del->status == 200);
  auto gone = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/discovery/svc"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 500) << "removed at once, though the name was cached";
  EXPECT_EQ(gone->body, "");
  auto unknown = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/discovery/nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 500);
}

// A look-up has a side effect: when the live check fails, the caller gets an error and the service
// also leaves the registry.
TEST(Discovery, LookUpDropsAFailingServiceButNeverChecksTheGateway) {
  Gateway gw;
  Backend svc;
  svc.health_status = 500;
  gw.add("svc", svc.url());
  auto r = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/discovery/svc"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(gw.names(), std::vector<std::string>{"gateway"});
  // The gateway's row has the id held in self_, so Discovery returns it without a health check.
  auto own = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/discovery/gateway"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  // The look-up answer calls this field service_type, where a list row calls it type.
  EXPECT_EQ(nlohmann::json::parse(own->body)["service_type"], 4);
}

// Each back end fails the check in a different way, and only a plain 200 keeps a service
// registered. The gateway's own row must survive the pass too.
TEST(Discovery, PassRemovesEveryServiceNotAnswering200) {
  Gateway gw;
  Backend ok, no_content, moved, broken, silent;
  no_content.health_status = 204;
  moved.health_status = 301;
  broken.health_status = 500;
  silent.health_delay = 3s;  // beyond the 1 s bound of the gateway's calls
  gw.add("ok", ok.url());
  gw.add("no_content", no_content.url());
  gw.add("moved", moved.url());
  gw.add("broken", broken.url());
  gw.add("silent", silent.url());
  // Registration accepts this address, whose bracket is never closed; it is the health pass that
  // drops the service.
  gw.add("unparsable", "http://[bad");
  // The health pass runs every 100 ms to keep the test short, while the one-hour statistics
  // interval keeps that task out of the way.
  gw.app->StartBackground({.health = 100ms, .statistics = 1h});
  // Polls until two names are left or 15 s have gone by. On a timeout the loop just ends, and the
  // comparison after it reports which services remain.
  auto until = std::chrono::steady_clock::now() + 15s;
  while (gw.names().size() > 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gw.names(), (std::vector<std::string>{"gateway", "ok"}));
  // A removed service that registers again gets a new id.
  auto again = gw.add("broken", broken.url());
  auto page = list(gw);
  EXPECT_GT(again, row_of(page, "ok")["id"].get<std::uint64_t>());
}

// A check cut short by its context (the gateway stopping) learns nothing of the service and removes nothing.
TEST(Discovery, ACheckCutShortRemovesNothing) {
  Gateway gw;
  Backend broken;
  broken.health_status = 500;
  gw.add("broken", broken.url());
  // A second registry service over the application's own cache, so the test can choose the context
  // of each check while gw.names() still shows the effect.
  internal::services::service_registry::Service registry(
      gw.app->discoveryCache, std::make_shared<internal::remote::remote_discovery::Client>(gw.app->callClient),
      gw.app->log);
  // The rows are read once, before either check. row points into this vector, which therefore has
  // to stay alive and unchanged to the end of the test.
  auto rows = gw.app->discoveryCache->GetAll(internal::user_context::UserContext(tools::testing::test_ctx()));
  ASSERT_TRUE(rows) << rows.error().what();
  auto row = std::find_if(rows->begin(), rows->end(), [](const auto& s) { return s.Name == "broken"; });
  ASSERT_NE(row, rows->end());

  // Cancelling before the call means the check starts with a context that is already over.
  auto [stopped, stop] = Ctx().with_cancel();
  stop();
  // The result is a failure both here and in the second check, so only the list of names tells a
  // check cut short from a service that is down.
  EXPECT_FALSE(registry.PerformHealthCheck(internal::user_context::UserContext(stopped), *row));
  EXPECT_EQ(gw.names(), (std::vector<std::string>{"broken", "gateway"}));
  // The same row under a live context: the back end now really answers 500, and the service is
  // removed.
  EXPECT_FALSE(registry.PerformHealthCheck(internal::user_context::UserContext(tools::testing::test_ctx()), *row));
  EXPECT_EQ(gw.names(), (std::vector<std::string>{"gateway"}));
}

TEST(Discovery, ListPagesAndValidates) {
  Gateway gw;
  // With the gateway's own row this makes 36 services. The zero-padded names s00 to s34 sort as
  // text in the order of their numbers.
  for (int i = 0; i < 35; ++i) gw.add(fmt::format("s{:02}", i), "http://127.0.0.1:1");
  auto page = list(gw);
  EXPECT_EQ(page["total"], 36);
  // No limit was given, so the default of 30 rows applies, while total still counts all 36.
  ASSERT_EQ(page["rows"].size(), 30u);
  EXPECT_EQ(page["rows"][0]["name"], "s34") << "newest first";
  // Sorted by name the rows run gateway, s00, s01 and so on; offset 1 skips the gateway, and limit
  // 2 leaves s00 and s01.
  auto by_name = list(gw, "?order_by=name&order_direction=ASC&offset=1&limit=2");
  ASSERT_EQ(by_name["rows"].size(), 2u);
  EXPECT_EQ(by_name["rows"][0]["name"], "s00");
  EXPECT_EQ(by_name["total"], 36);
  // 0 and 251 lie just outside the accepted limits; 250, which Gateway::names() uses, is allowed.
  // Sort columns and directions must be known words, so the SQL text is refused like any other
  // unknown column.
  for (std::string q : {"?limit=0", "?limit=251", "?offset=-1", "?order_direction=UP", "?order_by=uuid",
                        "?order_by=name;DROP%20TABLE%20service", "?limit=x"}) {
    auto r = gw.http.get(Ctx(), gw.url("/proxy/gateway/api/v1/discovery" + q));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << q;
    EXPECT_EQ(r->body, R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal"})") << q;
  }
  // The table and its rows are unchanged after the refused queries.
  EXPECT_EQ(list(gw)["total"], 36);
}

// Registry writes need both a peer in the trusted networks (by default the loopback address itself, not all
// of 127.0.0.0/8) and the module token; reading stays open.
TEST(Discovery, WritesNeedATrustedPeerAndTheModuleToken) {
  Gateway gw;
  auto id = gw.add("svc", "http://127.0.0.1:1");
  const std::string body = R"({"name":"manager","back_url":"http://127.0.0.2:9"})";
  struct Case {
    std::string peer, token;
    int status;  // of both the registration and the removal
  };
  // The first case has the right token but the wrong peer and gets 403; the others have the right
  // peer and get 401. The two wrong tokens differ from the key only in the last letter's case or
  // by one extra character, so a comparison that ignores case or stops at the key's length would
  // let one through.
  for (const auto& c : std::vector<Case>{{"127.0.0.2", gw.cfg.shared_secret_key, 403},
                                         {"127.0.0.1", "", 401},
                                         {"127.0.0.1", "module-secreT", 401},
                                         {"127.0.0.1", "module-secret-", 401}}) {
    std::string token = c.token.empty() ? "" : "Module-Token: " + c.token + "\r\n";
    // A raw socket is used because the source address has to be chosen. Connection: close is
    // required, since raw_exchange reads until the peer closes.
    auto post = raw_exchange(c.peer, gw.port(),
                             "POST /proxy/gateway/api/v1/discovery HTTP/1.1\r\nHost: x\r\n" + token +
                                 "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // Twelve characters cover "HTTP/1.1 " (nine) and the three-digit status.
    EXPECT_EQ(post.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.peer << " " << c.token;
    auto del = raw_exchange(c.peer, gw.port(),
                            "DELETE /proxy/gateway/api/v1/discovery/" + std::to_string(id) +
                                " HTTP/1.1\r\nHost: x\r\n" + token + "Connection: close\r\n\r\n");
    EXPECT_EQ(del.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.peer << " " << c.token;
  }
  auto read = raw_exchange("127.0.0.2", gw.port(),
                           "GET /proxy/gateway/api/v1/discovery HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read.substr(0, 12), "HTTP/1.1 200") << "reading stays open";
  // None of the refused requests left a trace: no "manager" was added, and "svc" is still there.
  EXPECT_EQ(gw.names(), (std::vector<std::string>{"gateway", "svc"}));

  // A gateway without a module token takes no writes at all.
  Gateway open_door("", [](config::Config& c) { c.shared_secret_key.clear(); });
  auto r = open_door.http.send_json(Ctx(), "POST", open_door.url("/proxy/gateway/api/v1/discovery"),
                                    {{"name", "manager"}, {"back_url", "http://127.0.0.1:9"}}, {{"Module-Token", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(open_door.names(), std::vector<std::string>{"gateway"});
}

// Takes the toolkit's client through a module's whole life against a real gateway: register, look
// up, check, find the manager, leave.
TEST(Discovery, ToolkitGatewayClient) {
  Gateway gw;
  // me stands for the module itself. It has to be a running back end, because looking up
  // "dashboard" makes the gateway check its health.
  Backend manager, me;
  gw.add("manager", manager.url("/m"));
  namespace gc = tools::remote::gateway_client;
  auto client = gc::NewClient(gc::testing::TestHTTP(),
                              gc::Config{.FrontURL = "http://front",
                                         .BackURL = me.url(),
                                         .Name = "dashboard",
                                         .DisplayName = "Dashboard",
                                         .ModuleKey = 2,
                                         .DiscoveryAddress = gw.url(),
                                         .Version = "1.2.3",
                                         .ModuleToken = gw.cfg.shared_secret_key},
                              gc::testing::MemoryLog().logger);
  gc::RoleModel rm{.name = std::vector<gc::LabelLanguage>{{"en", "Dash"}},
                   .groups = {},
                   .default_administrator_codes = {1},
                   .default_analytic_codes = {},
                   .default_user_codes = {},
                   .module_access = true};
  // Registers under the configured Name. The id returned here is what Goodbye needs later to
  // remove the row.
  auto [ok, id] = client->Hello(Ctx(), gw.url(), rm);
  ASSERT_TRUE(ok);
  auto found = client->Discovery(Ctx(), "dashboard");
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_EQ(found->id, id);
  EXPECT_EQ(found->back_url, me.url());
  // ModuleKey 2 from the configuration comes back as the service type.
  EXPECT_EQ(found->service_type, 2);
  EXPECT_EQ(found->role_model.default_administrator_codes, std::vector<int64_t>{1});
  EXPECT_TRUE(client->HealthCheck(Ctx(), "dashboard"));
  auto mgr = client->GetManagerURL(Ctx());
  ASSERT_TRUE(mgr) << mgr.error().what();
  // The manager's URL keeps its registered path /m; only the health check replaces the path.
  EXPECT_EQ(*mgr, manager.url("/m"));
  EXPECT_TRUE(client->Goodbye(Ctx(), gw.url(), id));
  // After Goodbye the name is unknown, so the look-up and the health check both fail although me
  // is still running.
  EXPECT_FALSE(client->Discovery(Ctx(), "dashboard"));
  EXPECT_FALSE(client->HealthCheck(Ctx(), "dashboard"));
}

}  // namespace
}  // namespace gateway::testing
