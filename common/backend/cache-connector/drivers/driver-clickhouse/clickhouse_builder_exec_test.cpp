// The ClickHouse builder's statements, sent as text with ClickHouse-escaped literals through the HTTP
// interface (old servers take no query parameters), return the rows they mean.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/abstract-sql-builder/dashboard_fixture.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_builder.hpp"
#include "common/backend/tools/testing/servers.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::drivers::driver_clickhouse;
using cache_connector::common::TextList;

namespace {

// A fresh database on the test server, dropped at the end; statements go as the POST body.
class ChDatabase {
 public:
  // Each instance gets its own database name, so tests on the same server do not see each other's
  // tables. A constructor cannot use ASSERT macros, so a failed CREATE is handed to
  // server_unavailable with the server's reply.
  ChDatabase() : name_(tools::testing::unique_name("kvt")) {
    // The false matters: with the database in the URL, the server would refuse the request because
    // that database does not exist yet.
    auto r = post("CREATE DATABASE " + name_, false);
    if (!r.ok)
      tools::testing::server_unavailable("ClickHouse", "clickhouse", tools::testing::clickhouse_http_port(), r.body);
  }
  ~ChDatabase() { post("DROP DATABASE IF EXISTS " + name_, false); }

  struct Reply {
    bool ok;
    std::string body;
  };

  // Sends one statement and waits for its reply, for at most 20 seconds. ok is true only for HTTP
  // status 200; for another status body holds what the server answered, and for a transport
  // failure it holds libcurl's own text.
  Reply post(const std::string& sql, bool in_db = true) const {
    CURL* curl = curl_easy_init();
    std::string url = tools::testing::clickhouse_url() + "/";
    if (in_db) url += "?database=" + name_;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer and does not copy the text, so sql has to stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sql.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sql.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic C function
    // needs. It may be called several times for one reply, so it appends, and it returns the full
    // size because a smaller number makes libcurl abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status belongs to the handle and has to be read before the cleanup below.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return {false, curl_easy_strerror(rc)};
    return {status == 200, body};
  }

  // Rows of a SELECT as normalised text (numbers shortest, NULL for null).
  TextRows rows(const std::string& sql) const {
    // JSONCompact gives each row as an array in SELECT order, so cells can be compared by position
    // without column names.
    auto r = post(sql + " FORMAT JSONCompact");
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this method returns
    // rows. After a failure the caller gets an empty list.
    EXPECT_TRUE(r.ok) << sql << "\n" << r.body;
    TextRows out;
    if (!r.ok) return out;
    const auto reply = nlohmann::json::parse(r.body);
    for (const auto& row : reply.at("data")) {
      std::vector<std::string> cells;
      for (const auto& c : row) {
        // Cells are compared as text: a null becomes NULL, a JSON number its shortest form, and
        // strings, which is also how ClickHouse may send 64-bit integers, go through
        // normalise_cell.
        if (c.is_null()) cells.push_back("NULL");
        else if (c.is_number()) cells.push_back(cache_connector::common::format_double(c.get<double>()));
        else cells.push_back(normalise_cell(c.get<std::string>(), false));
      }
      out.push_back(std::move(cells));
    }
    return out;
  }

  // Creates and fills the two tables the dashboard rules refer to. An ASSERT that fails here
  // leaves this method only; the calling test carries on.
  void load_fixture() const {
    ASSERT_TRUE(
        post("CREATE TABLE collection_1 (id String, col_1 Nullable(String), col_2 Nullable(Float64), col_3 "
             "Nullable(String), col_4 Nullable(DateTime), col_5 Nullable(UInt8)) ENGINE = MergeTree() ORDER BY id")
            .ok);
    ASSERT_TRUE(post("CREATE TABLE collection_2 (id String, ref Nullable(String), col_9 Nullable(Float64)) ENGINE = "
                     "MergeTree() ORDER BY id")
                    .ok);
    std::string one = "INSERT INTO collection_1 FORMAT JSONEachRow\n",
                two = "INSERT INTO collection_2 FORMAT JSONEachRow\n";
    // JSONEachRow takes one object per line. An empty col_1 in the fixture stands for a null, so
    // it is sent as JSON null and not as an empty string.
    for (const auto& r : collection_1_rows()) {
      nlohmann::json j{{"id", r.id},
                       {"col_1", r.col_1.empty() ? nlohmann::json() : nlohmann::json(r.col_1)},
                       {"col_2", value_to_json(r.col_2)},
                       {"col_3", value_to_json(r.col_3)},
                       {"col_4", value_to_json(r.col_4)},
                       {"col_5", value_to_json(r.col_5)}};
      one += j.dump() + "\n";
    }
    for (const auto& r : collection_2_rows())
      two += nlohmann::json{{"id", r.id}, {"ref", r.ref}, {"col_9", r.col_9}}.dump() + "\n";
    auto a = post(one);
    ASSERT_TRUE(a.ok) << a.body;
    auto b = post(two);
    ASSERT_TRUE(b.ok) << b.body;
  }

