// scripts/run.sh itself, with a run folder, ports, databases, Redis indexes and a broker virtual host of
// this test's own, on the binaries of the current build; every request goes to the gateway's address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/message/multipart_writer.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "tests/system/run_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace tt = tools::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using tools::platform::Ctx;

using tests_system::HeldPort;
using tests_system::kServices;
using tests_system::source_dir;

// True when nothing listens on the loopback port (a bind succeeds).
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets the bind succeed while closed connections of a stopped service still linger on the port;
  // on Linux a socket that listens there makes it fail all the same.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound but does not listen, and it is closed at once, so the check itself leaves
  // the port as it found it.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// KEY=VALUE lines of the secrets file.
std::map<std::string, std::string> read_env_file(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  // A file that cannot be opened gives no lines, so the result is an empty map and not an error.
  for (std::string line; std::getline(in, line);) {
    // The split is at the first '=', so a value may hold more of them: "A=b=c" gives the key A and
    // the value "b=c". A line without one is skipped, and a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// base is taken by value, so the caller's object stays as it was. The merge works on top-level
// members: a member of more replaces the one of the same name whole.
json with(json base, const json& more) {
  base.update(more);
  return base;
}

// The text of the first member named key anywhere in j (objects and arrays, depth first); empty when none.
std::string member(const json& j, const std::string& key) {
  if (j.is_object()) {
    // An object's own text member is taken before its children are searched. One that is there but
    // not a text does not end the search; it goes on into the members.
    if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
    for (const auto& [k, v] : j.items()) {
      if (auto m = member(v, key); !m.empty()) return m;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (auto m = member(v, key); !m.empty()) return m;
    }
  } else if (j.is_string()) {
    // A member holding JSON text (an event's data kept as written).
    auto inner = json::parse(j.get<std::string>(), nullptr, false);
    // For {"data": "{\"storage_path\": \"a/b\"}"} the text under data parses to an object and the
    // search for storage_path goes on in it, giving "a/b". Text that parses to a bare number or
    // does not parse at all ends here.
    if (inner.is_object() || inner.is_array()) return member(inner, key);
  }
  return "";
}

// Hands back the reference it was given, so a folder can be created in the middle of an
// initializer list. A folder that already exists is fine; a failure to create one throws.
const fs::path& made(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

// One system run: the script as a child, its pids as it reported them.
class System {
 public:
  // The folder is created while the child's arguments are being worked out, so it exists before
  // the child gets it.
  System(std::vector<std::string> env, const fs::path& dir)
      : child_({(source_dir() / "scripts/run.sh").string()}, std::move(env), made(dir)) {}
  ~System() {
    // A failed test still leaves no service behind: the script first, then any service it reported.
    if (!ended_) {
      // SIGTERM gives the script the chance to stop its services itself. SIGKILL comes only after
      // 90 seconds, since a script killed that way can no longer stop anything.
      child_.signal(SIGTERM);
      if (!child_.wait_for(90s)) child_.signal(SIGKILL);
    }
    // Runs also after an orderly end, for a service that outlived the script. Signal 0 delivers
    // nothing and only tells whether the pid exists.
    for (const auto& [name, pid] : pids()) {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  }
  // Waits for the ready line; false when the script ended first or the bound passed.
  bool wait_up(std::chrono::seconds bound = 400s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      // The text is looked at before the wait, so a ready line that is already there counts even
      // if the script has ended since.
      if (child_.out_text().find("run: the system is up") != std::string::npos) return true;
      // The wait is also the pause between two looks at the output. When the script has ended, its
      // status is kept here so that wait and the destructor do not wait for it again.
      if (auto st = child_.wait_for(200ms)) {
        ended_ = true;
        status_ = *st;
        return false;
      }
    }
    // The bound has passed with the script still running: ended_ stays false, so the destructor
    // stops it.
    return false;
  }
  // Meant for a script that still runs: the signal is sent without a look at ended_.
  int stop_and_wait(int sig = SIGTERM) {
    child_.signal(sig);
    return wait();
  }
  int wait() {
    // The status is collected once and kept, so a second call gives the same answer at once. After
    // this the destructor sends the script no signal.
    if (!ended_) {
      status_ = child_.wait(420s);
      ended_ = true;
    }
    return status_;
  }
  std::map<std::string, pid_t> pids() const {
    std::map<std::string, pid_t> out;
    static const std::regex up(R"(run: (\w+) up on \S+ \(pid (\d+),)");
    // Kept in a variable of its own because the iterators point into it during the loop. A service
    // reported twice keeps its later pid.
    std::string text = child_.out_text();
    for (std::sregex_iterator it(text.begin(), text.end(), up), e; it != e; ++it) {
      out[(*it)[1]] = static_cast<pid_t>(std::stol((*it)[2]));
    }
    return out;
  }
  // Standard output comes first and standard error after it, so positions show the order of events
  // only within one of the two.
  std::string output() const { return child_.out_text() + child_.err_text(); }

 private:
  tt::Child child_;
  // True once the exit status has been collected; status_ means something only from then on.
  bool ended_ = false;
  int status_ = -1;
};

// Adds the sample database to the run and the helpers that talk to the gateway. Naming "_sample"
// in the constructor is what gets that database dropped by the base class; env hands the script
// the same name, and the two have to stay alike.
class RunScript : public tests_system::RunFixture {
 protected:
  RunScript() : RunFixture("kvsys", {"_sample"}) {}
  std::vector<std::string> env() const {
    return run_env({{"KV_RUN_SAMPLE_DB", prefix_ + "_sample"}, {"KV_RUN_STOP_SECONDS", "60"}});
  }
  std::string gw(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", ports_.at("gateway"), path);
  }
  // Read from the file at each call, so it shows what the script has written by then; before the
  // first start the map is empty.
  std::map<std::string, std::string> secrets() const { return read_env_file(run_dir_ / "secrets.env"); }
  // The admin's bearer token, through the gateway.
  std::string log_in() {
    // The password is the one in the run's secrets file, so this works only once the system is up.
    auto r = http_.send_json(Ctx(), "POST", gw("/proxy/manager/api/v1/auth/api/login"),
                             {{"username", "admin"}, {"password", secrets()["KESTROVANE_CORE_DEFAULT_USER_PASSWORD"]}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().what());
    if (!r || r->status != 200) return "";
    auto j = json::parse(r->body);
    // Kept for the notification address and for the look-ups of authors by user id, so log_in has
    // to come before those.
    admin_id_ = j["row"]["id"].get<std::int64_t>();
    return j["access_token"].get<std::string>();
  }
  json get(const std::string& path, const std::string& token) {
    auto r = http_.send(Ctx(), "GET", gw(path), "", "", {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : r.error().what());
    // A failed request has been recorded above and gives null, and a body that is not JSON gives a
    // discarded value, so the caller goes on without an exception from here.
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
  void expect_ports_free() {
    // ports_ holds the browser driver beside the services, so a driver left running is found too.
    for (const auto& [name, port] : ports_) EXPECT_TRUE(port_free(port)) << name << " still listens on " << port;
  }

  std::int64_t admin_id_ = 0;
};

// Two runs share one run folder. The first exercises the services through the gateway and is
// stopped with SIGTERM; its files are then searched for secrets. The second has to find the same
// secrets and the data source made in the first, and is brought down by killing one service. The
// blocks matter: a System is destroyed at the end of its block, before the next step starts.
TEST_F(RunScript, BringsUpTheSystemBehindTheGatewayStopsInOrderAndRestartsOnItsData) {
  // With 0 here run_env would hand the script the port range 0-19, so the test ends before it
  // starts anything.
  ASSERT_NE(script_ports_, 0);
  // Declared outside the block because the second run looks up the source that the first one
  // creates.
  std::int64_t source_id = 0;
  {
    System sys(env(), dir_.path() / "first");
    ASSERT_TRUE(sys.wait_up()) << sys.output();

    // One run per run folder.
    auto second = tt::run_to_end({(source_dir() / "scripts/run.sh").string()}, env(), dir_.path(), 60s);
    // The refused run uses the same environment, hence the same run folder, while the first system
    // is up; the checks that follow need that system to be still working.
    EXPECT_EQ(second.status, 1);
    EXPECT_NE((second.out + second.err).find("already running"), std::string::npos) << second.out << second.err;

    // Each service's health check through the gateway.
    for (const auto& s : kServices) {
      // The gateway is the one passing these requests on, so the other answers already show that
      // it works.
      if (s == "gateway") continue;
      auto r = http_.send(Ctx(), "GET", gw("/proxy/" + s + "/api/health-check"), "", "");
      ASSERT_TRUE(r) << s << ": " << r.error().what();
      EXPECT_EQ(r->status, 200) << s << ": " << r->body;
      EXPECT_EQ(json::parse(r->body, nullptr, false).value("success", 0), 1) << s << ": " << r->body;
    }
    auto registry = http_.send(Ctx(), "GET", gw("/proxy/gateway/api/v1/discovery"), "", "");
    ASSERT_TRUE(registry && registry->status == 200);

    const std::string token = log_in();
    ASSERT_FALSE(token.empty());

    // The fifteen source plug-ins, the test plug-ins not among them.
    // The manager registers the plug-ins it found as each one starts.
    std::set<std::string> plugins;
    // At most 300 looks with 200 ms between them, about a minute. The set is emptied before each
    // look, so it holds one listing and not a mixture of several.
    for (int i = 0; i < 300 && plugins.size() < 15; ++i) {
      if (i > 0) std::this_thread::sleep_for(200ms);
      plugins.clear();
      const json list = get("/proxy/manager/api/v1/plugin", token);
      for (const auto& p : list["rows"]) plugins.insert(p["sys_name"]);
    }
    // Comparing whole sets makes a failure show the names, be it a missing plug-in or one too
    // many.
    EXPECT_EQ(plugins, (std::set<std::string>{"analytics-source", "clickhouse-source", "druid-source", "json-source",
                                              "kaggle-source", "mssql-source", "mysql-source", "oracle-source",
                                              "postgres-source", "questdb-source", "trello-source", "vertica-source",
                                              "xls-source", "xml-source", "youtrack-source"}));

    // A data source on the sample database, its tables and columns.
    auto made = http_.send_json(Ctx(), "POST", gw("/proxy/manager/api/v1/data-source"),
                                {{"name", "sample"},
                                 {"plugin_name", "postgres-source"},
                                 {"fields", json::array({{{"name", "host"}, {"value", "127.0.0.1"}},
                                                         {{"name", "port"}, {"value", std::to_string(tt::pg_port())}},
                                                         {{"name", "database"}, {"value", prefix_ + "_sample"}},
                                                         {{"name", "login"}, {"value", "postgres"}},
                                                         {{"name", "password"}, {"value", "-"}}})}},
                                {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().what());
    source_id = json::parse(made->body)["id"].get<std::int64_t>();
    // Column names by table name, as sets, so the order in which the database lists them does not
    // matter.
    std::map<std::string, std::set<std::string>> tables;
    const json remote = get("/proxy/manager/api/v1/datasource-external/" + std::to_string(source_id), token);
    for (const auto& t : remote["rows"]) {
      for (const auto& c : t["columns"]) tables[t["name"]].insert(c["name"]);
    }
    // Indexing a table that was not listed adds an empty set, so a missing sales table shows as a
    // failed comparison and not as an exception.
    EXPECT_EQ(tables["sales"],
              (std::set<std::string>{"id", "sold_on", "region_id", "product_id", "quantity", "amount"}));
    EXPECT_TRUE(tables.contains("regions") && tables.contains("products"));

    // The browser WebSocket through the gateway's tunnel (with the session cookie, as a browser) receives a
    // push. The gateway answers the upgrade before it has dialled the manager, and a push that finds no
    // browser is lost, so the push is sent again until the one connection's reader has it.
    std::string message, read_error;
    {
      auto ws = tools::websocket::client::Dial(
          fmt::format("ws://127.0.0.1:{}/proxy/manager/api/v1/ws", ports_["gateway"]), {{"Cookie", "token=" + token}});
      ASSERT_TRUE(ws) << ws.error().what();
      (*ws)->set_read_deadline(std::chrono::steady_clock::now() + 60s);
      // Atomic because the loop below reads it while the reader runs. message and read_error are
      // plain strings: the reader writes them, and this thread looks at them only after the join.
      std::atomic<bool> read_ended{false};
      std::thread reader([&] {
        if (auto m = (*ws)->read()) {
          message = m->data;
        } else {
          read_error = m.error().what();
        }
        read_ended = true;
      });
      std::string post_error;
      // Ends when the reader has finished, when a post fails or after 200 rounds of 250 ms, some
      // 50 seconds. That is inside the 60 second read deadline, which in turn bounds the join.
      for (int i = 0; i < 200 && !read_ended && post_error.empty(); ++i) {
        auto p =
            http_.send_json(Ctx(), "POST", gw("/proxy/manager/api/v1/notification/" + std::to_string(admin_id_)),
                            {{"from", 1}, {"payload", {{"hello", "browser"}}}}, {{"Authorization", "Bearer " + token}});
        if (!p || p->status != 200) post_error = p ? p->body : p.error().what();
        std::this_thread::sleep_for(250ms);
      }
      // The join comes before the assertions that can leave the test: destroying a thread that was
      // not joined would end the whole process.
      reader.join();
      (void)(*ws)->close(1000);
      // A failed post is reported first, since it would also explain a missing message.
      ASSERT_TRUE(post_error.empty()) << post_error;
    }
    ASSERT_FALSE(message.empty()) << "no push within the bound: " << read_error;
    auto push = json::parse(message, nullptr, false);
    ASSERT_TRUE(push.is_object()) << message;
    // The payload has to arrive as it was posted; other members of the message are not compared.
    EXPECT_EQ(push.value("payload", json()), (json{{"hello", "browser"}})) << message;

    // The renderer's picture of a page this test serves (render requests through the gateway carry the
    // module token).
    tools::http::Engine pages;
    pages.GET("/page", [](tools::http::Context& c) {
      c.data(200, "text/html; charset=utf-8",
             "<!DOCTYPE html><html><body><div id='ready' style='width:100px;height:50px;background:#0a0'></div>"
             "</body></html>");
    });
    pages.GET("/scripted", [](tools::http::Context& c) {
      c.data(200, "text/html; charset=utf-8",
             "<!DOCTYPE html><html><head><title>page</title></head><body><script>document.title = 'ran'</script>"
             "</body></html>");
    });
    // Lives to the end of the block, because the browser check further down loads /scripted from
    // it as well.
    tools::http::testing::TestServer page_server(pages);
    const std::string module_token = secrets()["KV_RUN_MODULE_TOKEN"];
    // The renderer answers its health check before its browser driver is ready.
    tools::platform::Result<tools::http_client::Response> png;
    // Only an answer saying "is not ready" is tried again, up to 300 times. Another answer, good
    // or bad, ends the loop and is judged below; a request without an answer ends the test.
    for (int i = 0; i < 300; ++i) {
      if (i > 0) std::this_thread::sleep_for(200ms);
      png = http_.send_json(
          Ctx(), "POST", gw("/proxy/renderer/render-file/"),
          {{"url", page_server.url("/page")}, {"selector", "#ready"}, {"type", "png"}, {"width", 320}, {"height", 200}},
          {{"Module-Token", module_token}});
      ASSERT_TRUE(png) << png.error().what();
      if (png->body.find("is not ready") == std::string::npos) break;
    }
    EXPECT_EQ(png->status, 200) << png->body;
    // The eight bytes that open a PNG file, so an error text sent with status 200 does not pass
    // for a picture.
    EXPECT_TRUE(png->body.starts_with("\x89PNG\r\n\x1a\n")) << png->body.substr(0, 200);
    auto unsigned_render = http_.send_json(Ctx(), "POST", gw("/proxy/renderer/render-file/"),
                                           {{"url", page_server.url("/page")}, {"selector", "#ready"}});
    ASSERT_TRUE(unsigned_render);
    // The same page without the Module-Token header: the request comes through the gateway, so the
    // renderer's guard has to turn it away.
    EXPECT_EQ(unsigned_render->status, 401);

    // A datashaper script opened and run.
    auto open = http_.send_json(Ctx(), "POST", gw("/proxy/datashaper/api/v1/py-script"),
                                {{"pyCode", "def main(a, b):\n    return a * b\n"}}, {{"Module-Token", module_token}});
    ASSERT_TRUE(open && open->status == 200) << (open ? open->body : open.error().what());
    const std::string uid = json::parse(open->body)["uid"];
    // args is a list of argument lists, one for each call: the single list [6, 7] calls main(6,
    // 7), and its answer is the first of the results, 42.
    auto ran = http_.send_json(Ctx(), "POST", gw("/proxy/datashaper/api/v1/py-script/" + uid),
                               {{"function", "main"}, {"args", json::array({json::array({6, 7})})}},
                               {{"Module-Token", module_token}});
    ASSERT_TRUE(ran && ran->status == 200) << (ran ? ran->body : ran.error().what());
    EXPECT_EQ(json::parse(ran->body)["results"][0]["result"], 42) << ran->body;

    // An SVG picture and a theme on the dashboard behind the gateway: the manager checks the token, keeps
    // the picture's file in its storage and answers the owners.
    {
      const tools::http_client::Headers bearer{{"Authorization", "Bearer " + token}};
      const std::string picture = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"4\" height=\"4\"/></svg>";
      tools::http::message::MultipartWriter form;
      form.file("object", "map.svg", picture);
      auto parked = http_.send_multipart(Ctx(), "POST", gw("/proxy/dashboard/api/v1/svg/upload"), form, bearer);
      ASSERT_TRUE(parked && parked->status == 200) << (parked ? parked->body : parked.error().what());
      // The place of the uploaded picture. It is first read back from the dashboard and then
      // passed on when the SVG record is made.
      const std::string path = json::parse(parked->body).value("path", "");
      auto shown = http_.send(Ctx(), "GET", gw("/proxy/dashboard/api/v1/svg/static/" + path), "", "", bearer);
      ASSERT_TRUE(shown && shown->status == 200) << (shown ? shown->body : shown.error().what());
      EXPECT_EQ(shown->body, picture);
      EXPECT_EQ(shown->headers.get("Content-Type"), "image/svg+xml");
      EXPECT_EQ(shown->headers.get("Content-Security-Policy"),
                "default-src 'none'; style-src 'unsafe-inline'; sandbox");
      auto made = http_.send_json(Ctx(), "POST", gw("/proxy/dashboard/api/v1/svg"),
                                  {{"name", "Map"}, {"svg_path", path}}, bearer);
      ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().what());
      // The path in the finished record is one in the manager's storage, which the next request
      // reads without a token.
      const std::string stored = json::parse(made->body)["svg"].value("svg_path", "");
      auto kept = http_.send(Ctx(), "GET", gw("/proxy/manager/api/v1/storage/" + stored), "", "");
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->status, 200) << stored << ": " << kept->body;
      EXPECT_EQ(kept->body, picture) << stored;
      const json svgs = get("/proxy/dashboard/api/v1/svg?order_by=author", token);
      EXPECT_EQ(svgs.value("total", 0), 1) << svgs.dump();
      // The users member is keyed by the id as text, hence to_string of the id that log_in kept.
      EXPECT_EQ(svgs["users"][std::to_string(admin_id_)].value("username", ""), "admin") << svgs.dump();

      auto theme = http_.send_json(
          Ctx(), "POST", gw("/proxy/dashboard/api/v1/theme"),
          {{"name", "Night"}, {"description", "dark blue"}, {"css", "a{}"}, {"pallets", {"#000", "#111"}}}, bearer);
      ASSERT_TRUE(theme && theme->status == 200) << (theme ? theme->body : theme.error().what());
      const auto theme_id = json::parse(theme->body)["row"]["id"].get<std::int64_t>();
      // BLUE has to find the theme by its description "dark blue", so the search covers that field
      // and ignores case.
      const json themes = get("/proxy/dashboard/api/v1/theme?search=BLUE", token);
      EXPECT_EQ(themes.value("total", 0), 1) << themes.dump();
      EXPECT_EQ(themes["users"][std::to_string(admin_id_)].value("username", ""), "admin") << themes.dump();
      auto package = http_.send(Ctx(), "GET", gw(fmt::format("/proxy/dashboard/api/v1/theme/{}/download", theme_id)),
                                "", "", bearer);
      ASSERT_TRUE(package && package->status == 200) << (package ? package->body : package.error().what());
      EXPECT_EQ(package->headers.get("Content-Disposition"), "attachment; filename=\"theme.zip\"");
      tools::http::message::MultipartWriter again;
      // The package just downloaded is sent back unchanged. The theme it describes is still there,
      // so the upload has to be refused as a duplicate.
      again.file("file", "theme.zip", package->body);
      auto twice = http_.send_multipart(Ctx(), "POST", gw("/proxy/dashboard/api/v1/theme/upload"), again, bearer);
      ASSERT_TRUE(twice);
      EXPECT_EQ(twice->status, 400) << twice->body;
      EXPECT_EQ(json::parse(twice->body, nullptr, false).value("message", ""), "already exists") << twice->body;

      // An image export of a page on the gateway's address: the run's front address is the gateway's, so the
      // page passes the origin check; the picture lands in the manager's storage and the user is notified.
      auto project = http_.send_json(Ctx(), "POST", gw("/proxy/dashboard/api/v1/project"), {{"name", "Sales"}}, bearer);
      ASSERT_TRUE(project && project->status == 200) << (project ? project->body : project.error().what());
      const json made_project = json::parse(project->body);
      // Takes the id from the row member when the answer has one, else from the answer itself.
      const auto project_id =
          (made_project.contains("row") ? made_project["row"] : made_project)["id"].get<std::int64_t>();
      // Kept as a value because the refused request below is the same one with another url, which
      // leaves the address as the only difference between the 200 and the 400.
      const json picture_export = {{"name", "gateway-page.png"}, {"url", gw("/proxy/dashboard/api/health-check")},
                                   {"selector", "body"},         {"export_to", "png"},
                                   {"image_width", 320},         {"image_height", 200}};
      auto exported =
          http_.send_json(Ctx(), "POST", gw(fmt::format("/proxy/dashboard/api/v1/project/{}/export-image", project_id)),
                          picture_export, bearer);
      ASSERT_TRUE(exported);
      EXPECT_EQ(exported->status, 200) << exported->body;
      auto elsewhere =
          http_.send_json(Ctx(), "POST", gw(fmt::format("/proxy/dashboard/api/v1/project/{}/export-image", project_id)),
                          with(picture_export, {{"url", "http://elsewhere.example/p"}}), bearer);
      ASSERT_TRUE(elsewhere);
      EXPECT_EQ(elsewhere->status, 400) << elsewhere->body;
      json note;
      // Not entered when the export was refused, as no notification would come. Otherwise it asks
      // up to 300 times, 200 ms apart; a failed listing counts as one try.
      for (int i = 0; i < 300 && note.is_null() && exported->status == 200; ++i) {
        if (i > 0) std::this_thread::sleep_for(200ms);
        auto listed = http_.send(Ctx(), "GET", gw("/proxy/notifications/api/v1?limit=50"), "", "", bearer);
        if (!listed || listed->status != 200) continue;
        // The whole row is searched as text, so the file name is found however deep in the
        // notification it sits.
        for (const auto& row : json::parse(listed->body, nullptr, false).value("rows", json::array()))
          if (row.dump().find("gateway-page.png") != std::string::npos) note = row;
      }
      ASSERT_FALSE(note.is_null()) << "no export notification";
      // The path may lie inside a member that holds JSON as text, which member opens on its way.
      const std::string storage_path = member(note, "storage_path");
      EXPECT_TRUE(member(note, "error").empty()) << note.dump();
      ASSERT_FALSE(storage_path.empty()) << note.dump();
      auto picture_file = http_.send(Ctx(), "GET", gw("/proxy/manager/api/v1/storage/" + storage_path), "", "");
      ASSERT_TRUE(picture_file);
      EXPECT_EQ(picture_file->status, 200) << storage_path;
      EXPECT_TRUE(picture_file->body.starts_with("\x89PNG\r\n\x1a\n")) << picture_file->body.substr(0, 200);
    }

    // Stored files through the gateway: a picture with a script, an HTML file and a component's script, each
    // with the headers that keep a browser from running it as a page of the gateway's address.
    {
      // These uploads go to the manager as the dashboard service would send them, with the
      // module's name and token in place of a user's bearer token.
      const tools::http_client::Headers service{{"Module-Name", "dashboard"}, {"Module-Token", module_token}};
      // Uploads one file and returns its path in storage, or for an unpacked package the folder's
      // path. A failure is recorded and gives an empty text. The unzip field is left out, not sent
      // as false, when it is not wanted.
      auto store = [&](const std::string& name, const std::string& bytes, const std::string& ns, bool unzip) {
        tools::http::message::MultipartWriter form;
        form.field("namespace", ns);
        if (unzip) form.field("unzip", "true");
        form.file("file", name, bytes);
        auto r = http_.send_multipart(Ctx(), "POST", gw("/proxy/manager/api/v1/storage"), form, service);
        EXPECT_TRUE(r && r->status == 200) << name << ": " << (r ? r->body : r.error().what());
        return r && r->status == 200 ? json::parse(r->body)["row"].get<std::string>() : std::string();
      };
      const std::string picture = store("p.svg",
                                        "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>stored</title>"
                                        "<script>document.title = 'ran'</script></svg>",
                                        "svg", false);
      const std::string page = store("x.html", "<html><script>document.title = 'ran'</script></html>", "svg", false);
      std::string package;
      {
        // The archive is built in memory; close ends it and hands over the bytes, so entries have
        // to be added before it.
        auto w = tools::zip::Writer::ToMemory();
        ASSERT_TRUE(w && w->add_bytes("index.js", "export default 1;"));
        package = store("pack.zip", *w->close(), "component", true);
      }
      const std::string policy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";
      // What a stored file has to be served with. disposition is the start of the header, not the
      // whole of it.
      struct Served {
        std::string path, type, disposition;
      };
      for (const auto& s : std::vector<Served>{{picture, "image/svg+xml", ""},
                                               {page, "application/octet-stream", "attachment"},
                                               {package + "/index.js", "text/javascript; charset=utf-8", ""}}) {
        auto r = http_.send(Ctx(), "GET", gw("/proxy/manager/api/v1/storage/" + s.path), "", "");
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r->status, 200) << s.path;
        EXPECT_EQ(r->headers.get("Content-Type"), s.type) << s.path;
        EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff") << s.path;
        EXPECT_EQ(r->headers.get("Content-Security-Policy"), policy) << s.path;
        // An empty expectation matches whatever is sent, so for the picture and the script this
        // line demands nothing; for the HTML file the header has to begin with "attachment".
        EXPECT_TRUE(std::string(r->headers.get("Content-Disposition")).starts_with(s.disposition)) << s.path;
      }

      // A component package through the dashboard: stored unpacked by the manager, its script served as one.
      {
        const tools::http_client::Headers bearer{{"Authorization", "Bearer " + token}};
        auto w = tools::zip::Writer::ToMemory();
        // The package holds a description with a label and a version beside the script that is
        // fetched below.
        ASSERT_TRUE(w && w->add_bytes("config.json", R"({"label":{"en":"Bars"},"version":"1.0.0"})"));
        ASSERT_TRUE(w->add_bytes("index.js", "export default 2;"));
        tools::http::message::MultipartWriter form;
        form.file("file", "bars.zip", *w->close());
        auto parked = http_.send_multipart(Ctx(), "POST", gw("/proxy/dashboard/api/v1/component/upload"), form, bearer);
        ASSERT_TRUE(parked && parked->status == 200) << (parked ? parked->body : parked.error().what());
        auto made = http_.send_json(Ctx(), "POST", gw("/proxy/dashboard/api/v1/component"),
                                    {{"name", "Bars"}, {"path", json::parse(parked->body).value("path", "")}}, bearer);
        ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().what());
        // The folder of the unpacked package in the manager's storage; the script keeps its name
        // from the archive under it.
        const std::string folder = json::parse(made->body)["row"].value("path", "");
        auto js = http_.send(Ctx(), "GET", gw("/proxy/manager/api/v1/storage/" + folder + "/index.js"), "", "");
        ASSERT_TRUE(js) << js.error().what();
        EXPECT_EQ(js->status, 200) << folder;
        EXPECT_EQ(js->body, "export default 2;") << folder;
        EXPECT_EQ(js->headers.get("Content-Type"), "text/javascript; charset=utf-8") << folder;
      }

      // The renderer's browser opens the picture at the gateway's address: its script does not run, while
      // the same browser runs a page's script.
      const std::string driver = fmt::format("http://127.0.0.1:{}/wd/hub", ports_["chromedriver"]);
      json args = json::array({"--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"});
      // Chrome does not start as root with its sandbox on, which is the usual case in a container.
      if (::geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--disable-setuid-sandbox");
      }
      auto session = http_.send_json(
          Ctx(), "POST", driver + "/session",
          {{"capabilities", {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", {{"args", args}}}}}}}});
      ASSERT_TRUE(session && session->status == 200) << (session ? session->body : session.error().what());
      // The session was asked for with W3C capabilities alone, so the id is read from inside the
      // value.
      const std::string id = json::parse(session->body)["value"]["sessionId"];
      // Opens the address in the session's one window and returns the title the document has then,
      // which tells whether its script ran; a failed read gives an empty text.
      auto title_of = [&](const std::string& url) {
        auto go = http_.send_json(Ctx(), "POST", driver + "/session/" + id + "/url", {{"url", url}});
        EXPECT_TRUE(go && go->status == 200) << url << ": " << (go ? go->body : go.error().what());
        auto t = http_.send(Ctx(), "GET", driver + "/session/" + id + "/title", "", "");
        EXPECT_TRUE(t && t->status == 200) << (t ? t->body : t.error().what());
        return t && t->status == 200 ? json::parse(t->body)["value"].get<std::string>() : std::string();
      };
      // The control: this page starts with the title "page", so "ran" proves that scripts work in
      // this browser. Without it the next line could pass merely because scripts were off.
      EXPECT_EQ(title_of(page_server.url("/scripted")), "ran");
      // The picture's own title is "stored" and its script would make it "ran", so the unchanged
      // title shows that the script was held back.
      EXPECT_EQ(title_of(gw("/proxy/manager/api/v1/storage/" + picture)), "stored");
      (void)http_.send(Ctx(), "DELETE", driver + "/session/" + id, "", "");
    }

    // SIGTERM: every service ends with status 0, in reverse order, and frees its port.
    EXPECT_EQ(sys.stop_and_wait(SIGTERM), 0) << sys.output();
    const std::string out = sys.output();
    std::size_t last = 0;
    // Walks the start order backwards, from renderer to gateway. Each "stopped" line has to lie
    // further on in the output than the one before it, which last remembers.
    for (auto it = kServices.rbegin(); it != kServices.rend(); ++it) {
      auto at = out.find("run: " + *it + " stopped\n");
      ASSERT_NE(at, std::string::npos) << *it << "\n" << out;
      EXPECT_GT(at, last) << *it << " stopped out of order\n" << out;
      last = at;
    }
    // No service may have been reported as having "ended with" a status during the stop.
    EXPECT_EQ(out.find("ended with"), std::string::npos) << out;
    expect_ports_free();
  }

  // The run's files hold no generated secret in the clear, the secrets file aside (owner only).
  const auto generated = secrets();
  // An assertion and not an expectation: with an empty map the search below would find nothing and
  // pass without having checked anything.
  ASSERT_EQ(generated.size(), 4u);
  // The mask keeps the nine read, write and execute bits, and the comparison asks for exactly read
  // and write by the owner, 0600.
  EXPECT_EQ(fs::status(run_dir_ / "secrets.env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::recursive_directory_iterator(run_dir_)) {
    if (!entry.is_regular_file() || entry.path().filename() == "secrets.env") continue;
    const auto ext = entry.path().extension();
    // The search covers the logs and captured outputs; files of other kinds in the run folder are
    // passed over.
    if (ext != ".log" && ext != ".out") continue;
    const std::string text = tt::slurp(entry.path());
    for (const auto& [name, value] : generated) {
      EXPECT_EQ(text.find(value), std::string::npos) << name << " in " << entry.path();
    }
  }

  // A start after a stop reuses the secrets and the data; a service killed mid-run brings the rest down.
  {
    // The run folder is the same as before, since env names run_dir_ again; "second" is merely the
    // folder given to the child.
    System sys(env(), dir_.path() / "second");
    ASSERT_TRUE(sys.wait_up()) << sys.output();
    // New secrets would not fit what the first run stored: the log-in below relies on the admin's
    // password being the old one.
    EXPECT_EQ(secrets(), generated);
    const std::string token = log_in();
    ASSERT_FALSE(token.empty());
    auto source = get("/proxy/manager/api/v1/data-source/" + std::to_string(source_id), token);
    EXPECT_EQ(source["row"].value("name", ""), "sample") << source.dump();

    // Taken before the kill, so that the processes can be looked for after the script has ended.
    const auto pids = sys.pids();
    ASSERT_TRUE(pids.contains("notifications")) << sys.output();
    // SIGKILL cannot be caught, so the service gets no chance to end in good order and the script
    // has to notice the loss itself.
    ASSERT_EQ(::kill(pids.at("notifications"), SIGKILL), 0);
    // No signal goes to the script here: it has to end by itself, and with 1, unlike the 0 of a
    // stop that was asked for.
    EXPECT_EQ(sys.wait(), 1);
    const std::string out = sys.output();
    // 137 is 128 + 9, the way a shell reports a process ended by signal 9, SIGKILL.
    EXPECT_NE(out.find("run: notifications ended unexpectedly with exit status 137"), std::string::npos) << out;
    EXPECT_NE(out.find("run: the system is down because notifications ended"), std::string::npos) << out;
    // A signal 0 that fails means that the process is gone, the killed one as well as those the
    // script had to stop.
    for (const auto& [name, pid] : pids) EXPECT_NE(::kill(pid, 0), 0) << name << " still runs";
    expect_ports_free();
  }
}

}  // namespace

namespace {

// A port already held, or a Redis database a test holds: the script names it and exits 1 having started
// nothing (no service, no database migration, no log).
TEST_F(RunScript, RefusesATakenPortOrALockedRedisDatabaseBeforeStartingAnything) {
  ASSERT_NE(script_ports_, 0);
  // Checks a refused run: exit status 1, no service reported up, no file under logs and the ports
  // free. held names the port this test occupies itself, which would otherwise count as taken; an
  // empty name leaves none out.
  auto nothing_started = [&](const tt::Exit& r, const std::string& held) {
    const std::string out = r.out + r.err;
    EXPECT_EQ(r.status, 1) << out;
    for (const auto& s : kServices) EXPECT_EQ(out.find("run: " + s + " up on"), std::string::npos) << out;
    // Reports every file it finds by name, so a failure shows what the script had begun with.
    for (const auto& f : tt::files_under(run_dir_ / "logs")) ADD_FAILURE() << "written: " << f << "\n" << out;
    for (const auto& [name, port] : ports_) {
      if (name != held) {
        EXPECT_TRUE(port_free(port)) << name << " listens on " << port;
      }
    }
  };
  {
    // Holds the port to the end of the block, so it is still taken while nothing_started looks at
    // the others.
    HeldPort held(ports_.at("dashboard"));
    ASSERT_TRUE(held.ok());
    const auto r = tt::run_to_end({(source_dir() / "scripts/run.sh").string()}, env(), dir_.path(), 120s);
    const std::string out = r.out + r.err;
    EXPECT_NE(out.find(fmt::format("port {} of dashboard is already in use by ", ports_.at("dashboard"))),
              std::string::npos)
        << out;
    // HeldPort opened its socket in this process, so the holder the script finds is the test
    // itself.
    EXPECT_NE(out.find(fmt::format("(pid {})", ::getpid())), std::string::npos) << "the holder is named\n" << out;
    nothing_started(r, "dashboard");
  }
  {
    // The databases are this test's (as another test's would be): a run with a lock value of its own is
    // refused.
    auto e = env();
    // The environment still names the four Redis databases; only the value that shows they were
    // handed over is taken out, so the script meets locks it cannot claim as its own.
    std::erase_if(e, [](const std::string& kv) { return kv.starts_with("KV_RUN_REDIS_LOCK_TOKEN="); });
    const auto r = tt::run_to_end({(source_dir() / "scripts/run.sh").string()}, e, dir_.path(), 120s);
    const std::string out = r.out + r.err;
    // The key is matched up to its last colon, because which database index the script names
    // depends on the ones this test was given.
    EXPECT_NE(out.find("is in use (lock key kv:test:redis-db:"), std::string::npos) << out;
    // No port is held in this case, so each of them has to be free.
    nothing_started(r, "");
  }
}

}  // namespace
