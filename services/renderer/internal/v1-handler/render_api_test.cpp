// The render API on a loopback port over a real chromedriver and headless browser: pictures checked by
// their pixels, the ZIP batch, the session pool and its statistics, chromedriver's end and the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "services/renderer/internal/image-converter/image_converter.hpp"
#include "services/renderer/internal/logger/logger.hpp"
#include "services/renderer/internal/v1-handler/handler.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/env.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace services::renderer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ic = image_converter;
constexpr const char* kToken = "render-token";

// Pages with colour blocks at known positions: red at (0,0)-(200,100), green right of it, blue below.
struct Pages {
  Pages() {
    e.GET("/blocks", [](tools::http::Context& c) {
      c.data(200, "text/html; charset=utf-8",
             "<!DOCTYPE html><html><body style='margin:0;background:#fff'>"
             "<div style='position:absolute;left:0;top:0;width:200px;height:100px;background:#ff0000'></div>"
             "<div style='position:absolute;left:200px;top:0;width:200px;height:100px;background:#00ff00'></div>"
             "<div id='ready' style='position:absolute;left:0;top:100px;width:200px;height:100px;background:#0000ff'>"
             "</div></body></html>");
    });
    e.GET("/never", [](tools::http::Context& c) {
      c.data(200, "text/html", "<!DOCTYPE html><html><body><p>no marker here</p></body></html>");
    });
    // A page that takes a moment, so that the renders of a batch overlap.
    e.GET("/slow", [](tools::http::Context& c) {
      std::this_thread::sleep_for(100ms);
      c.data(200, "text/html", "<!DOCTYPE html><html><body><div id='ready'>x</div></body></html>");
    });
    // A page that does not finish loading until the test lets it (or 30 s have passed).
    e.GET("/hang", [this](tools::http::Context& c) {
      std::unique_lock l(m);
      ++hung;
      cv.notify_all();
      int gen = generation;
      cv.wait_for(l, 30s, [&] { return generation != gen; });
      c.data(200, "text/html", "<!DOCTYPE html><html><body><div id='ready'>x</div></body></html>");
    });
    e.GET("/to-file", [](tools::http::Context& c) { c.redirect(302, "file:///etc/passwd"); });
    s = std::make_unique<tools::http::testing::TestServer>(e);
  }
  ~Pages() {
    release();
    s.reset();
  }
  // Lets the /hang pages asked for so far finish.
  void release() {
    {
      std::lock_guard l(m);
      ++generation;
    }
    cv.notify_all();
  }
  std::string url(const std::string& p) const { return s->url(p); }
  // Waits until /hang has been asked for n times in all.
  bool wait_hung(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return hung >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  int hung = 0;
  int generation = 0;
  tools::http::Engine e;
  std::unique_ptr<tools::http::testing::TestServer> s;
};

using tools::testing::free_port;

// The renderer's components with a small pool and short limits: a selector wait of 1.5 s, 5 s for a
// navigation or a screenshot, windows up to 2000 pixels a side, batches of up to 8 entries.
struct Renderer {
  explicit Renderer(int warm = 2, int max = 3) {
    log->set_output(out);
    log->add_hook(std::make_shared<logger::ContextParsingHook>());
    selenium_server::Options o;
    o.port = std::to_string(free_port());
    o.log_level = "WARNING";
    o.log_path = (fs::temp_directory_path() / ("kv-chromedriver-" + std::to_string(getpid()) + ".log")).string();
    o.warm_start = warm;
    o.max_idle = max;
    o.ready_interval = 200ms;
    o.restart_backoff = [] {
      tools::backoff::SigmoidBackoff b(1);
      b.print = [](const std::string&) {};
      b.sleep = [](const tools::platform::Ctx& c, std::chrono::seconds) { return c.sleep_for(100ms); };
      return b;
    };
    // The port is free when chosen, but another process on the machine may take it before chromedriver
    // binds it: a start that fails is tried again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) o.port = std::to_string(free_port());
      server = std::make_shared<selenium_server::SeleniumServer>(o, log);
      started = server->Start();
      if (started) break;
      (void)server->Stop(tools::platform::Ctx().with_timeout(10s));
    }
    converter = ic::NewService();
    renderer = renderer_service::NewRenderer({.render_timeout = 1500ms,
                                              .command_timeout = 5s,
                                              .max_window_size = 2000,
                                              .batch_threads = static_cast<std::size_t>(max)},
                                             server, converter, log);
    handler = std::make_unique<v1_handler::Handler>(renderer, converter, log, 8);
    v1_handler::RegisterRoutes(engine, *handler, server, "1.3.0", log, kToken);
    api = std::make_unique<tools::http::testing::TestServer>(engine);
  }
  ~Renderer() { (void)server->Stop(tools::platform::Ctx().with_timeout(10s)); }

