// The component routes of the running dashboard (the executable as a child process) against its own broker,
// database and Redis, with a loopback gateway and manager: discovery, token checks, users and groups, and
// the storage routes, whose requests are recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "dashboard/backend/cmd/modules/mirrors/testing_manager_side.hpp"
#include "dashboard/backend/cmd/modules/testing_running.hpp"

namespace dashboard::cmd::modules {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::http::Context;

// Tokens: "plain" user 7 with code 16, "other" user 9 with code 16, "nocode" user 8 without it, "super" a
// super user.
class Manager {
 public:
  // Plays both the gateway and the manager on one loopback server. Routes are registered first and
  // the server starts last, so no request can arrive before its route exists.
  explicit Manager(fs::path root) : root_(std::move(root)) {
    e_.GET("/proxy/gateway/api/v1/discovery/:name", [this](Context& c) {
      // Whatever name is looked up, the answer points back to this same server, so the dashboard's
      // manager calls land on the routes below. server_ is read when a request comes, by which
      // time the constructor has set it.
      c.json(200,
             {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", server_->url("")}, {"status", true}});
    });
    e_.POST("/proxy/gateway/api/v1/discovery", [](Context& c) { c.json(200, {{"uuid", 77}}); });
    e_.DELETE("/proxy/gateway/api/v1/discovery/:id", [](Context& c) { c.json(200, nlohmann::json::object()); });
    e_.POST("/api/module/v1/check-access", [](Context& c) {
      // Parsing without exceptions gives a non-object for a broken body; the token is then empty
      // and the answer is 401.
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      const std::string token = body.is_object() ? body.value("token", "") : "";
      nlohmann::json info;
      // The codes decide what the cases see: "nocode" holds only 4 and is refused with 403 where
      // 16 is needed, while "super" holds no code at all and passes by its flag.
      if (token == "plain") info = {{"user_id", 7}, {"has_access_codes", {16}}, {"is_super_user", false}};
      else if (token == "other") info = {{"user_id", 9}, {"has_access_codes", {16}}, {"is_super_user", false}};
      else if (token == "nocode") info = {{"user_id", 8}, {"has_access_codes", {4}}, {"is_super_user", false}};
      else if (token == "super")
        info = {{"user_id", 1}, {"has_access_codes", nlohmann::json::array()}, {"is_super_user", true}};
      else return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0}, {"user_access_info", info}});
    });
    e_.GET("/api/module/v1/user", [](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      const auto& q = c.request().query();
      // Invents a user for each id asked for: ids=7 gives the username "u7", which the owner and
      // users checks expect.
      if (auto it = q.find("ids"); it != q.end())
        for (auto& id : it->second) a.push_back({{"id", std::stoull(id)}, {"username", "u" + id}});
      c.json(200, a);
    });
    e_.GET("/api/module/v1/group", [](Context& c) { c.json(200, nlohmann::json::array()); });
    e_.POST("/api/v1/storage", [this](Context& c) {
      // The manager unpacks a package and refuses one whose entry would leave its folder.
      if (c.body().find("../") != std::string_view::npos) {
        // A ZIP stores entry names uncompressed, so searching the raw body finds "../escape.js".
        // ClientErrorsAreNotInternalErrors expects this message and error to come back through the
        // dashboard.
        return c.json(400, {{"code", "bad request"},
                            {"httpCode", 400},
                            {"title", "Bad request"},
                            {"message", "storage Handler Upload saveZip failed"},
                            {"error", "zip entry ../escape.js leaves the folder"}});
      }
      // The first upload becomes "component/1" with "component/1.zip" beside it, so each stored
      // package adds two entries to the folder.
      const std::string name = "component/" + std::to_string(++seq_);
      fs::create_directories(root_ / name);
      std::ofstream(root_ / (name + ".zip")) << "zip";
      // Guards calls_, which the test's thread may read through calls() while the server is
      // answering; seq_ is atomic and needs no lock.
      std::lock_guard l(m_);
      calls_.push_back("POST");
      // Both paths are relative to root_, the same form that DELETE receives and stored() returns.
      c.json(200, {{"row", name}, {"zip", name + ".zip"}});
    });
    e_.DELETE("/api/v1/storage", [this](Context& c) {
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      std::lock_guard l(m_);
      // remove_all handles the package folder and the .zip file alike, and a path that is already
      // gone is no error.
      for (const auto& p : body["paths"]) fs::remove_all(root_ / p.get<std::string>());
      calls_.push_back("DELETE " + body["paths"].dump());
      c.status(200);
    });
    server_ = std::make_unique<tools::http::testing::TestServer>(e_);
  }
  std::string url() const { return server_->url(""); }
  // Returns a copy made under the lock, so the caller can read it while further requests are
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  // Lists only the direct entries of the component folder, for example "component/1" and
  // "component/1.zip". Before the first upload the folder does not exist and the set is empty. It
  // reads the disk, not calls_, so it shows what is left after deletions.
  std::set<std::string> stored() const {
    std::set<std::string> out;
    if (fs::exists(root_ / "component"))
      for (const auto& e : fs::directory_iterator(root_ / "component"))
        out.insert("component/" + e.path().filename().string());
    return out;
  }

