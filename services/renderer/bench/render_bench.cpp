// render-file/ per page and pages per second with a warm pool, one request at a time and ten at once,
// next to direct WebDriver sessions on a chromedriver of their own doing the same navigate, find and
// screenshot. Reported as counters of one run, with the ratios (direct time / service time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/process/process.hpp"
#include "services/renderer/internal/image-converter/image_converter.hpp"
#include "services/renderer/internal/v1-handler/handler.hpp"

namespace rd = services::renderer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPerWorker = 6;

int free_port() {
  tools::http::Engine e;
  tools::http::Server s(e, {.host = "127.0.0.1", .port = 0, .io_threads = 1, .handler_threads = 1});
  (void)s.start();
  int p = s.port();
  (void)s.shutdown(1s);
  return p;
}

// Seconds for workers x kPerWorker calls of one(worker), the workers running at once.
double timed(int workers, const std::function<bool(int)>& one, std::atomic<bool>& failed) {
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int w = 0; w < workers; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < kPerWorker; ++i) {
          if (!one(w)) failed = true;
        }
      });
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_RenderPages(benchmark::State& state) {
  tools::http::Engine pages;
  pages.GET("/page", [](tools::http::Context& c) {
    c.data(200, "text/html",
           "<!DOCTYPE html><html><body style='margin:0'><div id='ready' style='width:300px;height:200px;"
           "background:#36c'>chart</div></body></html>");
  });
  tools::http::Server page_server(pages, {.host = "127.0.0.1", .port = 0});
  (void)page_server.start();
  std::string page = "http://127.0.0.1:" + std::to_string(page_server.port()) + "/page";

  auto log = tools::logging::new_logger();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  log->set_level(tools::logging::Level::Error);
  std::atomic<bool> failed{false};
  double api1 = 0, api10 = 0, direct1 = 0, direct10 = 0;
  for (auto _ : state) {
    {
      rd::selenium_server::Options o;
      o.port = std::to_string(free_port());
      o.log_level = "SEVERE";
      o.log_path = "/dev/null";
      o.warm_start = 10;
      o.max_idle = 10;
      o.ready_interval = 200ms;
      auto server = std::make_shared<rd::selenium_server::SeleniumServer>(o, log);
      if (!server->Start()) {
        state.SkipWithError("chromedriver did not start");
        return;
      }
      auto conv = rd::image_converter::NewService();
      auto renderer = rd::renderer_service::NewRenderer({}, server, conv, log);
      rd::v1_handler::Handler handler(renderer, conv, log);
      tools::http::Engine engine;
      rd::v1_handler::RegisterRoutes(engine, handler, server, "1.3.0", log);
      tools::http::Server api(engine, {.host = "127.0.0.1", .port = 0});
      (void)api.start();
      tools::http_client::Client http;
      std::string url = "http://127.0.0.1:" + std::to_string(api.port()) + "/render-file/";
      std::string body = json{{"url", page}, {"selector", "#ready"}, {"type", "png"}}.dump();
      auto one = [&](int) {
        auto r = http.send(tools::platform::Ctx(), "POST", url, body, "application/json");
        return r && r->status == 200;
      };
      one(0);  // the first page of each browser is slower
      api1 = timed(1, one, failed) / kPerWorker;
      api10 = timed(10, one, failed);
      (void)api.shutdown(5s);
      (void)server->Stop(tools::platform::Ctx().with_timeout(10s));
    }
    {
      // The reference: sessions held by the caller on a chromedriver of their own.
      std::string port = std::to_string(free_port());
      auto cd = tools::process::Process::start(
          {.path = "chromedriver", .args = {"--port=" + port, "--url-base=wd/hub", "--log-level=SEVERE"}});
      if (!cd) {
        state.SkipWithError("chromedriver did not start");
        return;
      }
      auto http = std::make_shared<tools::http_client::Client>();
      std::string base = "http://localhost:" + port + "/wd/hub";
      for (int i = 0; i < 50; ++i) {
        auto r = http->get(tools::platform::Ctx(), base + "/status");
        if (r && r->status == 200) break;
        std::this_thread::sleep_for(100ms);
      }
      std::vector<std::unique_ptr<rd::webdriver::Session>> sessions;
      for (int i = 0; i < 10; ++i) {
        auto s = rd::webdriver::NewRemote(tools::platform::Ctx(), http, base,
                                          rd::selenium_server::SeleniumServer::Capabilities());
        if (!s) {
          state.SkipWithError("session failed");
          return;
        }
        (void)(*s)->SetWindowSize(tools::platform::Ctx(), 1024, 768);
        sessions.push_back(std::move(*s));
      }
      auto one = [&](int w) {
        auto& s = *sessions[static_cast<std::size_t>(w)];
        tools::platform::Ctx ctx;
        if (!s.Get(ctx, page)) return false;
        auto el = s.FindElement(ctx, "#ready");
        if (!el || !*el) return false;
        return s.Screenshot(ctx).has_value();
      };
      one(0);
      direct1 = timed(1, one, failed) / kPerWorker;
      direct10 = timed(10, one, failed);
      for (auto& s : sessions) (void)s->Quit(tools::platform::Ctx().with_timeout(5s));
    }
  }
  if (failed) state.SkipWithError("a render failed");
  double pages10 = 10.0 * kPerWorker;
  state.counters["service_ms_per_page_1"] = api1 * 1000;
  state.counters["direct_ms_per_page_1"] = direct1 * 1000;
  state.counters["ratio_1"] = direct1 / api1;  // target >= 0.8
  state.counters["service_pages_per_s_10"] = pages10 / api10;
  state.counters["direct_pages_per_s_10"] = pages10 / direct10;
  state.counters["ratio_10"] = direct10 / api10;  // target >= 0.8
  (void)page_server.shutdown(2s);
}
BENCHMARK(BM_RenderPages)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