  tools::http_client::Response post(const std::string& path, const json& body) {
    auto r = http.send(tools::platform::Ctx(), "POST", api->url(path), body.dump(), "application/json");
    EXPECT_TRUE(r) << (r ? "" : r.error().what());
    return r ? *r : tools::http_client::Response{};
  }
  json metrics() {
    auto r = http.get(tools::platform::Ctx(), api->url("/api/v1/metrics"));
    return r ? json::parse(r->body)["selenium_pool_metrics"] : json();
  }

  std::shared_ptr<tools::logging::MemoryWriter> out = std::make_shared<tools::logging::MemoryWriter>();
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  std::shared_ptr<selenium_server::SeleniumServer> server;
  tools::platform::Status started;
  std::shared_ptr<ic::Service> converter;
  std::shared_ptr<renderer_service::Renderer> renderer;
  std::unique_ptr<v1_handler::Handler> handler;
  tools::http::Engine engine;
  std::unique_ptr<tools::http::testing::TestServer> api;
  tools::http_client::Client http = tools::http::testing::no_redirect_client();
};

// A process of the group that has not ended (zombies waiting for their reaper do not count).
bool group_alive(pid_t pgid) {
  for (auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(d.path() / "stat");
    std::string stat;
    std::getline(in, stat);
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

void expect_colour(const ic::Pixels& p, int x, int y, int r, int g, int b, int tolerance) {
  ASSERT_LT(x, p.width);
  ASSERT_LT(y, p.height);
  const unsigned char* px = p.at(x, y);
  EXPECT_NEAR(px[0], r, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(px[1], g, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(px[2], b, tolerance) << "at " << x << "," << y;
}

void expect_blocks(const ic::Pixels& p, int tolerance) {
  expect_colour(p, 50, 50, 255, 0, 0, tolerance);
  expect_colour(p, 300, 50, 0, 255, 0, tolerance);
  expect_colour(p, 50, 150, 0, 0, 255, tolerance);
  expect_colour(p, 500, 150, 255, 255, 255, tolerance);
}

std::map<std::string, std::string> unzip(const std::string& data) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    ADD_FAILURE() << "not a ZIP archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    out[st.name] = content;
  }
  zip_close(z);
  return out;
}

class RenderApi : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "the renderer's log:\n" << r->out->text() << std::endl;
  }
  static void SetUpTestSuite() {
    pages = new Pages();
    r = new Renderer();
  }
  static void TearDownTestSuite() {
    delete r;
    delete pages;
  }
  static inline Pages* pages = nullptr;
  static inline Renderer* r = nullptr;
};