 private:
  fs::path root_;
  std::atomic<int> seq_{0};
  std::mutex m_;
  std::vector<std::string> calls_;
  tools::http::Engine e_;
  // Declared last and so destroyed first, while the engine, the mutex and the paths its handlers
  // use still exist.
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

// Builds a small package in memory: config.json with the given content and a one-byte index.js.
std::string package(const nlohmann::json& config) {
  auto w = tools::zip::Writer::ToMemory();
  EXPECT_TRUE(w && w->add_bytes("config.json", config.dump()) && w->add_bytes("index.js", "1"));
  return *w->close();
}

// The temporary stream closes at the end of the statement, so the archive is complete on disk
// before the dashboard is started. Binary mode keeps its bytes unchanged.
void write_package(const fs::path& path, const nlohmann::json& config) {
  std::ofstream(path, std::ios::binary) << package(config);
}

// Each letter takes two bytes in UTF-8, so 250 letters are 500 bytes. That lets the name tests
// tell a limit counted in letters from one counted in bytes.
std::string cyrillic(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ж";
  return s;
}

// Each test gets a new fixture, hence its own database, Redis, vhost, folders and dashboard
// process. Declaration order matters: manager_side uses vhost and redis, manager uses storage_dir,
// and child comes last so that it is destroyed before the servers it talks to.
class ComponentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env = testing::DashboardEnv({.vhost = vhost,
                                 .redis = redis,
                                 .database_dsn = pg.url(),
                                 .discovery_url = manager.url(),
                                 .http_port = port,
                                 .dir = dir.path()});
    // Both folders lie in this test's temporary directory, so runs share no files.
    env["KESTROVANE_DASHBOARD_PATH_TMP_STORAGE"] = (dir.path() / "tmp").string();
    env["KESTROVANE_DASHBOARD_PATH_SYSTEM_COMPONENTS"] = (dir.path() / "system").string();
    // The folder must exist and be filled before the child starts, because the migrations at its
    // start install what they find there.
    fs::create_directories(dir.path() / "system");
    // The file name without .zip becomes the component's key. This package has two labels and the
    // next only an English one, so the names chosen at install can be compared.
    write_package(dir.path() / "system" / "ru-pkg.zip",
                  {{"label", {{"en", "Russian"}, {"ru", "Русский"}}}, {"version", "1.0.0"}});
    write_package(dir.path() / "system" / "en-pkg.zip", {{"label", {{"en", "English"}}}, {"version", "1.0.0"}});
    child = testing::StartDashboard(env, dir.path());
    // Waits until the port answers. A failure here ends SetUp, the test body is skipped, and the
    // child's error output explains why.
    ASSERT_TRUE(testing::Serving(client, port)) << child->err_text();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Sends JSON only when a body is given; null sends an empty one. If no answer arrives, the test
  // is marked failed and a default Response returned, so callers need no check of their own.
  tools::http_client::Response call(const std::string& method, const std::string& path, const std::string& token,
                                    const nlohmann::json& body = nullptr) {
    tools::http_client::Headers h;
    // An empty token leaves the header out altogether, which is what the "no token" case needs.
    if (!token.empty()) h.set("Authorization", token);
    auto r = body.is_null() ? client.Do(tools::platform::Ctx(), {method, url(path), h, ""})
                            : client.send_json(tools::platform::Ctx(), method, url(path), body, h);
    EXPECT_TRUE(r) << method << " " << path;
    return r ? *r : tools::http_client::Response{};
  }
  // Returns the path the upload was parked under, or an empty string if the answer has none, as
  // after a refusal. Status and body are filled only when asked for.
  std::string upload(const std::string& token, const std::string& bytes, int* status = nullptr,
                     std::string* body = nullptr) {
    tools::http::MultipartWriter w;
    w.file("file", "dir/bars.zip", bytes, "application/zip");
    auto r = client.send_multipart(tools::platform::Ctx(), "POST", url("/api/v1/component/upload"), std::move(w),
                                   {{"Authorization", token}});
    EXPECT_TRUE(r);
    if (status) *status = r->status;
    if (body) *body = r->body;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() && j.contains("path") ? j["path"].get<std::string>() : "";
  }

