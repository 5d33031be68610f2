// The data routes on the running manager (`manager run --migrate` on a fresh database, Redis databases of
// the test's own and a SQLite cache file made before the start): a dataset's rows as a page, grouped sums,
// a count, a pivot and option errors in one 207 answer; the aggregate functions; an export read back through
// the storage routes.
#include <algorithm>
#include <filesystem>
#include <functional>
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
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/services/calculate-column-service/testing_datashaper.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tools::http::message::Headers;

// What one request gave back. raw keeps the body as received, because some checks compare exact
// text such as "{}" and an archive has to be opened from its bytes; body is the same text parsed.
// A status of 0 means no response arrived at all.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// The cache store the manager runs on: "sqlite" (a file), "postgres" or "clickhouse" (a database of the
// test's own), filled through the cache engine before the manager starts.
class DataRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  // Creates c_rows with six rows, on which the counts in the tests rest: six rows in all, three of
  // them north or south, and five region groups because NULL forms its own. A row added or changed
  // here shifts the expected totals, sums and CSV records further down.
  void fill(const std::string& type, const std::string& dsn) {
    namespace cc = ::cache_connector::common;
    auto engine = ::cache_connector::CreateEngine(type, dsn, nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    const auto ctx = ::tools::testing::test_ctx();
    auto made = (*engine)->CreateCollection(ctx, "c_rows",
                                            {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}});
    ASSERT_TRUE(made) << made.error().what();
    // The two north rows add up to 15. The region with quotes and the one with a line break force
    // quoting in the CSV. One row lacks its amount and another its region, so NULL is met both as
    // a value to sum and as a group.
    std::vector<cc::RowMap> rows = {
        {{"col_1", "north"}, {"col_2", 10.0}},          {{"col_1", "north"}, {"col_2", 5.0}},
        {{"col_1", "south"}, {"col_2", 1.0}},           {{"col_1", "it's \"quoted\""}, {"col_2", 2.0}},
        {{"col_1", "line\nbreak"}, {"col_2", nullptr}}, {{"col_1", nullptr}, {"col_2", 7.0}}};
    auto put = (*engine)->InsertMany(ctx, "c_rows", rows);
    ASSERT_TRUE(put) << put.error().what();
    // Runs while the engine is still connected and before the manager starts, so an override can
    // create collections through the reference but should not keep it: the engine is disconnected
    // right after.
    fill_more(**engine);
    (*engine)->Disconnect();
  }
  // What a derived fixture adds to the cache and to the manager's environment.
  virtual void fill_more(::cache_connector::EngineHandlersInterface&) {}
  // SetUp calls this after d_ is set and the cache is filled but before the process starts, so an
  // override may put files into the test's directory. Its entries take precedence over the ones
  // SetUp adds.
  virtual std::map<std::string, std::string> more_env() { return {}; }

  // The process object is destroyed before the ClickHouse database it runs on is dropped.
  // ch_admin_ is null on the other stores, and the result of the drop is ignored, so a failed
  // clean-up does not fail the test.
  void TearDown() override {
    m_.reset();
    if (ch_admin_) (void)ch_admin_->exec(::tools::platform::Ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }

  // The order matters: find the cache's DSN, fill the cache, start the manager, wait until it is
  // ready, then log in and insert the dataset. The metadata inserts go straight into the manager's
  // own database and need the tables that --migrate makes there, so they cannot come before the
  // wait.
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
      // The admin client is opened on the server's URL, not on this database, which lets it create
      // the database here and drop it in TearDown. The DSN handed to the engine and the manager
      // names the new database.
      ch_name_ = ::tools::testing::unique_name("data_e2e");
      ASSERT_TRUE(ch_admin_->exec(::tools::platform::Ctx(), "CREATE DATABASE " + ch_name_));
      cache_dsn =
          fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), ch_name_);
    }
    fill(GetParam(), cache_dsn);
    auto vars = more_env();
    // insert on a map leaves existing keys alone, so a variable that more_env returned keeps its
    // value even if it is also listed here. The two Redis indexes are the test's own, which keeps
    // tests from seeing each other's entries.
    vars.insert({{"KESTROVANE_CORE_REDIS_DB", std::to_string(general_.index())},
                 {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens_.index())},
                 {"KESTROVANE_CORE_CACHE_TYPE", GetParam()},
                 {"KESTROVANE_CORE_CACHE_DSN", cache_dsn}});
    // Kept in a member because restart() has to start the second process with exactly the same
    // environment and port.
    env_ = manager::cmd::testing::run_env(d_, db_.dsn(), port_, vars);
    m_ = std::make_unique<manager::cmd::testing::ManagerProcess>(
        d_, std::vector<std::string>{"--config", (d_ / "none.json").string(), "run", "--migrate"}, env_);
    ::tools::http_client::ClientSettings cs;
    cs.timeout = 10s;
    // Redirects are not followed, so a check on a status sees the answer of the route that was
    // called and not of a page it points to.
    cs.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(cs);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(m_->wait_ready(port_)) << m_->out() << m_->err();
    conn_ = db_.connect();
    // token_ is still empty here, so call() sends this request without an Authorization header.
    // From the next lines on each call carries the administrator's token until a test clears or
    // swaps it.
    auto login = call("POST", "/api/v1/auth/api/login", {{"username", "admin"}, {"password", "pxt580"}});
    ASSERT_EQ(login.status, 200) << login.raw;
    token_ = login.body["access_token"].get<std::string>();
    // The administrator's id, which later tests store as the owner of a share link and of a
    // dataset, and as the user of the stored CRM filters.
    admin_ = login.body["row"]["id"].get<std::uint64_t>();
    dataset_ = make_dataset();
  }

  // The manager stopped and started again on the same databases (the session stays valid).
  void restart() {
    // Waiting for the exit matters because the new process listens on the same port. The second
    // start leaves out --migrate, since the schema is already there; token_, client_ and conn_ are
    // used on unchanged.
    m_->signal(SIGTERM);
    EXPECT_EQ(m_->wait(), 0) << m_->err();
    m_ = std::make_unique<manager::cmd::testing::ManagerProcess>(
        d_, std::vector<std::string>{"--config", (d_ / "none.json").string(), "run"}, env_);
    ASSERT_TRUE(m_->wait_ready(port_)) << m_->out() << m_->err();
  }

  // The files of the newest export record's archive, read through the storage route once the record has
  // reached status 1.
  std::map<std::string, std::string> newest_export() {
    std::string path;
    // The export route answers before the files are written, so the record is polled for up to 30
    // seconds. The row with the highest id is taken, which means the export of interest must be
    // the last one requested before this is called.
    for (auto end = std::chrono::steady_clock::now() + 30s; path.empty() && std::chrono::steady_clock::now() < end;) {
      auto r =
          conn_->query_row(::tools::testing::test_ctx(), "SELECT status, path FROM storage ORDER BY id DESC LIMIT 1");
      // The path is taken only once the status is 1. A failed query or an empty table just leads
      // to another round, as does a path that is still empty.
      if (r && *r->get<std::int64_t>("status") == 1) path = *r->get<std::string>("path");
      if (path.empty()) std::this_thread::sleep_for(20ms);
    }
    std::map<std::string, std::string> out;
    if (path.empty()) {
      // The function returns a value, and GoogleTest's ASSERT macros can be used only in functions
      // returning void. The failure is recorded instead and an empty map returned, so the caller's
      // own checks fail as well.
      ADD_FAILURE() << "no export reached status 1: " << m_->err();
      return out;
    }
    // Fetched with whatever token is current, so the caller must hold one that may read the
    // storage route. The restricted readers' export check switches to the administrator's for this
    // reason.
    auto file = call("GET", "/api/v1/storage/" + path);
    EXPECT_EQ(file.status, 200) << path;
    auto zip = ::tools::zip::Reader::FromMemory(file.raw);
    EXPECT_TRUE(zip) << zip.error().what();
    // EXPECT_TRUE does not leave the function, so the loop condition tests zip again and an
    // archive that did not open yields an empty map. Content is appended piece by piece and then
    // stored under the entry's name.
    for (std::size_t i = 0; zip && i < zip->size(); ++i) {
      std::string content;
      EXPECT_TRUE(zip->read(i, [&](std::string_view p) {
        content += p;
        return true;
      }));
      out[zip->entry(i)->name] = std::move(content);
    }
    return out;
  }

  // Runs a statement that must give back a column called id, in practice an INSERT with RETURNING
  // id. On failure it records the statement and its error and returns 0. The error text is built
  // only in that case, since GoogleTest evaluates the streamed part only when the check fails.
  std::uint64_t id_of(const std::string& sql, const ::tools::db::Params& p) {
    auto row = conn_->query_row(::tools::testing::test_ctx(), sql, p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? static_cast<std::uint64_t>(*row->get<std::int64_t>("id")) : 0;
  }

  // A loaded local dataset on collection with the columns (name, base type) stored as col_1, col_2, ...;
  // their ids go to ids.
  std::uint64_t make_dataset(const std::string& collection, const std::vector<std::pair<std::string, int>>& cols,
                             std::vector<std::uint64_t>& ids) {
    // The local record comes first because the dataset row carries its id; the columns follow,
    // each tied to the dataset by ref(). With {"region", 0} and {"amount", 1} the columns get the
    // paths col_1 and col_2, which must match the names in the cache collection.
    auto local = id_of(
        "INSERT INTO dataset_local (collection_name, create_date, update_date)"
        " VALUES (?, now(), now()) RETURNING id",
        {collection});
    auto id = id_of(
        "INSERT INTO dataset (name, state, local_id, dataset_type, create_date, update_date)"
        " VALUES ('sales', 1, ?, 'local', now(), now()) RETURNING id",
        {static_cast<std::int64_t>(local)});
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // column and order are reserved words in PostgreSQL and have to be quoted. The path counts
      // from 1 while the loop counts from 0.
      auto col = id_of(
          "INSERT INTO \"column\" (name, base_type, path, \"order\", create_date, update_date)"
          " VALUES (?, ?, ?, ?, now(), now()) RETURNING id",
          {cols[i].first, std::int64_t{cols[i].second}, "col_" + std::to_string(i + 1),
           static_cast<std::int64_t>(i + 1)});
      ref(id, col);
      // Ids are appended and the list is never cleared, so a second call with the same vector puts
      // the new ids after the old ones.
      ids.push_back(col);
    }
    return id;
  }
  // The default dataset on c_rows. Calling it again makes a second dataset over the same rows and
  // adds two ids to columns_, while columns_[0] and columns_[1] still belong to the first dataset.
  std::uint64_t make_dataset() { return make_dataset("c_rows", {{"region", 0}, {"amount", 1}}, columns_); }
  void ref(std::uint64_t dataset, std::uint64_t column) {
    EXPECT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                            "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                            {static_cast<std::int64_t>(dataset), static_cast<std::int64_t>(column)}));
  }

  // Sends one request with the current token and extra headers. A non-empty raw wins over body and
  // is sent untouched, a null body means no body at all, and anything else goes out as JSON. So a
  // body of literal null could be sent only through raw.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
              const std::string& raw = "") {
    Headers hs;
    if (!token_.empty()) hs.add("Authorization", "Bearer " + token_);
    for (const auto& [k, v] : extra_) hs.add(k, v);
    auto r = !raw.empty() ? client_->send(::tools::platform::Ctx(), method, base_ + path, raw, "application/json", hs)
             : body.is_null() ? client_->send(::tools::platform::Ctx(), method, base_ + path, "", "", hs)
                              : client_->send_json(::tools::platform::Ctx(), method, base_ + path, body, hs);
    Answer a;
    // A transport failure is recorded here and leaves status at 0, so the caller's status check
    // fails too and the test names the request that broke.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // The last argument turns exceptions off: a body that is not JSON, such as an archive, gives a
    // discarded value, and raw remains usable.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }

  // Builds one block of a data option from pairs of column id and aggregate function, where an
  // empty function asks for the column without one. The order of the pairs counts, because
  // answered rows name their cells by position: the first column is "1", the second "2".
  json block(const std::string& key, std::vector<std::pair<std::uint64_t, std::string>> cols) {
    json cs = json::array();
    for (auto& [id, fn] : cols) cs.push_back({{"column_id", id}, {"agg_fn", fn}});
    return {{"key", key}, {"agg_fn", ""}, {"columns", cs}};
  }

  ::tools::testing::PgDatabase db_;
  // Set only when the cache is PostgreSQL. RestrictedReads connects to it directly, which is why
  // that fixture runs on this store alone.
  std::unique_ptr<::tools::testing::PgDatabase> cache_db_;
  std::unique_ptr<::tools::db::clickhouse::ChClient> ch_admin_;
  std::string ch_name_;
  ::tools::testing::RedisDb general_, tokens_;
  ::tools::testing::TempDir dir_;
  // The path of dir_, assigned as the first step of SetUp so that the hooks of derived fixtures
  // can already use it.
  fs::path d_;
  // Picked once for the fixture, so that base_ stays valid over a restart.
  const int port_ = ::tools::testing::free_port();
  std::map<std::string, std::string> env_;
  std::unique_ptr<manager::cmd::testing::ManagerProcess> m_;
  std::unique_ptr<::tools::http_client::Client> client_;
  // Declared after db_, and members are destroyed in reverse order, so the connection closes
  // before the database it points to goes away.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  // An empty token_ means no Authorization header. Tests clear it to act as a stranger and replace
  // it to act as another user.
  std::string base_, token_;
  std::uint64_t dataset_ = 0, admin_ = 0;
  // Headers added to each request after the token, empty unless a test fills them, as the
  // share-link test does with Shared-Hash.
  Headers extra_;
  std::vector<std::uint64_t> columns_;
};

