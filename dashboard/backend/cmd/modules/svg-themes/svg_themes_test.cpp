// SVG pictures and themes on the running dashboard (the executable as `run` starts it): a stand-in of the
// gateway and the manager (discovery, token check, users, storage keeping files under a folder) on one
// loopback server, the test's own database and broker vhost, the audit records read from the logs exchange.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/cmd/modules/mirrors/testing_manager_side.hpp"
#include "dashboard/backend/cmd/modules/testing_running.hpp"
#include "dashboard/backend/internal/services/theme-service/testing_packages.hpp"

namespace dashboard::cmd::modules {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::rabbitmq::testing::eventually;
namespace fs = std::filesystem;

// The gateway and the manager as the dashboard meets them. Tokens: "full" (user 7, rights 32 and 64),
// "plain" (user 8, right 1), "super" (user 9, super user). Users are answered unless only the token check is.
class Peers {
 public:
  // Routes are registered first and the server is created last, so no request can arrive before
  // every handler is in place.
  Peers() {
    // Every name resolves to this same server, so calls meant for the gateway and for the manager
    // both land here. The handler captures this because s_ is still null at this point; it is read
    // only when a request comes in.
    e_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      c.json(200, {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", s_->url("")}, {"status", true}});
    });
    e_.POST("/proxy/gateway/api/v1/discovery", [](tools::http::Context& c) { c.json(200, {{"uuid", 77}}); });
    e_.DELETE("/proxy/gateway/api/v1/discovery/:id", [](tools::http::Context& c) { c.json(200, json::object()); });
    // Code 32 opens the theme changes and code 64 the SVG changes. The "super" token carries no
    // codes at all, so whatever it is allowed rests on is_super_user alone. Any other token, an
    // empty one included, gets 401.
    e_.POST("/api/module/v1/check-access", [](tools::http::Context& c) {
      auto token = json::parse(c.body(), nullptr, false).value("token", "");
      json info;
      if (token == "full") info = {{"user_id", 7}, {"has_access_codes", {1, 32, 64}}, {"is_super_user", false}};
      else if (token == "plain") info = {{"user_id", 8}, {"has_access_codes", {1}}, {"is_super_user", false}};
      else if (token == "super") info = {{"user_id", 9}, {"has_access_codes", json::array()}, {"is_super_user", true}};
      else return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0}, {"user_access_info", info}});
    });
    // Only id 7 is known here. Ids 8 and 9 are silently left out of the array, so whatever the
    // dashboard shows for them has to come from elsewhere.
    e_.GET("/api/module/v1/user/", [this](tools::http::Context& c) {
      if (only_token_check) return c.text(404, "404 page not found");
      json out = json::array();
      auto ids = c.request().query().find("ids");
      if (ids != c.request().query().end())
        for (const auto& id : ids->second)
          if (id == "7") out.push_back(user(7, "full", "Anna", "Zorina"));
      c.json(200, out);
    });
    // The token compared here is the secret that SetUp puts into the dashboard's environment; if
    // the two differ, each store fails with 401.
    e_.POST("/api/v1/storage", [this](tools::http::Context& c) {
      auto form = c.form();
      const auto* f = form ? (*form)->file("file") : nullptr;
      if (!f || c.header("Module-Token") != "module-secret") return c.text(401, "Unauthorized");
      // The clock value replaces the client's file name and only the extension is kept: "p.svg" in
      // namespace "ns" becomes "ns/<ticks>.svg". Storing equally named files again therefore gives
      // new paths, which the comparisons of stored() rely on.
      std::string rel = std::string((*form)->value("namespace")) + "/" +
                        std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
                        fs::path(f->filename).extension().string();
      // The namespace folder does not exist before the first upload, and ofstream would not create
      // it.
      fs::create_directories((root.path() / rel).parent_path());
      std::ofstream(root.path() / rel, std::ios::binary) << f->bytes().value_or("");
      c.json(200, {{"row", rel}, {"zip", nullptr}});
    });
    e_.DELETE("/api/v1/storage", [this](tools::http::Context& c) {
      const json body = json::parse(c.body(), nullptr, false);
      if (!body.is_object() || !body["paths"].is_array()) return c.text(400, "bad request");
      for (const auto& p : body["paths"]) {
        // The first path that does not exist ends the loop: the paths after it stay on disk, yet
        // the answer is still 200.
        if (!fs::exists(root.path() / p.get<std::string>())) break;
        fs::remove_all(root.path() / p.get<std::string>());
      }
      c.status(200);
    });
    s_ = std::make_unique<tools::http::testing::TestServer>(e_);
  }
  static json user(int id, const char* login, const char* first, const char* last) {
    return {{"id", id},          {"username", login}, {"first_name", first},
            {"middle_name", ""}, {"last_name", last}, {"email", std::string(login) + "@x"}};
  }
  std::set<std::string> stored() const { return ::tools::testing::files_under(root.path()); }
  std::string url() const { return s_->url(""); }

  // Atomic because the test thread sets it while the server's handlers may be reading it.
  std::atomic<bool> only_token_check{false};
  tools::testing::TempDir root;

 private:
  // Declared before s_, so the server is gone before the engine it serves from. The folder in root
  // outlives both, and a late request still finds it.
  tools::http::Engine e_;
  std::unique_ptr<tools::http::testing::TestServer> s_;
};