  tools::testing::TempDir dir;
  tools::testing::TempDir storage_dir;
  tools::testing::PgDatabase pg;
  tools::testing::RedisDb redis;
  tools::testing::Vhost vhost{"kvt-components"};
  // The run resynchronises its mirrors first: a manager side answers on the vhost.
  testing::ManagerSide manager_side{vhost.url(), redis};
  Manager manager{storage_dir.path()};
  int port = tools::testing::free_port();
  tools::http_client::Client client;
  std::map<std::string, std::string> env;
  std::unique_ptr<tools::testing::Child> child;
};

// The steps build on each other: the parked upload is used by the later create, and the totals
// count the rows made up to that point.
TEST_F(ComponentRoutes, TriedAsNewUsersAndAsASuperUser) {
  const auto cfg = nlohmann::json{{"label", {{"ru", "Столбцы"}}}, {"version", "1.0.0"}};
  // Uploads need no role right; a non-ZIP answers the check's error.
  int status = 0;
  std::string body;
  // "nocode" lacks code 16, so a 400 here instead of 403 shows that the file check answered and
  // not the role check.
  upload("nocode", "not a zip", &status, &body);
  EXPECT_EQ(status, 400);
  auto refused = nlohmann::json::parse(body);
  EXPECT_EQ(refused["code"], "bad request");
  EXPECT_EQ(refused["message"], "");
  EXPECT_EQ(refused["error"].get<std::string>().rfind("component_service service ValidateZipFile NewReader failed", 0),
            0u)
      << body;
  // A config.json inflating beyond the bound (1 MiB by default) fails the check at upload.
  {
    // 2u << 20 is 2,097,152 spaces, twice the limit of 1,048,576. The JSON is well formed, so only
    // its size can be the reason for refusal.
    auto w = tools::zip::Writer::ToMemory();
    ASSERT_TRUE(w && w->add_bytes("config.json", "{\"icon\":\"" + std::string(2u << 20, ' ') + "\"}"));
    upload("nocode", *w->close(), &status, &body);
    EXPECT_EQ(status, 400);
    EXPECT_NE(body.find("config.json exceeds 1048576 bytes"), std::string::npos) << body;
  }
  // The blank and 251-letter cases name this path too, so a refused create must leave the upload
  // usable for the valid one that follows.
  const auto parked = upload("plain", package(cfg), &status, &body);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(nlohmann::json::parse(body)["label"], (nlohmann::json{{"ru", "Столбцы"}}));

  // A null body sends none, and a null answer means that only the status is compared. The two
  // cases with id 999 differ by token: an ordinary user gets 403 for an id that does not exist, a
  // super user 404.
  struct Case {
    std::string what, method, path, token;
    nlohmann::json body;
    int status;
    nlohmann::json answer;  // null: not compared
  } cases[] = {
      {"no token", "GET", "/api/v1/component", "", nullptr, 401, {{"message", "Unauthorized"}, {"code", 0}}},
      {"no code 16",
       "GET",
       "/api/v1/component/1",
       "nocode",
       nullptr,
       403,
       {{"code", "forbidden"}, {"httpCode", 403}, {"title", "Forbidden"}, {"message", "not enough role rights"}}},
      {"id 0", "GET", "/api/v1/component/0", "plain", nullptr, 400, nullptr},
      {"limit 0", "GET", "/api/v1/component?limit=0", "plain", nullptr, 400, nullptr},
      {"limit 251", "GET", "/api/v1/component?limit=251", "plain", nullptr, 400, nullptr},
      {"lower-case direction", "GET", "/api/v1/component?order_direction=asc", "plain", nullptr, 400, nullptr},
      {"delete without ids", "DELETE", "/api/v1/component", "plain", nullptr, 400, nullptr},
      {"blank name",
       "POST",
       "/api/v1/component",
       "plain",
       {{"name", "   "}, {"path", parked}},
       400,
       {{"code", "validation error"},
        {"httpCode", 400},
        {"title", "Validation request error"},
        {"message", "validation error"},
        {"errors", {{"name", {{"key", "required"}, {"condition", ""}}}}}}},
      {"251 letters",
       "POST",
       "/api/v1/component",
       "plain",
       {{"name", cyrillic(251)}, {"path", parked}},
       400,
       {{"code", "validation error"},
        {"httpCode", 400},
        {"title", "Validation request error"},
        {"message", "validation error"},
        {"errors", {{"name", {{"key", "max"}, {"condition", "250"}}}}}}},
      {"climbing path", "POST", "/api/v1/component", "plain", {{"name", "x"}, {"path", "../../x"}}, 400, nullptr},
      {"missing for a user", "PUT", "/api/v1/component/999", "other", {{"name", "x"}, {"path", "y"}}, 403, nullptr},
      {"missing for a super user",
       "PUT",
       "/api/v1/component/999",
       "super",
       {{"name", "x"}, {"path", "y"}},
       404,
       nullptr},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.method, tc.path, tc.token, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.what << ": " << r.body;
    if (!tc.answer.is_null()) {
      // A reply that is not JSON parses to a discarded value, which equals no expected answer, so
      // the case fails without throwing.
      EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), tc.answer) << tc.what;
    }
  }
  // The table compared only the status for id 0 and for the climbing path; these requests check
  // the reason given as well.
  auto gt = nlohmann::json::parse(call("GET", "/api/v1/component/0", "plain").body);
  EXPECT_EQ(gt["errors"]["id"]["key"], "gt");
  auto climb =
      nlohmann::json::parse(call("POST", "/api/v1/component", "plain", {{"name", "x"}, {"path", "../../x"}}).body);
  EXPECT_EQ(climb["message"], "Cannot validate zip-component");

  // 250 Cyrillic letters pass; POST answers under row, GET the bare object.
  auto created = call("POST", "/api/v1/component", "plain", {{"name", cyrillic(250)}, {"path", parked}});
  // Stops the test here on failure, since every step below needs the created row.
  ASSERT_EQ(created.status, 200) << created.body;
  auto row = nlohmann::json::parse(created.body)["row"];
  EXPECT_EQ(row["access_right"], 3);
  // The upload was sent as "dir/bars.zip", so the folder part has been dropped.
  EXPECT_EQ(row["file_name"], "bars.zip");
  const auto id = row["id"].get<std::uint64_t>();
  auto one = nlohmann::json::parse(call("GET", "/api/v1/component/" + std::to_string(id), "plain").body);
  EXPECT_EQ(one["id"], id);
  // The username comes from the Manager's user route, which answers "u7" for the uploader's id 7.
  EXPECT_EQ(one["owner"]["username"], "u7");
  auto listed = nlohmann::json::parse(call("GET", "/api/v1/component", "plain").body);
  EXPECT_EQ(listed["total"], 3);  // with the two system components
  EXPECT_EQ(listed["users"]["7"]["username"], "u7");
  // User 9 sees the two system components but not the one user 7 has just created: 3 - 1 = 2.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/v1/component", "other").body)["total"], 2);

  // Sends the row's own stored path instead of a new upload, so an edit can change the name and
  // keep the package.
  auto renamed =
      call("PUT", "/api/v1/component/" + std::to_string(id), "plain", {{"name", "Bars"}, {"path", row["path"]}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(nlohmann::json::parse(renamed.body)["row"]["name"], "Bars");
  // Id 999 has no row, yet the request still succeeds for the id that has one.
  auto gone = call("DELETE", "/api/v1/component?ids=" + std::to_string(id) + "&ids=999", "super");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "");
  // Its package files go after the answer; the system components' stay.
  ASSERT_TRUE(tools::testing::eventually([&] {
    // Looks for both the folder and the .zip, since deletion must remove the two. It polls because
    // the files may still be there when the answer arrives.
    const auto files = manager.stored();
    return !files.contains(row["path"].get<std::string>()) && !files.contains(row["zip_path"].get<std::string>());
  }));
  // Two system components with a folder and a .zip each make 4 entries; a higher number would mean
  // that something of the deleted package was left.
  EXPECT_EQ(manager.stored().size(), 4u);
}

