// Calculated columns through the column routes of the running manager, computed by a real datashaper found
// through the discovery address, on a SQLite cache: a saved computation read back through the data route, an
// unsaved one over summed variables in a grouped query, and a datashaper that is away failing the request
// with nothing stored.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"
#include "manager/backend/internal/services/calculate-column-service/testing_datashaper.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = ::cache_connector::common;
using namespace std::chrono_literals;
using ::manager::cmd::testing::SharedManager;
using ::manager::internal::services::calculate_column_service::testing::RealDatashaper;
using nlohmann::json;
using ::tools::testing::test_ctx;

// Drives the column and data routes over HTTP and checks the outcome both in the answers and
// directly in the manager's database. The suite set-up starts the datashaper, then a manager
// pointed at it and at a prepared SQLite table; each test's set-up inserts dataset and column rows
// by SQL, bypassing the routes. Tests build request bodies with variable and block, send them
// through call or data, and poll the dataset's state where a computation runs on after the answer.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// Table c_calc of the SQLite cache: col_1 a region (text), col_2 an amount (number, one NULL). The suite's
// datashaper and manager live as long as the suite; each test makes a dataset of its own over the table.
class CalculatedColumnRoutes : public ::testing::Test {
 protected:
  // The datashaper has to exist first, because the manager's settings contain its registry
  // address. The pointers are static members of this class, so DatashaperAway uses the same two;
  // the suites run one after the other, each with its own set-up and tear-down.
  static void SetUpTestSuite() {
    ds_ = new RealDatashaper();
    m_ = new SharedManager("calculated-columns", [](const fs::path& dir) -> std::map<std::string, std::string> {
      // The table is filled and the engine disconnected before the settings are returned, so this
      // writer is done with the file before its path is handed over.
      const std::string dsn = (dir / "cache.db").string();
      auto engine = ::cache_connector::CreateEngine("sqlite", dsn, nullptr);
      if (!engine) return {};
      (void)(*engine)->CreateCollection(test_ctx(), "c_calc",
                                        {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}});
      // Amounts add up to 15 for north and 7 for south; the grouped expectations in the tests are
      // built on these sums. The NULL row shows how formulas and sums treat a missing amount.
      std::vector<cc::RowMap> rows = {{{"col_1", "north"}, {"col_2", 10.0}},
                                      {{"col_1", "north"}, {"col_2", 5.0}},
                                      {{"col_1", "south"}, {"col_2", 7.0}},
                                      {{"col_1", "south"}, {"col_2", nullptr}}};
      (void)(*engine)->InsertMany(test_ctx(), "c_calc", rows);
      (*engine)->Disconnect();
      return {{"KESTROVANE_CORE_CACHE_TYPE", "sqlite"},
              {"KESTROVANE_CORE_CACHE_DSN", dsn},
              {"KESTROVANE_CORE_DISCOVERY_ADDRESS", ds_->registry.address()}};
    });
  }
  // Reverse order of the set-up: the manager goes before the datashaper it was configured with.
  // The nulls leave no dangling pointer for the next suite that shares these members.
  static void TearDownTestSuite() {
    delete m_;
    delete ds_;
    m_ = nullptr;
    ds_ = nullptr;
  }

  void SetUp() override {
    // These are fatal checks, so a test body does not run against a process that failed to start,
    // and the message carries that process's own output.
    ASSERT_TRUE(ds_->up) << ds_->child->err_text();
    ASSERT_TRUE(m_->ready()) << m_->output();
    ASSERT_FALSE(m_->admin_cookie().empty()) << m_->login_error();
    conn_ = m_->db().connect();
    auto local = id_of(
        "INSERT INTO dataset_local (collection_name, create_date, update_date) VALUES ('c_calc', now(), now())"
        " RETURNING id");
    // State 1 is the ready state the tests wait for. column_index is 3 because col_1 and col_2 are
    // taken: the next stored column gets the path col_3 and moves the index to 4.
    dataset_ = id_of(
        "INSERT INTO dataset (name, state, local_id, dataset_type, column_index, create_date, update_date)"
        " VALUES ('sales', 1, ?, 'local', 3, now(), now()) RETURNING id",
        {local});
    // Base type 0 goes with the text column and 1 with the numeric one; the calculated columns
    // below are created with 1 as well.
    region_ = column("region", 0, "col_1");
    amount_ = column("amount", 1, "col_2");
  }

  // Runs a statement that yields one row with an integer column named id, so other values have to
  // be aliased, as count and state do. A failed query is recorded as a test failure and answers 0,
  // and the test goes on.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto row = conn_->query_row(test_ctx(), sql, p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? *row->get<std::int64_t>("id") : 0;
  }
  // Two inserts are needed: the column itself and the reference that ties it to this test's
  // dataset, so dataset_ must be set before the call.
  std::int64_t column(const std::string& name, int base_type, const std::string& path) {
    auto col = id_of(
        "INSERT INTO \"column\" (name, base_type, path, source_path, field_type, \"order\", create_date,"
        " update_date) VALUES (?, ?, ?, '', '', 0, now(), now()) RETURNING id",
        {name, std::int64_t{base_type}, path});
    EXPECT_TRUE(conn_->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                            {dataset_, col}));
    return col;
  }
  // The argument is everything after FROM, so it may carry a WHERE clause as well as a table name.
  std::int64_t count(const std::string& sql) { return id_of("SELECT count(*) AS id FROM " + sql); }
  int state() { return static_cast<int>(id_of("SELECT state AS id FROM dataset WHERE id = ?", {dataset_})); }

  // A null body sends a request without content, any other value goes out as JSON. When no answer
  // arrives at all, the failure is recorded and status stays 0.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    ::tools::http::message::Headers hs;
    hs.add("Cookie", m_->admin_cookie());
    auto r = body.is_null() ? client_.send(::tools::platform::Ctx(), method, m_->url(path), "", "", hs)
                            : client_.send_json(::tools::platform::Ctx(), method, m_->url(path), body, hs);
    Answer a;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // Parsing without exceptions: an answer that is not JSON gives a discarded value here, while
    // raw still holds the text for the failure messages.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  std::string calc() const { return fmt::format("/dataset/{}/column-calculate", dataset_); }
  // The name is what the formula refers to. An empty fn hands the formula the value of each row,
  // whereas "SUM" hands it the total of the group.
  json variable(std::int64_t column, const std::string& name, const std::string& fn) const {
    return {{"variable_column_id", column}, {"name", name}, {"aggregation_func", fn}};
  }
  // The order of cols matters to the caller: answer rows are keyed by position, so the first
  // column is read as "1" and the second as "2".
  static json block(std::vector<std::pair<std::int64_t, std::string>> cols) {
    json cs = json::array();
    for (auto& [id, fn] : cols) cs.push_back({{"column_id", id}, {"agg_fn", fn}});
    return {{"key", "values"}, {"agg_fn", ""}, {"columns", cs}};
  }
  // One data option of this dataset through the data route; its answer (rows or an error record).
  json data(json option) {
    // The key set here is the one the answer is looked up by below, since the route answers an
    // object with one entry per option.
    option["dataset_id"] = dataset_;
    option["key"] = "0";
    auto a = call("POST", "/data/dataset", {{"data_options", json::array({option})}});
    // 207 covers the request as a whole; an option that failed is still inside the body as an
    // error record, so callers have to look at the content too.
    EXPECT_EQ(a.status, 207) << a.raw;
    return a.body["0"];
  }
  // Region -> value of column key "2" in a grouped answer.
  static std::map<std::string, json> by_region(const json& answer) {
    std::map<std::string, json> out;
    // The region is dumped as JSON, so the map keys include the quotes: north is found under
    // "\"north\"".
    for (const auto& row : answer.value("rows", json::array())) out[row["1"].dump()] = row["2"];
    return out;
  }

  static SharedManager* m_;
  static RealDatashaper* ds_;
  ::tools::http_client::Client client_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::int64_t dataset_ = 0, region_ = 0, amount_ = 0;
};
SharedManager* CalculatedColumnRoutes::m_ = nullptr;
RealDatashaper* CalculatedColumnRoutes::ds_ = nullptr;

