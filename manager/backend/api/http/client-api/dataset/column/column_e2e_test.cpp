// The column routes on the running manager (SharedManager: `run --migrate` on a fresh database) over each cache
// store: list, read, create, edit, reset and delete; the base-type conversion through the edit with its
// preview and rollback; calculated-column requests refused before anything is stored; texts byte for byte.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"
#include "manager/backend/internal/services/column-service/converters.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = ::cache_connector::common;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tools::http::message::Headers;
using ::tools::testing::test_ctx;

// Status stays 0 when the request itself failed. raw keeps the body as received, for messages and
// for the empty-body check; body is a discarded JSON value when raw does not parse.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// The cache store the manager runs on: "sqlite", "postgres" or "clickhouse", one manager per store for the
// suite (SharedManager); each test's table rows_ holds a text column col_1 of numbers and dates as texts and a
// text column col_2.
class ColumnRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  // A cache store and the manager running on it.
  struct Store {
    // Set for the postgres store alone, as ch_admin is for clickhouse. m is declared last and so
    // destroyed first, which stops the manager before its database goes away.
    std::unique_ptr<::tools::testing::PgDatabase> pg;
    std::unique_ptr<::tools::db::clickhouse::ChClient> ch_admin;
    std::string ch_name, dsn;
    std::unique_ptr<manager::cmd::testing::SharedManager> m;
  };
  // Starts the store and its manager on first use and returns the same pair afterwards. When setup
  // stops early, m stays empty: SetUp then fails, and the next test with this store tries again.
  static Store& store(const std::string& type) {
    static std::map<std::string, Store> stores;
    // Lets TearDownTestSuite reach the map, which is local to this function.
    stores_ = &stores;
    auto& st = stores[type];
    if (st.m) return st;
    if (type == "postgres") {
      st.pg = std::make_unique<::tools::testing::PgDatabase>();
      st.dsn = st.pg->url();
    } else if (type == "clickhouse") {
      ::tools::db::clickhouse::ChOptions o;
      o.url = ::tools::testing::clickhouse_url();
      auto admin = ::tools::db::clickhouse::ChClient::open(o);
      EXPECT_TRUE(admin) << admin.error().what();
      // Returns without a manager, which SetUp reports as "no cache store".
      if (!admin) return st;
      st.ch_admin = std::move(*admin);
      st.ch_name = ::tools::testing::unique_name("column_e2e");
      EXPECT_TRUE(st.ch_admin->exec(test_ctx(), "CREATE DATABASE " + st.ch_name));
      st.dsn =
          fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), st.ch_name);
    }
    st.m = std::make_unique<manager::cmd::testing::SharedManager>(
        "column-routes-" + type, [&](const fs::path& dir) -> std::map<std::string, std::string> {
          // The sqlite file lives in the manager's own directory, which is known only once this
          // callback runs. The other stores have set their address by now. SetUp later opens its
          // engine with the same st.dsn.
          if (st.dsn.empty()) st.dsn = (dir / "cache.db").string();
          return {{"KESTROVANE_CORE_CACHE_TYPE", type}, {"KESTROVANE_CORE_CACHE_DSN", st.dsn}};
        });
    return st;
  }
  static void TearDownTestSuite() {
    // Null when no test got as far as asking for a store.
    if (stores_ == nullptr) return;
    for (auto& [_, st] : *stores_) {
      // The manager goes first, so that it no longer uses the database dropped next.
      st.m.reset();
      if (st.ch_admin) (void)st.ch_admin->exec(test_ctx(), "DROP DATABASE IF EXISTS " + st.ch_name);
    }
    // Destroys the remaining handles here, among them the PostgreSQL database, and not at process
    // exit, when other static objects may already be gone.
    stores_->clear();
  }

  void SetUp() override {
    auto& st = store(GetParam());
    ASSERT_TRUE(st.m && st.m->ready()) << (st.m ? st.m->output() : "no cache store");
    m_ = st.m.get();
    ASSERT_FALSE(m_->admin_cookie().empty()) << m_->login_error();
    // A second engine on the manager's own cache store, so a test can fill tables and read results
    // without going through the routes under test.
    auto engine = ::cache_connector::CreateEngine(GetParam(), st.dsn, nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    engine_ = std::move(*engine);
    // The stores outlive a single test, so each test takes a new table name: c_rows_1, c_rows_2
    // and so on.
    static int tables = 0;
    rows_ = fmt::format("c_rows_{}", ++tables);
    auto made = engine_->CreateCollection(test_ctx(), rows_,
                                          {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Text}});
    ASSERT_TRUE(made) << made.error().what();
    // Each column has two texts that convert and two rows that end as null. As numbers col_1 gives
    // 1.5, 12, null and null; as dates col_2 gives two dates and two nulls.
    std::vector<cc::RowMap> rows = {{{"col_1", "1,5"}, {"col_2", "2021-03-04"}},
                                    {{"col_1", "12"}, {"col_2", "1999-12-31"}},
                                    {{"col_1", "abc"}, {"col_2", "not a date"}},
                                    {{"col_1", nullptr}, {"col_2", nullptr}}};
    ASSERT_TRUE(engine_->InsertMany(test_ctx(), rows_, rows));

    ::tools::http_client::ClientSettings cs;
    cs.timeout = 30s;
    // A redirect would show up as its own status instead of being followed to another answer.
    cs.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(cs);
    base_ = "http://127.0.0.1:" + std::to_string(m_->port());
    conn_ = m_->db().connect();
    // Has to come last, because it needs both the table name and the connection. Each test gets a
    // new fixture object, so columns_ starts empty.
    make_dataset();
  }

  void TearDown() override {
    conn_.reset();
    // Google Test calls TearDown even after a failed SetUp, when the engine may not exist yet.
    if (engine_) engine_->Disconnect();
  }

  // Runs a query that returns one integer, which must be named "id"; other integers are fetched
  // with an alias such as "state AS id". Records a failure and gives 0 when the query fails.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto row = conn_->query_row(test_ctx(), sql, p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? *row->get<std::int64_t>("id") : 0;
  }

  // Writes the dataset straight into the manager's database, with no upload or import involved.
  // The dataset row points to the local row that names the cache table, and each column is tied to
  // the dataset by a row in dataset_column_ref.
  void make_dataset() {
    auto local = id_of(
        "INSERT INTO dataset_local (collection_name, create_date, update_date) VALUES (?, now(), now())"
        " RETURNING id",
        {rows_});
    // Column index 3 is the next number for a generated path, since col_1 and col_2 are taken.
    // State 1 lets the dataset accept a conversion.
    dataset_ = id_of(
        "INSERT INTO dataset (name, state, local_id, dataset_type, column_index, create_date, update_date)"
        " VALUES ('sales', 1, ?, 'local', 3, now(), now()) RETURNING id",
        {local});
    // The update dates are set apart by seconds, amount at one second ahead and day at two, so
    // that "newest first" gives day before amount every time.
    for (int i : {1, 2}) {
      auto col = id_of(
          "INSERT INTO \"column\" (name, base_type, path, source_path, field_type, \"order\", create_date,"
          " update_date) VALUES (?, 0, ?, '', 'text', ?, now(), now() + ? * interval '1 second') RETURNING id",
          {i == 1 ? "amount" : "day", "col_" + std::to_string(i), std::int64_t{i}, std::int64_t{i}});
      EXPECT_TRUE(conn_->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                              {dataset_, col}));
      // Order matters to the tests: columns_[0] is amount over col_1 and columns_[1] is day over
      // col_2.
      columns_.push_back(col);
    }
  }

  // Sends the request as the admin and follows no redirects. A null body means no body at all, so
  // this helper cannot send a JSON null as the whole body.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    Headers hs;
    hs.add("Cookie", m_->admin_cookie());
    auto r = body.is_null() ? client_->send(::tools::platform::Ctx(), method, base_ + path, "", "", hs)
                            : client_->send_json(::tools::platform::Ctx(), method, base_ + path, body, hs);
    Answer a;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // Parsing without exceptions lets an empty answer, such as the one to a delete, come back as a
    // discarded value instead of ending the test.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  std::string col_path(std::int64_t column = 0) {
    return fmt::format("/api/v1/dataset/{}/column/{}", dataset_, column);
  }
  std::string cols() { return fmt::format("/api/v1/dataset/{}/column", dataset_); }

  // Gives -1 when the row cannot be read. As that is not 0, settled() then stops waiting at once
  // and the comparison in the test fails.
  int state() {
    auto row = conn_->query_row(test_ctx(), "SELECT state AS id FROM dataset WHERE id = ?", {dataset_});
    return row ? static_cast<int>(*row->get<std::int64_t>("id")) : -1;
  }
  // Polls until the dataset is back in state 1 or 2 (bounded).
  int settled() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    int s = state();
    // State 0 means that work is still running. If the minute passes, 0 is returned and the
    // caller's ASSERT_EQ(settled(), 1) fails.
    while (s == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      s = state();
    }
    return s;
  }
  // The column's values (rows come in no set order: sorted by their printed form), read from the store.
  // A dataset over `table` and its text column col_1 (named "n"), converted to a number through the edit;
  // answers the dataset's state once the conversion has ended.
  std::int64_t convert_to_number(const std::string& table) {
    // Builds a dataset of its own and leaves dataset_ and columns_ untouched, so the fixture's
    // small table takes no part in the conversion.
    auto local = id_of(
        "INSERT INTO dataset_local (collection_name, create_date, update_date) VALUES (?, now(), now())"
        " RETURNING id",
        {table});
    // The table has a single column, col_1, hence column index 2.
    const auto dataset = id_of(
        "INSERT INTO dataset (name, state, local_id, dataset_type, column_index, create_date, update_date)"
        " VALUES ('many', 1, ?, 'local', 2, now(), now()) RETURNING id",
        {local});
    const auto col = id_of(
        "INSERT INTO \"column\" (name, base_type, path, source_path, field_type, \"order\", create_date, update_date)"
        " VALUES ('n', 0, 'col_1', '', 'text', 0, now(), now()) RETURNING id");
    EXPECT_TRUE(conn_->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                            {dataset, col}));
    auto edit = call("PUT", fmt::format("/api/v1/dataset/{}/column/{}", dataset, col),
                     {{"name", "n"}, {"conversion", {{"to_type", "int"}, {"need_convert", true}}}});
    EXPECT_EQ(edit.status, 200) << edit.raw;
    auto state_of = [&] { return id_of("SELECT state AS id FROM dataset WHERE id = ?", {dataset}); };
    // A failed state query yields 0 from id_of and therefore counts as still running until the
    // time is up.
    EXPECT_TRUE(::tools::testing::eventually([&] { return state_of() != 0; }, 60s));
    return state_of();
  }

  std::vector<cc::Value> values(const std::string& path) {
    // Reads the test's own table rows_, with the requested column renamed to "v". The order by id
    // does not survive, as the result is sorted again below.
    cc::Rule r;
    r.TableName = {rows_};
    r.Column = {{path, "v", ""}};
    r.Sort = {{"id", cc::kOrderAsc}};
    auto rows = engine_->Aggregate(test_ctx(), {r});
    EXPECT_TRUE(rows) << rows.error().what();
    std::vector<cc::Value> out;
    // A row without the key counts as a null, so the result has one entry per row and its size can
    // be checked.
    if (rows)
      for (auto& row : *rows) out.push_back(row.count("v") ? row.at("v") : cc::Value());
    std::sort(out.begin(), out.end(),
              [](const cc::Value& a, const cc::Value& b) { return a.debug_string() < b.debug_string(); });
    return out;
  }

  // Orders by printed text and not by number. That is enough, since both sides of a comparison go
  // through the same function.
  static json sorted(json list) {
    std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return list;
  }
  // Uses the same ordering as values(), so that expected lists can be compared with its result
  // directly.
  static std::vector<cc::Value> sorted_values(std::vector<cc::Value> v) {
    std::sort(v.begin(), v.end(),
              [](const cc::Value& a, const cc::Value& b) { return a.debug_string() < b.debug_string(); });
    return v;
  }

  static inline std::map<std::string, Store>* stores_ = nullptr;
  // Borrowed from the Store, which keeps the manager running for later tests.
  manager::cmd::testing::SharedManager* m_ = nullptr;
  std::unique_ptr<::cache_connector::EngineHandlersInterface> engine_;
  std::unique_ptr<::tools::http_client::Client> client_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::string base_, rows_;
  std::int64_t dataset_ = 0;
  std::vector<std::int64_t> columns_;
};

