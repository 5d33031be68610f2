// What a share-link visitor reaches on the running manager: a link of a project that uses one dataset
// ("shared") of an owner who also has another ("other"), a user the shared dataset is shared with (his
// e-mail) and a restriction rule on it. Every read path of the client API, as the visitor and, for the
// contrast, as the owner.
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ::manager::cmd::testing::SharedManager;
using nlohmann::json;
using ::tools::http::message::Headers;

// One HTTP answer. status stays 0 when the request itself failed; raw is kept next to the parsed
// body for failure messages and for searching the whole text, whatever its shape.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// One manager process serves the suite, while the users, datasets, rule and link are made in
// SetUp. owner_ and visitor_ are the two identities, held as ready-made header sets that call()
// sends.
class ShareVisitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lambda writes the cached rows first and then returns the settings that point the manager
    // at that file. It returns no settings if the cache does not open.
    m_ = new SharedManager("share-visitor", [](const fs::path& dir) -> std::map<std::string, std::string> {
      namespace cc = ::cache_connector::common;
      const std::string dsn = (dir / "cache.db").string();
      auto engine = ::cache_connector::CreateEngine("sqlite", dsn, nullptr);
      if (!engine) return {};
      const auto ctx = ::tools::testing::test_ctx();
      // Collection names and column paths have to match what dataset() registers later: c_shared
      // and c_other, with col_1 as text and col_2 as number.
      for (const char* table : {"c_shared", "c_other"}) {
        (void)(*engine)->CreateCollection(ctx, table,
                                          {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}});
      }
      // The totals in the test come from these rows: three rows, but two distinct regions (north
      // twice, south once).
      std::vector<cc::RowMap> shared = {{{"col_1", "north"}, {"col_2", 10.0}},
                                        {{"col_1", "north"}, {"col_2", 5.0}},
                                        {{"col_1", "south"}, {"col_2", 1.0}}};
      // The text in col_1 is a marker: the test searches the visitor's answers for it, so it must
      // not occur in the shared dataset's rows or names.
      std::vector<cc::RowMap> other = {{{"col_1", "secret"}, {"col_2", 99.0}}};
      (void)(*engine)->InsertMany(ctx, "c_shared", shared);
      (void)(*engine)->InsertMany(ctx, "c_other", other);
      (*engine)->Disconnect();
      // The shared key set here must equal the Module-Token header sent in SetUp, or the sharing
      // link cannot be requested.
      return {{"KESTROVANE_CORE_CACHE_TYPE", "sqlite"},
              {"KESTROVANE_CORE_CACHE_DSN", dsn},
              {"KESTROVANE_CORE_SHARED_SECRET_KEY", "share-visitor-module-secret"}};
    });
  }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }

  // The order matters: the owner's id is needed by dataset(), the dataset and Bob's id by the
  // right and the rule, and the dataset by the link. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(m_->ready()) << m_->output();
    auto token = m_->access_token("admin", "pxt580");
    ASSERT_TRUE(token) << token.error().what();
    owner_.add("Authorization", "Bearer " + *token);
    // A direct connection to the manager's own database: datasets, Bob and his right are written
    // as rows, while the rule and the link go through the HTTP routes.
    conn_ = m_->db().connect();
    const auto ctx = ::tools::testing::test_ctx();
    admin_ = id_of("SELECT id FROM app_users WHERE username = 'admin'");
    shared_ = dataset("shared", "c_shared", shared_columns_);
    other_ = dataset("other", "c_other", other_columns_);
    // His address is what makes the search for '@' in the visitor's answers meaningful, as the
    // dataset record lists the people it is shared with.
    bob_ = id_of(
        "INSERT INTO app_users (username, first_name, last_name, email, password_hash, auth_method)"
        " VALUES ('bob-share', 'Bob', 'B', 'bob@example.org', '', 'api') RETURNING id");
    ASSERT_TRUE(conn_->exec(
        ctx, "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('dataset', ?, ?, 1)",
        {shared_, bob_}));
    // The rule applies to Bob alone and would keep one region. The visitor's totals below still
    // count the south row, so it must not narrow what the link shows. Its name is a second marker
    // searched for in the answers.
    auto rule = call(
        owner_, "PUT", fmt::format("/dataset/{}/data-restrictions/allow-all/rules", shared_),
        {{"name", "north only"},
         {"filters",
          json::array({{{"column_id", shared_columns_[0]}, {"action", "EQ"}, {"value", "north"}, {"logical", "AND"}}})},
         {"users", json::array({bob_})}});
    ASSERT_EQ(rule.status, 204) << rule.raw;
    // The dashboard's link of a project whose widgets read the shared dataset.
    Headers module;
    module.add("Module-Name", "dashboard");
    module.add("Module-Token", "share-visitor-module-secret");
    // Made for the admin, who owns both datasets, but naming only the shared one; the owner's
    // wider rights must not pass to the link.
    auto link = call(module, "POST", fmt::format("/api/module/v1/sharing/user/{}", admin_),
                     {{"space", 1}, {"source_id", 7}, {"datasets", {shared_}}});
    ASSERT_EQ(link.status, 200) << link.raw;
    // The hash is the visitor's whole identity: no Authorization header goes with it.
    visitor_.add("Shared-Hash", link.body["hash"].get<std::string>());
  }

  // Runs a statement that gives back a column named id, either a SELECT or an INSERT with
  // RETURNING. A failure is recorded without stopping the caller, which then goes on with 0.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto row = conn_->query_row(::tools::testing::test_ctx(), sql, p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? *row->get<std::int64_t>("id") : 0;
  }
  // A loaded local dataset of the owner on collection, with a text column and a number column.
  std::int64_t dataset(const std::string& name, const std::string& collection, std::vector<std::int64_t>& columns) {
    // The local row comes first because the dataset row refers to it through local_id; the owner
    // and column references then need the dataset's id.
    const auto local = id_of(
        "INSERT INTO dataset_local (collection_name, create_date, update_date) VALUES (?, now(), now()) RETURNING id",
        {collection});
    const auto id = id_of(
        "INSERT INTO dataset (name, state, local_id, dataset_type, data_access_restriction, create_date, update_date)"
        " VALUES (?, 1, ?, 'local', 'allow-all', now(), now()) RETURNING id",
        {name, local});
    EXPECT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                            "INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('dataset', ?, ?)",
                            {id, admin_}));
    // One index drives the whole column: 0 gives region, base type 0, col_1, order 1; 1 gives
    // amount, base type 1, col_2, order 2. The ids are appended in that order, so callers read [0]
    // as region and [1] as amount.
    for (int i : {0, 1}) {
      const auto col = id_of(
          "INSERT INTO \"column\" (name, base_type, path, \"order\", create_date, update_date)"
          " VALUES (?, ?, ?, ?, now(), now()) RETURNING id",
          {i == 0 ? "region" : "amount", std::int64_t{i}, "col_" + std::to_string(i + 1), std::int64_t{i + 1}});
      EXPECT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                              "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {id, col}));
      columns.push_back(col);
    }
    return id;
  }

  // Sends one request as the given identity. A null body means no body and no Content-Type header,
  // which the GET cases rely on.
  Answer call(const Headers& who, const std::string& method, const std::string& path, const json& body = nullptr) {
    ::tools::http_client::Request r;
    r.method = method;
    // Client API paths, or whole paths below the root ("/api/module/v1/...").
    r.url = path.starts_with("/api/") ? "http://127.0.0.1:" + std::to_string(m_->port()) + path : m_->url(path);
    r.headers = who;
    if (!body.is_null()) {
      r.headers.add("Content-Type", "application/json");
      r.body = body.dump();
    }
    // The client follows no redirects, so the status is the manager's first answer and not that of
    // some page behind it.
    auto res = client_.Do(::tools::platform::Ctx(), r);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().what();
      return {};
    }
    // Parsing does not throw: an answer that is not JSON, such as an exported CSV or an empty 204,
    // gives a discarded body, while status and raw stay usable.
    return {res->status, res->body, json::parse(res->body, nullptr, false)};
  }

  // Builds one block of a data option from pairs of column id and aggregate function; the block's
  // own agg_fn stays empty.
  static json block(const std::string& key, std::vector<std::pair<std::int64_t, std::string>> cols) {
    json cs = json::array();
    for (auto& [id, fn] : cols) cs.push_back({{"column_id", id}, {"agg_fn", fn}});
    return {{"key", key}, {"agg_fn", ""}, {"columns", cs}};
  }

  static SharedManager* m_;
  ::tools::http_client::Client client_{
      {.timeout = std::chrono::seconds(30), .redirects = ::tools::http_client::RedirectPolicy::none}};
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  Headers owner_, visitor_;
  std::int64_t admin_ = 0, shared_ = 0, other_ = 0, bob_ = 0;
  std::vector<std::int64_t> shared_columns_, other_columns_;
};
SharedManager* ShareVisitor::m_ = nullptr;