// Client errors that reached the store (an id above its bigint range) or came back from the manager: each
// answers its status with the field's error or the manager's reason, never 500 and never the database's text.
TEST_F(ComponentRoutes, ClientErrorsAreNotInternalErrors) {
  // config.json is valid, so the only thing wrong with this archive is the entry name that climbs
  // out of the folder.
  auto w = tools::zip::Writer::ToMemory();
  ASSERT_TRUE(w && w->add_bytes("config.json", R"({"label":{"ru":"x"},"version":"1.0.0"})") &&
              w->add_bytes("../escape.js", "1"));
  int status = 0;
  std::string body;
  const std::string slip = upload("plain", *w->close(), &status, &body);
  ASSERT_EQ(status, 200) << body;  // the dashboard's own check passes it
  // This is 2^63, one more than the largest signed 64-bit value, 9223372036854775807. It still
  // fits an unsigned 64-bit integer, so it can parse as a number and yet be too large for the id
  // column.
  const std::string big = "9223372036854775808";
  // Field and message are alternatives: one names the expected key under "errors", the other the
  // expected message. With both empty, as in the 404 case, only the status and the absence of
  // database text are checked.
  struct Case {
    std::string method, path;
    nlohmann::json body;
    int status;
    std::string field;  // the key under "errors"; empty: see message
    std::string message;
  } cases[] = {
      {"GET", "/api/v1/project/" + big, nullptr, 400, "id", ""},
      {"PUT", "/api/v1/project/" + big, {{"name", "x"}}, 400, "id", ""},
      {"GET", "/api/v1/project/" + big + "/layer", nullptr, 400, "id", ""},
      {"GET", "/api/v1/project/1/layer/" + big, nullptr, 400, "layer_id", ""},
      {"DELETE", "/api/v1/project?ids=" + big, nullptr, 400, "ids", ""},
      {"GET", "/api/v1/widget/" + big, nullptr, 400, "id", ""},
      {"GET", "/api/v1/widget?layer_id=" + big, nullptr, 400, "layer_id", ""},
      {"GET", "/api/v1/component/" + big, nullptr, 400, "id", ""},
      {"PUT", "/api/v1/component/" + big, {{"name", "x"}, {"path", "y"}}, 400, "id", ""},
      {"DELETE", "/api/v1/component?ids=1&ids=" + big, nullptr, 400, "ids", ""},
      {"GET", "/api/v1/svg/" + big, nullptr, 400, "id", ""},
      {"DELETE", "/api/v1/svg?ids=" + big, nullptr, 400, "ids", ""},
      {"GET", "/api/v1/theme/" + big, nullptr, 400, "id", ""},
      {"GET", "/api/v1/theme/" + big + "/download", nullptr, 400, "id", ""},
      {"GET", "/api/v1/entity/project/" + big + "/dependencies", nullptr, 400, "id", ""},
      // The largest id in range is no row.
      {"GET", "/api/v1/svg/9223372036854775807", nullptr, 404, "", ""},
      {"POST", "/api/v1/svg", {{"name", "x"}, {"svg_path", "../../../etc/passwd"}}, 400, "svg_path", ""},
      {"POST",
       "/api/v1/component",
       {{"name", "slip"}, {"path", slip}},
       400,
       "",
       "storage Handler Upload saveZip failed"},
  };
  // The super user is used throughout so that a 403 for lacking rights cannot hide the answer
  // under test.
  for (const auto& tc : cases) {
    auto r = call(tc.method, tc.path, "super", tc.body);
    const std::string what = tc.method + " " + tc.path;
    EXPECT_EQ(r.status, tc.status) << what << ": " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!tc.field.empty()) {
      // The checks run left to right, so a reply that is no object, or has no "errors", fails the
      // expectation before it is indexed.
      EXPECT_TRUE(j.is_object() && j.contains("errors") && j["errors"].contains(tc.field)) << what << ": " << r.body;
    }
    if (!tc.message.empty()) {
      EXPECT_EQ(j.value("message", ""), tc.message) << what << ": " << r.body;
    }
    // Runs for every case, including those that expect a field or a message, so a correct status
    // with leaked database text still fails.
    for (const char* db_text : {"bigint", "out of range", "SQLSTATE", "ERROR:", "22003"})
      EXPECT_EQ(r.body.find(db_text), std::string::npos) << what << ": " << r.body;
  }
  // Repeats the refused create with the same parked path to read the manager's own reason, which
  // is passed on under "error".
  auto slipped =
      nlohmann::json::parse(call("POST", "/api/v1/component", "super", {{"name", "slip"}, {"path", slip}}).body);
  EXPECT_EQ(slipped.value("error", ""), "zip entry ../escape.js leaves the folder");
  // Neither refused create may leave a row behind, so a search for the name finds nothing.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/v1/component?search=slip", "super").body)["total"], 0);
}