// Sends six options in one request and reads each answer under the option's own key. Two of them
// must fail, the unknown dataset and the unknown sort column, and the other four must still be
// answered normally.
TEST_P(DataRoutes, OneAnswerPerOption) {
  const auto region = columns_[0], amount = columns_[1];
  // Two OR conditions nested under one AND entry: region is north or the quoted one. That selects
  // the amounts 10, 5 and 2.
  json filters = json::array(
      {{{"logical", "AND"},
        {"child",
         json::array({{{"logical", "OR"}, {"column_id", region}, {"action", "EQ"}, {"value", "north"}},
                      {{"logical", "OR"}, {"column_id", region}, {"action", "EQ"}, {"value", "it's \"quoted\""}}})}}});
  // Amount descending puts the selection in the order 10, 5, 2; with offset 1 and limit 2 the page
  // holds 5 and 2. The direction is written once in lower and once in upper case, so both
  // spellings have to be accepted.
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
  // The total counts the rows that pass the filter before limit and offset cut the page, hence 3
  // here against two rows.
  EXPECT_EQ(page["total"], 3) << page.dump();  // north twice and the quoted one
  ASSERT_EQ(page["rows"].size(), 2u) << page.dump();
  EXPECT_EQ(page["dataset"]["name"], "sales");
  EXPECT_FALSE(page["columns"].empty());

  const auto& sums = a.body["sums"];
  ASSERT_FALSE(sums.contains("httpCode")) << sums.dump();
  EXPECT_EQ(sums["total"], 5) << sums.dump();  // five groups, NULL among them
  // The loop checks the numbers only on a row labelled north, so without this flag an answer
  // lacking that group would pass unnoticed.
  bool north = false;
  for (const auto& row : sums["rows"])
    if (row["1"] == "north") {
      north = true;
      // Read as a double, so a store that answers 15 and one that answers 15.0 both pass: 10 + 5,
      // from the two rows counted in the next check.
      EXPECT_EQ(row["2"].get<double>(), 15.0) << row.dump();  // the same number on every cache
      EXPECT_EQ(row["3"].get<double>(), 2.0) << row.dump();
    }
  EXPECT_TRUE(north) << sums.dump();

  // A limit of 0 asks for the count alone: no rows, yet the total of the whole dataset. Later
  // tests use this as the cheapest way to see how many rows a reader gets.
  EXPECT_EQ(a.body["count"]["rows"], json::array());
  EXPECT_EQ(a.body["count"]["total"], 6);

  // The whole record is compared, not single fields, so an added, missing or renamed key fails the
  // test as well.
  EXPECT_EQ(a.body["unknown"], json::parse(R"({"code":"Datasets","httpCode":404,"title":"",)"
                                           R"("message":"Cannot find dataset by id",)"
                                           R"("error":"[not found] - : Cannot find dataset by id"})"));

  const auto& pivot = a.body["pivot"];
  ASSERT_TRUE(pivot.contains("rows")) << pivot.dump();
  ASSERT_FALSE(pivot["rows"].empty());
  // Cells of a pivot row are counted from "0", unlike the table and aggregate rows that start at
  // "1", and a cell is an object with layout details such as colspan rather than a bare value.
  EXPECT_TRUE(pivot["rows"][0].contains("0")) << pivot.dump();
  EXPECT_TRUE(pivot["rows"][0]["0"].contains("colspan")) << pivot.dump();

  EXPECT_EQ(a.body["bad sort"]["httpCode"], 404) << a.body["bad sort"].dump();

  // No options is a valid request whose answer is an empty object, still with 207. The next
  // request differs: data_options of the wrong type makes the request itself unreadable, so it
  // gets 400 as a whole and no record per option.
  auto empty = call("POST", "/api/v1/data/dataset", {{"data_options", json::array()}});
  EXPECT_EQ(empty.status, 207);
  EXPECT_EQ(empty.raw, "{}");
  auto wrong = call("POST", "/api/v1/data/dataset", nullptr, R"({"data_options": "no"})");
  EXPECT_EQ(wrong.status, 400) << wrong.raw;
}