TEST_F(CalculatedColumnRoutes, SavedComputationIsReadBackThroughTheDataRoute) {
  auto made = call("POST", calc(),
                   {{"name", "twice"},
                    {"base_type", 1},
                    {"formula", "return amount * 2"},
                    {"save_result", true},
                    {"variables", json::array({variable(amount_, "amount", "")})}});
  ASSERT_EQ(made.status, 200) << made.raw << m_->output();
  const auto twice = made.body["row"]["id"].get<std::int64_t>();
  EXPECT_EQ(made.body["row"]["path"], "col_3");
  EXPECT_EQ(made.body["row"]["calculate"]["save_result"], true);
  EXPECT_EQ(made.body["row"]["calculate"]["error"], "");
  // The answer to the POST comes before the values are necessarily stored, so reading rows has to
  // wait until the dataset is back in state 1.
  ASSERT_TRUE(::tools::testing::eventually([&] { return state() == 1; }, 60s)) << state();

  // Row by row: the stored value is twice the amount, NULL where the amount is NULL.
  auto rows = data({{"blocks", json::array({block({{amount_, ""}, {twice, ""}})})}});
  // Checked fatally before the loop, since an empty answer would otherwise pass without a single
  // comparison. The query has no sort, so each row is compared only with itself.
  ASSERT_EQ(rows.value("rows", json::array()).size(), 4u) << rows.dump();
  for (const auto& row : rows["rows"]) {
    if (row["1"].is_null()) {
      EXPECT_TRUE(row["2"].is_null()) << row.dump();
    } else {
      EXPECT_EQ(row["2"].get<double>(), row["1"].get<double>() * 2) << row.dump();
    }
  }
  // The stored column sums like any other: no datashaper call at query time.
  auto sums = by_region(data({{"method", "aggregate"},
                              {"sort", json::array({{{"column_id", region_}, {"direction", "asc"}}})},
                              {"blocks", json::array({block({{region_, "GROUP"}, {twice, "SUM"}})})}}));
  // The stored values are 20 and 10 for north, 14 and NULL for south, giving 30 and 14.
  EXPECT_EQ(sums["\"north\""], 30.0);
  EXPECT_EQ(sums["\"south\""], 14.0);

  // A formula datashaper refuses is kept with its message; the column still exists.
  auto refused = call("PUT", fmt::format("{}/{}", calc(), twice),
                      {{"name", "twice"},
                       {"base_type", 1},
                       {"formula", "return amount +"},
                       {"save_result", true},
                       {"variables", json::array({variable(amount_, "amount", "")})}});
  // A broken formula is not a failed request: the edit answers 200 and the message is found in the
  // column's calculate record.
  ASSERT_EQ(refused.status, 200) << refused.raw;
  EXPECT_NE(refused.body["row"]["calculate"]["error"].get<std::string>().find("invalid syntax"), std::string::npos)
      << refused.raw;
  // Only waits for the work to end, in whatever state, so that it is not still running when the
  // test finishes.
  ASSERT_TRUE(::tools::testing::eventually([&] { return state() != 0; }, 60s));
}

