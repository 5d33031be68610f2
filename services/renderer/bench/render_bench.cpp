// render-file/ per page and pages per second with a warm pool, one request at a time and ten at once,
// next to direct WebDriver sessions on a chromedriver of their own doing the same navigate, find and
// screenshot. Reported as counters of one run, with the ratios (direct time / service time): one at a
// time as the medians of pages taken in turns with the reference, ten at once as total times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/process/process.hpp"
#include "services/renderer/internal/image-converter/image_converter.hpp"
#include "services/renderer/internal/v1-handler/handler.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace rd = services::renderer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPerWorker = 6;  // pages per worker, ten at once
constexpr int kSingle = 20;    // pages of each side, one at a time

using tools::testing::free_port;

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

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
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
  std::vector<double> api1, direct1;  // seconds per page, one at a time
  double api10 = 0, direct10 = 0;
  for (auto _ : state) {
    // The reference: sessions held by the caller on a chromedriver of their own.
    std::string port = std::to_string(free_port());
    auto cd = tools::process::Process::start(
        {.path = "chromedriver", .args = {"--port=" + port, "--url-base=wd/hub", "--log-level=SEVERE"}});
    if (!cd) {
      state.SkipWithError("chromedriver did not start");
      return;
    }
    auto direct_http = std::make_shared<tools::http_client::Client>();
    std::string base = "http://localhost:" + port + "/wd/hub";
    for (int i = 0; i < 50; ++i) {
      auto r = direct_http->get(tools::platform::Ctx(), base + "/status");
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    std::vector<std::unique_ptr<rd::webdriver::Session>> sessions;
    auto add_session = [&] {
      auto s = rd::webdriver::NewRemote(tools::platform::Ctx(), direct_http, base,
                                        rd::selenium_server::SeleniumServer::Capabilities());
      if (!s) return false;
      (void)(*s)->SetWindowSize(tools::platform::Ctx(), 1024, 768);
      sessions.push_back(std::move(*s));
      return true;
    };
    auto direct = [&](int w) {
      auto& s = *sessions[static_cast<std::size_t>(w)];
      tools::platform::Ctx ctx;
      if (!s.Get(ctx, page)) return false;
      auto el = s.FindElement(ctx, "#ready");
      if (!el || !*el) return false;
      return s.Screenshot(ctx).has_value();
    };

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
    auto service = [&](int) {
      auto r = http.send(tools::platform::Ctx(), "POST", url, body, "application/json");
      return r && r->status == 200;
    };
    if (!add_session()) {
      state.SkipWithError("session failed");
      return;
    }
    // The first page of each browser is slower.
    (void)service(0);
    (void)direct(0);
    // One at a time: the two take turns (the order swapped each round), so both meet the same load.
    auto once = [&](const std::function<bool(int)>& f, std::vector<double>& into) {
      auto t0 = Clock::now();
      if (!f(0)) failed = true;
      into.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    for (int i = 0; i < kSingle; ++i) {
      if (i % 2) {
        once(direct, direct1);
        once(service, api1);
      } else {
        once(service, api1);
        once(direct, direct1);
      }
    }
    // Ten at once, one after the other (each side has ten browsers of its own, each of them past its
    // first page: ten renders at once take ten sessions of the pool).
    {
      std::vector<std::jthread> ts;
      for (int w = 0; w < 10; ++w) ts.emplace_back([&] { (void)service(0); });
    }
    api10 = timed(10, service, failed);
    (void)api.shutdown(5s);
    (void)server->Stop(tools::platform::Ctx().with_timeout(10s));
    while (sessions.size() < 10) {
      if (!add_session()) {
        state.SkipWithError("session failed");
        return;
      }
    }
    for (int w = 1; w < 10; ++w) (void)direct(w);
    direct10 = timed(10, direct, failed);
    for (auto& s : sessions) (void)s->Quit(tools::platform::Ctx().with_timeout(5s));
  }
  if (failed) state.SkipWithError("a render failed");
  double pages10 = 10.0 * kPerWorker;
  state.counters["service_ms_per_page_1"] = median(api1) * 1000;
  state.counters["direct_ms_per_page_1"] = median(direct1) * 1000;
  state.counters["ratio_1"] = median(direct1) / median(api1);  // target >= 0.8
  state.counters["ratio_1_mean"] = mean(direct1) / mean(api1);
  state.counters["service_pages_per_s_10"] = pages10 / api10;
  state.counters["direct_pages_per_s_10"] = pages10 / direct10;
  state.counters["ratio_10"] = direct10 / api10;  // target >= 0.8
  (void)page_server.shutdown(2s);
}
BENCHMARK(BM_RenderPages)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
