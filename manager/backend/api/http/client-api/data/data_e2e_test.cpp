// The data routes on the running manager (`manager run --migrate` on a fresh database, Redis databases of
// the test's own and a SQLite cache file made before the start): a dataset's rows as a page, grouped sums,
// a count, a pivot and option errors in one 207 answer; the aggregate functions; an export record.
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tools::http::message::Headers;

struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// The cache store the manager runs on: "sqlite" (a file), "postgres" or "clickhouse" (a database of the
// test's own), filled through the cache engine before the manager starts.
class DataRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  void fill(const std::string& type, const std::string& dsn) {
    namespace cc = ::cache_connector::common;
    auto engine = ::cache_connector::CreateEngine(type, dsn, nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    const auto ctx = ::tools::testing::test_ctx();
    auto made = (*engine)->CreateCollection(ctx, "c_rows",
                                            {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}});
    ASSERT_TRUE(made) << made.error().what();
    std::vector<cc::RowMap> rows = {
        {{"col_1", "north"}, {"col_2", 10.0}},          {{"col_1", "north"}, {"col_2", 5.0}},
        {{"col_1", "south"}, {"col_2", 1.0}},           {{"col_1", "it's \"quoted\""}, {"col_2", 2.0}},
        {{"col_1", "line\nbreak"}, {"col_2", nullptr}}, {{"col_1", nullptr}, {"col_2", 7.0}}};
    auto put = (*engine)->InsertMany(ctx, "c_rows", rows);
    ASSERT_TRUE(put) << put.error().what();
    (*engine)->Disconnect();
  }

  void TearDown() override {
    m_.reset();
    if (ch_admin_) (void)ch_admin_->exec(::tools::platform::Ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }

  void SetUp() override {
    d_ = dir_.path();
    std::string cache_dsn;
    if (GetParam() == "sqlite") {
      cache_dsn = (d_ / "cache.db").string();
    } else if (GetParam() == "postgres") {
      cache_db_ = std::make_unique<::tools::testing::PgDatabase>();
      cache_dsn = cache_db_->url();
    } else {
      ::tools::db::clickhouse::ChOptions o;
      o.url = ::tools::testing::clickhouse_url();
      auto admin = ::tools::db::clickhouse::ChClient::open(o);
      ASSERT_TRUE(admin) << admin.error().what();
      ch_admin_ = std::move(*admin);
      ch_name_ = ::tools::testing::unique_name("data_e2e");
      ASSERT_TRUE(ch_admin_->exec(::tools::platform::Ctx(), "CREATE DATABASE " + ch_name_));
      cache_dsn =
          fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), ch_name_);
    }
    fill(GetParam(), cache_dsn);
    auto env = manager::cmd::testing::run_env(d_, db_.dsn(), port_,
                                              {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general_.index())},
                                               {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens_.index())},
                                               {"KESTROVANE_CORE_CACHE_TYPE", GetParam()},
                                               {"KESTROVANE_CORE_CACHE_DSN", cache_dsn}});
    m_ = std::make_unique<manager::cmd::testing::ManagerProcess>(
        d_, std::vector<std::string>{"--config", (d_ / "none.json").string(), "run", "--migrate"}, env);
    ::tools::http_client::ClientSettings cs;
    cs.timeout = 10s;
    cs.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(cs);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(m_->wait_ready(port_)) << m_->out() << m_->err();
    conn_ = db_.connect();
    auto login = call("POST", "/api/v1/auth/api/login", {{"username", "admin"}, {"password", "pxt580"}});
    ASSERT_EQ(login.status, 200) << login.raw;
    token_ = login.body["access_token"].get<std::string>();
    admin_ = login.body["row"]["id"].get<std::uint64_t>();
    dataset_ = make_dataset();
  }

  std::uint64_t id_of(const std::string& sql, const ::tools::db::Params& p) {
    auto row = conn_->query_row(::tools::testing::test_ctx(), sql, p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? static_cast<std::uint64_t>(*row->get<std::int64_t>("id")) : 0;
  }

  std::uint64_t make_dataset() {
    auto local = id_of(
        "INSERT INTO dataset_local (collection_name, create_date, update_date)"
        " VALUES ('c_rows', now(), now()) RETURNING id",
        {});
    auto id = id_of(
        "INSERT INTO dataset (name, state, local_id, dataset_type, create_date, update_date)"
        " VALUES ('sales', 1, ?, 'local', now(), now()) RETURNING id",
        {static_cast<std::int64_t>(local)});
    for (int i : {1, 2}) {
      auto col = id_of(
          "INSERT INTO \"column\" (name, base_type, path, \"order\", create_date, update_date)"
          " VALUES (?, ?, ?, ?, now(), now()) RETURNING id",
          {i == 1 ? "region" : "amount", std::int64_t{i == 1 ? 0 : 1}, "col_" + std::to_string(i), std::int64_t{i}});
      EXPECT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                              "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                              {static_cast<std::int64_t>(id), static_cast<std::int64_t>(col)}));
      columns_.push_back(col);
    }
    return id;
  }

  Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
              const std::string& raw = "") {
    Headers hs;
    if (!token_.empty()) hs.add("Authorization", "Bearer " + token_);
    for (const auto& [k, v] : extra_) hs.add(k, v);
    auto r = !raw.empty() ? client_->send(::tools::platform::Ctx(), method, base_ + path, raw, "application/json", hs)
             : body.is_null() ? client_->send(::tools::platform::Ctx(), method, base_ + path, "", "", hs)
                              : client_->send_json(::tools::platform::Ctx(), method, base_ + path, body, hs);
    Answer a;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }

  json block(const std::string& key, std::vector<std::pair<std::uint64_t, std::string>> cols) {
    json cs = json::array();
    for (auto& [id, fn] : cols) cs.push_back({{"column_id", id}, {"agg_fn", fn}});
    return {{"key", key}, {"agg_fn", ""}, {"columns", cs}};
  }

  ::tools::testing::PgDatabase db_;
  std::unique_ptr<::tools::testing::PgDatabase> cache_db_;
  std::unique_ptr<::tools::db::clickhouse::ChClient> ch_admin_;
  std::string ch_name_;
  ::tools::testing::RedisDb general_, tokens_;
  ::tools::testing::TempDir dir_;
  fs::path d_;
  const int port_ = ::tools::testing::free_port();
  std::unique_ptr<manager::cmd::testing::ManagerProcess> m_;
  std::unique_ptr<::tools::http_client::Client> client_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::string base_, token_;
  std::uint64_t dataset_ = 0, admin_ = 0;
  Headers extra_;
  std::vector<std::uint64_t> columns_;
};