TEST_F(RenderApi, PagesAsPngAndJpeg) {
  ASSERT_TRUE(r->started) << r->started.error().what();
  for (std::string type : {"", "png", "jpg", "jpeg"}) {
    SCOPED_TRACE("type " + type);
    auto res = r->post("/render-file/", {{"url", pages->url("/blocks")}, {"selector", "#ready"}, {"type", type}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers.get("Content-Type"), "application/octet-stream");
    bool jpeg = type == "jpg" || type == "jpeg";
    auto px = jpeg ? ic::DecodeJPEG(res.body) : ic::DecodePNG(res.body);
    ASSERT_TRUE(px) << "not a " << (jpeg ? "JPEG" : "PNG");
    EXPECT_EQ(px->width, 1024);  // the default window
    expect_blocks(*px, jpeg ? 40 : 0);
  }
  // The path without the slash is redirected, keeping the method and body.
  auto moved = r->post("/render-file", json::object());
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.headers.get("Location"), "/render-file/");
  // Width and height set the window before the page opens; the picture shows its viewport.
  auto res = r->post("/render-file/",
                     {{"url", pages->url("/blocks")}, {"selector", "#ready"}, {"width", 640}, {"height", 480}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto px = ic::DecodePNG(res.body);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->width, 640);
  EXPECT_LE(px->height, 480);
  expect_blocks(*px, 0);
  EXPECT_NE(r->out->text().find("request-url=\"" + pages->url("/blocks") + "\""), std::string::npos);
  EXPECT_NE(r->out->text().find("request-selector=\"#ready\""), std::string::npos);
}

TEST_F(RenderApi, RefusedRequests) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;  // empty: no body
    bool part = false;    // message is a part of the answer's message
  };
  std::string blocks = pages->url("/blocks");
  auto sized = [&](const char* side, int v) { return json{{"url", blocks}, {"selector", "#ready"}, {side, v}}.dump(); };
  const std::string size_error = "renderer_service service RenderSingle WindowSize failed: ";
  const std::string load_error = "renderer_service service RenderSingle Get failed: the page could not be loaded: ";
  // Nothing listens there (10080 is a port the browser refuses to use at all).
  int port = free_port();
  if (port == 10080) port = free_port();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (const auto& c : std::vector<Case>{
           {"no selector", json{{"url", blocks}}.dump(), 400, "no selector specified"},
           {"malformed body", "{\"url\": 5", 400, ""},
           {"wrong member type", json{{"url", blocks}, {"selector", "#ready"}, {"width", "wide"}}.dump(), 400, ""},
           {"gif after the render", json{{"url", blocks}, {"selector", "#ready"}, {"type", "gif"}}.dump(), 400,
            "unsupported encoding gif, valid options are [png, jpeg, jpg]"},
           {"local file", json{{"url", "file:///etc/passwd"}, {"selector", "body"}}.dump(), 400,
            "renderer_service service RenderSingle Get failed: only http and https URLs can be rendered: "
            "file:///etc/passwd"},
           // Window sides outside 1..2000 are refused before a browser is used (a side the browser ignores
           // would leave the window at the previous caller's size).
           {"zero width", sized("width", 0), 400, size_error + "width must be from 1 to 2000 pixels: 0"},
           {"negative width", sized("width", -5), 400, size_error + "width must be from 1 to 2000 pixels: -5"},
           {"height above the bound", sized("height", 2001), 400,
            size_error + "height must be from 1 to 2000 pixels: 2001"},
           // A page that fails to load is not answered with a picture of the browser's error page.
           {"unsafe redirect", json{{"url", pages->url("/to-file")}, {"selector", "body"}}.dump(), 400,
            load_error + "ERR_UNSAFE_REDIRECT"},
           {"refused connection", json{{"url", refused}, {"selector", "body"}}.dump(), 400, "ERR_CONNECTION_REFUSED",
            true},
       }) {
    SCOPED_TRACE(c.name);
    auto res = r->http.send(tools::platform::Ctx(), "POST", r->api->url("/render-file/"), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.message.empty()) {
      EXPECT_EQ(res->body, "");
    } else if (c.part) {
      EXPECT_NE(json::parse(res->body, nullptr, false).value("message", "").find(c.message), std::string::npos)
          << res->body;
    } else {
      EXPECT_EQ(json::parse(res->body, nullptr, false).value("message", ""), c.message) << res->body;
    }
  }
  // Through a proxy only with the module token.
  for (const auto& [token, status] :
       std::vector<std::pair<std::string, int>>{{"", 401}, {"wrong", 401}, {kToken, 200}}) {
    tools::http_client::Headers h{{"X-Forwarded-For", "10.0.0.9"}};
    if (!token.empty()) h.set("Module-Token", token);
    auto fwd = r->http.send(tools::platform::Ctx(), "POST", r->api->url("/render-file/"),
                            json{{"url", blocks}, {"selector", "#ready"}}.dump(), "application/json", h);
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->status, status) << token;
  }
}

