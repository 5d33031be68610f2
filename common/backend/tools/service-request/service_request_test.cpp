/*
 * Runs the request frame behind a real HTTP test server and compares the statuses and JSON bodies
 * a client receives. The route tests share a fixture: a request passes the access-log handler,
 * then a route that binds, fails on purpose, or reports health and metrics. The remaining tests
 * need no server: they cover the lookup of the caller through parent contexts, the layout of the
 * log line, and the way nested transactions join on a test database.
 */
#include "common/backend/tools/service-request/service_request.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace tools::service_request {
namespace {

using ::tools::rest_service::field;

// The starting values must satisfy the rules below, because a key left out of the query keeps its
// default. With ?offset=-1 the limit stays 30, inside 1 to 250, so the answer names offset alone.
// The omitempty on order_direction lets an empty value skip the oneof check.
struct ListReq {
  int offset = 0;
  int limit = 30;
  std::string order_direction;
  std::vector<std::uint64_t> user_ids;
  static auto fields() {
    return std::make_tuple(field("Offset", &ListReq::offset, {.form = "offset", .binding = "min=0"}),
                           field("Limit", &ListReq::limit, {.form = "limit", .binding = "min=1,max=250"}),
                           field("OrderDirection", &ListReq::order_direction,
                                 {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
                           field("UserIDs", &ListReq::user_ids, {.form = "user_ids"}));
  }
};

struct Fixture : ::testing::Test {
  Fixture() {
    rest = NewRestService(logging::new_logger());
    // Registered before the routes so that the requests of these tests pass through it.
    engine.use(AccessLog(logging::new_logger()));
    engine.GET("/list", [this](http::Context& c) {
      ListReq req;
      if (auto st = rest->Bind(c, req, BindKind::Query); !st) return rest->ResponseError(c, st.error());
      c.json(200, {{"limit", req.limit}, {"user_ids", req.user_ids}});
    });
    engine.GET("/wrapped", [this](http::Context& c) {
      // The two wraps bury the ServiceError under plain context, so ResponseError has to search
      // the chain instead of looking at the outermost error.
      platform::Error e = Forbidden("has no logs access").error().wrap("use case failed").wrap("handler failed");
      rest->ResponseError(c, e);
    });
    engine.GET("/api/health-check", HealthCheckHandler(""));
    engine.GET("/api/v1/metrics", MetricsHandler(std::make_shared<MetricsService>(logging::new_logger()), rest));
    server = std::make_unique<http::testing::TestServer>(engine);
  }
  nlohmann::json get(const std::string& path, int* status) {
    auto r = client.get(platform::Ctx(), server->url(path));
    EXPECT_TRUE(r.has_value());
    *status = r->status;
    return nlohmann::json::parse(r->body);
  }
  // The declaration order matters: members are destroyed in reverse, so the server goes before the
  // engine it was built on, and the engine before the rest service its handlers reach through
  // this.
  std::shared_ptr<RestService> rest;
  http::Engine engine;
  std::unique_ptr<http::testing::TestServer> server;
  http_client::Client client;
};

TEST_F(Fixture, BindingAnswers) {
  struct Case {
    std::string query;
    int status;
    nlohmann::json errors;  // null: no errors member expected
  };
  // The failing values sit one step outside their limits: 0 against min=1, 251 against max=250, -1
  // against min=0. The errors are keyed by the form key (limit), not by the field name (Limit),
  // and condition repeats the rule's argument as a string.
  std::vector<Case> cases = {
      {"?limit=0", 400, {{"limit", {{"key", "min"}, {"condition", "1"}}}}},
      {"?limit=251", 400, {{"limit", {{"key", "max"}, {"condition", "250"}}}}},
      {"?offset=-1", 400, {{"offset", {{"key", "min"}, {"condition", "0"}}}}},
      {"?order_direction=UP", 400, {{"order_direction", {{"key", "oneof"}, {"condition", "ASC DESC"}}}}},
      {"?limit=20&user_ids=3&user_ids=4", 200, nullptr},
  };
  for (const auto& tc : cases) {
    int status = 0;
    auto body = get("/list" + tc.query, &status);
    EXPECT_EQ(status, tc.status) << tc.query;
    if (tc.status == 400) {
      EXPECT_EQ(body["code"], "validation error") << tc.query;
      EXPECT_EQ(body["title"], "Validation request error");
      EXPECT_EQ(body["message"], "validation error");
      EXPECT_EQ(body["errors"], tc.errors) << body.dump();
      // The error member carries a decoder's reason; a value that decoded but broke a rule has
      // none.
      EXPECT_FALSE(body.contains("error"));
    }
  }
  int status = 0;
  // A repeated key fills the list in query order, here 3 and then 4.
  auto ok = get("/list?limit=20&user_ids=3&user_ids=4", &status);
  EXPECT_EQ(ok["user_ids"], nlohmann::json::parse("[3,4]"));
}

// A value that does not decode into its field is the request's fault, answered with the decoder's reason.
TEST_F(Fixture, UndecodableValuesAreBadRequests) {
  // Three ways to fail decoding: no number at all, a negative number for an unsigned element, and
  // 2^64, one more than a 64-bit unsigned integer holds. The last follows a good 3, which shows
  // that one bad element rejects the whole request.
  for (const std::string query : {"?limit=abc", "?user_ids=-1", "?user_ids=3&user_ids=18446744073709551616"}) {
    SCOPED_TRACE(query);
    int status = 0;
    auto body = get("/list" + query, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["code"], "bad request");
    EXPECT_EQ(body["httpCode"], 400);
    EXPECT_EQ(body["title"], "Bad request");
    EXPECT_EQ(body["message"], "received unexpected data types");
    const std::string reason = body["error"];
    // The searched text ends at strconv.Parse because what follows may differ between the signed
    // limit and the unsigned user_ids.
    EXPECT_NE(reason.find("rest_service service Bind ShouldBindWith failed: strconv.Parse"), std::string::npos)
        << reason;
  }
}

TEST_F(Fixture, WrappedServiceErrorKeepsItsStatus) {
  int status = 0;
  auto body = get("/wrapped", &status);
  EXPECT_EQ(status, 403);
  // Comparing the whole body also proves that neither wrap text reaches the client.
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":"has no logs access"})"));
}

TEST_F(Fixture, HealthAndMetrics) {
  int status = 0;
  auto health = get("/api/health-check", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(health, nlohmann::json::parse(R"({"version":"1.0.0","success":1})"));
  auto first = get("/api/v1/metrics", &status);
  EXPECT_EQ(status, 200);
  // CPU is measured since the previous measurement, and the fixture's new service has none, so the
  // first answer is exactly 0. Memory depends on the machine, so only its range is checked.
  EXPECT_EQ(first["cpu"].get<double>(), 0.0);
  EXPECT_GT(first["memory"].get<double>(), 0.0);
  EXPECT_LT(first["memory"].get<double>(), 100.0);
}

TEST(UserContextTest, AsksTheParent) {
  UserAccessInfo info;
  info.user_id = 7;
  auto parent = std::make_shared<const UserContext>(UserContext::ForUser(platform::Ctx(), info));
  auto child = UserContext(platform::Ctx()).with_parent(parent);
  ASSERT_TRUE(child.CurrentUserInfo().has_value());
  EXPECT_EQ(child.CurrentUserInfo()->user_id, 7u);
  EXPECT_FALSE(child.IsSystemContext());
  auto sys = std::make_shared<const UserContext>(UserContext::System(platform::Ctx()));
  // The system flag is inherited the same way as the snapshot; without a parent the lookup ends in
  // nullopt, as the next check shows.
  EXPECT_TRUE(UserContext(platform::Ctx()).with_parent(sys).IsSystemContext());
  EXPECT_FALSE(UserContext(platform::Ctx()).CurrentUserInfo().has_value());
}

TEST(AccessLineTest, Layout) {
  // 1500 microseconds must come out as 1.5ms. Status, latency and client are padded on the left,
  // the method on the right, and the line brings its own newline.
  EXPECT_EQ(access_line(200, std::chrono::microseconds(1500), "127.0.0.1", "GET", "/api/v1/logs"),
            "|    200 |                 1.5ms |            127.0.0.1 | GET             /api/v1/logs\n");
}

// The small services' extractor is the toolkit's transaction frame: a repository reading the context
// through db_connector::tx joins a transaction opened here, a nested one joins the outer one, and an
// error returned from the inner one undoes every write.
TEST(ExtractorTest, OneTransactionFrame) {
  tools::testing::PgDatabase pg;
  auto ctx = tools::testing::test_ctx();
  ASSERT_TRUE(pg.pool()->exec_script(ctx, "CREATE TABLE t (v int)"));
  Extractor ex(pg.pool());
  // Two routes to the same transaction: this one goes through the service's own extractor,
  // insert_repo through the toolkit's, as a repository would. Both must find the transaction in
  // the context they are given.
  auto insert_here = [&](const platform::Ctx& c, int v) {
    return ex.ExtractDB(c, [&](db::Conn& conn) -> platform::Status {
      auto r = conn.exec(c, "INSERT INTO t (v) VALUES (?)", {v});
      if (!r) return platform::fail(r.error());
      return {};
    });
  };
  auto insert_repo = [&](const platform::Ctx& c, int v) -> platform::Status {
    auto r = ex.extractor()->ExtractDB(c).exec(c, "INSERT INTO t (v) VALUES (?)", {v});
    if (!r) return platform::fail(r.error());
    return {};
  };
  // Reads with the outer ctx, which carries no transaction, so it sees committed rows only.
  auto count = [&] { return pg.pool()->query_row(ctx, "SELECT count(*) AS n FROM t")->get<int64_t>("n").value(); };

  int after = 0;
  auto rolled = ex.Transaction(ctx, [&](const platform::Ctx& tx) -> platform::Status {
    KV_CHECK(insert_here(tx, 1));
    ::db_connector::tx::AfterCommit(tx, [&] { ++after; });
    // Returning the inner result passes its failure to the outer transaction. Row 1, written
    // before the nested call, is then undone along with row 2, and the registered hook never runs.
    return ex.Transaction(tx, [&](const platform::Ctx& inner) -> platform::Status {
      KV_CHECK(insert_repo(inner, 2));
      return platform::fail("inner step failed");
    });
  });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(after, 0);

  ASSERT_TRUE(ex.Transaction(ctx, [&](const platform::Ctx& tx) -> platform::Status {
    KV_CHECK(insert_here(tx, 1));
    // Here the nested transaction is opened by the toolkit's injector instead of the Extractor,
    // and it must still join the outer one.
    KV_CHECK(ex.injector()->Transaction(tx, [&](const platform::Ctx& inner) { return insert_repo(inner, 2); }));
    ::db_connector::tx::AfterCommit(tx, [&] { after = static_cast<int>(count()); });
    return {};
  }));
  EXPECT_EQ(after, 2);
}

}  // namespace
}  // namespace tools::service_request