TEST_P(DataRoutes, OneAnswerPerOption) {
  const auto region = columns_[0], amount = columns_[1];
  json filters = json::array(
      {{{"logical", "AND"},
        {"child",
         json::array({{{"logical", "OR"}, {"column_id", region}, {"action", "EQ"}, {"value", "north"}},
                      {{"logical", "OR"}, {"column_id", region}, {"action", "EQ"}, {"value", "it's \"quoted\""}}})}}});
  json sorts =
      json::array({{{"column_id", amount}, {"direction", "desc"}}, {{"column_id", region}, {"direction", "ASC"}}});
  json body = {
      {"get_columns", true},
      {"get_dataset", true},
      {"data_options",
       json::array({
           {{"dataset_id", dataset_},
            {"method", "table"},
            {"key", "page"},
            {"filters", filters},
            {"sort", sorts},
            {"limit", 2},
            {"offset", 1},
            {"blocks", json::array()}},
           {{"dataset_id", dataset_},
            {"method", "aggregate"},
            {"key", "sums"},
            {"sort", json::array({{{"column_id", region}, {"direction", "asc"}}})},
            {"blocks", json::array({block("values", {{region, "GROUP"}, {amount, "SUM"}, {amount, "COUNT"}})})}},
           {{"dataset_id", dataset_}, {"key", "count"}, {"limit", 0}},
           {{"dataset_id", 999999}, {"key", "unknown"}},
           {{"dataset_id", dataset_},
            {"method", "pivot"},
            {"key", "pivot"},
            {"pivot_params", {{"hide_header_rows", true}}},
            {"blocks", json::array({block("columns", {{region, "GROUP"}}), block("values", {{amount, "SUM"}})})}},
           {{"dataset_id", dataset_},
            {"key", "bad sort"},
            {"sort", json::array({{{"column_id", 424242}, {"direction", "asc"}}})},
            {"blocks", json::array({block("values", {{424242, ""}})})}},
       })}};
  auto a = call("POST", "/api/v1/data/dataset", body);
  ASSERT_EQ(a.status, 207) << a.raw << m_->err();

  const auto& page = a.body["page"];
  ASSERT_TRUE(page.contains("rows")) << page.dump();
  EXPECT_EQ(page["total"], 3) << page.dump();  // north twice and the quoted one
  ASSERT_EQ(page["rows"].size(), 2u) << page.dump();
  EXPECT_EQ(page["dataset"]["name"], "sales");
  EXPECT_FALSE(page["columns"].empty());

  const auto& sums = a.body["sums"];
  ASSERT_FALSE(sums.contains("httpCode")) << sums.dump();
  EXPECT_EQ(sums["total"], 5) << sums.dump();  // five groups, NULL among them
  bool north = false;
  for (const auto& row : sums["rows"])
    if (row["1"] == "north") {
      north = true;
      EXPECT_EQ(row["2"].get<double>(), 15.0) << row.dump();  // the same number on every cache
      EXPECT_EQ(row["3"].get<double>(), 2.0) << row.dump();
    }
  EXPECT_TRUE(north) << sums.dump();

  EXPECT_EQ(a.body["count"]["rows"], json::array());
  EXPECT_EQ(a.body["count"]["total"], 6);

  EXPECT_EQ(a.body["unknown"], json::parse(R"({"code":"Datasets","httpCode":404,"title":"",)"
                                           R"("message":"Cannot find dataset by id",)"
                                           R"("error":"[not found] - : Cannot find dataset by id"})"));

  const auto& pivot = a.body["pivot"];
  ASSERT_TRUE(pivot.contains("rows")) << pivot.dump();
  ASSERT_FALSE(pivot["rows"].empty());
  EXPECT_TRUE(pivot["rows"][0].contains("0")) << pivot.dump();
  EXPECT_TRUE(pivot["rows"][0]["0"].contains("colspan")) << pivot.dump();

  EXPECT_EQ(a.body["bad sort"]["httpCode"], 404) << a.body["bad sort"].dump();

  auto empty = call("POST", "/api/v1/data/dataset", {{"data_options", json::array()}});
  EXPECT_EQ(empty.status, 207);
  EXPECT_EQ(empty.raw, "{}");
  auto wrong = call("POST", "/api/v1/data/dataset", nullptr, R"({"data_options": "no"})");
  EXPECT_EQ(wrong.status, 400) << wrong.raw;
}