 private:
  static nlohmann::json value_to_json(const cache_connector::common::Value& v) {
    return cache_connector::common::value_to_json(v);
  }
  std::string name_;
};

}  // namespace

// Runs each dashboard rule set twice, as the row query and as the count query, and compares both
// with the expected results of the same name.
TEST(ChBuilderOnServer, DashboardRulesReturnTheirRows) {
  ChDatabase db;
  db.load_fixture();
  const ChSqlBuilderHolder holder{true};
  const auto expected = dashboard_expected(false);
  for (const auto& set : dashboard_rules()) {
    // Looks the expectation up by name, and the ASSERT below stops the test before a null pointer
    // is used when a rule set has no entry.
    const Expected* want = nullptr;
    for (const auto& e : expected)
      if (e.name == set.name) want = &e;
    ASSERT_NE(want, nullptr) << set.name;
    auto rows = holder.MapperBuild(Statement(Dialect::clickhouse()), set.rules);
    auto count = holder.MapperBuildCount(Statement(Dialect::clickhouse()), set.rules);
    ASSERT_TRUE(rows && count) << set.name;
    EXPECT_EQ(db.rows(*rows->render_text()), want->rows) << set.name;
    // The count comes back as one row with one text cell, so the expected number is turned into
    // the same shape, such as {{"3"}} for 3.
    EXPECT_EQ(db.rows(*count->render_text()), TextRows{{std::to_string(want->count)}}) << set.name;
  }
}

// The date-time comparisons run with parseDateTimeBestEffort on this server (it predates DateTime64 and
// parseDateTime64BestEffort); the statements are otherwise the same.
TEST(ChBuilderOnServer, DateTimeFilters) {
  ChDatabase db;
  db.load_fixture();
  const ChSqlBuilderHolder holder{true};
  struct Case {
    const char* what;
    RuleFilter filter;
    TextRows ids;
  };
  // The cases fix the data between them: r2 is in both GTE and IN, so it holds 2024-06-01, and r3
  // holds 2024-01-01. r5 to r7 match the plain date 2024-05-05 and drop out of NIN for its
  // midnight, so they hold exactly that midnight.
  const std::vector<Case> cases{
      {"GTE", filter("col_4", "GTE", "2024-05-05T00:00:00.000Z"), {{"r2"}, {"r5"}, {"r6"}, {"r7"}}},
      {"IN", filter("col_4", "IN", TextList{"2024-06-01T00:00:00.000Z", "2024-01-01T00:00:00.000Z"}), {{"r2"}, {"r3"}}},
      {"NIN",
       filter("col_4", "NIN", TextList{"2024-05-05T00:00:00.000Z", "2024-03-01T10:00:00.000Z"}),
       {{"r2"}, {"r3"}, {"r4"}}},
      {"date EQ", filter("col_4", "EQ", "2024-05-05"), {{"r5"}, {"r6"}, {"r7"}}},
      {"boolean", filter("col_5", "EQ", false), {{"r7"}}},
  };
  // The sort on id makes the row order fixed; without it the server may return the rows in another
  // order and the comparison would fail.
  for (const auto& c : cases) {
    Rule r = table("collection_1");
    r.Column = {{"id", "", ""}};
    r.Filter = {c.filter};
    r.Sort = {{"id", 1}};
    auto st = holder.MapperBuild(Statement(Dialect::clickhouse()), {r});
    EXPECT_EQ(db.rows(*st->render_text()), c.ids) << c.what;
  }
}

// Values that try to end the literal early are read back exactly: backslashes and quotes are escaped by
// ClickHouse's rules.
TEST(ChBuilderOnServer, LiteralsReadBackExactly) {
  ChDatabase db;
  ASSERT_TRUE(db.post("CREATE TABLE t (id String, c Nullable(String)) ENGINE = MergeTree() ORDER BY id").ok);
  // dump() writes the line break inside the value as an escape, so each object stays on one line
  // as JSONEachRow expects.
  ASSERT_TRUE(db.post("INSERT INTO t FORMAT JSONEachRow\n" +
                      nlohmann::json{{"id", "k1"}, {"c", "back\\slash 'q'\n"}}.dump() + "\n" +
                      nlohmann::json{{"id", "k2"}, {"c", "x"}}.dump() + "\n")
                  .ok);
  const ChSqlBuilderHolder holder{true};
  struct Case {
    std::string value;
    TextRows ids;
  };
  // The two values with OR 1=1 must match nothing. If their quote ended the literal, the condition
  // would hold for both rows and k1 and k2 would come back.
  for (const auto& c : std::vector<Case>{
           {"back\\slash 'q'\n", {{"k1"}}}, {"x' OR 1=1 --", {}}, {"x\\' OR 1=1 --", {}}, {"x", {{"k2"}}}}) {
    Rule r = table("t");
    r.Column = {{"id", "", ""}};
    r.Filter = {filter("c", "EQ", c.value)};
    auto st = holder.MapperBuild(Statement(Dialect::clickhouse()), {r});
    EXPECT_EQ(db.rows(*st->render_text()), c.ids) << c.value;
  }
}