TEST_F(RenderApi, ZipBatch) {
  std::string blocks = pages->url("/blocks");
  json three = json::array();
  for (int i = 0; i < 3; ++i) three.push_back({{"url", blocks}, {"selector", "#ready"}, {"type", "png"}});
  EXPECT_EQ(r->post("/render-zip", three).status, 307);
  auto res = r->post("/render-zip/", three);
  ASSERT_EQ(res.status, 200) << res.body;
  auto entries = unzip(res.body);
  ASSERT_EQ(entries.size(), 3u);
  for (std::string name : {"0.png", "1.png", "2.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(entries.count(name));
    auto px = ic::DecodePNG(entries[name]);
    ASSERT_TRUE(px);
    expect_blocks(*px, 0);
  }

  // Keys become safe names; an empty type leaves nothing after the dot; a failed entry is left out; the
  // same key twice leaves one entry.
  json mixed = json::array({{{"key", "../../etc/x"}, {"url", blocks}, {"selector", "#ready"}, {"type", "jpg"}},
                            {{"key", "dup"}, {"url", blocks}, {"selector", "#ready"}, {"type", "png"}},
                            {{"key", "dup"}, {"url", blocks}, {"selector", "#ready"}, {"type", "png"}},
                            {{"key", "plain"}, {"url", blocks}, {"selector", "#ready"}, {"type", ""}},
                            {{"key", "bad"}, {"url", blocks}, {"type", "png"}}});
  res = r->post("/render-zip/", mixed);
  ASSERT_EQ(res.status, 200);
  entries = unzip(res.body);
  std::vector<std::string> names;
  for (auto& [n, d] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"____etc_x.jpg", "dup.png", "plain."}));
  EXPECT_TRUE(ic::DecodeJPEG(entries["____etc_x.jpg"]));
  EXPECT_TRUE(ic::DecodePNG(entries["plain."]));

  // Every entry failed, and an empty batch: an empty archive.
  for (const json& batch :
       {json::array({{{"url", blocks}}, {{"url", blocks}, {"selector", "#ready"}, {"type", "gif"}}}), json::array()}) {
    res = r->post("/render-zip/", batch);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(unzip(res.body).empty());
  }

  // A batch above the bound is refused before anything is rendered.
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"url", blocks}, {"selector", "#ready"}});
  auto acquired = r->server->Metrics().acquire_count;
  res = r->post("/render-zip/", nine);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body, nullptr, false).value("message", ""), "a batch holds at most 8 entries: 9 given");
  EXPECT_EQ(r->server->Metrics().acquire_count, acquired);
}

TEST_F(RenderApi, BatchRendersNoMoreAtOnceThanThePoolHoldsSessions) {
  // Eight entries on a pool of at most three sessions: no entry has to wait for a session, since no more
  // than three run at once.
  json eight = json::array();
  for (int i = 0; i < 8; ++i) eight.push_back({{"url", pages->url("/slow")}, {"selector", "#ready"}, {"type", "png"}});
  auto before = r->server->Metrics();
  auto res = r->post("/render-zip/", eight);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(unzip(res.body).size(), 8u);
  auto after = r->server->Metrics();
  EXPECT_EQ(after.acquire_count, before.acquire_count + 8);
  EXPECT_EQ(after.empty_acquire_count, before.empty_acquire_count);
  EXPECT_LE(after.idle_resources, 3);
}

