// The renderer executable as it is started: echo, the environment, the broker it needs, and a full run
// with registration, one render whose records reach the broker, and the ordered shut-down.
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "services/datashaper/cmd/tests/service_process.hpp"

namespace services::testing {
namespace {

using nlohmann::json;
namespace rmq = tools::rabbitmq;

struct Folder {
  Folder() {
    path = fs::temp_directory_path() / ("kv-renderer-cli-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  static inline int n = 0;
  fs::path path;
};

// Walks the numeric entries of /proc and looks for a process in the given group. Zombies (Z) and
// dead entries (X) do not count, since they have already ended and only wait to be reaped. A
// process that vanishes during the walk leaves an empty line, which has no ')' and is skipped.
bool group_alive(pid_t pgid) {
  for (auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(d.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one. From "812 (chrome) S 1 800 ..." the text after close + 2 is "S 1 800
    // ...", which gives state S, parent 1 and group 800.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid, group;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Both log paths point into the test's folder, so runs side by side do not write to the shared
// defaults under /tmp. No broker setting is given here; a test that has to get past CheckRun must
// add host and user itself.
std::vector<std::string> base_env(const Folder& dir) {
  return {"KESTROVANE_RENDERER_LOG_PATH=" + (dir.path / "renderer.log").string(),
          "KESTROVANE_RENDERER_LOG_CHROME_DRIVER_LOG_PATH=" + (dir.path / "chromedriver.log").string()};
}

TEST(RendererCli, EchoAndEnvironment) {
  Folder dir;
  auto env = base_env(dir);
  env.push_back("KESTROVANE_RENDERER_DRIVER_RENDER_TIMEOUT_SEC=42");
  env.push_back("KESTROVANE_RENDERER_RABBIT_MQ_PASSWORD=pw-77c1-secret");
  struct Case {
    std::string format;
    std::vector<std::string> want;
  };
  // Each format must show a value taken from the environment (42). The other expected values are
  // built-in defaults, so changing a default in config.hpp means changing them here too.
  for (const auto& c : std::vector<Case>{
           {"json",
            {"{\n    \"", "\"render_timeout_sec\": 42", "\"selenium_server_port\": \"3030\"",
             "\"max_window_size\": 8192", "\"max_batch_entries\": 100"}},
           {"env", {"KESTROVANE_RENDERER_DRIVER_RENDER_TIMEOUT_SEC=42", "KESTROVANE_RENDERER_HTTP_HOST=localhost"}},
           {"yaml", {"render_timeout_sec: 42", "mode: test"}},
       }) {
    SCOPED_TRACE(c.format);
    Child ch("renderer", {"echo", "--format", c.format}, env);
    EXPECT_EQ(ch.finish().code, 0);
    std::string out = ch.text();
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    // The password set above must not appear in the echo, whatever the format.
    EXPECT_EQ(out.find("pw-77c1-secret"), std::string::npos) << out;
  }
}

TEST(RendererCli, EmptyBrokerKeysStopTheStart) {
  Folder dir;
  // With base_env alone the broker host stays empty, and host is the first key CheckRun looks at,
  // so the message names rabbit_mq.host and not rabbit_mq.user.
  Child ch("renderer", {"run"}, base_env(dir));
  auto st = ch.finish();
  EXPECT_EQ(st.code, 1);
  EXPECT_TRUE(ch.saw("config rabbit_mq.host is empty")) << ch.text();
  EXPECT_FALSE(ch.saw("Starting selenium server"));
}

TEST(RendererCli, UnknownHttpModeStopsTheStart) {
  Folder dir;
  auto env = base_env(dir);
  // The mode is checked before the broker settings, so this test reaches its message without
  // giving a host or user.
  env.push_back("KESTROVANE_RENDERER_HTTP_MODE=fast");
  Child ch("renderer", {"run"}, env);
  EXPECT_EQ(ch.finish().code, 1);
  EXPECT_TRUE(ch.saw("http mode unknown: fast")) << ch.text();
}

TEST(RendererCli, ChromedriverThatCannotStartShutsTheServiceDown) {
  Folder dir;
  Registry gateway;
  auto env = base_env(dir);
  for (std::string e : {"KESTROVANE_RENDERER_RABBIT_MQ_USER=guest", "KESTROVANE_RENDERER_RABBIT_MQ_PASSWORD=guest",
                        "KESTROVANE_RENDERER_RABBIT_MQ_HOST=127.0.0.1",
                        "KESTROVANE_RENDERER_DRIVER_CHROME_DRIVER_PATH=/nonexistent/chromedriver"}) {
    env.push_back(e);
  }
  // The broker has to be real: the build fails without a connection, and the run would then stop
  // before it tried to launch chromedriver.
  env.push_back("KESTROVANE_RENDERER_RABBIT_MQ_PORT=" + std::to_string(tools::testing::rabbit_port()));
  env.push_back("KESTROVANE_RENDERER_HTTP_PORT=" + std::to_string(free_port()));
  env.push_back("KESTROVANE_RENDERER_DISCOVERY_URL=" + gateway.url());
  Child r("renderer", {"run"}, env);
  auto st = r.finish();
  EXPECT_EQ(st.code, 1) << r.text();
  EXPECT_TRUE(
      r.saw("cmd - startSeleniumServer Start failed: selenium_server SeleniumServer Start Start failed: "
            "fork/exec /nonexistent/chromedriver: No such file or directory"))
      << r.text();
  // The shut-down hook is expected to run even though the WebDriver server never came up, so the
  // hook must cope with a server that has no process.
  EXPECT_TRUE(r.saw("shutdown hook seleniumServer"));
}

TEST(RendererCli, RunRendersLogsToTheBrokerAndShutsDownInOrder) {
  Folder dir;
  Registry gateway;
  tools::http::Engine pages;
  pages.GET("/page", [](tools::http::Context& c) {
    c.data(200, "text/html", "<!DOCTYPE html><html><body><div id='done' style='background:#f00'>x</div></body></html>");
  });
  // A page that does not finish loading until the test ends (30 s at most).
  std::mutex hang_m;
  std::condition_variable hang_cv;
  bool hang_asked = false, hang_over = false;
  // Tells the test that the browser has asked for the page, then holds the reply back. The wait
  // releases the mutex, so the test can read hang_asked and Release can set hang_over meanwhile.
  pages.GET("/hang", [&](tools::http::Context& c) {
    std::unique_lock l(hang_m);
    hang_asked = true;
    hang_cv.notify_all();
    hang_cv.wait_for(l, 30s, [&] { return hang_over; });
    c.status(204);
  });
  tools::http::testing::TestServer page_server(pages);
  // Declared after page_server and so destroyed before it: a handler still waiting in /hang is let
  // go before the server is torn down, also when an ASSERT leaves the test early.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& over;
    ~Release() {
      {
        std::lock_guard l(m);
        over = true;
      }
      cv.notify_all();
    }
  } release{hang_m, hang_cv, hang_over};

  // A private queue on the logs exchange, bound to the renderer's key.
  std::string url = tools::testing::amqp_url();
  auto bc = rmq::Dial(url, "renderer-cli-test");
  ASSERT_TRUE(bc) << "RabbitMQ not reachable at " << url << " (scripts/servers.sh start rabbit)";
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  std::string q = tools::testing::unique_name("kvtest.renderer");
  // Exchange, queue and binding are in place before the renderer starts, because an exchange drops
  // messages for which no queue is bound.
  ASSERT_TRUE((*ch)->exchange_declare(tools::remote::logger::LogsExchangeParams()));
  ASSERT_TRUE((*ch)->queue_declare({.Name = q, .AutoDelete = true}));
  ASSERT_TRUE((*ch)->queue_bind(q, "logkeeper.renderer.system", "logkeeper"));
  auto stream = (*ch)->consume(q, "", true, false, false);
  ASSERT_TRUE(stream);

  int port = free_port();
  int driver_port = free_port();
  json file = {{"http", {{"port", port}}},  // on the default host, localhost
               {"discovery", {{"url", gateway.url()}}},
               {"module", {{"back_url", "http://127.0.0.1:" + std::to_string(port)}}},
               {"rabbit_mq",
                {{"user", "guest"},
                 {"password", "guest"},
                 {"host", "127.0.0.1"},
                 {"port", std::to_string(tools::testing::rabbit_port())},
                 {"vhost", ""}}},
               {"driver",
                {{"selenium_server_port", std::to_string(driver_port)},
                 {"web_driver_pool_warm_start", 1},
                 {"web_driver_pool_max_idle_size", 2}}}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child reads it.
  std::ofstream(dir.path / "config.json") << file.dump();
  auto env = base_env(dir);
  env.push_back("KESTROVANE_RENDERER_LOG_CHROME_DRIVER_LOG_LEVEL=WARNING");
  Child r("renderer", {"run", "--config", (dir.path / "config.json").string()}, env);
  ASSERT_TRUE(r.wait_for_output("Selenium server started", 40s)) << r.text();
  EXPECT_TRUE(r.saw("HTTP server listening on 127.0.0.1:" + std::to_string(port)));

  tools::http_client::Client http;
  tools::platform::Ctx ctx;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto health = http.get(ctx, base + "/api/health-check");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"version":"1.3.0","success":1})");
  ASSERT_TRUE(gateway.wait_for("POST "));
  // Drops the five characters of "POST " so that only the JSON body is parsed.
  json reg = json::parse(gateway.taken()[0].substr(5));
  EXPECT_EQ(reg["name"], "renderer");
  EXPECT_EQ(reg["display_name"], "Renderer");
  EXPECT_EQ(reg["service_type"], 4);
  EXPECT_EQ(reg["version"], "1.3.0");

  std::string page = page_server.url("/page");
  auto png =
      http.send_json(ctx, "POST", base + "/render-file/", {{"url", page}, {"selector", "#done"}, {"type", "png"}});
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200) << png->body;
  // A PNG file begins with byte 0x89 followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");
  // The page address carries this run's own server, which tells its log record apart from those of
  // other renderers on the same routing key.
  std::string field = "request-url=\"" + page + "\"";
  EXPECT_TRUE(r.wait_for_output("Total render time:"));
  EXPECT_TRUE(r.saw(field)) << r.text();
  EXPECT_TRUE(r.saw("request-selector=\"#done\""));
  // The same record, copied to the broker (renderers of other test runs may publish beside it).
  bool copied = false;
  // At most 100 rounds of 200 ms, about 20 s if nothing arrives. A record from another run uses up
  // a round too.
  for (int i = 0; i < 100 && !copied; ++i) {
    auto d = stream.value()->pop_for(200ms);
    if (d && d->Body.find("Total render time:") != std::string::npos && d->Body.find(field) != std::string::npos) {
      EXPECT_EQ(d->RoutingKey, "logkeeper.renderer.system");
      EXPECT_NE(d->Body.find("request-selector=\"#done\""), std::string::npos) << d->Body;
      copied = true;
    }
  }
  EXPECT_TRUE(copied);

  auto kids = children_of(r.proc->pid());
  ASSERT_EQ(kids.size(), 1u);  // chromedriver; the browsers are its children, in its group
  // The child's pid is used as the group id, which holds because chromedriver leads its own group.
  // It is read while the renderer still runs, as the parent link is gone afterwards.
  pid_t driver_group = kids[0];
  // The stop comes while a render waits for a page that does not load: the render is ended and answered,
  // and the shut-down keeps within its time limits.
  tools::platform::Result<tools::http_client::Response> hung;
  // The request blocks until the render ends, so it needs its own thread. hung is written there
  // and may be read here only after render.join().
  std::jthread render([&] {
    hung = http.send_json(ctx.with_timeout(60s), "POST", base + "/render-file/",
                          {{"url", page_server.url("/hang")}, {"selector", "#done"}});
  });
  {
    std::unique_lock l(hang_m);
    // Waiting for the browser's request makes sure the signal arrives in the middle of a render
    // and not before it has begun.
    ASSERT_TRUE(hang_cv.wait_for(l, 20s, [&] { return hang_asked; }));
  }
  ASSERT_EQ(::kill(r.proc->pid(), SIGTERM), 0);
  auto st = r.finish();
  render.join();
  EXPECT_EQ(st.code, 0) << r.text();
  ASSERT_TRUE(hung) << hung.error().what();
  // The waiting client still gets an HTTP answer, a 400 that carries the cancellation, and not a
  // dropped connection.
  EXPECT_EQ(hung->status, 400);
  EXPECT_NE(hung->body.find("context canceled"), std::string::npos) << hung->body;
  std::string out = r.text();
  // Compares positions in the output: the HTTP server stops first, then the registration is
  // withdrawn, then the WebDriver server goes, and the farewell comes last.
  auto a = out.find("shutdown hook httpServer"), b = out.find("shutdown hook serviceRegistry"),
       c = out.find("shutdown hook seleniumServer"), d = out.find("Goodbye");
  ASSERT_NE(a, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_TRUE(gateway.wait_for("DELETE 42"));
  bool gone = false;
  // Allows 300 rounds of 10 ms, about 3 s, for the group to disappear, since killed processes may
  // end shortly after the renderer itself.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !group_alive(driver_group);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "chromedriver or a browser outlived the renderer";
  struct stat sb {};
  ASSERT_EQ(::stat((dir.path / "renderer.log").c_str(), &sb), 0);
  // The mask removes the file type bits. 0640 means the owner reads and writes, the group reads,
  // and others have no access.
  EXPECT_EQ(sb.st_mode & 0777, 0640);
  (void)(*ch)->queue_delete(q);
  conn->Close();
}

}  // namespace
}  // namespace services::testing