TEST_P(DataRoutes, AggregateFunctionsAndExport) {
  // The two failures are kept apart: 0 is refused as an id, while a well-formed id with no dataset
  // behind it is not found.
  EXPECT_EQ(call("GET", "/api/v1/data/aggregate-funcs-implemented/0").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/data/aggregate-funcs-implemented/999999").status, 404);
  auto funcs = call("GET", "/api/v1/data/aggregate-funcs-implemented/" + std::to_string(dataset_));
  ASSERT_EQ(funcs.status, 200) << funcs.raw;
  EXPECT_NE(funcs.raw.find("\"SUM\""), std::string::npos) << funcs.raw;

  // The first option (file 0.csv); the second fails and is left out; the third, a pivot, exports the cross
  // table it shows. The query asks for neither the dataset records nor the columns: the export takes them all
  // the same.
  const auto region = columns_[0], amount = columns_[1];
  // The first two options have no key, so their position stands in for it: the first becomes
  // 0.csv, and 1.csv must not appear because its option fails. The pivot is named after its key.
  json query = {{"data_options", json::array({{{"dataset_id", dataset_}},
                                              {{"dataset_id", 999999}},
                                              {{"dataset_id", dataset_},
                                               {"method", "pivot"},
                                               {"key", "pivot"},
                                               {"blocks", json::array({block("columns", {{region, "GROUP"}}),
                                                                       block("values", {{amount, "SUM"}})})}}})}};
  // Must be requested before the csv. newest_export() looks at the latest record, and a pdf
  // record, which never reaches status 1 here, would keep it waiting until its time limit.
  auto pdf = call("POST", "/api/v1/data/export", {{"query", query}, {"file_type", "pdf"}});
  EXPECT_EQ(pdf.status, 200) << pdf.raw;
  EXPECT_EQ(pdf.raw, "{}");
  auto csv = call("POST", "/api/v1/data/export", {{"query", query}, {"file_type", "csv"}});
  EXPECT_EQ(csv.status, 200) << csv.raw;
  EXPECT_EQ(csv.raw, "{}");

  // The csv record reaches status 1 with its archive; the pdf one stays as created.
  const auto files = newest_export();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(files.contains("0.csv"));
  ASSERT_TRUE(files.contains("pivot.csv"));
  // The cross table as shown: the regions as its column labels (in no fixed order), the value label under
  // each, then the sums; not the grouped rows with the dataset's column names.
  const std::string& cross = files.at("pivot.csv");
  // The dataset's column name would appear only if the grouped rows had been exported instead of
  // the cross table.
  EXPECT_EQ(cross.find("region"), std::string::npos) << cross;
  // Four value labels stand for five groups in the data: the row without a region, with its 7,
  // gets no column. The doubled quotes are the CSV form of the quotes in the region's name.
  for (const char* part : {"north", "south", "\"it's \"\"quoted\"\"\"", "\namount,amount,amount,amount\n"})
    EXPECT_NE(cross.find(part), std::string::npos) << part << " in " << cross;
  // Skips the 7 characters of the last "amount" and its line end, leaving only the line or lines
  // of sums after the labels.
  const std::string sums = cross.substr(cross.rfind("amount\n") + 7);
  std::vector<std::string> cells;
  // Cuts at commas and line ends. For "15,1,2,0\n" this gives four cells, and at then equals the
  // length of the text, which ends the loop.
  for (std::size_t at = 0; at < sums.size();) {
    const std::size_t end = sums.find_first_of(",\n", at);
    cells.push_back(sums.substr(at, end - at));
    at = end + 1;
  }
  // Sorted as text because the order of the columns is not fixed, so "15" comes before "2". The 0
  // belongs to the region with the line break, whose single amount is NULL.
  std::sort(cells.begin(), cells.end());
  EXPECT_EQ(cells, (std::vector<std::string>{"0", "1", "15", "2"})) << cross;  // north: 10 + 5
  const std::string& content = files.at("0.csv");
  auto n = conn_->query(::tools::testing::test_ctx(), "SELECT status FROM storage ORDER BY id");
  ASSERT_TRUE(n) << n.error().what();
  ASSERT_EQ(n->rows.size(), 2u);
  // The pdf was requested first and so has the lower id; it must still be in its initial state
  // when the csv is already done.
  EXPECT_EQ(*n->rows[0].get<std::int64_t>("status"), 0);
  // The records apart (a quoted line break stays inside its record), the rows in any order.
  std::vector<std::string> records(1);
  bool quoted = false;
  for (char ch : content) {
    // Flipping on every quote also handles escaped ones: a doubled quote flips twice and leaves
    // the state as it was. In "line\nbreak" the line end is met with quoted true and stays part of
    // the record.
    if (ch == '"') quoted = !quoted;
    if (ch == '\n' && !quoted) {
      records.emplace_back();
    } else {
      records.back() += ch;
    }
  }
  // The last line end opens one more record that receives nothing. It is checked to be empty,
  // which proves the file ended with a line end, and then removed.
  EXPECT_EQ(records.back(), "") << content;  // every line ends with LF
  records.pop_back();
  ASSERT_FALSE(records.empty()) << content;
  EXPECT_EQ(records.front(), "region,amount");
  // The header is left out of the sort, so its place at the top is still checked. A missing value
  // is written as <nil>, and the quoted records sort first because a quote precedes < and the
  // letters.
  std::sort(records.begin() + 1, records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"region,amount", "\"it's \"\"quoted\"\"\",2", "\"line\nbreak\",<nil>",
                                               "<nil>,7", "north,10", "north,5", "south,1"}))
      << content;

  // Without a token or share link even a request with no options is refused as a whole.
  token_.clear();
  EXPECT_EQ(call("POST", "/api/v1/data/dataset", {{"data_options", json::array()}}).status, 401);
}