TEST_F(ShareVisitor, ReachesTheRowsOfTheLinksDatasetOnlyAndNoPeopleOrRules) {
  const auto region = shared_columns_[0], amount = shared_columns_[1];
  // Five queries on one dataset in a single request; each key names its entry in the answer. The
  // last one has no method and limit 0, which asks for the total without rows.
  auto options = [&](std::int64_t dataset, std::int64_t col_region, std::int64_t col_amount) {
    return json::array({
        {{"dataset_id", dataset}, {"method", "table"}, {"key", "table"}, {"limit", 10}, {"blocks", json::array()}},
        {{"dataset_id", dataset},
         {"method", "aggregate"},
         {"key", "aggregate"},
         {"blocks", json::array({block("values", {{col_region, "GROUP"}, {col_amount, "SUM"}})})}},
        {{"dataset_id", dataset},
         {"method", "pivot"},
         {"key", "pivot"},
         {"blocks", json::array({block("columns", {{col_region, "GROUP"}}), block("values", {{col_amount, "SUM"}})})}},
        {{"dataset_id", dataset},
         {"method", "aggregate"},
         {"key", "distinct"},
         {"blocks", json::array({block("values", {{col_region, "GROUP"}})})}},
        {{"dataset_id", dataset}, {"key", "count"}, {"limit", 0}},
    });
  };
  auto data = [&](const Headers& who, std::int64_t dataset, std::int64_t r, std::int64_t a) {
    return call(who, "POST", "/data/dataset", {{"data_options", options(dataset, r, a)}});
  };

  // The rows of the shared dataset, by every method; the other dataset's options each answer 403.
  {
    auto mine = data(visitor_, shared_, region, amount);
    // The request answers 207 even when its options are refused, as the second half shows, so
    // success has to be read from each entry. An entry with httpCode is an error record.
    ASSERT_EQ(mine.status, 207) << mine.raw;
    for (const char* key : {"table", "aggregate", "pivot", "distinct", "count"}) {
      EXPECT_FALSE(mine.body[key].contains("httpCode")) << key << ": " << mine.raw;
    }
    EXPECT_EQ(mine.body["table"]["total"], 3) << mine.raw;
    EXPECT_EQ(mine.body["count"]["total"], 3) << mine.raw;
    // Grouping by region alone leaves north and south, hence 2 where the table counts 3.
    EXPECT_EQ(mine.body["distinct"]["total"], 2) << mine.raw;
    // The other dataset is asked with its own column ids, so the 403 cannot come from columns that
    // do not belong to it.
    auto theirs = data(visitor_, other_, other_columns_[0], other_columns_[1]);
    ASSERT_EQ(theirs.status, 207) << theirs.raw;
    for (const char* key : {"table", "aggregate", "pivot", "distinct", "count"}) {
      EXPECT_EQ(theirs.body[key]["httpCode"], 403) << key << ": " << theirs.raw;
    }
    EXPECT_EQ(theirs.raw.find("secret"), std::string::npos) << theirs.raw;
  }

  const std::string s = std::to_string(shared_), o = std::to_string(other_);
  const std::string col = std::to_string(amount);
  // One route asked by both identities. An owner status of 0 means the owner is not asked. In the
  // table a visitor's refusal is 401 for the POST cases and 403 for the GET ones.
  struct Case {
    const char* what;
    std::string method, path;
    json body;
    int visitor, owner;  // the status each gets
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"dataset record", "GET", "/dataset/" + s, nullptr, 200, 200},
      {"another dataset's record", "GET", "/dataset/" + o, nullptr, 403, 200},
      {"dataset list", "GET", "/dataset", nullptr, 200, 200},
      {"dataset states", "GET", "/dataset/ping?ids=" + s + "&ids=" + o, nullptr, 200, 200},
      {"column list", "GET", "/dataset/" + s + "/column", nullptr, 200, 200},
      {"a column", "GET", "/dataset/" + s + "/column/" + col, nullptr, 200, 200},
      {"another dataset's columns", "GET", "/dataset/" + o + "/column", nullptr, 403, 200},
      {"aggregate functions", "GET", "/data/aggregate-funcs-implemented/" + s, nullptr, 200, 200},
      {"another dataset's functions", "GET", "/data/aggregate-funcs-implemented/" + o, nullptr, 403, 200},
      {"export (POST: never for a visitor)", "POST", "/data/export",
       {{"query", {{"data_options", json::array({{{"dataset_id", shared_}, {"limit", 0}}})}}}, {"file_type", "csv"}}, 401, 200},
      {"data line", "GET", "/data-line/" + s + "/00000000-0000-4000-8000-000000000000", nullptr, 403, 0},
      {"conversion preview", "POST", "/dataset/" + s + "/column/" + col + "/get-conversion-preview",
       {{"to_type", 0}, {"limit", 10}, {"offset", 0}}, 401, 0},
      {"calculated-column preview", "POST", "/dataset/" + s + "/column-calculate/preview",
       {{"expression", "1"}}, 401, 0},
      {"segment list", "GET", "/dataset/segment", nullptr, 403, 200},
      {"saved filters", "GET", "/filter", nullptr, 403, 200},
      {"restriction rules", "GET", "/dataset/" + s + "/data-restrictions/allow-all/rules", nullptr, 403, 200},
      {"restriction users", "GET", "/dataset/" + s + "/data-restrictions/allow-all/users", nullptr, 403, 200},
      {"update schedule", "GET", "/dataset/" + s + "/schedule-updates", nullptr, 403, 0},
      {"dependencies", "GET", "/entity/dataset/" + s + "/dependencies", nullptr, 403, 0},
      {"plug-ins", "GET", "/plugin", nullptr, 403, 200},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto v = call(visitor_, c.method, c.path, c.body);
    EXPECT_EQ(v.status, c.visitor) << "visitor: " << c.what << ": " << v.raw;
    // No person's address and no rule reaches a visitor, whatever the route.
    EXPECT_EQ(v.raw.find('@'), std::string::npos) << "visitor: " << c.what << ": " << v.raw;
    EXPECT_EQ(v.raw.find("north only"), std::string::npos) << "visitor: " << c.what << ": " << v.raw;
    EXPECT_EQ(v.raw.find("secret"), std::string::npos) << "visitor: " << c.what << ": " << v.raw;
    if (c.owner != 0) {
      EXPECT_EQ(call(owner_, c.method, c.path, c.body).status, c.owner) << "owner: " << c.what;
    }
  }

  // What the allowed reads answer: the shared dataset alone, without the people it is shared with.
  auto record = call(visitor_, "GET", "/dataset/" + s);
  EXPECT_EQ(record.body["name"], "shared") << record.raw;
  // Bob does have a right on this dataset, so an empty list means that he was left out, not that
  // there was nobody to show.
  EXPECT_EQ(record.body["users"], json::array()) << record.raw;
  EXPECT_EQ(record.body["columns"].size(), 2u) << record.raw;
  auto owners_record = call(owner_, "GET", "/dataset/" + s);
  // The counterpart of the '@' search: the address does appear for the owner, so its absence for
  // the visitor is a real difference.
  EXPECT_NE(owners_record.raw.find("bob@example.org"), std::string::npos) << owners_record.raw;
  auto list = call(visitor_, "GET", "/dataset");
  // Fatal on purpose, because the next line reads the first row.
  ASSERT_EQ(list.body["rows"].size(), 1u) << list.raw;
  EXPECT_EQ(list.body["rows"][0]["id"], shared_) << list.raw;
  // The total must shrink with the rows; a 2 here would reveal that the owner has another dataset.
  EXPECT_EQ(list.body["total"], 1) << list.raw;
  // Asking for a mixture of ids is not refused as a whole: the foreign id is silently left out of
  // the answer.
  auto states = call(visitor_, "GET", "/dataset/ping?ids=" + s + "&ids=" + o);
  EXPECT_TRUE(states.body.contains(s)) << states.raw;
  EXPECT_FALSE(states.body.contains(o)) << states.raw;
  EXPECT_EQ(call(visitor_, "GET", "/dataset/" + s + "/column").body["total"], 2);
}

}  // namespace