TEST_P(ColumnRoutes, ListReadCreateEditResetDelete) {
  auto list = call("GET", cols());
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 2);
  ASSERT_EQ(list.body["rows"].size(), 2u);
  EXPECT_EQ(list.body["rows"][0]["name"], "day");  // newest first
  for (const char* key : {"Path", "SourcePath", "HasIndex", "Order", "OwnerId", "Owner", "Formatter", "calculate_id"})
    EXPECT_TRUE(list.body["rows"][0].contains(key)) << key;
  EXPECT_TRUE(list.body["rows"][0]["Owner"].is_null());
  // With limit 1 there is one row, while total still counts both columns.
  auto ordered = call("GET", cols() + "?order_by=name&order_direction=ASC&limit=1&offset=0");
  ASSERT_EQ(ordered.status, 200) << ordered.raw;
  EXPECT_EQ(ordered.body["rows"][0]["name"], "amount");
  EXPECT_EQ(ordered.body["total"], 2);
  // Each query breaks one binding rule: limit below 1 or above 250, a sort key or direction
  // outside its list, and a negative offset.
  for (const char* q : {"?limit=0", "?limit=251", "?order_by=path", "?order_direction=up", "?offset=-1"})
    EXPECT_EQ(call("GET", cols() + q).status, 400) << q;

  auto one = call("GET", col_path(columns_[0]));
  ASSERT_EQ(one.status, 200) << one.raw;
  // Get sends the column object itself; wrapping it in "row" is left to the writing routes.
  EXPECT_FALSE(one.body.contains("row"));
  EXPECT_EQ(one.body["path"], "col_1");
  EXPECT_TRUE(one.body["calculate"].is_null());
  EXPECT_EQ(call("GET", col_path(999999)).body["message"], "column in dataset not found");

  // Texts come back byte for byte; a generated path takes the counter (3), a given one moves it on.
  const std::string odd = "it's \"q\" 100% a_b \\ back\nline";
  auto made = call("POST", cols(), {{"name", odd}, {"base_type", 0}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["row"]["name"], odd);
  EXPECT_EQ(made.body["row"]["path"], "col_3");
  // The spaces around the path are trimmed before it is stored.
  auto given = call("POST", cols(), {{"name", "given"}, {"base_type", 1}, {"path", " my_col "}});
  ASSERT_EQ(given.status, 200) << given.raw;
  EXPECT_EQ(given.body["row"]["path"], "my_col");
  // The path was trimmed and stored by the request before, so the same name now collides and is
  // refused on its own field.
  auto taken = call("POST", cols(), {{"name", "x"}, {"path", "my_col"}});
  EXPECT_EQ(taken.status, 400) << taken.raw;
  EXPECT_EQ(taken.body["errors"]["path"]["key"], "exists") << taken.raw;
  auto bad_path = call("POST", cols(), {{"name", "x"}, {"path", "a;b"}});
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_TRUE(bad_path.body["errors"].contains("path")) << bad_path.raw;
  // The explicit length is needed, because a string built from the literal alone would end at the
  // NUL and send a plain "a".
  auto nul = call("POST", cols(), {{"name", std::string("a\0b", 3)}});
  EXPECT_EQ(nul.status, 400) << nul.raw;
  // Two columns from the fixture plus the two created above; the refused requests have added none.
  EXPECT_EQ(call("GET", cols()).body["total"], 4);
  // A blank name is refused on create, although the edit further down accepts an empty one.
  EXPECT_EQ(call("POST", cols(), {{"name", "  "}}).status, 400);
  const auto made_id = made.body["row"]["id"].get<std::int64_t>();

  // Edit: the name as sent (empty too), formatter null gives the default, need_convert false keeps the type.
  json fmt_body = {{"prefix", "$"},
                   {"digit_capacity", 3},
                   {"date_format", json::array({{{"type", "year"}, {"value", "xl"}, {"suffix", "--"}}})}};
  // The suffix "--" is exactly at its limit of two characters. to_type is sent with need_convert
  // false to show that it is then ignored.
  auto edited = call(
      "PUT", col_path(made_id),
      {{"name", odd + "!"}, {"formatter", fmt_body}, {"conversion", {{"to_type", "float"}, {"need_convert", false}}}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.body["row"]["name"], odd + "!");
  EXPECT_EQ(edited.body["row"]["base_type"], 0);
  EXPECT_EQ(edited.body["row"]["formatter"]["prefix"], "$");
  EXPECT_EQ(call("GET", col_path(made_id)).body["name"], odd + "!");
  // One above the highest digit capacity of 6; the next request uses a suffix one character too
  // long.
  EXPECT_EQ(call("PUT", col_path(made_id), {{"name", "x"}, {"formatter", {{"digit_capacity", 7}}}}).status, 400);
  EXPECT_EQ(call("PUT", col_path(made_id),
                 {{"name", "x"}, {"formatter", {{"date_format", json::array({{{"suffix", "abc"}}})}}}})
                .status,
            400);
  auto nulled = call("PUT", col_path(made_id), {{"name", ""}, {"formatter", nullptr}});
  ASSERT_EQ(nulled.status, 200) << nulled.raw;
  // The null formatter replaces the one set before: the digit capacity falls from 3 to the default
  // 2, and the date format grows from one unit to the default seven.
  EXPECT_EQ(nulled.body["row"]["name"], "");
  EXPECT_EQ(nulled.body["row"]["formatter"]["digit_capacity"], 2);
  EXPECT_EQ(nulled.body["row"]["formatter"]["date_format"].size(), 7u);
  // Puts the "$" prefix back, so that the reset below has something to clear.
  ASSERT_EQ(call("PUT", col_path(made_id), {{"name", "n"}, {"formatter", fmt_body}}).status, 200);
  auto reset = call("PUT", fmt::format("/api/v1/dataset/{}/column-reset/{}", dataset_, made_id));
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.body["row"]["formatter"]["prefix"], "");

  // Delete: 200 with an empty body; a plain column's storage column stays.
  auto del = call("DELETE", col_path(made_id));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.raw, "");
  EXPECT_EQ(call("GET", col_path(made_id)).status, 404);
}