// The link's owner reads every dataset; a visitor known only through the link reads the link's own.
TEST_P(DataRoutes, AShareLinkOpensOnlyItsDatasets) {
  // Reads the same six rows as dataset_ but is not tied to the link, so a difference between the
  // two answers can come only from the access check.
  const auto other = make_dataset();
  const auto ctx = ::tools::testing::test_ctx();
  // The doubled braces are fmt's escape for a literal brace; the one pair left single takes the
  // administrator's id. The access information is stored as bytes, and the hash is what the
  // visitor sends later.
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
  // Answer "1" is the dataset outside the link, readable here because the administrator's token is
  // still in use.
  EXPECT_EQ(owner.body["1"]["total"], 6) << owner.raw;

  // The token has to go before the header is added; otherwise the request would still come from
  // the administrator and prove nothing about the link.
  token_.clear();
  extra_.add("Shared-Hash", "data-e2e-hash");
  auto visitor = call("POST", "/api/v1/data/dataset", query);
  ASSERT_EQ(visitor.status, 207) << visitor.raw;
  EXPECT_EQ(visitor.body["0"]["total"], 6) << visitor.raw;
  // The refusal is confined to the one option, with the answer as a whole still 207 and the linked
  // dataset next to it counted in full.
  EXPECT_EQ(visitor.body["1"]["httpCode"], 403) << visitor.raw;
  EXPECT_FALSE(visitor.body["1"].contains("total"));
  // The link does not stand in for a login here: the export is refused although the query includes
  // the linked dataset, while the aggregate functions of that dataset can be read.
  EXPECT_EQ(call("POST", "/api/v1/data/export", {{"query", query}, {"file_type", "csv"}}).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/data/aggregate-funcs-implemented/" + std::to_string(dataset_)).status, 200);
}

// Runs the tests declared on DataRoutes once per store. Tests of derived fixtures are not included
// and need an instantiation of their own.
INSTANTIATE_TEST_SUITE_P(Caches, DataRoutes, ::testing::Values("sqlite", "postgres", "clickhouse"));

// The query path's own failures next to answered options, on the SQLite cache: calculated columns computed
// by datashaper (found through the discovery address), sorts, the CRM integration's stored filters and a
// pivot above the pivot engine's heap cap.
class DataChecks : public DataRoutes {
 protected:
  void fill_more(::cache_connector::EngineHandlersInterface& engine) override {
    namespace cc = ::cache_connector::common;
    const auto ctx = ::tools::testing::test_ctx();
    auto made = engine.CreateCollection(
        ctx, "c_big",
        {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Text}, {"col_3", cc::ColumnType::Number}});
    ASSERT_TRUE(made) << made.error().what();
    std::vector<cc::RowMap> rows;
    // Row i goes to bucket i % 300 with a label of its own, so a pivot of labels against buckets
    // spans 20000 rows by 300 columns, or 6,000,000 cells. That size is what drives the pivot over
    // the small heap cap set in more_env.
    for (int i = 0; i < 20000; ++i)
      rows.push_back({{"col_1", std::to_string(i % 300)}, {"col_2", std::to_string(i)}, {"col_3", double(i)}});
    auto put = engine.InsertMany(ctx, "c_big", rows);
    ASSERT_TRUE(put) << put.error().what();
  }
  // The postgres-source plug-in in the manager's plug-ins folder as well.
  std::map<std::string, std::string> more_env() override {
    fs::create_directories(d_ / "plugins");
    // The plug-in's binary is expected next to the manager's, so both must be built before these
    // tests run.
    const fs::path plugin = manager::cmd::testing::manager_binary().parent_path() / "postgres-source";
    EXPECT_TRUE(fs::exists(plugin)) << plugin;
    // Without an option to overwrite, copy_file reports an error if the target exists. That does
    // not arise here because d_ is the test's own directory.
    fs::copy_file(plugin, d_ / "plugins" / "postgres-source");
    return {{"KESTROVANE_CORE_DISCOVERY_ADDRESS", ds_.registry.address()},
            {"KESTROVANE_CORE_PIVOT_HEAP_MEGABYTES", "8"},
            {"KESTROVANE_CORE_DATASOURCE_FIELD_KEY", "00112233445566778899aabbccddeeff0011223344556677"}};
  }

  // An unsaved calculated column of the dataset: formula over one variable, the stored column variable, whose
  // values are aggregated by agg (none when empty).
  std::uint64_t calculated(const std::string& name, const std::string& formula, const std::string& variable,
                           std::uint64_t variable_column, const std::string& agg = "") {
    // Stores three things: the formula, its one variable, and a column that points to the formula
    // through calculate_id. The column has an empty path because nothing is stored for it in the
    // cache. variable_column may itself be a calculated column, which is how a nested formula is
    // made.
    auto calc = id_of(
        "INSERT INTO calculate_column (create_date, update_date, formula, save_result, error)"
        " VALUES (now(), now(), ?, false, '') RETURNING id",
        {::tools::db::Value::bytes(formula)});
    EXPECT_TRUE(
        conn_->exec(::tools::testing::test_ctx(),
                    "INSERT INTO calculate_column_variable (create_date, update_date, name, calculate_column_id,"
                    " \"order\", aggregation_func, variable_column_id) VALUES (now(), now(), ?, ?, 0, ?, ?)",
                    {variable, static_cast<std::int64_t>(calc), agg, static_cast<std::int64_t>(variable_column)}));
    auto col = id_of(
        "INSERT INTO \"column\" (name, base_type, path, \"order\", calculate_id, create_date, update_date)"
        " VALUES (?, 1, '', 9, ?, now(), now()) RETURNING id",
        {name, static_cast<std::int64_t>(calc)});
    // Ties the column to dataset_, so a calculated column for another dataset cannot be made with
    // this helper.
    ref(dataset_, col);
    return col;
  }

  ::manager::internal::services::calculate_column_service::testing::RealDatashaper ds_;
};

// Mixes four working or failing calculations and a plain count in one request, then sends another.
// A refused script, a forbidden sort and a pivot that outgrows its memory must each end in their
// own record without touching the neighbours.
TEST_P(DataChecks, FailuresStayWithTheirOptions) {
  // Checked first, since without datashaper the calculated columns would fail for another reason;
  // the message shows what the process wrote to its error output.
  ASSERT_TRUE(ds_.up) << ds_.child->err_text();
  const auto region = columns_[0], amount = columns_[1];
  const auto twice = calculated("twice", "return amount * 2", "amount", amount);
  // Ends in an operator, so the script is rejected as a syntax error before any row is computed.
  const auto broken = calculated("broken", "return amount +", "amount", amount);
  std::vector<std::uint64_t> big_cols;
  // The ids go to a list of their own, which keeps region and amount in columns_ where they were.
  const auto big = make_dataset("c_big", {{"bucket", 0}, {"label", 0}, {"value", 1}}, big_cols);
  // by supplies the row labels and across the column headings. For the large pivot the 20000
  // labels are passed as by and the 300 buckets as across.
  auto pivot = [&](std::uint64_t id, std::uint64_t by, std::uint64_t across, std::uint64_t value) {
    return json{{"dataset_id", id},
                {"method", "pivot"},
                {"blocks", json::array({block("columns", {{across, "GROUP"}}), block("rows", {{by, "GROUP"}}),
                                        block("values", {{value, "SUM"}})})}};
  };
  // Takes the option by value, so the key is set on a copy and the caller's object stays as it
  // was.
  auto keyed = [](json option, const std::string& key) {
    option["key"] = key;
    return option;
  };
  json body = {
      {"data_options", json::array({
                           {{"dataset_id", dataset_},
                            {"key", "twice"},
                            {"blocks", json::array({block("values", {{region, ""}, {amount, ""}, {twice, ""}})})}},
                           {{"dataset_id", dataset_},
                            {"key", "refused script"},
                            {"blocks", json::array({block("values", {{amount, ""}, {broken, ""}})})}},
                           {{"dataset_id", dataset_},
                            {"key", "sort by twice"},
                            {"sort", json::array({{{"column_id", twice}, {"direction", "asc"}}})},
                            {"blocks", json::array({block("values", {{twice, ""}})})}},
                           keyed(pivot(big, big_cols[1], big_cols[0], big_cols[2]), "pivot over the heap cap"),
                           {{"dataset_id", dataset_}, {"key", "count"}, {"limit", 0}},
                       })}};
  auto a = call("POST", "/api/v1/data/dataset", body);
  ASSERT_EQ(a.status, 207) << a.raw << m_->err();

  // Every stored row with its computed value: amount twice over, NULL where amount is NULL.
  const auto& rows = a.body["twice"]["rows"];
  ASSERT_EQ(rows.size(), 6u) << a.body["twice"].dump();
  for (const auto& row : rows) {
    if (row["2"].is_null()) {
      EXPECT_TRUE(row["3"].is_null()) << row.dump();
    } else {
      EXPECT_EQ(row["3"].get<double>(), row["2"].get<double>() * 2) << row.dump();
    }
  }
  // The count is the last option, behind the failing ones, so a correct total shows that
  // processing went on after them.
  EXPECT_EQ(a.body["count"]["total"], 6);

  struct Failure {
    const char* key;
    int code;
    const char* text;
  };
  // clang-format off
  const Failure failures[] = {
      {"refused script", 400, "invalid syntax (<inline>, line 2)"},
      {"sort by twice", 400, "sort by calculation column not allowed"},
      {"pivot over the heap cap", 500, "pivot_view - Make run failed"},
  };
  // clang-format on
  for (const auto& f : failures) {
    // body is not const, so a key that is absent reads as null instead of throwing, and the
    // comparisons below report it under the option's name.
    const auto& e = a.body[f.key];
    EXPECT_EQ(e["code"], "Datasets") << f.key << ": " << e.dump();
    EXPECT_EQ(e["httpCode"], f.code) << f.key << ": " << e.dump();
    // Searches the whole record as text, whichever field holds the reason. The fragments contain
    // no quotes or line breaks, which dump() would escape and so hide from the search.
    EXPECT_NE(e.dump().find(f.text), std::string::npos) << f.key << ": " << e.dump();
    EXPECT_FALSE(e.contains("rows")) << f.key;
  }

  // The next request's pivot is answered by the same engine.
  auto next =
      call("POST", "/api/v1/data/dataset", {{"data_options", json::array({pivot(dataset_, region, region, amount)})}});
  ASSERT_EQ(next.status, 207) << next.raw;
  EXPECT_FALSE(next.body["0"].contains("httpCode")) << next.raw;
  EXPECT_FALSE(next.body["0"]["rows"].empty()) << next.raw;
}