// j is body parsed without exceptions: for an empty or non-JSON body it is a discarded value,
// which equals no expected object. A status of 0 means the request itself failed.
struct Answer {
  int status = 0;
  std::string body;
  json j;
  tools::http::Headers headers;
};

// Each test gets its own database, broker vhost, Redis database and dashboard process, so ids
// start afresh and whole-table counts are meaningful. SetUp follows a fixed order: start the
// process, wait until it serves, add the users, bind the audit queue. Binding before the first
// request of a test matters, since a record published earlier would not reach the queue.
struct RunningDashboard : ::testing::Test {
  void SetUp() override {
    auto env = testing::DashboardEnv({.vhost = vhost,
                                      .redis = redis,
                                      .database_dsn = pg.url(),
                                      .discovery_url = peers.url(),
                                      .http_port = port,
                                      .dir = dir.path()});
    // DashboardEnv sets no module secret; the storage route of Peers demands exactly this one.
    env["KESTROVANE_DASHBOARD_HTTP_SHARED_SECRET_KEY"] = "module-secret";
    // 1u << 20 is 1048576 bytes, and 3u << 20 below is 3145728. Bounds this low let small packages
    // exceed them.
    env["KESTROVANE_DASHBOARD_THEME_PACKAGE_ENTRY_MAX_BYTES"] = std::to_string(1u << 20);
    env["KESTROVANE_DASHBOARD_THEME_PACKAGE_MAX_BYTES"] = std::to_string(3u << 20);
    child = testing::StartDashboard(env, dir.path());
    ASSERT_TRUE(testing::Serving(client, port)) << child->err_text();
    auto conn = pg.connect();
    // The rows can go in only now, because the --migrate start creates the tables. User 9 is
    // called "root" here although its token is "super", and this login is the one its audit line
    // shows. The last names Zorina, Abramov and Aaa decide the order by author.
    ASSERT_TRUE(
        conn->exec_script(tools::platform::Ctx(),
                          "INSERT INTO app_users_read_only (id, username, first_name, middle_name, last_name, "
                          "email) VALUES (7, 'full', 'Anna', '', 'Zorina', 'full@x'), "
                          "(8, 'plain', 'Boris', '', 'Abramov', 'plain@x'), (9, 'root', 'Root', '', 'Aaa', 'r@x')"));
    audit = std::make_unique<testing::AuditRecords>(vhost, "kvtest.audit");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // An empty token sends no Authorization header and an empty body no Content-Type. If the request
  // fails, the test is marked failed, and the default Answer lets the caller run on without
  // touching a missing response.
  Answer send(const std::string& method, const std::string& path, const std::string& token, std::string body = "",
              std::string type = "application/json") {
    tools::http::Headers h;
    if (!token.empty()) h.set("Authorization", token);
    if (!body.empty()) h.set("Content-Type", type);
    auto r = client.Do(tools::platform::Ctx(), {method, url(path), h, std::move(body)});
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status, r->body, json::parse(r->body, nullptr, false), r->headers};
  }
  // Builds a form with one part by hand. The line break before the closing boundary belongs to the
  // delimiter, not to the content, so the bytes arrive unchanged, zero bytes of a zip included.
  // The field, the file name and the bytes are not escaped: a quote in a name or the boundary
  // inside the bytes would break the form.
  Answer upload(const std::string& path, const std::string& token, const std::string& field,
                const std::string& filename, const std::string& bytes) {
    std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--b0undary--\r\n";
    return send("POST", path, token, body, "multipart/form-data; boundary=b0undary");
  }
  // Returns the name of the uploaded file in the temporary store, which a create or update then
  // passes as svg_path. An answer without a path gives "", so the failure shows up in the request
  // that uses it.
  std::string parked(const std::string& content = "<svg/>") {
    return upload("/api/v1/svg/upload", "full", "object", "p.svg", content).j.value("path", "");
  }
  // "<login> <action> <name>=<value>..." of the records received so far.
  std::vector<std::string> audited(std::size_t at_least) {
    // records keeps its lines between calls, so at_least counts from the start of the test. When a
    // pop times out, the loop ends with fewer lines and the caller's size check fails instead of
    // the test hanging.
    while (records.size() < at_least) {
      auto r = audit->pop();
      if (r.is_null()) break;
      std::string line = r.value("userLogin", "-") + " " + r.value("name", "");
      if (r["params"].is_array())
        for (const auto& p : r["params"])
          line += " " + p["Name"].get<std::string>() + "=" + p["Value"].get<std::string>();
      records.push_back(line);
    }
    return records;
  }