TEST_P(ColumnRoutes, ConversionThroughTheEdit) {
  const auto amount = columns_[0], day = columns_[1];
  const std::string preview = col_path(amount) + "/get-conversion-preview";
  // The column is already text, so "varchar" asks for the type it has and is refused, not answered
  // with unchanged values.
  auto same = call("POST", preview, {{"to_type", "varchar"}, {"limit", 10}});
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.body["message"], "field already has this data type");
  auto page = call("POST", preview, {{"to_type", "float"}, {"limit", 10}, {"offset", 0}});
  ASSERT_EQ(page.status, 200) << page.raw;
  // The comma in "1,5" is read as a decimal point, while "abc" and the null row both give null.
  // Both sides are sorted because the order of the rows is not fixed.
  EXPECT_EQ(sorted(page.body), sorted(json::parse("[1.5, 12, null, null]")));
  EXPECT_EQ(call("POST", preview, {{"to_type", "float"}, {"limit", 1001}}).status, 400);

  // text to number
  auto edit = call("PUT", col_path(amount),
                   {{"name", "amount"}, {"conversion", {{"to_type", "float"}, {"need_convert", true}}}});
  ASSERT_EQ(edit.status, 200) << edit.raw;
  // The answer already carries the new type while the conversion may still be running, so the
  // values are read after settled().
  EXPECT_EQ(edit.body["row"]["base_type"], 1);
  ASSERT_EQ(settled(), 1);
  if (GetParam() == "clickhouse") {
    // ClickHouse 18.16 drops no column (no DROP COLUMN IF EXISTS): the conversion rolls back, the old
    // values stay.
    EXPECT_EQ(call("GET", col_path(amount)).body["base_type"], 0);
    EXPECT_EQ(values("col_1").size(), 4u);
    GTEST_SKIP() << "the server cannot drop or rename a column";
  }
  EXPECT_EQ(values("col_1"), sorted_values({1.5, 12.0, cc::Value(), cc::Value()}));
  auto after = call("GET", col_path(amount));
  EXPECT_EQ(after.body["path"], "col_1");
  EXPECT_EQ(after.body["base_type"], 1);
  // Read back through the data route: the converted numbers add up.
  json sum = {
      {"data_options",
       json::array(
           {{{"dataset_id", dataset_},
             {"method", "aggregate"},
             {"key", "sum"},
             {"blocks", json::array({{{"key", "values"},
                                      {"agg_fn", ""},
                                      {"columns", json::array({{{"column_id", amount}, {"agg_fn", "SUM"}}})}}})}}})}};
  // Checks that the stored values are real numbers to the data route too. 207 is Multi-Status, and
  // the result sits under the "sum" key the request chose.
  auto data = call("POST", "/api/v1/data/dataset", sum);
  ASSERT_EQ(data.status, 207) << data.raw;
  ASSERT_EQ(data.body["sum"]["rows"].size(), 1u) << data.raw;
  // 1.5 + 12 = 13.5; the two nulls add nothing.
  EXPECT_EQ(data.body["sum"]["rows"][0]["1"].get<double>(), 13.5) << data.raw;

  // text to date-time by a mask
  json mask = json::array({{{"type", "year"}, {"value", "xl"}, {"suffix", "-"}},
                           {{"type", "month"}, {"value", "m"}, {"suffix", "-"}},
                           {{"type", "day"}, {"value", "m"}, {"suffix", ""}}});
  auto dates = call("POST", col_path(day) + "/get-conversion-preview",
                    {{"to_type", "timestamp"}, {"date_mask", mask}, {"limit", 10}});
  ASSERT_EQ(dates.status, 200) << dates.raw;
  ASSERT_EQ(dates.body.size(), 4u);
  // The two nulls are "not a date" and the row that was null from the start; a text that does not
  // fit the mask becomes null and does not fail the request.
  EXPECT_EQ(std::count(dates.body.begin(), dates.body.end(), nullptr), 2);
  ASSERT_EQ(
      call("PUT", col_path(day),
           {{"name", "day"}, {"conversion", {{"to_type", "timestamp"}, {"date_mask", mask}, {"need_convert", true}}}})
          .status,
      200);
  ASSERT_EQ(settled(), 1);
  auto got = call("GET", col_path(day));
  EXPECT_EQ(got.body["base_type"], 2);
  // Takes the path from the answer instead of assuming it is still col_2.
  auto stored_dates = values(got.body["path"].get<std::string>());
  ASSERT_EQ(stored_dates.size(), 4u);
  EXPECT_EQ(std::count_if(stored_dates.begin(), stored_dates.end(), [](const cc::Value& v) { return v.is_null(); }), 2);

  // No converter from date-time to number: the edit answers, the task rolls back to the type and the
  // pre-edit name, keeping the edit's format.
  auto back = call("PUT", col_path(day),
                   {{"name", "renamed"},
                    {"formatter", {{"prefix", "p"}}},
                    {"conversion", {{"to_type", "int"}, {"need_convert", true}}}});
  ASSERT_EQ(back.status, 200) << back.raw;
  // The edit answers with the number type first. Only after the task has ended does the column
  // show the date-time type again, so both moments are checked.
  EXPECT_EQ(back.body["row"]["base_type"], 1);
  ASSERT_EQ(settled(), 1);
  auto rolled = call("GET", col_path(day));
  EXPECT_EQ(rolled.body["base_type"], 2);
  EXPECT_EQ(rolled.body["name"], "day");
  EXPECT_EQ(rolled.body["formatter"]["prefix"], "p");
  EXPECT_EQ(values(rolled.body["path"].get<std::string>()).size(), 4u);

  // A dataset that is loading refuses a conversion and keeps its record.
  ASSERT_TRUE(conn_->exec(test_ctx(), "UPDATE dataset SET state = 0 WHERE id = ?", {dataset_}));
  auto busy =
      call("PUT", col_path(day), {{"name", "x"}, {"conversion", {{"to_type", "text"}, {"need_convert", true}}}});
  EXPECT_EQ(busy.status, 400) << busy.raw;
  // The whole edit is refused, including the name sent with it, and the state below is left at 0.
  EXPECT_EQ(call("GET", col_path(day)).body["name"], "day");
  EXPECT_EQ(state(), 0);
}