// The CRM integration's stored filters narrow every option of their user, together with the client's own;
// a filter on a column the dataset does not have is left out.
TEST_P(DataChecks, CrmFiltersNarrowTheirUsersRows) {
  const auto region = columns_[0], amount = columns_[1];
  // Stores a filter for the administrator, the user whose token the queries below carry. The
  // column is named by its cache path and not by an id, so one filter can meet datasets with or
  // without that column.
  auto stored = [&](const std::string& filter, const std::string& path) {
    ASSERT_TRUE(
        conn_->exec(::tools::testing::test_ctx(),
                    "INSERT INTO user_integrator_filter (user_id, dataset_filter, column_path) VALUES (?, ?, ?)",
                    {static_cast<std::int64_t>(admin_), ::tools::db::Value::bytes(filter), path}));
  };
  stored(R"({"action":"IN","value":["north","south"]})", "col_1");
  // dataset_ has no col_9. Were this filter applied rather than left out, no row could match and
  // the totals below would all be 0.
  stored(R"({"action":"EQ","value":"nowhere"})", "col_9");
  // Returns the number of rows the filters let through. An option that failed has no total and
  // gives -1, so it cannot be mistaken for a correct 0.
  auto total = [&](json filters) {
    json option = {{"dataset_id", dataset_}, {"limit", 0}};
    if (!filters.is_null()) option["filters"] = filters;
    auto a = call("POST", "/api/v1/data/dataset", {{"data_options", json::array({option})}});
    EXPECT_EQ(a.status, 207) << a.raw;
    return a.body["0"].value("total", -1);
  };
  struct Case {
    const char* name;
    json filters;
    int total;
  };
  // The stored filter admits two north rows and one south row, so 3. Adding amount = 10 leaves one
  // of them. A region the stored filter excludes gives 0, which shows that the two are joined by
  // AND and the client cannot widen the selection.
  const Case cases[] = {
      {"the stored filter alone", nullptr, 3},
      {"and the client's", json::array({{{"column_id", amount}, {"action", "EQ"}, {"value", 10}}}), 1},
      {"the client's outside the stored",
       json::array({{{"column_id", region}, {"action", "EQ"}, {"value", "line\nbreak"}}}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(total(c.filters), c.total) << c.name;
}

// A dataset loaded from a PostgreSQL table by the postgres-source plug-in, started by a stored one-time reload
// job as the manager starts, then read through the data route: every base type, NULLs, quotes, line breaks.
TEST_P(DataChecks, ADatasetLoadedByThePostgresSourcePlugIn) {
  ::tools::testing::PgDatabase source;
  auto src = source.connect();
  // The doubled quote is SQL's way to write one inside a string, and the E prefix makes PostgreSQL
  // read \n as a line break. The rows cover a fraction of a second, a negative number, a NULL of
  // each type except the id, and a number large enough to change its text form in the CSV.
  ASSERT_TRUE(src->exec_script(::tools::testing::test_ctx(),
                               "CREATE TABLE items (id int, name text, amount numeric, flag boolean, at timestamptz);"
                               "INSERT INTO items VALUES"
                               " (1, 'plain', 1.25, true, '2021-03-04 05:06:07+00'),"
                               " (2, 'say \"hi\", it''s', -2, false, '2021-03-04 05:06:07.5+00'),"
                               " (3, E'two\\nlines', NULL, NULL, NULL),"
                               " (4, NULL, 1000000, true, '1999-12-31 23:59:59+00')"));
  auto made = call("POST", "/api/v1/data-source",
                   {{"name", "items source"},
                    {"plugin_name", "postgres-source"},
                    {"fields", json::array({{{"name", "host"}, {"value", "127.0.0.1"}},
                                            {{"name", "port"}, {"value", std::to_string(::tools::testing::pg_port())}},
                                            {{"name", "database"}, {"value", source.name()}},
                                            {{"name", "login"}, {"value", "postgres"}},
                                            {{"name", "password"}, {"value", "unused"}}})}});
  ASSERT_EQ(made.status, 200) << made.raw << m_->err();
  const auto datasource = made.body["id"].get<std::int64_t>();

  // collection_name starts out empty and is filled by the load, which the polling loop further
  // down uses to tell that the load has happened.
  const auto local = id_of(
      "INSERT INTO dataset_local (create_date, update_date, plugin_name, collection_name, pending_collection_name,"
      " progress_total, progress_current) VALUES (now(), now(), 'postgres-source', '', '', 0, 0) RETURNING id",
      {});
  // Ties together the local record and the data source made through the route above. The state is
  // already 1 before anything is loaded, so it alone does not show that the load is complete.
  const auto id = id_of(
      "INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type, local_id,"
      " datasource_id, column_index) VALUES (now(), now(), 'items', 1, '', 'local', ?, ?, 5) RETURNING id",
      {static_cast<std::int64_t>(local), datasource});
  struct Col {
    const char* name;
    const char* field_type;
    int base;
  };
  // One column per base type, as the pairs show: 0 for text, 1 for numbers, 2 for a time stamp and
  // 3 for a boolean. The order must follow the SELECT below and the expected rows.
  const Col cols[] = {
      {"id", "int4", 1}, {"name", "text", 0}, {"amount", "numeric", 1}, {"flag", "bool", 3}, {"at", "timestamptz", 2}};
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < std::size(cols); ++i) {
    // Here the paths run from col_0, unlike in make_dataset, and source_path holds the column's
    // name in the source table. Both refer to the same column: one in the cache, one in the
    // query's result.
    ids.push_back(id_of(
        "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\", create_date, update_date)"
        " VALUES (?, ?, ?, ?, ?, ?, now(), now()) RETURNING id",
        {cols[i].name, cols[i].field_type, std::int64_t{cols[i].base}, "col_" + std::to_string(i), cols[i].name,
         static_cast<std::int64_t>(i)}));
    ref(id, ids.back());
  }
  // The query is stored as the dataset's sql field and names the columns as source_path does.
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO dataset_field (dataset_id, name, value) VALUES (?, 'sql', ?)",
                          {static_cast<std::int64_t>(id), "SELECT id, name, amount, flag, at FROM items"}));
  // A one-time reload due two seconds from now, linked to the dataset; the restarted manager's scheduler
  // finds it.
  const auto job = id_of(
      "INSERT INTO scheduled_job_attributes (create_date, update_date, enabled, scheduler_trigger,"
      " time_trigger_timestamp_utc, next_fire_time_utc, has_next_fire_time, state, misfire_grace_time)"
      " VALUES (now(), now(), true, 'time', (now() AT TIME ZONE 'UTC') + interval '2 seconds',"
      " (now() AT TIME ZONE 'UTC') + interval '2 seconds', true, 'registered', 60000000000) RETURNING id",
      {});
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO dataset_update_schedule_schedules (dataset_id, schedule_id) VALUES (?, ?)",
                          {static_cast<std::int64_t>(id), static_cast<std::int64_t>(job)}));
  // The job, its link and the dataset must be complete before this point, because the job is
  // picked up as the new process starts.
  restart();

  // Starts at a value that neither outcome uses, so the final check cannot pass on a state that
  // was never read.
  std::int64_t state = -1;
  std::string error;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    auto r = conn_->query_row(::tools::testing::test_ctx(),
                              "SELECT d.state, d.error_message, l.collection_name FROM dataset d"
                              " JOIN dataset_local l ON l.id = d.local_id WHERE d.id = ?",
                              {static_cast<std::int64_t>(id)});
    ASSERT_TRUE(r) << r.error().what();
    state = *r->get<std::int64_t>("state");
    // error_message may be NULL, in which case an empty text is used.
    error = r->get<std::string>("error_message").value_or("");
    // Ends on state 2, whose message is then shown by the check below, or on state 1 together with
    // a collection name. The name is needed because the dataset was inserted with state 1.
    if (state == 2 || (state == 1 && !r->get<std::string>("collection_name").value_or("").empty())) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state, 1) << error << m_->err();

  // Sorted by the id column so that the rows can be compared as one ordered list. nlohmann
  // compares numbers by value, so 1 and 1.0 count as equal in that comparison.
  json query = {
      {"data_options",
       json::array(
           {{{"dataset_id", id},
             {"method", "table"},
             {"sort", json::array({{{"column_id", ids[0]}, {"direction", "asc"}}})},
             {"blocks", json::array({block(
                            "values", {{ids[0], ""}, {ids[1], ""}, {ids[2], ""}, {ids[3], ""}, {ids[4], ""}})})}}})}};
  auto a = call("POST", "/api/v1/data/dataset", query);
  ASSERT_EQ(a.status, 207) << a.raw;
  const auto& page = a.body["0"];
  EXPECT_EQ(page["total"], 4) << page.dump();
  // The SQLite cache keeps booleans as the integers 1 and 0.
  EXPECT_EQ(page["rows"], json::parse(R"([
      {"1": 1, "2": "plain", "3": 1.25, "4": 1, "5": "2021-03-04T05:06:07Z"},
      {"1": 2, "2": "say \"hi\", it's", "3": -2, "4": 0, "5": "2021-03-04T05:06:07.5Z"},
      {"1": 3, "2": "two\nlines", "3": null, "4": null, "5": null},
      {"1": 4, "2": null, "3": 1000000, "4": 1, "5": "1999-12-31T23:59:59Z"}])"))
      << page.dump();

  // The same rows exported: the header in column order, each value in its text form.
  query["get_dataset"] = true;
  query["get_columns"] = true;
  // The key names the file in the archive, and the expected items.csv shows that it is put in
  // lower case.
  query["data_options"][0]["key"] = "Items";
  // The CSV has its own text forms: 1000000 becomes 1e+06, times are written with offset and zone
  // name, and a NULL is <nil>, where the JSON answer has 1000000, RFC 3339 and null.
  auto exported = call("POST", "/api/v1/data/export", {{"query", query}, {"file_type", "csv"}});
  ASSERT_EQ(exported.status, 200) << exported.raw;
  EXPECT_EQ(newest_export(),
            (std::map<std::string, std::string>{{"items.csv",
                                                 "id,name,amount,flag,at\n"
                                                 "1,plain,1.25,1,2021-03-04 05:06:07 +0000 UTC\n"
                                                 "2,\"say \"\"hi\"\", it's\",-2,0,2021-03-04 05:06:07.5 +0000 UTC\n"
                                                 "3,\"two\nlines\",<nil>,<nil>,<nil>\n"
                                                 "4,<nil>,1e+06,1,1999-12-31 23:59:59 +0000 UTC\n"}}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DataChecks, ::testing::Values("sqlite"));

// Every read path of a dataset as two readers with row restrictions see it, on the PostgreSQL cache, checked
// against the rows a direct query of the cache table gives: "plain" is restricted to the north by a rule on
// a stored column; "computed" by a rule on a calculated column computed on each query, which no row
// condition can read, so the rule denies every row (it is refused when saved, and stored ones deny until
// edited).
class RestrictedReads : public DataChecks {
 protected:
  // The large collection is not needed here, so nothing is added to c_rows.
  void fill_more(::cache_connector::EngineHandlersInterface&) override {}
  // Replaces the parent's variables rather than extending them: no plug-in is copied and no heap
  // cap is set for these tests.
  std::map<std::string, std::string> more_env() override {
    return {{"KESTROVANE_CORE_DISCOVERY_ADDRESS", ds_.registry.address()}};
  }

  // Creates a user who may log in and holds a right on dataset_, without any row restriction yet.
  // The password is derived from the name, and log_in in the test derives it the same way, so the
  // two must be changed together.
  std::uint64_t reader(const std::string& name, std::int64_t role) {
    auto id = id_of(
        "INSERT INTO app_users (username, password_hash, auth_method, role_id, first_name, last_name, search,"
        " create_date, update_date) VALUES (?, ?, 'api', ?, 'F', 'L', ?, now(), now()) RETURNING id",
        {name, *::manager::internal::helpers::HashPassword("pw-" + name), role, name});
    EXPECT_TRUE(conn_->exec(
        ::tools::testing::test_ctx(),
        "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('dataset', ?, ?, 1)",
        {static_cast<std::int64_t>(dataset_), static_cast<std::int64_t>(id)}));
    return id;
  }
  // One column of the cache table's rows where condition holds, as text, in id order.
  std::vector<std::string> cache_rows(const std::string& select, const std::string& condition,
                                      const std::string& tail = "ORDER BY id") {
    // select, condition and tail go into the statement as they are, so they must be fixed text
    // from the test. The default tail does not fit a grouped query, which is why those callers
    // pass their own GROUP BY.
    auto rs =
        cache_conn_->query(::tools::testing::test_ctx(),
                           fmt::format("SELECT ({})::text AS v FROM c_rows WHERE {} {}", select, condition, tail));
    EXPECT_TRUE(rs) << rs.error().what();
    std::vector<std::string> out;
    for (const auto& row : rs ? rs->rows : std::vector<::tools::db::Row>{}) {
      auto v = row.get_opt<std::string>("v");
      // Two layers are opened here: whether the value could be read, and whether it is NULL.
      // Either way out gives <nil>, the same mark that the export and the cells helper use.
      out.push_back(v && *v ? **v : "<nil>");
    }
    return out;
  }
  // Opened by the test itself and not by SetUp, so it has to be connected before cache_rows is
  // called.
  std::unique_ptr<::tools::db::postgres::PgConn> cache_conn_;
};

// Each path pairs a request made with a reader's token with a direct query of the cache table
// under that reader's condition, both brought to the same text form. A new way to read rows is
// covered by adding one entry to paths.
TEST_P(RestrictedReads, EveryReadPathKeepsToTheReadersRows) {
  ASSERT_TRUE(ds_.up) << ds_.child->err_text();
  cache_conn_ = cache_db_->connect();
  const auto region = columns_[0], amount = columns_[1];
  // twice sums its variable when rows are grouped; quad reads twice, a calculated column itself.
  const auto twice = calculated("twice", "return x * 2", "x", amount, "SUM");
  // quad is 2 times twice, so 4 times the amount: 40 for the row with 10, and 4 * 15 = 60 for the
  // grouped north.
  const auto quad = calculated("quad", "return x * 2", "x", twice);
  const auto viewers = id_of(
      "INSERT INTO role (name, create_date, update_date) VALUES ('viewers', now(), now())"
      " RETURNING id",
      {});
  ASSERT_TRUE(
      conn_->exec(::tools::testing::test_ctx(),
                  "INSERT INTO role_module_access (role_id, module_name, disabled) VALUES (?, 'manager', false);",
                  {static_cast<std::int64_t>(viewers)}));
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'manager', 4)",
                          {static_cast<std::int64_t>(viewers)}));
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('dataset', ?, ?)",
                          {static_cast<std::int64_t>(dataset_), static_cast<std::int64_t>(admin_)}));
  const auto plain_id = reader("plain", static_cast<std::int64_t>(viewers));
  const auto computed_id = reader("computed", static_cast<std::int64_t>(viewers));
  const std::string rules = fmt::format("/api/v1/dataset/{}/data-restrictions/allow-all/rules", dataset_);
  // Sent with the administrator's token. The rule lists only the first reader, and allow-all is
  // the restriction it belongs to.
  auto north = call("PUT", rules,
                    {{"name", "north"},
                     {"filters", json::array({{{"column_id", region}, {"action", "EQ"}, {"value", "north"}}})},
                     {"users", json::array({plain_id})}});
  ASSERT_EQ(north.status, 204) << north.raw;
  // A rule on twice is refused now; one stored before, as an upgrade finds it, denies every row.
  const json on_twice = json::array({{{"column_id", twice}, {"action", "EQ"}, {"value", 20}}});
  auto refused = call("PUT", rules, {{"name", "twenty"}, {"filters", on_twice}, {"users", json::array({computed_id})}});
  EXPECT_EQ(refused.status, 400) << refused.raw;
  // The column's name appears in quotes within a JSON string, so in the raw text each quote has a
  // backslash before it, and the literal has to spell out both.
  EXPECT_NE(refused.raw.find("\\\"twice\\\""), std::string::npos) << refused.raw;
  // Written directly to the tables, because the route has just shown that it refuses such a rule.
  // The user link that follows makes it apply to the second reader.
  const auto stored_rule = id_of(
      "INSERT INTO data_restriction_rule (create_date, update_date, name, dataset_id, filters,"
      " data_access_restriction) VALUES (now(), now(), 'twenty, stored before', ?, ?, 'allow-all') RETURNING id",
      {static_cast<std::int64_t>(dataset_), ::tools::db::Value::bytes(on_twice.dump())});
  EXPECT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO data_restriction_rule_user (data_restriction_rule_id, user_id, dataset_id,"
                          " data_access_restriction) VALUES (?, ?, ?, 'allow-all')",
                          {static_cast<std::int64_t>(stored_rule), static_cast<std::int64_t>(computed_id),
                           static_cast<std::int64_t>(dataset_)}));
  // Returns the token without storing it, so the administrator stays the current user. A failed
  // login gives an empty string.
  auto log_in = [&](const std::string& name) {
    auto a = call("POST", "/api/v1/auth/api/login", {{"username", name}, {"password", "pw-" + name}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("access_token", "");
  };
  const std::string admin_token = token_;
  // Ids of one row a restricted reader must not see and one the first reader may see, taken from
  // the table itself; at(0) throws if the row is not there.
  const std::string south_id = cache_rows("id", "col_1 = 'south'").at(0);
  const std::string north_id = cache_rows("id", "col_1 = 'north'").at(0);

  // Sends a single option on dataset_ and returns its record, which sits under "0" because it has
  // no key. The return is a copy, so it outlives the answer it came from.
  auto options = [&](json option) {
    option["dataset_id"] = dataset_;
    auto a = call("POST", "/api/v1/data/dataset", {{"data_options", json::array({option})}});
    EXPECT_EQ(a.status, 207) << a.raw;
    const auto& o = a.body["0"];
    EXPECT_FALSE(o.contains("httpCode")) << o.dump();
    return o;
  };
  // Turns rows into one comparable text: the chosen cells joined by |, the lines sorted and joined
  // by commas. The row with 10 becomes "north|10|40". Sorting makes the check independent of the
  // order in which a path returns its rows.
  auto cells = [](const json& rows, std::vector<std::string> keys) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      std::vector<std::string> line;
      for (const auto& k : keys)
        line.push_back(!r.contains(k) || r[k].is_null() ? "<nil>"
                       : r[k].is_string()               ? r[k].get<std::string>()
                                                        : fmt::format("{}", r[k].get<double>()));
      out.push_back(fmt::format("{}", fmt::join(line, "|")));
    }
    std::sort(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, ","));
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("{}", fmt::join(v, ","));
  };
  // Every string and number in a pivot answer, sorted.
  std::function<void(const json&, std::vector<std::string>&)> scalars = [&](const json& j,
                                                                            std::vector<std::string>& out) {
    // Numbers are written in the same way as in cells, so 60.0 and 60 give the same text.
    if (j.is_string()) out.push_back(j.get<std::string>());
    if (j.is_number()) out.push_back(fmt::format("{}", j.get<double>()));
    // Goes down through arrays and objects alike. Iterating over an object visits its values, so
    // the position keys such as "0" are not collected.
    if (j.is_structured())
      for (const auto& e : j) scalars(e, out);
  };
  auto status = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    return std::to_string(call(method, path, body).status);
  };
  const std::string ds = std::to_string(dataset_);

  // got runs as the reader and returns what the route gave; want is computed from the condition
  // alone. Both must use the same text form, since they are compared as strings.
  struct Path {
    const char* name;
    std::function<std::string()> got;
    // What the reader whose rows are those where condition holds should get.
    std::function<std::string(const std::string& condition)> want;
  };
  // The closures hold references, so each request uses the token that is current when got is
  // called, not the one at the time the list is built.
  const std::vector<Path> paths = {
      {"table (with a nested calculated column)",
       [&] {
         auto o = options({{"method", "table"},
                           {"blocks", json::array({block("values", {{region, ""}, {amount, ""}, {quad, ""}})})}});
         return fmt::format("{} total {}", cells(o["rows"], {"1", "2", "3"}), o.value("total", -1));
       },
       [&](const std::string& c) {
         // concat_ws leaves NULLs out, whereas cells writes <nil> for them. The two agree here
         // because the rows of the readers' conditions have no NULLs; a condition that admits some
         // would need COALESCE.
         auto lines = cache_rows("concat_ws('|', col_1, col_2, col_2 * 4)", c);
         // For the first reader this is "north|10|40,north|5|20 total 2" and for the second "
         // total 0", so the total must be restricted along with the rows.
         return fmt::format("{} total {}", sorted(lines), lines.size());
       }},
      {"aggregate (grouped, a nested calculated column over sums)",
       [&] {
         auto o =
             options({{"method", "aggregate"},
                      {"blocks", json::array({block("values", {{region, "GROUP"}, {amount, "SUM"}, {quad, ""}})})}});
         return cells(o["rows"], {"1", "2", "3"});
       },
       [&](const std::string& c) {
         // The grouping also matters when no row qualifies: with GROUP BY the query then returns
         // nothing, while a bare SUM would return one row with NULL.
         return sorted(cache_rows("concat_ws('|', col_1, SUM(col_2), SUM(col_2) * 4)", c, "GROUP BY col_1"));
       }},
      {"pivot (values of the nested calculated column)",
       [&] {
         auto o =
             options({{"method", "pivot"},
                      {"blocks", json::array({block("rows", {{region, "GROUP"}}), block("values", {{quad, ""}})})}});
         std::vector<std::string> all;
         // The pivot's layout is not of interest here, only which values occur in it. So the
         // answer is flattened and reduced to the labels and sums of north (60) and south (4); a 4
         // or "south" would betray a row the reader may not see.
         scalars(o["rows"], all);
         std::vector<std::string> seen;
         for (const auto& v : all)
           if (v == "north" || v == "south" || v == "60" || v == "4") seen.push_back(v);
         return sorted(seen);
       },
       [&](const std::string& c) {
         std::vector<std::string> seen;
         // The condition is extended with AND without parentheses, so it has to remain a single
         // term such as a comparison or false.
         for (const auto& v : cache_rows("col_1", c + " AND col_1 IN ('north', 'south')", "GROUP BY col_1"))
           seen.push_back(v);
         for (const auto& v : cache_rows("SUM(col_2) * 4", c + " AND col_1 IN ('north', 'south')", "GROUP BY col_1"))
           seen.push_back(v);
         return sorted(seen);
       }},
      {"distinct",
       [&] {
         auto o =
             options({{"method", "aggregate"}, {"blocks", json::array({block("values", {{region, "DISTINCT"}})})}});
         return cells(o["rows"], {"1"});
       },
       [&](const std::string& c) { return sorted(cache_rows("COALESCE(col_1, '<nil>')", c, "GROUP BY col_1")); }},
      {"count",
       [&] {
         // A restricted reader must not learn the size of the whole dataset, so the total without
         // rows is checked as well.
         return std::to_string(options({{"limit", 0}}).value("total", -1));
       },
       [&](const std::string& c) { return std::to_string(cache_rows("id", c).size()); }},
      {"export",
       [&] {
         auto a = call("POST", "/api/v1/data/export",
                       {{"query",
                         {{"get_dataset", true},
                          {"get_columns", true},
                          {"data_options", json::array({{{"dataset_id", dataset_}}})}}},
                        {"file_type", "csv"}});
         EXPECT_EQ(a.status, 200) << a.raw;
         // The archive the reader's export wrote, fetched by the administrator.
         const std::string reader_token = token_;
         // newest_export() uses the current token, so the administrator's is put in for the
         // download and the reader's restored afterwards.
         token_ = admin_token;
         const auto files = newest_export();
         token_ = reader_token;
         std::vector<std::string> regions;
         std::string content = files.contains("0.csv") ? files.at("0.csv") : "";
         // The first field of every record after the header (none of these regions holds a comma or quote).
         std::size_t at = content.find('\n');
         // at stands on a line end, starting with the header's. From
         // "region,amount\nnorth,10\nnorth,5\n" it collects north twice and stops at the last line
         // end, after which nothing follows. A file with only the header gives an empty list.
         while (at != std::string::npos && at + 1 < content.size()) {
           const auto end = content.find('\n', at + 1);
           const std::string line = content.substr(at + 1, end - at - 1);
           regions.push_back(line.substr(0, line.find(',')));
           at = end;
         }
         return sorted(regions);
       },
       [&](const std::string& c) { return sorted(cache_rows("col_1", c)); }},
      {"data line (a row of the south, one of the north)",
       [&] {
         // Asks for one row outside and one inside the first reader's share, so "404,200" is
         // expected there and "404,404" for the second reader. A hidden row looks like one that
         // does not exist.
         return status("GET", fmt::format("/api/v1/data-line/{}/{}", ds, south_id)) + "," +
                status("GET", fmt::format("/api/v1/data-line/{}/{}", ds, north_id));
       },
       [&](const std::string& c) {
         auto seen = [&](const std::string& id) {
           return cache_rows("id", fmt::format("({}) AND id::text = '{}'", c, id)).empty() ? "404" : "200";
         };
         return std::string(seen(south_id)) + "," + seen(north_id);
       }},
      {"conversion preview",
       [&] {
         // The limit is far above the six rows of the table, so the number of entries equals the
         // number of rows the reader may see.
         auto a = call("POST", fmt::format("/api/v1/dataset/{}/column/{}/get-conversion-preview", ds, amount),
                       {{"to_type", "text"}, {"limit", 1000}, {"offset", 0}});
         EXPECT_EQ(a.status, 200) << a.raw;
         return std::to_string(a.body.is_array() ? a.body.size() : 0);
       },
       [&](const std::string& c) { return std::to_string(cache_rows("col_2", c).size()); }},
      {"calculated-column preview (edit right only)",
       [&] {
         // The answer does not depend on the condition: a right to read is not enough for this
         // route, so both readers are refused before rows matter.
         return status("POST", "/api/v1/dataset/" + ds + "/column-calculate/preview",
                       {{"name", "p"},
                        {"formula", "return x"},
                        {"base_type", 1},
                        {"variables", json::array()},
                        {"limit", 10},
                        {"offset", 0}});
       },
       [](const std::string&) { return std::string("403"); }},
      {"column list", [&] { return status("GET", "/api/v1/dataset/" + ds + "/column"); },
       [](const std::string&) { return std::string("200"); }},
      {"segment list", [&] { return status("GET", "/api/v1/dataset/segment"); },
       [](const std::string&) { return std::string("200"); }},
      {"saved filters", [&] { return status("GET", "/api/v1/filter"); },
       [](const std::string&) { return std::string("200"); }},
      {"dataset record", [&] { return status("GET", "/api/v1/dataset/" + ds); },
       [](const std::string&) { return std::string("200"); }},
  };
  struct Reader {
    const char* name;
    std::string token;
    std::string condition;  // the rows of the cache table the reader may read
  };
  // The logins happen while the array is being built. The condition false stands for a reader with
  // no rows at all.
  const Reader readers[] = {{"plain (rule on a stored column)", log_in("plain"), "col_1 = 'north'"},
                            {"computed (rule on a calculated column)", log_in("computed"), "false"}};
  for (const auto& r : readers)
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(r.name) + ", " + p.name);
      // The reader's token is in place only while got runs. It is put back before the comparison,
      // so whatever follows is done as the administrator again; want needs no token because it
      // queries the cache directly.
      token_ = r.token;
      const std::string got = p.got();
      token_ = admin_token;
      EXPECT_EQ(got, p.want(r.condition));
    }
  // The direct query of the computed reader's rule finds the north's 10, which the rule denies until edited.
  EXPECT_EQ(cache_rows("col_2", "col_2 * 2 = 20"), std::vector<std::string>{"10"});
}