TEST_F(RenderApi, EveryRenderSetsTheWindow) {
  {
    // The window of the session the next render takes is changed behind the renderer.
    auto wd = r->server->GetWebDriver(tools::platform::Ctx(), {});
    ASSERT_TRUE(wd) << wd.error().what();
    std::string path = (*wd)->w3c() ? "/window/rect" : "/window/current/size";
    auto res = r->http.send(tools::platform::Ctx(), "POST", r->server->url() + "/session/" + (*wd)->id() + path,
                            json{{"width", 640}, {"height", 480}}.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
    wd->Release();
  }
  auto res = r->post("/render-file/", {{"url", pages->url("/blocks")}, {"selector", "#ready"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto px = ic::DecodePNG(res.body);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->width, 1024);
}

TEST_F(RenderApi, APageThatDoesNotLoadEndsAtTheDeadline) {
  auto before = r->server->Metrics();
  int asked = pages->hung;
  // The client gives up after 10 s; the navigation's deadline is 5 s.
  auto res = r->post("/render-file/", {{"url", pages->url("/hang")}, {"selector", "#ready"}});
  EXPECT_TRUE(pages->wait_hung(asked + 1));
  pages->release();
  EXPECT_EQ(res.status, 400);
  std::string m = json::parse(res.body, nullptr, false).value("message", "");
  EXPECT_EQ(m.rfind("renderer_service service RenderSingle Get failed: ", 0), 0u) << m;
  EXPECT_NE(m.find("context deadline exceeded"), std::string::npos) << m;
  // The session, still busy with the navigation, was dropped with its browser; the others serve on.
  auto after = r->server->Metrics();
  EXPECT_EQ(after.acquired_resources, 0);
  EXPECT_EQ(after.idle_resources, before.idle_resources - 1);
  res = r->post("/render-file/", {{"url", pages->url("/blocks")}, {"selector", "#ready"}});
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(RenderApi, PoolKeepsTimedOutSessionsAndDropsBrokenOnes) {
  auto before = r->server->Metrics();
  auto res = r->post("/render-file/", {{"url", pages->url("/never")}, {"selector", "#ready"}});
  EXPECT_EQ(res.status, 400);
  std::string m = json::parse(res.body).value("message", "");
  EXPECT_EQ(m.rfind("renderer_service service RenderSingle WaitWithTimeout failed: timeout after 1.5", 0), 0u) << m;
  auto after = r->server->Metrics();
  EXPECT_EQ(after.idle_resources, before.idle_resources);  // the session went back, idle
  EXPECT_EQ(after.acquired_resources, 0);
  EXPECT_EQ(after.acquire_count, before.acquire_count + 1);

  // A page that cannot be loaded: its session is dropped.
  res = r->post("/render-file/", {{"url", "http://[::1/"}, {"selector", "#ready"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body).value("message", "").rfind("renderer_service service RenderSingle Get failed: ", 0),
            0u)
      << res.body;
  auto dropped = r->server->Metrics();
  EXPECT_EQ(dropped.idle_resources, after.idle_resources - 1);
  json mj = r->metrics();
  EXPECT_EQ(mj["idle_resources"], dropped.idle_resources);
  EXPECT_EQ(mj["acquired_resources"], 0);
  EXPECT_EQ(mj["max_resources"], 3);
  EXPECT_EQ(mj["acquire_count"], dropped.acquire_count);
  EXPECT_EQ(mj["constructing_resources"], 0);
  EXPECT_TRUE(mj.contains("acquire_duration") && mj.contains("empty_acquire_count") &&
              mj.contains("canceled_acquire_count"));
  // Beside the pool, the process's own CPU and memory figures.
  auto all = json::parse(r->http.get(tools::platform::Ctx(), r->api->url("/api/v1/metrics"))->body);
  EXPECT_TRUE(all["cpu"].is_number());
  EXPECT_GT(all["memory"].get<double>(), 0.0);
}

TEST(SeleniumServer, RestartsAfterChromedriverIsKilledAndLeavesNothingAtStop) {
  // The browsers' profile folders go to a temporary folder of this test alone, where no other renderer
  // running at the same time adds or removes one while they are counted.
  ::tools::testing::TempDir tmp;
  ::tools::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  Pages pages;
  auto r = std::make_unique<Renderer>(1, 2);
  ASSERT_TRUE(r->started) << r->started.error().what();
  pid_t pgid = r->server->driver_pid();
  ASSERT_GT(pgid, 0);
  ASSERT_EQ(::kill(pgid, SIGKILL), 0);  // chromedriver only: its browsers are orphaned
  bool warned = false;
  for (int i = 0; i < 200 && !warned; ++i) {
    warned = r->out->text().find("Selenium server stopped unexpectedly") != std::string::npos;
    if (!warned) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(warned);
  // The old group is gone (its browsers too); a fresh chromedriver and pool serve again.
  bool group_gone = false;
  for (int i = 0; i < 300 && !group_gone; ++i) {
    group_gone = !group_alive(pgid);
    if (!group_gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(group_gone);
  pid_t fresh = 0;
  for (int i = 0; i < 300 && fresh == 0; ++i) {
    if (r->out->text().find("Selenium server started") != r->out->text().rfind("Selenium server started")) {
      fresh = r->server->driver_pid();
    }
    if (fresh == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(fresh, 0) << r->out->text();
  EXPECT_NE(fresh, pgid);
  auto res = r->post("/render-file/", {{"url", pages.url("/blocks")}, {"selector", "#ready"}});
  EXPECT_EQ(res.status, 200) << res.body;

  // Stop ends the sessions and the group: no chromedriver, no browser left, no profile folder either.
  auto profile_folders = [] {
    int n = 0;
    for (auto& d : fs::directory_iterator(fs::temp_directory_path())) {
      if (d.path().filename().string().rfind("kv-renderer-", 0) == 0) ++n;
    }
    return n;
  };
  int folders = profile_folders();
  EXPECT_GE(folders, 1);
  ASSERT_TRUE(r->server->Stop(tools::platform::Ctx().with_timeout(10s)));
  EXPECT_EQ(profile_folders(), folders - 1);
  bool stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    stopped = !group_alive(fresh);
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(tools::process::live_children(), 0u);
  r.reset();
}

}  // namespace
}  // namespace services::renderer