// A conversion over several pages of a table with holes (rows deleted here and there) converts every row
// once: no row is skipped or written twice at the edges of its pages.
TEST_P(ColumnRoutes, ConversionOverSeveralPagesConvertsEveryRowOnce) {
  if (GetParam() == "clickhouse") GTEST_SKIP() << "the server cannot drop or rename a column";
  // After every fifth row is deleted, 520 of the 2,600 are gone and 2,080 are left to convert.
  const int n = 2'600;
  const std::string many_table = rows_ + "_many";
  ASSERT_TRUE(engine_->CreateCollection(test_ctx(), many_table, {{"col_1", cc::ColumnType::Text}}));
  std::vector<cc::RowMap> rows;
  for (int i = 0; i < n; ++i) rows.push_back({{"col_1", std::to_string(i)}});
  ASSERT_TRUE(engine_->InsertMany(test_ctx(), many_table, rows));
  // Reads ids and values in id order. Used before the conversion to choose the rows to delete, and
  // after it to collect the numbers.
  auto read = [&](const std::string& path) {
    cc::Rule r;
    r.TableName = {many_table};
    r.Column = {{"id", "id", ""}, {path, "v", ""}};
    r.Sort = {{"id", cc::kOrderAsc}};
    auto got = engine_->Aggregate(test_ctx(), {r});
    EXPECT_TRUE(got) << got.error().what();
    return got ? *got : std::vector<cc::RowMap>{};
  };
  // Every fifth row by id goes: holes all over the table's own order.
  std::multiset<double> expected;
  auto before = read("col_1");
  ASSERT_EQ(before.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Counts positions in id order, so the deleted rows are spread over the whole table and not
    // gathered at one end.
    if (i % 5 == 0) {
      ASSERT_TRUE(engine_->DeleteOne(test_ctx(), many_table, before[i].at("id").text()));
    } else {
      expected.insert(std::stod(before[i].at("v").text()));
    }
  }
  ASSERT_EQ(convert_to_number(many_table), 1);
  std::multiset<double> got;
  for (const auto& row : read("col_1")) {
    const auto& v = row.at("v");
    // Fails for a row the conversion left out, because its value would still be a text or null.
    // Whole numbers may be read back as Int or Float, so both are accepted and compared as
    // doubles.
    ASSERT_TRUE(v.kind() == cc::Value::Kind::Float || v.kind() == cc::Value::Kind::Int) << v.debug_string();
    got.insert(v.kind() == cc::Value::Kind::Int ? static_cast<double>(v.get<std::int64_t>()) : v.get<double>());
  }
  // A multiset keeps repeated values, so a row written twice shows as an extra entry and a lost
  // row as a missing one.
  EXPECT_EQ(got, expected);
}