// The start's migrations installed the folder's packages; the command restores a deleted one.
TEST_F(ComponentRoutes, SystemComponentsInstalledAtStartAndRestored) {
  // Asks the running dashboard each time, so it also shows changes made by the separate restore
  // process. Rows that are not default components are skipped.
  auto names = [&] {
    std::map<std::string, std::string> out;  // key -> name
    auto page = nlohmann::json::parse(call("GET", "/api/v1/component", "super").body);
    for (const auto& r : page["rows"])
      if (r["is_default_component"] == true) out[r["system_component_ref"]] = r["name"];
    return out;
  };
  // ru-pkg carries both labels and is named by the Russian one; en-pkg has only the English label
  // and takes that.
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{"en-pkg", "English"}, {"ru-pkg", "Русский"}}));
  // Runs the same executable to its end with the fixture's settings, so it works on the database
  // the child is serving. The arguments follow the command name: {"ru-pkg"} restores that key.
  auto restore = [&](std::vector<std::string> args) {
    std::vector<std::string> all{tools::testing::built_binary("dashboard").string(), "--config",
                                 (dir.path() / "none.json").string(), "restore-default-component"};
    all.insert(all.end(), args.begin(), args.end());
    return tools::testing::run_to_end(all, tools::testing::environment_without("KESTROVANE_", env), dir.path());
  };
  // Restoring a component that is still installed is no error: the exit status is 0 and the log
  // says that it exists. Output and error text are joined, so the check does not depend on which
  // stream the log uses.
  auto exists = restore({"ru-pkg"});
  EXPECT_EQ(exists.status, 0) << exists.err;
  EXPECT_NE((exists.out + exists.err).find("Default component ru-pkg exists"), std::string::npos) << exists.err;
  // No archive of this name is in the system folder, so Restore fails and the command returns 1.
  // The expected text begins with the prefix that entry adds when it wraps the error.
  auto missing = restore({"no-archive"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE((missing.out + missing.err)
                .find("cmd RestoreDefaultComponent RestoreDefaultComponent failed: component_use_case useCase "
                      "RestoreDefaultComponent FindDefaultComponentFilePath failed"),
            std::string::npos)
      << missing.err;

  auto page = nlohmann::json::parse(call("GET", "/api/v1/component?search=Русский", "super").body);
  // Exactly one match is required, because the next line takes the first row as the one to delete.
  ASSERT_EQ(page["total"], 1);
  const auto id = page["rows"][0]["id"].get<std::uint64_t>();
  ASSERT_EQ(call("DELETE", "/api/v1/component?ids=" + std::to_string(id), "super").status, 200);
  // Confirms that the component is gone, so its presence at the end can only come from the restore
  // that follows.
  EXPECT_EQ(names().count("ru-pkg"), 0u);
  auto back = restore({"ru-pkg"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE((back.out + back.err).find("Default component ru-pkg restore complete"), std::string::npos) << back.err;
  // The same map as after the start: the restored component has its old key and name again, and
  // en-pkg is untouched.
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{"en-pkg", "English"}, {"ru-pkg", "Русский"}}));
}

}  // namespace
}  // namespace dashboard::cmd::modules