TEST_F(CalculatedColumnRoutes, UnsavedComputationOverSummedVariablesInAGroupedQuery) {
  auto made = call("POST", calc(),
                   {{"name", "tenfold"},
                    {"base_type", 1},
                    {"formula", "return total * 10"},
                    {"save_result", false},
                    {"variables", json::array({variable(amount_, "total", "SUM")})}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const auto tenfold = made.body["row"]["id"].get<std::int64_t>();
  // With save_result false the column has no place in the table, hence the empty path; its value
  // is worked out when a query asks for it.
  EXPECT_EQ(made.body["row"]["path"], "");
  EXPECT_EQ(state(), 1);  // nothing to compute ahead

  // The calculated column carries no aggregate of its own here, because the SUM already belongs to
  // its variable: north is (10 + 5) * 10 = 150.
  auto grouped = data({{"method", "aggregate"},
                       {"sort", json::array({{{"column_id", region_}, {"direction", "asc"}}})},
                       {"blocks", json::array({block({{region_, "GROUP"}, {tenfold, ""}})})}});
  // Catches an error record inside the 207 answer before the rows are read.
  ASSERT_FALSE(grouped.contains("httpCode")) << grouped.dump();
  auto got = by_region(grouped);
  ASSERT_EQ(got.size(), 2u) << grouped.dump();
  EXPECT_EQ(got["\"north\""], 150.0) << grouped.dump();
  EXPECT_EQ(got["\"south\""], 70.0) << grouped.dump();  // the NULL amount adds nothing

  // The preview computes the same column without storing it.
  auto preview = call("POST", calc() + "/preview",
                      {{"name", "tenfold"},
                       {"base_type", 1},
                       {"formula", "return total * 10"},
                       {"variables", json::array({variable(amount_, "total", "SUM")})},
                       {"limit", 10},
                       {"offset", 0},
                       {"id", 0}});
  EXPECT_EQ(preview.status, 200) << preview.raw;
  // Region, amount and tenfold make three references; a preview that stored its column would make
  // it four.
  EXPECT_EQ(count(fmt::format("dataset_column_ref WHERE dataset_id = {}", dataset_)), 3);
}

// A suite of its own: its datashaper is stopped for good.
class DatashaperAway : public CalculatedColumnRoutes {};

TEST_F(DatashaperAway, CreateAndEditAnswer500AndStoreNothing) {
  auto made = call("POST", calc(),
                   {{"name", "kept"},
                    {"base_type", 1},
                    {"formula", "return amount"},
                    {"variables", json::array({variable(amount_, "amount", "")})},
                    {"save_result", true}});
  // A column created while the datashaper still runs gives the edit case a target and a known
  // content to compare with afterwards.
  ASSERT_EQ(made.status, 200) << made.raw;
  const auto kept = made.body["row"]["id"].get<std::int64_t>();
  ASSERT_TRUE(::tools::testing::eventually([&] { return state() == 1; }, 60s));
  ds_->stop();

  // Taken after the first column is finished and before the failing calls, so that any row those
  // calls leave behind changes a count.
  const auto columns = count("\"column\""), calculated = count("calculate_column"),
             variables = count("calculate_column_variable");
  struct Case {
    const char* name;
    std::string method, path;
    bool save_result;
  };
  const Case cases[] = {
      {"create unsaved", "POST", calc(), false},
      {"create saved", "POST", calc(), true},
      {"edit", "PUT", fmt::format("{}/{}", calc(), kept), true},
  };
  // The body differs from the stored column in name, formula and aggregate, so an edit that was
  // applied in part can be noticed in the checks below.
  for (const auto& c : cases) {
    auto a = call(c.method, c.path,
                  {{"name", "changed"},
                   {"base_type", 1},
                   {"formula", "return amount * 3"},
                   {"save_result", c.save_result},
                   {"variables", json::array({variable(amount_, "amount", "SUM")})}});
    EXPECT_EQ(a.status, 500) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body["title"], "Unhandled error") << c.name << ": " << a.raw;
  }
  EXPECT_EQ(count("\"column\""), columns);
  EXPECT_EQ(count("calculate_column"), calculated);
  EXPECT_EQ(count("calculate_column_variable"), variables);
  // The index went from 3 to 4 for the column created first; the refused creates must not use up a
  // number.
  EXPECT_EQ(id_of("SELECT column_index AS id FROM dataset WHERE id = ?", {dataset_}), 4);
  auto after = call("GET", fmt::format("/dataset/{}/column/{}", dataset_, kept));
  EXPECT_EQ(after.body["name"], "kept") << after.raw;
  EXPECT_EQ(after.body["calculate"]["formula"], "return amount") << after.raw;
  // The failed edit must not leave the dataset in state 0, as if a computation were still under
  // way.
  EXPECT_EQ(state(), 1);
}

}  // namespace