  // The order of the members matters, as they are destroyed from the last to the first: the audit
  // link closes, then the child goes, and only after that its peers, database, manager side, Redis
  // database and vhost.
  tools::testing::Vhost vhost{"kvt-svgthemes"};
  tools::testing::RedisDb redis;
  // The manager's side of the mirrors the dashboard resynchronises before it serves.
  testing::ManagerSide manager{vhost.url(), redis};
  tools::testing::TempDir dir;
  // Has to be the same path that DashboardEnv passes as the temporary store, because the tests
  // remove and plant files there behind the dashboard's back.
  fs::path tmp = dir.path() / "storage" / "tmp";
  tools::testing::PgDatabase pg;
  Peers peers;
  int port = tools::testing::free_port();
  std::unique_ptr<tools::testing::Child> child;
  tools::http_client::Client client;
  std::unique_ptr<testing::AuditRecords> audit;
  std::vector<std::string> records;
};

json error_of(const char* code, int http, const char* title, const char* message) {
  return {{"code", code}, {"httpCode", http}, {"title", title}, {"message", message}};
}
const json kForbidden = error_of("forbidden", 403, "Forbidden", "not enough role rights");
// key names the check that refused: "exists" for a well-formed name with no file behind it,
// "svg_path" for a value that is not the name of a parked SVG. With "exists", errors becomes
// {"svg_path": {"key": "exists", "condition": ""}}.
json svg_path_refused(const char* key) {
  json j = error_of("validation error", 400, "Validation request error", "validation error");
  j["errors"] = {{"svg_path", {{"key", key}, {"condition", ""}}}};
  return j;
}
// Expected for a taken name in both tests: an SVG rename and a theme package upload.
const json kExists = {{"code", "validation error"},
                      {"httpCode", 400},
                      {"title", "Validation request error"},
                      {"message", "already exists"},
                      {"errors", {{"name", {{"key", "exists"}, {"condition", ""}}}}}};