// Texts to numbers store what the manager's own conversion gives for each text, whichever part of the work
// the cache store does in its own statements: commas, signs, digits at the bounds of what the store
// converts itself, exponents, values out of range, texts that are no number.
TEST_P(ColumnRoutes, TextsConvertToNumbersAsTheConverterGives) {
  if (GetParam() == "clickhouse") GTEST_SKIP() << "the server cannot drop or rename a column";
  // No results are listed here, since they come from the converter further down. Some entries sit
  // at the limits of a double: 9007199254740993 is 2^53 + 1 and has no exact double, 1e400 is too
  // large, 1e-400 is too small, and 4.9e-324 is about the smallest value above zero. The last
  // entry is written in Arabic-Indic digits.
  const std::vector<std::string> texts{"1,5",
                                       "-0",
                                       "0",
                                       "1.",
                                       "-12.25",
                                       ".5",
                                       "1,000,5",
                                       "1.5,5",
                                       "123456789012345.123456789012345",
                                       "1234567890123456",
                                       "0.1234567890123456",
                                       "9007199254740993",
                                       "0.1",
                                       "1e5",
                                       "-2.5E-3",
                                       "1e400",
                                       "1e-400",
                                       "4.9e-324",
                                       "+1",
                                       " 1",
                                       "1 ",
                                       "abc",
                                       "",
                                       "NaN",
                                       "inf",
                                       "-",
                                       "1e",
                                       "0x10",
                                       "١٢"};
  const std::string table = rows_ + "_texts";
  ASSERT_TRUE(engine_->CreateCollection(test_ctx(), table, {{"col_1", cc::ColumnType::Text}}));
  std::vector<cc::RowMap> rows;
  for (const auto& t : texts) rows.push_back({{"col_1", t}});
  // A null row as well, since an empty text and a null are different inputs.
  rows.push_back({{"col_1", cc::Value()}});
  ASSERT_TRUE(engine_->InsertMany(test_ctx(), table, rows));
  cc::Rule before;
  before.TableName = {table};
  before.Column = {{"id", "id", ""}, {"col_1", "v", ""}};
  // Has to be read before the conversion, which replaces the texts in col_1 with numbers.
  auto source = engine_->Aggregate(test_ctx(), {before});
  ASSERT_TRUE(source) << source.error().what();

  ASSERT_EQ(convert_to_number(table), 1);
  auto convert =
      ::manager::internal::services::column_service::GetTypeConverter(cc::ColumnType::Text, cc::ColumnType::Number);
  ASSERT_TRUE(convert);
  std::map<std::string, cc::Value> want;
  // Expected values are stored by row id, because the rows may come back in another order after
  // the conversion.
  for (const auto& row : *source) want[row.at("id").text()] = (*convert)(row.at("v"), "");
  auto after = engine_->Aggregate(test_ctx(), {before});
  ASSERT_TRUE(after) << after.error().what();
  ASSERT_EQ(after->size(), want.size());
  for (const auto& row : *after) {
    const auto& got = row.at("v");
    // at() throws for an id that was not there before, so a row that got a new id fails the test
    // as well.
    const auto& expected = want.at(row.at("id").text());
    SCOPED_TRACE(expected.debug_string());
    if (expected.is_null()) {
      EXPECT_TRUE(got.is_null()) << got.debug_string();
    } else {
      // Stricter than the test over several pages: here a whole number must also come back as a
      // Float.
      ASSERT_EQ(got.kind(), cc::Value::Kind::Float) << got.debug_string();
      // Exactly the same double (SQLite keeps -0 as 0).
      EXPECT_EQ(got.get<double>(), expected.get<double>());
    }
  }
}