INSTANTIATE_TEST_SUITE_P(Postgres, RestrictedReads, ::testing::Values("postgres"));

// Requests the manager once answered 500 for, though the fault is the request's: each answered 400 with the
// field's or the peer's reason, and no answer carries a database's or the store's own text. Datashaper here
// bounds a call to 3 s and an answer to 1 MiB.
class ClientErrors : public DataChecks {
 protected:
  std::map<std::string, std::string> more_env() override {
    // Starts from the parent's variables, so the plug-in is in place for the dataset-list case,
    // and then replaces the discovery address so that the manager finds bounded_ instead of ds_.
    auto env = DataChecks::more_env();
    env["KESTROVANE_CORE_DISCOVERY_ADDRESS"] = bounded_.registry.address();
    return env;
  }
  ::manager::internal::services::calculate_column_service::testing::RealDatashaper bounded_{
      json{{"call_timeout_sec", 3}, {"max_answer_mb", 1}}};
};

TEST_P(ClientErrors, AnsweredAsTheRequestsFaultWithoutStoreText) {
  ASSERT_TRUE(bounded_.up) << bounded_.child->err_text();
  const auto amount = columns_[1];
  // Each value is 2,000,000 characters long, more than the 1,048,576 bytes that 1 MiB allows, so a
  // single row is already enough to pass the bound.
  const auto huge = calculated("huge", "return 'x' * 2000000", "amount", amount);
  // Stopped by the 3 second limit, which is well below the test client's own 10 seconds, so the
  // manager's answer arrives before the client gives up.
  const auto loops = calculated("loops", "while True:\n\tpass", "amount", amount);
  // Takes the name first, so that the same request in the list below meets an existing segment.
  ASSERT_EQ(call("POST", "/api/v1/dataset/" + std::to_string(dataset_) + "/segment", {{"name", "north only"}}).status,
            200);
  auto option = [&](json o) { return json{{"data_options", json::array({o})}}; };
  // One request and what its answer must carry. An empty field or reason means that part is not
  // checked, so a case can rest on a field error, on a message, or on both.
  struct Case {
    const char* name;
    std::string method, path;
    json body;
    int status;          // of the answer, or of the option's record when the answer is 207
    std::string field;   // the key under errors, or empty
    std::string reason;  // a text the answer carries, or empty
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a new column on a path the dataset has", "POST", "/api/v1/dataset/" + std::to_string(dataset_) + "/column",
       {{"name", "again"}, {"base_type", 0}, {"path", "col_1"}}, 400, "path", ""},
      {"the dataset list of a plug-in without one", "POST", "/api/v1/plugin/postgres-source/dataset-list",
       {{"query_fields", json::array()}}, 400, "", "offers no dataset list"},
      {"an unknown filter action in a data option", "POST", "/api/v1/data/dataset",
       option({{"dataset_id", dataset_},
               {"filters", json::array({{{"column_id", amount}, {"action", "NOPE"}, {"value", 1}}})}}),
       400, "", "has no condition for its value"},
      {"a formula answering past datashaper's bound", "POST", "/api/v1/data/dataset",
       option({{"dataset_id", dataset_}, {"blocks", json::array({block("values", {{amount, ""}, {huge, ""}})})}}),
       400, "", "larger than 1048576 bytes"},
      {"a formula that never ends", "POST", "/api/v1/data/dataset",
       option({{"dataset_id", dataset_}, {"blocks", json::array({block("values", {{amount, ""}, {loops, ""}})})}}),
       400, "", "exceeded the time limit of 3s"},
      {"a segment name taken", "POST", "/api/v1/dataset/" + std::to_string(dataset_) + "/segment",
       {{"name", "north only"}}, 400, "name", ""},
      {"a well-formed reset code never issued", "POST", "/api/v1/auth/change-password",
       {{"code", std::string(32, 'a')}, {"password", "n3wpass"}}, 400, "code", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.method, c.path, c.body);
    json answer = a.body;
    // The data route answers 207 whatever happens to an option, so the status to compare is the
    // httpCode of the record under "0". The other routes carry it as the status of the response.
    if (c.path == "/api/v1/data/dataset") {
      ASSERT_EQ(a.status, 207) << a.raw;
      answer = a.body["0"];
      EXPECT_EQ(answer["httpCode"], c.status) << a.raw;
      EXPECT_FALSE(answer.contains("rows")) << a.raw;
    } else {
      EXPECT_EQ(a.status, c.status) << a.raw;
    }
    if (!c.field.empty()) {
      // If the answer has no errors object, the lookup gives null, and contains on null is false,
      // so the check fails with the raw answer instead of throwing.
      EXPECT_TRUE(answer["errors"].contains(c.field)) << a.raw;
    }
    if (!c.reason.empty()) {
      EXPECT_NE(a.raw.find(c.reason), std::string::npos) << a.raw;
    }
    // Checked for each case, including those that already have the right status: the text of a
    // database or Redis error must not show up anywhere in the answer, nor the name of the
    // constraint behind the duplicate segment.
    for (const char* store_text :
         {"SQLSTATE", "duplicate key", "uk_dataset_segment_name", "violates", "redis: nil", "internal server error"})
      EXPECT_EQ(a.raw.find(store_text), std::string::npos) << store_text << " in " << a.raw;
  }
}
INSTANTIATE_TEST_SUITE_P(Sqlite, ClientErrors, ::testing::Values("sqlite"));

}  // namespace
