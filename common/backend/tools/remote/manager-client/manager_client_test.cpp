// The manager client against a loopback manager answering as its module API does: request shapes,
// module headers, trailing-slash redirects, and the mapping of every failure.
#include "common/backend/tools/remote/manager-client/client.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::manager_client {
namespace {

using namespace gateway_client::testing;
using tools::http::Context;
using tools::http::testing::TestServer;
namespace se = tools::server_errors;

struct Seen {
  std::string method{}, path{}, query{}, body{}, module_name{}, module_token{}, shared_hash{};
};

// The module API routes as the manager serves them, without trailing slashes (it answers a slashed path with a
// redirect, which would cost every call a second round trip).
struct FakeManager {
  FakeManager() {
    auto& g = e.group("/api/module/v1");
    auto rec = [this](std::function<void(Context&)> answer) {
      return [this, answer](Context& c) {
        {
          std::lock_guard lk(m);
          seen.push_back({c.method(), c.path(), c.request().raw_query, c.body(), std::string(c.header("Module-Name")),
                          std::string(c.header("Module-Token")), std::string(c.header("Shared-Hash"))});
        }
        if (forced_status) return c.data(forced_status, "application/json", forced_body);
        answer(c);
      };
    };
    g.POST("/check-access", rec([](Context& c) {
             c.json(200,
                    {{"error_response_code", 0},
                     {"user_access_info",
                      {{"has_access_codes", {4}}, {"user_id", 11}, {"groups_id", nullptr}, {"is_super_user", false}}}});
           }));
    g.POST("/shared/check-access", rec([](Context& c) {
             c.json(200, {{"row",
                           {{"space", 1},
                            {"source_id", 2},
                            {"hash", "h"},
                            {"time_remain", nullptr},
                            {"user_access_info", {{"user_id", 12}}}}}});
           }));
    g.GET("/user", rec([](Context& c) {
            nlohmann::json a = nlohmann::json::array();
            for (auto& id : c.request().query().at("ids"))
              if (id != "404") a.push_back({{"id", std::stoull(id)}, {"username", "u" + id}, {"extra", true}});
            c.json(200, a);
          }));
    g.GET("/group", rec([](Context& c) { c.json(200, {{{"id", 2}, {"name", "g"}, {"comment", ""}}}); }));
    g.GET("/dataset", rec([](Context& c) {
            c.json(200, {{{"id", 9},
                          {"name", "d"},
                          {"last_update_data", "2024-01-02T03:04:05Z"},
                          {"state", 1},
                          {"access_right", 3}}});
          }));
    g.GET("/dataset/:id", rec([](Context& c) {
            c.json(200, {{"id", 7},
                         {"name", "d"},
                         {"last_update_data", nullptr},
                         {"state", 0},
                         {"columns",
                          {{{"id", 1},
                            {"name", "c"},
                            {"base_type", 1},
                            {"Path", "col_1"},
                            {"HasIndex", 1},
                            {"OwnerId", nullptr}}}}});
          }));
    g.GET("/dataset/:id/access", rec([](Context& c) { c.json(200, {{"hasAccess", true}}); }));
    g.POST("/dataset/data", rec([](Context& c) { c.json(200, {{"k1", {{"rows", {{{"col_1", 5}}}}, {"total", 1}}}}); }));
    s = std::make_unique<TestServer>(e);
  }
  std::vector<Seen> take() {
    std::lock_guard lk(m);
    return std::exchange(seen, {});
  }
  tools::http::Engine e{};
  std::unique_ptr<TestServer> s{};
  std::mutex m{};
  std::vector<Seen> seen{};
  int forced_status = 0;
  std::string forced_body{};
};

struct Fixture {
  Fixture(const std::string& base_suffix = "") {
    gw.set("manager", mgr.s->url(base_suffix));
    // Redirects are not followed: every call must ask a path the manager serves, in one exchange.
    http_client::ClientSettings s;
    s.timeout = 10s;
    s.redirects = http_client::RedirectPolicy::none;
    client = NewManagerHTTPClient(NewHTTPClientServiceWith(s, {}), TestGatewayClient(gw, TestHTTP()), "dashboard",
                                  "s3cret", FastOptions());
  }
  FakeManager mgr;
  FakeGateway gw;
  ManagerHTTPClientPtr client;
};

TEST(ManagerClient, RequestsAndAnswers) {
  Fixture f("/");  // a base URL with a final slash gives the same paths
  platform::Ctx ctx;
  app_types::type_module::UserAccessInfo uai;
  uai.user_id = 5;
  DatasetDataRequest dreq;
  dreq.user_id = 5;
  dreq.data_options.push_back(DataOption{.dataset_id = 9, .method = "table", .key = "k1"});

  struct Case {
    std::string name;
    std::function<void()> call;
    Seen want;  // the request as the route received it (after the redirect)
  };
  std::vector<Case> cases{
      {"LoadUsers",
       [&] {
         auto r = f.client->LoadUsers(ctx, {3, 1});
         ASSERT_TRUE(r) << r.error().what();
         ASSERT_EQ(r->size(), 2u);
         EXPECT_EQ((*r)[0].id, 3u);  // the manager's order
         EXPECT_EQ((*r)[1].username, "u1");
       },
       {"GET", "/api/module/v1/user", "ids=3&ids=1", ""}},
      {"ListDatasetsWithRights",
       [&] {
         auto r = f.client->ListDatasetsWithRights(ctx, 5, {9});
         ASSERT_TRUE(r) << r.error().what();
         ASSERT_EQ(r->size(), 1u);
         EXPECT_EQ((*r)[0].access_right, 3);
         ASSERT_TRUE((*r)[0].last_update_data);
       },
       {"GET", "/api/module/v1/dataset", "ids=9&user_id=5", ""}},
      {"GetDataset",
       [&] {
         auto r = f.client->GetDataset(ctx, 7);
         ASSERT_TRUE(r) << r.error().what();
         ASSERT_EQ(r->columns.size(), 1u);
         EXPECT_EQ(r->columns[0].Path, "col_1");
         EXPECT_FALSE(r->columns[0].OwnerId);
       },
       {"GET", "/api/module/v1/dataset/7", "", "[7]"}},
      {"DatasetCheckAccess",
       [&] {
         auto r = f.client->DatasetCheckAccess(ctx, 7, uai);
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->hasAccess);
       },
       {"GET", "/api/module/v1/dataset/7/access", "",
        R"({"has_access_codes":null,"user_id":5,"groups_id":null,"is_super_user":false})"}},
      {"GetUserAccess",
       [&] {
         auto r = f.client->GetUserAccess(ctx, "tok");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->user_access_info.user_id, 11u);
       },
       {"POST", "/api/module/v1/check-access", "", R"({"token":"tok"})"}},
      {"GetSharedUserAccess",
       [&] {
         auto r = f.client->GetSharedUserAccess(ctx, "hh");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->row.hash, "h");
         EXPECT_EQ(r->row.user_access_info.user_id, 12u);
       },
       {"POST", "/api/module/v1/shared/check-access", "", "", "", "", "hh"}},
      {"GetDatasetData",
       [&] {
         auto r = f.client->GetDatasetData(ctx, dreq);
         ASSERT_TRUE(r) << r.error().what();
         EXPECT_EQ(r->at("k1").total, 1);
         EXPECT_EQ(r->at("k1").rows.at(0)["col_1"], 5);
       },
       {"POST", "/api/module/v1/dataset/data", "",
        R"({"user_id":5,"data_options":[{"dataset_id":9,"method":"table","pivot_params":null,"key":"k1","blocks":[]}],)"
        R"("get_dataset":false,"get_columns":false})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    auto seen = f.mgr.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want.method);
    EXPECT_EQ(seen[0].path, c.want.path);
    EXPECT_EQ(seen[0].query, c.want.query);
    EXPECT_EQ(seen[0].body, c.want.body);
    EXPECT_EQ(seen[0].module_name, "dashboard");
    EXPECT_EQ(seen[0].module_token, "s3cret");
    EXPECT_EQ(seen[0].shared_hash, c.want.shared_hash);
  }
  EXPECT_EQ(f.gw.lookups("manager"), 1);
}