TEST_F(RunningDashboard, SvgLibraryAndItsStaticRoute) {
  // The odd spacing, the trailing zero of 2.50 and z before a are deliberate input: they show
  // whether area_values comes back as the text that was sent.
  auto made = send("POST", "/api/v1/svg", "full",
                   R"({"name":"100% Map","svg_path":")" + parked("<svg><script>x()</script></svg>") +
                       R"(","area_values":{ "z": [1, 2.50], "a": "\\" }})");
  ASSERT_EQ(made.status, 200) << made.body << child->err_text();
  const auto map = made.j["svg"];
  const std::string id = std::to_string(map["id"].get<std::uint64_t>()), stored = map["svg_path"];
  // Searched in the raw body, since the parsed j would hide a difference: nlohmann::json sorts the
  // keys and holds 2.50 as the number 2.5.
  EXPECT_NE(made.body.find(R"("area_values":{ "z": [1, 2.50], "a": "\\" },"svg_path")"), std::string::npos)
      << made.body;
  // Plain serves three later checks: the taken name of the rename, a second author to sort by, and
  // the second audit record.
  ASSERT_EQ(send("POST", "/api/v1/svg", "super", R"({"name":"Plain","svg_path":")" + parked() + R"("})").status, 200);
  const std::string expired = parked();
  fs::remove(tmp / expired);  // as its timer would
  // This file and the next really exist in the temporary store, so their refusals below cannot
  // come from a missing file.
  std::ofstream(tmp / "4711") << "a parked component package";
  std::ofstream(tmp / "export-1.xlsx") << "another user's rows";
  const auto files = peers.stored();

  // The whole table is built before the first case is sent, so the parked() call in its last row
  // has already uploaded its file by then. The cases run in order against the same two pictures,
  // and each refusal has to leave them as they were.
  struct Case {
    const char* what;
    const char* caller;
    const char* method;  // UPLOAD: the part "object" named by body
    std::string path, body;
    int status;
    json answer;  // null: not compared
  } cases[] = {
      {"an upper-case ending", "full", "UPLOAD", "/api/v1/svg/upload", "A.SVG", 400,
       error_of("bad request", 400, "Bad request", "filename should ends with \".svg\"")},
      {"a part named .svg", "full", "UPLOAD", "/api/v1/svg/upload", ".svg", 200, nullptr},
      {"upload without code 64", "plain", "UPLOAD", "/api/v1/svg/upload", "a.svg", 403, kForbidden},
      {"create without code 64", "plain", "POST", "/api/v1/svg", R"({"name":"n"})", 403, kForbidden},
      {"update without code 64", "plain", "PUT", "/api/v1/svg/" + id, R"({"name":"n"})", 403, kForbidden},
      {"delete without code 64", "plain", "DELETE", "/api/v1/svg?ids=" + id, "", 403, kForbidden},
      {"get without code 64", "plain", "GET", "/api/v1/svg/" + id, "", 200, nullptr},
      // An svg_path naming no parked upload is the field's error.
      {"create after the upload's lifetime", "full", "POST", "/api/v1/svg",
       R"({"name":"late","svg_path":")" + expired + R"("})", 400, svg_path_refused("exists")},
      {"a climbing svg_path", "full", "POST", "/api/v1/svg", R"({"name":"c","svg_path":"../../etc/passwd"})", 400,
       svg_path_refused("svg_path")},
      {"another parked file", "super", "POST", "/api/v1/svg", R"({"name":"c","svg_path":"4711"})", 400,
       svg_path_refused("svg_path")},
      {"an update sending its own stored path", "full", "PUT", "/api/v1/svg/" + id,
       R"({"name":"x","svg_path":")" + stored + R"("})", 400, svg_path_refused("svg_path")},
      {"a rename to a taken name", "full", "PUT", "/api/v1/svg/" + id,
       R"({"name":"Plain","svg_path":")" + parked() + R"("})", 400, kExists},
  };
  for (const auto& c : cases) {
    // The method is turned into a string because comparing two const char* would compare
    // addresses. For UPLOAD the body column holds the file name, and the content is a fixed small
    // SVG.
    Answer a = std::string(c.method) == "UPLOAD" ? upload(c.path, c.caller, "object", c.body, "<svg/>")
                                                 : send(c.method, c.path, c.caller, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.j, c.answer) << c.what;
    }
  }
  EXPECT_EQ(peers.stored().size(), files.size() + 1);  // the rename's new file stays; nothing else was stored
  // %25 decodes to a single percent sign. Taken literally it matches just "100% Map"; taken as a
  // LIKE wildcard it would match Plain too and give a total of 2.
  auto list = send("GET", "/api/v1/svg?order_by=author&search=%25", "plain");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.j["total"], 1);
  EXPECT_EQ(list.j["rows"][0]["name"], "100% Map");
  EXPECT_EQ(list.j["users"]["7"]["username"], "full");
  auto by_author = send("GET", "/api/v1/svg?order_by=author", "plain");
  EXPECT_EQ(by_author.j["rows"][0]["name"], "Plain");  // Aaa before Zorina
  // The authors are users 7 and 9, and the entry for 9 cannot come from the user route of Peers,
  // which answers for 7 alone.
  EXPECT_EQ(by_author.j["users"].size(), 2u);

  // The static route: parked SVG uploads only, under a policy that runs no script.
  const std::string name = parked("<svg><script>x()</script></svg>");
  // HEAD has to carry the same headers as GET, but no body.
  for (const char* method : {"GET", "HEAD"}) {
    auto r = send(method, "/api/v1/svg/static/" + name, "plain");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, std::string(method) == "GET" ? "<svg><script>x()</script></svg>" : "");
    EXPECT_EQ(r.headers.get("Content-Type"), "image/svg+xml");
    // With no script-src given, scripts fall back to default-src 'none', and the bare sandbox
    // disables them as well. Inline styles stay allowed, so a picture that uses them still looks
    // right.
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  }
  // Decoded, the names include "..", "../secret", "svg-1/.." and "../4711". The plain "4711" and
  // "export-1.xlsx" were planted above, so their 404 shows that the kind of name is checked and
  // not just whether a file is there.
  for (std::string path : {"", "%2e%2e", "%2e%2e%2fsecret", "svg-1%2f..", "4711", "export-1.xlsx", "..%2f4711"}) {
    EXPECT_EQ(send("GET", "/api/v1/svg/static/" + path, "plain").status, 404) << path;
  }

  // A picture placed on a layer; the delete of it and 999 removes one stored file and the settings item.
  auto conn = pg.connect();
  ASSERT_TRUE(
      conn->exec_script(tools::platform::Ctx(),
                        "INSERT INTO project (id) VALUES (1); INSERT INTO layer (id, project_id) VALUES (1, 1); "
                        "INSERT INTO settings_item (layer_id, type, svg_id, payload) VALUES (1, 'svg', " +
                            id + ", '{}')"));
  // Counted anew, because the refused rename has added a file since the first count.
  const auto before = peers.stored();
  // Id 999 does not exist; mixing it in must neither fail the request nor keep the real picture
  // from being deleted.
  auto del = send("DELETE", "/api/v1/svg?ids=" + id + "&ids=999", "full");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  // Polled, so the test does not depend on the stored file being gone by the time the answer
  // arrives.
  EXPECT_TRUE(eventually(60s, [&] { return peers.stored().size() == before.size() - 1; })) << child->err_text();
  // The count alone would also be met if a wrong file had been removed.
  EXPECT_FALSE(peers.stored().contains(stored)) << stored;
  auto left = conn->query(tools::platform::Ctx(), "SELECT count(*) FROM settings_item");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->rows[0][0].to_text(), "0");

  // The refused requests must leave no record: one of theirs would arrive before the delete and
  // push it out of the third place.
  auto seen = audited(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "full SVGCreate id=" + id + " name=100% Map");
  // The 19 characters end right after "id=2", the second id of this test's fresh database; the
  // name that follows is not compared.
  EXPECT_EQ(seen[1].substr(0, 19), "root SVGCreate id=2");
  EXPECT_EQ(seen[2], "full SVGDelete id=" + id + " name=100% Map");
}