TEST_P(DataRoutes, AggregateFunctionsAndExport) {
  EXPECT_EQ(call("GET", "/api/v1/data/aggregate-funcs-implemented/0").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/data/aggregate-funcs-implemented/999999").status, 404);
  auto funcs = call("GET", "/api/v1/data/aggregate-funcs-implemented/" + std::to_string(dataset_));
  ASSERT_EQ(funcs.status, 200) << funcs.raw;
  EXPECT_NE(funcs.raw.find("\"SUM\""), std::string::npos) << funcs.raw;

  json query = {{"data_options", json::array({{{"dataset_id", dataset_}}, {{"dataset_id", 999999}}})}};
  auto pdf = call("POST", "/api/v1/data/export", {{"query", query}, {"file_type", "pdf"}});
  EXPECT_EQ(pdf.status, 200) << pdf.raw;
  EXPECT_EQ(pdf.raw, "{}");
  auto csv = call("POST", "/api/v1/data/export", {{"query", query}, {"file_type", "csv"}});
  EXPECT_EQ(csv.status, 200) << csv.raw;
  auto n = conn_->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n, max(status) AS s FROM storage");
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(*n->get<std::int64_t>("n"), 2);
  EXPECT_EQ(*n->get<std::int64_t>("s"), 0);

  token_.clear();
  EXPECT_EQ(call("POST", "/api/v1/data/dataset", {{"data_options", json::array()}}).status, 401);
}

// The link's owner reads every dataset; a visitor known only through the link reads the link's own.
TEST_P(DataRoutes, AShareLinkOpensOnlyItsDatasets) {
  const auto other = make_dataset();
  const auto ctx = ::tools::testing::test_ctx();
  auto link = id_of(
      "INSERT INTO shared (owner_id, module_name, space, source_id, hash, type, password_hash, user_access_info)"
      " VALUES (?, 'dashboard', 1, 5, 'data-e2e-hash', 'unlimited', '', ?) RETURNING id",
      {static_cast<std::int64_t>(admin_),
       ::tools::db::Value::bytes(
           fmt::format(R"({{"has_access_codes":[],"user_id":{},"groups_id":[],"is_super_user":true}})", admin_))});
  ASSERT_TRUE(conn_->exec(ctx, "INSERT INTO shared_datasets (shared_id, dataset_id) VALUES (?, ?)",
                          {static_cast<std::int64_t>(link), static_cast<std::int64_t>(dataset_)}));
  json query = {
      {"data_options", json::array({{{"dataset_id", dataset_}, {"limit", 0}}, {{"dataset_id", other}, {"limit", 0}}})}};

  auto owner = call("POST", "/api/v1/data/dataset", query);
  ASSERT_EQ(owner.status, 207) << owner.raw;
  EXPECT_EQ(owner.body["1"]["total"], 6) << owner.raw;

  token_.clear();
  extra_.add("Shared-Hash", "data-e2e-hash");
  auto visitor = call("POST", "/api/v1/data/dataset", query);
  ASSERT_EQ(visitor.status, 207) << visitor.raw;
  EXPECT_EQ(visitor.body["0"]["total"], 6) << visitor.raw;
  EXPECT_EQ(visitor.body["1"]["httpCode"], 403) << visitor.raw;
  EXPECT_FALSE(visitor.body["1"].contains("total"));
  EXPECT_EQ(call("POST", "/api/v1/data/export", {{"query", query}, {"file_type", "csv"}}).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/data/aggregate-funcs-implemented/" + std::to_string(dataset_)).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Caches, DataRoutes, ::testing::Values("sqlite", "postgres", "clickhouse"));

}  // namespace