TEST_P(ColumnRoutes, CalculatedColumnRequestsRefusedBeforeAnythingIsStored) {
  const std::string calc = fmt::format("/api/v1/dataset/{}/column-calculate", dataset_);
  // An empty message or field means that part of the answer is not checked for the case.
  struct Case {
    json body;
    int status;
    std::string message;
    std::string field;
  };
  // The name "a" is a proper identifier, so this variable passes the handler's check and is
  // refused further in, with a message instead of a field error.
  const json var = {{"variable_column_id", columns_[0]}, {"aggregation_func", ""}, {"name", "a"}};
  // "1x" fails on its first character and "class" as a reserved word, both with an error under
  // variables.0.name. The last formula is built with length 9, eight visible characters and the
  // NUL, which would otherwise be cut off.
  const std::vector<Case> cases = {
      {{{"name", "c"}, {"formula", "return a"}, {"variables", json::array({var})}}, 400, "bad variable a", ""},
      {{{"name", "c"},
        {"formula", "return a"},
        {"save_result", true},
        {"variables", json::array({{{"variable_column_id", columns_[0]}, {"name", "1x"}}})}},
       400,
       "",
       "variables.0.name"},
      {{{"name", "c"},
        {"formula", "return a"},
        {"save_result", true},
        {"variables", json::array({{{"variable_column_id", columns_[0]}, {"name", "class"}}})}},
       400,
       "",
       "variables.0.name"},
      {{{"name", "c"}, {"formula", "  "}}, 400, "", "formula"},
      {{{"name", "c"}, {"formula", std::string("return 1\0", 9)}}, 400, "received unexpected data types", ""},
  };
  for (const auto& c : cases) {
    auto a = call("POST", calc, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message) << a.raw;
    }
    if (!c.field.empty()) {
      EXPECT_TRUE(a.body["errors"].contains(c.field)) << a.raw;
    }
  }
  // A dataset that does not exist is reported as a validation error on dataset_id with status 400,
  // not as 404.
  auto missing = call("POST", "/api/v1/dataset/999999/column-calculate", {{"name", "c"}, {"formula", "return 1"}});
  EXPECT_EQ(missing.status, 400) << missing.raw;
  EXPECT_EQ(missing.body["errors"]["dataset_id"]["key"], "removed") << missing.raw;
  // columns_[0] is a plain column, so the calculated-column edit must refuse it and not turn it
  // into a calculated one.
  EXPECT_EQ(call("PUT", fmt::format("{}/{}", calc, columns_[0]),
                 {{"name", "c"}, {"formula", "return 1"}, {"save_result", true}})
                .body["message"],
            "column is not a calculated column");
  // Still the two columns of the fixture, so none of the refused requests left a record behind.
  EXPECT_EQ(call("GET", cols()).body["total"], 2);
}

// Runs each test above once per store. The name given here also selects the store in store() and
// is passed to the manager as its cache type, so it must be one that both know.
INSTANTIATE_TEST_SUITE_P(Caches, ColumnRoutes, ::testing::Values("sqlite", "postgres", "clickhouse"));

}  // namespace