TEST_F(RunningDashboard, ThemesWithTheirPackages) {
  namespace tst = internal::services::theme_service::testing;
  // The blanks around Night are there to be trimmed: the audit line and the downloaded package
  // both carry the bare name.
  auto made = send("POST", "/api/v1/theme", "full",
                   R"({"name":" Night ","description":"dark blue","css":"a{}","pallets":["#000","#111"]})");
  ASSERT_EQ(made.status, 200) << made.body << child->err_text();
  const std::string id = std::to_string(made.j["row"]["id"].get<std::uint64_t>());
  const std::string valid = tst::craft_zip(dir.path(), {{"theme.json", R"({"name":"Up","pallets":["p"]})"}});
  // The cases also pin the order of the checks. An edit or delete without code 32 gets 403 even
  // for the missing theme 999, so the rights come before the lookup. An upload is read first:
  // without a top-level theme.json it gets 400, and the same caller reaches 403 only with a valid
  // package.
  struct Case {
    const char* what;
    const char* caller;
    const char* method;
    // For UPLOAD the body holds the bytes of the zip, otherwise the JSON to send.
    std::string path, body;
    int status;
    json answer;
  } cases[] = {
      {"create without code 32", "plain", "POST", "/api/v1/theme", R"({"name":"t"})", 403, kForbidden},
      {"edit of a missing theme without code 32", "plain", "PUT", "/api/v1/theme/999", R"({"name":"t"})", 403,
       kForbidden},
      {"delete of a missing theme without code 32", "plain", "DELETE", "/api/v1/theme?ids=999", "", 403, kForbidden},
      {"upload without code 32, no theme.json", "plain", "UPLOAD", "/api/v1/theme/upload",
       tst::craft_zip(dir.path(), {{"dir/theme.json", "{}"}}), 400,
       error_of("bad request", 400, "Bad request", "json file not found")},
      {"upload without code 32, a valid package", "plain", "UPLOAD", "/api/v1/theme/upload", valid, 403, kForbidden},
      // The bounds are the fixture's settings (1 MiB an entry, 3 MiB in all), below the built-in ones.
      {"an entry beyond its bound", "full", "UPLOAD", "/api/v1/theme/upload",
       tst::craft_zip(dir.path(), {{"theme.json", "{}"}, {"theme.js", "", 2u << 20}}), 400,
       error_of("bad request", 400, "Bad request", "bad request")},
      {"entries beyond the total bound", "full", "UPLOAD", "/api/v1/theme/upload",
       tst::craft_zip(dir.path(), {{"theme.json", R"({"name":"Big"})"},
                                   {"theme.css", "", 1u << 20},
                                   {"theme.js", "", 1u << 20},
                                   {"theme.css", "", 1u << 20},
                                   {"theme.js", "", 1u << 20}}),
       400, error_of("bad request", 400, "Bad request", "bad request")},
      {"a blank name",
       "full",
       "POST",
       "/api/v1/theme",
       R"({"name":"  "})",
       400,
       {{"code", "validation error"},
        {"httpCode", 400},
        {"title", "Validation request error"},
        {"message", "validation error"},
        {"errors", {{"name", {{"key", "required"}, {"condition", ""}}}}}}},
  };
  // In the total-bound case the four 1 MiB entries each just meet the entry bound, but together
  // they come to 4 MiB against the 3 MiB allowed. Here every answer is compared in full.
  for (const auto& c : cases) {
    Answer a = std::string(c.method) == "UPLOAD" ? upload(c.path, c.caller, "file", "t.zip", c.body)
                                                 : send(c.method, c.path, c.caller, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.j, c.answer) << c.what;
  }

  // The caller has no code 32: downloading needs less than uploading or editing.
  auto dl = send("GET", "/api/v1/theme/" + id + "/download", "plain");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers.get("Content-Disposition"), "attachment; filename=\"theme.zip\"");
  EXPECT_EQ(dl.headers.get("Content-Length"), std::to_string(dl.body.size()));
  const auto zip = dir.path() / "dl.zip";
  std::ofstream(zip, std::ios::binary) << dl.body;
  // Needs the zipinfo tool on the machine. With -1 it prints one entry name per line, so the
  // comparison below checks both the entries and their order; the theme has no script, hence no
  // theme.js.
  ASSERT_EQ(std::system(("zipinfo -1 '" + zip.string() + "' > '" + (dir.path() / "names").string() + "'").c_str()), 0);
  EXPECT_EQ(tst::read_file(dir.path() / "names"), "theme.json\ntheme.css\n");
  // The package carries the theme's name, so it collides with the theme it was made from. The
  // rename to "Night 1" then frees the name, and the very same bytes are accepted.
  auto again = upload("/api/v1/theme/upload", "full", "file", "theme.zip", dl.body);
  EXPECT_EQ(again.j, kExists);
  ASSERT_EQ(send("PUT", "/api/v1/theme/" + id, "full", R"({"name":"Night 1","pallets":["x"]})").status, 200);
  auto second = upload("/api/v1/theme/upload", "full", "file", "theme.zip", dl.body);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.j["row"]["name"], "Night");
  // Pallets are sent as plain strings and come back as objects with a name; index 1 is the second
  // one given at creation.
  EXPECT_EQ(second.j["row"]["pallets"][1]["name"], "#111");

  // BLUE is in neither theme's name and was created as "dark blue", so the search has to cover the
  // description and ignore case.
  auto list = send("GET", "/api/v1/theme?search=BLUE", "plain");
  EXPECT_EQ(list.j["total"], 1);
  EXPECT_EQ(list.j["rows"][0]["css"], "");
  EXPECT_EQ(list.j["users"]["7"]["username"], "full");
  // From here the user route answers 404. The list must still succeed with both themes, and users
  // has to be an empty object rather than null or an array.
  peers.only_token_check = true;
  auto unowned = send("GET", "/api/v1/theme", "plain");
  EXPECT_EQ(unowned.status, 200);
  EXPECT_EQ(unowned.j["total"], 2);
  EXPECT_EQ(unowned.j["users"], json::object());

  auto seen = audited(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "full ThemeCreate id=" + id + " name=Night");
  EXPECT_EQ(seen[1], "full ThemeEdit id=" + id + " name=Night 1");
  // The 15 characters stop one letter short of the full action name, so the id and name of the
  // uploaded theme are not compared.
  EXPECT_EQ(seen[2].substr(0, 15), "full ThemeCreat");
}

}  // namespace
}  // namespace dashboard::cmd::modules
