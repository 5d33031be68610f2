// The datashaper executable as it is started: echo, the environment, migrate, and a full run with
// registration, a script and the ordered shut-down.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/backend/tools/http-client/client.hpp"
#include "services/datashaper/cmd/tests/service_process.hpp"

namespace services::testing {
namespace {

using nlohmann::json;

// Prefers the build's virtual environment, found through KV_SOURCE_DIR, and falls back to the
// system interpreter when the variable is unset or the file is absent.
std::string python() {
  if (const char* src = std::getenv("KV_SOURCE_DIR")) {
    fs::path venv = fs::path(src) / "build/third/datashaper-venv/bin/python";
    if (fs::exists(venv)) return venv.string();
  }
  return "/usr/bin/python3";
}

// A temporary folder removed with its content at the end of the scope. The process id keeps
// parallel test processes apart and the counter keeps folders within one process apart: process
// 4120 gets names ending in 4120-0, then 4120-1.
struct Folder {
  Folder() {
    path = fs::temp_directory_path() / ("kv-datashaper-cli-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  static inline int n = 0;
  fs::path path;
};

// One environment is echoed in each format, so the expected texts mix defaults, such as port 6008,
// with the overridden 5100.
TEST(DatashaperCli, EchoInThreeFormatsWithSecretsMasked) {
  Folder dir;
  std::vector<std::string> env = {"KESTROVANE_DATASHAPER_LOG_PATH=" + (dir.path / "ds.log").string(),
                                  "KESTROVANE_DATASHAPER_MODULE_TOKEN=tok-3f9a-secret",
                                  "KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MAX=5100"};
  // The wanted texts are fragments to be found anywhere in the output, not the whole output.
  struct Case {
    std::string format;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"env",
            {"ENV prefix: KESTROVANE_DATASHAPER \nDefault config path: "
             "/etc/kestrovane/platform/service/datashaper/config.json",
             "KESTROVANE_DATASHAPER_HTTP_PORT=6008", "KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MAX=5100",
             "KESTROVANE_DATASHAPER_MODULE_KEY=6", "KESTROVANE_DATASHAPER_PY_SCRIPT_MAX_OPEN_SCRIPTS=50",
             "KESTROVANE_DATASHAPER_PY_SCRIPT_INIT_TIMEOUT_SEC=30",
             "KESTROVANE_DATASHAPER_PY_SCRIPT_MAX_ANSWER_MB=64"}},
           {"yaml", {"py_script:", "port_range_max: 5100", "host: 127.0.0.1"}},
           {"json", {"{\n    \"", "        \"port_range_max\": 5100", "\"name\": \"datashaper\""}},
       }) {
    SCOPED_TRACE(c.format);
    Child ch("datashaper", {"echo", "--format", c.format}, env);
    // The child must have ended before text() is read, or later lines could be missed and the
    // checks for absent text would prove little.
    EXPECT_EQ(ch.finish().code, 0);
    std::string out = ch.text();
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    // The token is really set in the environment above, so its absence here shows masking and not
    // merely an empty setting.
    EXPECT_EQ(out.find("tok-3f9a-secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("RestrictedPython"), std::string::npos);  // the daemon program is never printed
    EXPECT_EQ(out.find("GatewayID"), std::string::npos);
  }
}

// migrate must give exactly 1, while an unknown command may give any status but 0.
TEST(DatashaperCli, MigrateAndUnknownCommandsExitOne) {
  Folder dir;
  std::vector<std::string> env = {"KESTROVANE_DATASHAPER_LOG_PATH=" + (dir.path / "ds.log").string()};
  Child migrate("datashaper", {"migrate", "--downgrade", "1"}, env);
  EXPECT_EQ(migrate.finish().code, 1);
  Child unknown("datashaper", {"frobnicate"}, env);
  EXPECT_NE(unknown.finish().code, 0);
}

// Follows one service process from its configuration file to SIGTERM, with a local registry in
// place of the gateway. The folder and the registry are declared before the child, so they outlive
// the child object.
TEST(DatashaperCli, RunRegistersServesAndShutsDownInOrder) {
  Folder dir;
  Registry gateway;
  int port = free_port();
  // A block of ten ports: if it starts at 5200, the child is given the range 5200 to 5209.
  int daemon_port = tools::testing::free_port_block(10);
  // A configuration file, overridden by the environment for the port range.
  json file = {{"http", {{"port", port}}},
               {"discovery", {{"url", gateway.url()}}},
               {"module", {{"back_url", "http://127.0.0.1:" + std::to_string(port)}}},
               {"log", {{"path", (dir.path / "logs" / "datashaper.log").string()}, {"lvl", 5}}},
               {"py_script", {{"python_path", python()}, {"port_range_min", 1}, {"port_range_max", 2}}}};
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the child starts and reads it.
  std::ofstream(dir.path / "config.json") << file.dump();
  Child ch("datashaper", {"run", "--migrate", "--config", (dir.path / "config.json").string()},
           {"KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MIN=" + std::to_string(daemon_port),
            "KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MAX=" + std::to_string(daemon_port + 9),
            "KESTROVANE_DATASHAPER_PY_SCRIPT_MAX_OPEN_SCRIPTS=1"});
  // Requests sent before this line appears could be refused, so the test stops here if it never
  // does.
  ASSERT_TRUE(ch.wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port))) << ch.text();
  EXPECT_TRUE(ch.saw("Running with "));
  EXPECT_TRUE(ch.saw("module.token is empty"));

