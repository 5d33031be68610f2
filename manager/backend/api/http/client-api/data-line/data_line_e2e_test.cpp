// The data-line routes on the running manager (SharedManager: `run --migrate` on a fresh database), over a
// cache store of the test's own, SQLite or PostgreSQL: lines written, read, changed and deleted over HTTP by
// callers of each level, a share-link visitor, and a reader whose row restrictions hide some lines.
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"
#include "manager/backend/internal/helpers/password.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tools::http::message::Headers;

// What one request gave back. The status stays 0 if no response arrived, and the body is a
// discarded json value if the text is not JSON, as with the empty answer to a DELETE.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// Each caller differs in role rights or dataset rights, so a refusal can be traced to one cause.
// The editor has the viewers role and access right 2, restricted has the same role with right 1
// and a row rule, the reader has right 1 but a role without module rows, and the stranger has the
// role but no right on the dataset. The parameter is the cache engine's type.
class DataLines : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the cache collection exists before the manager starts, the admin logs in
  // before rows refer to the admin's id, and the users exist before they log in.
  void SetUp() override {
    std::string cache_dsn;
    if (GetParam() == "postgres") {
      cache_db_ = std::make_unique<::tools::testing::PgDatabase>();
      cache_dsn = cache_db_->url();
    }
    // Carries a cache failure out of the callback below, which returns a map and so cannot use the
    // ASSERT macros, as these return void.
    std::string made;
    m_ = std::make_unique<manager::cmd::testing::SharedManager>(
        "data-lines-" + GetParam(), [&](const fs::path& dir) -> std::map<std::string, std::string> {
          // For SQLite the file lives in the manager's own directory, whose path is known only
          // inside this callback. For PostgreSQL the address was already set above.
          if (cache_dsn.empty()) cache_dsn = (dir / "cache.db").string();
          namespace cc = ::cache_connector::common;
          // The test makes the collection itself, through the same kind of engine and the same
          // address that the manager is then given in its settings.
          auto engine = ::cache_connector::CreateEngine(GetParam(), cache_dsn, nullptr);
          if (!engine) {
            made = engine.error().what();
            return {};
          }
          if (auto st =
                  (*engine)->CreateCollection(::tools::testing::test_ctx(), "c_lines",
                                              {{"col_0", cc::ColumnType::Text}, {"col_1", cc::ColumnType::Number}});
              !st)
            made = st.error().what();
          (*engine)->Disconnect();
          return {{"KESTROVANE_CORE_CACHE_TYPE", GetParam()}, {"KESTROVANE_CORE_CACHE_DSN", cache_dsn}};
        });
    // Checked before ready(), so that a cache that could not be prepared is reported as itself and
    // not as a manager that failed to start.
    ASSERT_EQ(made, "");
    ASSERT_TRUE(m_->ready()) << m_->output();
    ::tools::http_client::ClientSettings cs;
    cs.timeout = 10s;
    // Redirects are not followed, so the tests see the status the route itself gave.
    cs.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(cs);
    base_ = "http://127.0.0.1:" + std::to_string(m_->port());
    // A direct connection to the manager's database, used to insert the fixture's rows and later
    // to read a column that the routes do not return.
    conn_ = m_->db().connect();

    // Must come before the rows below: logging in as admin also fills admin_id_, which the owners
    // and shared rows need.
    admin_ = log_in("admin", "pxt580");
    const auto viewers = id_of("INSERT INTO role (name, create_date, update_date) VALUES ('viewers', now(), now())");
    exec("INSERT INTO role_module_access (role_id, module_name, disabled) VALUES (?, 'manager', false)", {viewers});
    exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'manager', 4)", {viewers});
    // This role gets no row in role_module_access or role_module_right, which is why the reader's
    // writes are refused even though the reader may read the dataset.
    const auto plain = id_of("INSERT INTO role (name, create_date, update_date) VALUES ('plain', now(), now())");
    editor_id_ = user("editor", viewers);
    restricted_id_ = user("restricted", viewers);
    reader_id_ = user("reader", plain);
    // Only the user row is needed. The stranger gets no users_rights row further down, so the role
    // alone must not open the dataset.
    const auto stranger_id = user("stranger", viewers);
    (void)stranger_id;

    // The collection name must be the one created in the cache above, as it links the dataset to
    // its stored lines.
    const auto local = id_of(
        "INSERT INTO dataset_local (collection_name, plugin_name, create_date, update_date)"
        " VALUES ('c_lines', 'postgres-source', now(), now())");
    dataset_ = id_of(
        "INSERT INTO dataset (name, state, local_id, dataset_type, data_access_restriction, create_date, update_date)"
        " VALUES ('lines', 1, ?, 'local', 'allow-all', now(), now())",
        {local});
    // The paths must equal the cache columns. For i = 0 the column is named Region and has path
    // col_0; for i = 1 it is Amount with path col_1. Lines are keyed by path, not by name.
    for (int i : {0, 1}) {
      const auto col = id_of(
          "INSERT INTO \"column\" (name, base_type, path, \"order\", create_date, update_date)"
          " VALUES (?, ?, ?, ?, now(), now())",
          {i == 0 ? "Region" : "Amount", std::int64_t{i}, "col_" + std::to_string(i), std::int64_t{i}});
      exec("INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {dataset_, col});
      columns_.push_back(col);
    }
    // A dataset without a local_id. The same users get the same rights on it, so the 404 answers
    // in the test come from its kind and not from missing rights.
    merged_ = id_of(
        "INSERT INTO dataset (name, state, dataset_type, data_access_restriction, create_date, update_date)"
        " VALUES ('merged', 1, 'joined', 'allow-all', now(), now())");
    for (auto d : {dataset_, merged_}) {
      exec("INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('dataset', ?, ?)", {d, admin_id_});
      exec("INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('dataset', ?, ?, 2)",
           {d, editor_id_});
      for (auto reader : {reader_id_, restricted_id_})
        exec("INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('dataset', ?, ?, 1)",
             {d, reader});
    }
    // restricted reads only the lines of the north.
    auto rule =
        call(admin_, "PUT", fmt::format("/api/v1/dataset/{}/data-restrictions/allow-all/rules", dataset_),
             {{"name", "north only"},
              {"filters",
               json::array({{{"column_id", columns_[0]}, {"action", "EQ"}, {"value", "north"}, {"logical", "AND"}}})},
              {"users", json::array({restricted_id_})}});
    // Stops the setup here if the rule was not stored, since the restricted reader's cases would
    // then fail for a reason that is hard to see.
    ASSERT_EQ(rule.status, 204) << rule.raw;
    // A share link whose visitor reads as the reader.
    exec(
        "INSERT INTO shared (owner_id, module_name, space, source_id, hash, type, password_hash, user_access_info)"
        " VALUES (?, 'dashboard', 1, 5, 'lines-share', 'unlimited', '', ?)",
        {admin_id_,
         ::tools::db::Value::bytes(fmt::format(
             R"({{"has_access_codes":[],"user_id":{},"groups_id":[],"is_super_user":false}})", reader_id_))});

    editor_ = log_in("editor", "pw-editor");
    reader_ = log_in("reader", "pw-reader");
    restricted_ = log_in("restricted", "pw-restricted");
    stranger_ = log_in("stranger", "pw-stranger");
  }
  void TearDown() override {
    // The connection was opened from m_->db(), so it is closed before the object that gave it goes
    // away.
    conn_.reset();
    m_.reset();
  }

  // Runs an INSERT and gives the new row's id. The statement must end where RETURNING id can be
  // appended, so it takes no semicolon and no RETURNING of its own. A failure is recorded without
  // stopping the test and gives 0.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto row = conn_->query_row(::tools::testing::test_ctx(), sql + " RETURNING id", p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? *row->get<std::int64_t>("id") : 0;
  }
  // For rows whose id is not needed; the statement is sent as it stands.
  void exec(const std::string& sql, const ::tools::db::Params& p) {
    auto r = conn_->exec(::tools::testing::test_ctx(), sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
  }
  // The password is always "pw-" plus the name, so user("editor", ...) matches log_in("editor",
  // "pw-editor"). It is stored hashed.
  std::int64_t user(const std::string& name, std::int64_t role) {
    return (
        id_of("INSERT INTO app_users (username, password_hash, auth_method, role_id, first_name, last_name, search,"
              " create_date, update_date) VALUES (?, ?, 'api', ?, 'F', 'L', ?, now(), now())",
              ::tools::db::Params{name, *::manager::internal::helpers::HashPassword("pw-" + name), role, name}));
  }
  std::string log_in(const std::string& name, const std::string& password) {
    // The empty token sends the log-in without an Authorization header.
    auto r = call("", "POST", "/api/v1/auth/api/login", {{"username", name}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.raw;
    // Only the admin's id is taken from the answer; the other users' ids are known from their
    // inserts.
    if (name == "admin") admin_id_ = r.body["row"]["id"].get<std::int64_t>();
    return r.body.value("access_token", "");
  }

  // Sends one request. A null body means that none is sent, while an empty array is a real body
  // and goes out as JSON. The headers are taken by value because the token is added to them.
  Answer call(const std::string& token, const std::string& method, const std::string& path, const json& body = nullptr,
              Headers hs = {}) {
    if (!token.empty()) hs.add("Authorization", "Bearer " + token);
    auto r = body.is_null() ? client_->send(::tools::platform::Ctx(), method, base_ + path, "", "", hs)
                            : client_->send_json(::tools::platform::Ctx(), method, base_ + path, body, hs);
    Answer a;
    if (!r) {
      // No response at all is a test failure in itself; the caller gets status 0, which matches no
      // expected status.
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // Parsing without exceptions lets a plain or empty body through; the raw text is kept for the
    // failure messages.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  // Without an id this is the path for inserting; with one it is the path of a single line, such
  // as /api/v1/data-line/3/abc.
  std::string line_path(std::int64_t dataset, const std::string& id = "") const {
    return "/api/v1/data-line/" + std::to_string(dataset) + (id.empty() ? "" : "/" + id);
  }

  // Members are destroyed in reverse order, so the PostgreSQL cache database, declared first,
  // outlives the manager that uses it, even when setup stops early.
  std::unique_ptr<::tools::testing::PgDatabase> cache_db_;
  std::unique_ptr<manager::cmd::testing::SharedManager> m_;
  std::unique_ptr<::tools::http_client::Client> client_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::string base_, admin_, editor_, reader_, restricted_, stranger_;
  std::int64_t admin_id_ = 0, editor_id_ = 0, reader_id_ = 0, restricted_id_ = 0, dataset_ = 0, merged_ = 0;
  // In the order of the loop in SetUp: index 0 is Region, which the row rule filters on, and index
  // 1 is Amount.
  std::vector<std::int64_t> columns_;
};

TEST_P(DataLines, LinesOverHttp) {
  // Insert: keys that are no column path are dropped; the answer has the new id, a GET reads it back.
  auto north = call(editor_, "POST", line_path(dataset_), {{"col_0", "north"}, {"col_1", 7}, {"Region", "x"}});
  ASSERT_EQ(north.status, 200) << north.raw;
  ASSERT_TRUE(north.body.contains("id")) << north.raw;
  // Three members are the id, col_0 and col_1. "Region" is the column's name and not its path, so
  // it is not stored.
  EXPECT_EQ(north.body.size(), 3u) << north.raw;
  const std::string north_id = north.body["id"];
  auto back = call(editor_, "GET", line_path(dataset_, north_id));
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body["col_0"], "north");
  EXPECT_EQ(back.body["col_1"], 7);
  // No key here is a column path, yet a line is still made: the answer holds only its id and the
  // columns read back as null.
  auto bare = call(editor_, "POST", line_path(dataset_), {{"region", "y"}});
  ASSERT_EQ(bare.status, 200) << bare.raw;
  EXPECT_EQ(bare.body.size(), 1u) << "only the id: " << bare.raw;
  auto bare_back = call(editor_, "GET", line_path(dataset_, bare.body["id"]));
  EXPECT_TRUE(bare_back.body["col_0"].is_null()) << bare_back.raw;

  // The second line leaves out col_1, so the lines of one list need not have the same keys.
  auto many = call(editor_, "POST", line_path(dataset_) + "/rows",
                   json::array({{{"col_0", "south"}, {"col_1", 1}}, {{"col_0", "south"}}}));
  ASSERT_EQ(many.status, 200) << many.raw;
  ASSERT_EQ(many.body.size(), 2u);
  // A line of the south, which the rule hides from the restricted reader. It is used below to show
  // that a hidden line answers like a missing one.
  const std::string south_id = many.body[0]["id"];

  // Edit: the values written come back without the id.
  auto edited = call(editor_, "PUT", line_path(dataset_, south_id), {{"col_1", 5}, {"name", "z"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  // Compared whole, so that both an id and the unknown key "name" in the answer would fail.
  EXPECT_EQ(edited.body, (json{{"col_1", 5}}));
  EXPECT_EQ(call(editor_, "GET", line_path(dataset_, south_id)).body["col_1"], 5);

  Headers share;
  // The hash of the shared row inserted in SetUp; the cases that send it have no token.
  share.add("Shared-Hash", "lines-share");
  // A well-formed id that no line has. It gets past the id check and gives 404, whereas "42" is
  // refused as a bad id with 400.
  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  // One request and its expected answer. A null body sends none, and an empty message means that
  // only the status is compared. The cases need the north and south lines to exist, so they run
  // before the final delete.
  struct Case {
    const char* what;
    std::string token;
    std::string method, path;
    json body;
    int status;
    std::string message;
    Headers headers = {};
  };
  // clang-format off
  const std::vector<Case> cases = {
    {"a reader without role rights reads", reader_, "GET", line_path(dataset_, north_id), nullptr, 200, ""},
    {"and cannot write", reader_, "PUT", line_path(dataset_, north_id), {{"col_1", 1}}, 403, "the role does not have access"},
    {"nor insert", reader_, "POST", line_path(dataset_), {{"col_1", 1}}, 403, "not enough role rights"},
    {"nor insert many", reader_, "POST", line_path(dataset_) + "/rows", json::array(), 403, "the role does not have access"},
    {"nor delete", reader_, "DELETE", line_path(dataset_, north_id), nullptr, 403, "role does not have access"},
    {"no right on the dataset", stranger_, "GET", line_path(dataset_, north_id), nullptr, 403, "not enough access rights"},
    {"a restricted reader reads a row of the north", restricted_, "GET", line_path(dataset_, north_id), nullptr, 200, ""},
    {"but not one of the south", restricted_, "GET", line_path(dataset_, south_id), nullptr, 404, "row not found"},
    {"a share visitor reads no single row", "", "GET", line_path(dataset_, north_id), nullptr, 403, "", share},
    {"but cannot insert", "", "POST", line_path(dataset_), {{"col_1", 1}}, 401, "", share},
    {"nor edit", "", "PUT", line_path(dataset_, north_id), {{"col_1", 1}}, 401, "", share},
    {"nor delete", "", "DELETE", line_path(dataset_, north_id), nullptr, 401, "", share},
    {"a number as id: GET", editor_, "GET", line_path(dataset_, "42"), nullptr, 400, "bad id"},
    {"a number as id: PUT", editor_, "PUT", line_path(dataset_, "42"), {{"col_1", 1}}, 400, "bad id"},
    {"a number as id: DELETE", editor_, "DELETE", line_path(dataset_, "42"), nullptr, 400, "bad id"},
    {"no such row", editor_, "GET", line_path(dataset_, ghost), nullptr, 404, "row not found"},
    {"joined: insert", editor_, "POST", line_path(merged_), {{"col_0", "a"}}, 404, "dataset not found"},
    {"joined: insert many", editor_, "POST", line_path(merged_) + "/rows", json::array({{{"col_0", "a"}}}), 404, "dataset not found"},
    {"joined: get", editor_, "GET", line_path(merged_, north_id), nullptr, 404, "dataset not found"},
    {"joined: edit", editor_, "PUT", line_path(merged_, north_id), {{"col_0", "a"}}, 404, "dataset not found"},
    {"joined: delete", editor_, "DELETE", line_path(merged_, north_id), nullptr, 404, "dataset not found"},
    {"dataset id 0", editor_, "GET", line_path(0, north_id), nullptr, 400, ""},
    {"a body that is no object", editor_, "POST", line_path(dataset_), json::array({1}), 400, ""},
    {"a list of no objects", editor_, "POST", line_path(dataset_) + "/rows", json::array({1}), 400, ""},
    {"deleting a row that is not there", editor_, "DELETE", line_path(dataset_, ghost), nullptr, 200, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Names the case in the failure output, since all cases share the same assertions.
    SCOPED_TRACE(std::string(c.what) + ": " + c.method + " " + c.path);
    auto a = call(c.token, c.method, c.path, c.body, c.headers);
    // A mismatch is recorded without stopping, so the remaining cases still run.
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.value("message", ""), c.message) << a.raw;
    }
  }
  // The refused deletes in the table aimed at this line, so reading it here shows that it is still
  // there.
  EXPECT_EQ(call(editor_, "GET", line_path(dataset_, north_id)).body["col_0"], "north") << "nothing changed it";
  // The binding's error names the field.
  auto zero = call(editor_, "DELETE", line_path(0, north_id));
  // An id of 0 is the field's zero value, so the rule "required" fails and is the one reported,
  // not "gt=0". The error is keyed by the path parameter's name, dataset_id.
  EXPECT_EQ(zero.body["errors"]["dataset_id"]["key"], "required") << zero.raw;

  // Delete, then the line is gone; every write set the dataset's last update time.
  ASSERT_EQ(call(editor_, "DELETE", line_path(dataset_, north_id)).status, 200);
  // The same request gave 200 before the delete, so the 404 comes from the delete and not from the
  // caller's rights.
  EXPECT_EQ(call(editor_, "GET", line_path(dataset_, north_id)).status, 404);
  auto touched = conn_->query_row(::tools::testing::test_ctx(),
                                  "SELECT last_update_data IS NOT NULL AS t FROM dataset WHERE id = ?",
                                  {static_cast<std::int64_t>(dataset_)});
  // Must hold before the row is dereferenced on the next line.
  ASSERT_TRUE(touched);
  EXPECT_TRUE(*touched->get<bool>("t"));
}

// Runs the whole test once per cache engine. The value is also used as the engine type, in the
// manager's settings and in the shared manager's name, so it must be a type that CreateEngine
// knows.
INSTANTIATE_TEST_SUITE_P(Caches, DataLines, ::testing::Values("sqlite", "postgres"));

}  // namespace