TEST(ManagerClient, FailureMapping) {
  platform::Ctx ctx;
  struct Case {
    int status;
    std::string body;
    std::function<platform::Status(ManagerHTTPClient&)> call;
    std::string want;  // the error text
    int want_requests;
  };
  auto st = [](auto r) -> platform::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  std::vector<Case> cases{
      {404, "{}", [&](auto& c) { return st(c.GetDatasetData(ctx, {})); },
       "GetDatasetData return status code: 404 Not Found", 1},
      {400, R"({"code":"bad request","message":"session doesn't exist"})",
       [&](auto& c) { return st(c.GetUserAccess(ctx, "t")); }, "GetUserAccess return status code: 400 Bad Request", 1},
      {403, "{}", [&](auto& c) { return st(c.DatasetCheckAccess(ctx, 1, {})); },
       "DatasetCheckAccess return status code: 403 Forbidden", 1},
      {201, "[]", [&](auto& c) { return st(c.LoadGroups(ctx, {1})); }, "LoadGroups return status code: 201 Created", 1},
      {200, "{not json", [&](auto& c) { return st(c.GetDataset(ctx, 1)); },
       "[bad gateway] - Manager can't be reached: ", 3},
      {0, "", [&](auto& c) { return st(c.GetUser(ctx, 404)); }, "user not found", 1},
      {0, "", [&](auto& c) { return c.SaveLogs(ctx, {}); }, "", 0},
      {0, "",
       [&](auto& c) {
         return c.SaveLogs(ctx, {SetLogRequest{.user_id = 1, .remote_address = "", .action = 2, .payload = "p"}});
       },
       "SaveLogs return status code: 404 Not Found", 0},  // no such route at the manager
      {0, "", [&](auto& c) { return st(c.GetKestrovaneConnectionParams(ctx, 1)); },
       "GetKestrovaneConnectionParams return status code: 404 Not Found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Fixture f;
    f.mgr.forced_status = c.status;
    f.mgr.forced_body = c.body;
    auto r = c.call(*f.client);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.want);
    }
    EXPECT_EQ(static_cast<int>(f.mgr.take().size()), c.want_requests);
    if (c.want_requests == 3) {
      auto* e = r.error().find<se::ServiceError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Type, "bad gateway");
      EXPECT_EQ(e->HttpCode, 502);
      EXPECT_EQ(e->Message, "");
      EXPECT_FALSE(e->SourceError);
    }
  }
}

TEST(ManagerClient, UnreachableManagerIsBadGateway) {
  FakeGateway gw;
  auto client = NewManagerHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "s", FastOptions());
  // Not registered: waits with the back-off until the context ends.
  auto r1 = client->LoadUsers(platform::Ctx().with_timeout(200ms), {1});
  ASSERT_FALSE(r1);
  ASSERT_NE(r1.error().find<se::ServiceError>(), nullptr);
  EXPECT_EQ(r1.error().find<se::ServiceError>()->HttpCode, 502);
  // Registered at an address nothing listens on: three sends, then 502.
  gw.set("manager", ClosedAddress());
  auto r2 = client->GetUserAccess(platform::Ctx(), "t");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().what(), "[bad gateway] - Manager can't be reached: ");
}

}  // namespace
}  // namespace tools::remote::manager_client