  tools::http_client::Client http;
  tools::platform::Ctx ctx;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto health = http.get(ctx, base + "/api/health-check");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"version":"1.1.0","success":1})");
  auto doc = http.get(ctx, base + "/swagger/doc.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::parse(doc->body)["info"]["title"], "Platform template service");

  // Registration runs as a background task, so its request may arrive some time after the server
  // begins to listen.
  ASSERT_TRUE(gateway.wait_for("POST "));
  // The registry notes "POST " followed by the body; dropping those five characters leaves the
  // JSON.
  json reg = json::parse(gateway.taken()[0].substr(5));
  EXPECT_EQ(reg["name"], "datashaper");
  EXPECT_EQ(reg["display_name"], "datashaper");
  // The file sets no module key, so this is the default 6 that the echo test also expects.
  EXPECT_EQ(reg["service_type"], 6);
  EXPECT_EQ(reg["version"], "1.1.0");
  EXPECT_EQ(reg["back_url"], base);
  EXPECT_TRUE(ch.wait_for_output("service registry success"));

  // A script open at shut-down: its daemon ends with the service.
  auto open = http.send_json(ctx, "POST", base + "/api/v1/py-script/", json{{"pyCode", "def main():\n    return 5\n"}});
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 200) << open->body;
  // The process ids are taken while the service runs, since children_of matches on the parent's
  // id; they are needed again after the exit.
  auto daemons = children_of(ch.proc->pid());
  ASSERT_EQ(daemons.size(), 1u);
  std::string uid = json::parse(open->body)["uid"];
  auto call = http.send_json(ctx, "POST", base + "/api/v1/py-script/" + uid,
                             json{{"function", "main"}, {"args", {json::array()}}});
  ASSERT_TRUE(call);
  // The request holds one empty argument list, so main() is called once and the results have one
  // entry.
  EXPECT_EQ(json::parse(call->body)["results"][0]["result"], 5);
  // One open script is the configured cap.
  auto over = http.send_json(ctx, "POST", base + "/api/v1/py-script", json{{"pyCode", "def main():\n    return 6\n"}});
  ASSERT_TRUE(over);
  // The first script is still open and fills the cap of 1, so a second one is refused.
  EXPECT_EQ(over->status, 429) << over->body;

  ASSERT_EQ(::kill(ch.proc->pid(), SIGTERM), 0);
  auto st = ch.finish();
  EXPECT_EQ(st.code, 0) << ch.text();
  std::string out = ch.text();
  auto a = out.find("shutdown hook httpServer"), b = out.find("shutdown hook serviceRegistry"),
       c = out.find("shutdown hook pyDaemons"), d = out.find("Goodbye");
  ASSERT_NE(a, std::string::npos) << out;
  // A missing serviceRegistry or pyDaemons line fails too: find then gives npos, the largest
  // value, which cannot be less than the next position.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  // 42 is the id the registry answered to the POST, so the service must have kept it for its
  // goodbye.
  EXPECT_TRUE(gateway.wait_for("DELETE 42"));
  // A daemon that had ended but not been reaped would still have its entry in /proc, so this
  // checks for both.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(daemons[0])));

  // The log file: created for the service and its group only, holding the records.
  struct stat sb {};
  ASSERT_EQ(::stat((dir.path / "logs" / "datashaper.log").c_str(), &sb), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // read for the group.
  EXPECT_EQ(sb.st_mode & 0777, 0640);
  std::ifstream in(dir.path / "logs" / "datashaper.log");
  std::stringstream logged;
  logged << in.rdbuf();
  // The same message was seen on the child's output earlier; finding it here shows that records
  // reach the file as well.
  EXPECT_NE(logged.str().find("service registry success"), std::string::npos);
}

}  // namespace
}  // namespace services::testing
