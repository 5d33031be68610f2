// The storage read and upload routes next to nginx on the same machine, both driven by curl processes:
//   BM_Get: 200 GETs of a 1 MB file in one curl run, then one GET of a 1 GiB file, from /api/v1/storage
//           (the storage handler on the HTTP engine) and from nginx serving the same folder;
//   BM_Upload: one multipart upload of a 1 GiB file to POST /api/v1/storage next to a PUT of the same file to
//           nginx's WebDAV location.
// Reports MB/s of each side, their ratio (ours / nginx's) and this process's peak resident memory during the
// transfers against its resident memory before them (flat means the bodies are streamed, not held).
// nginx is started by the benchmark itself (its own configuration, a free port, one worker); the handler
// runs without the manager's authentication steps in front. KV_STORAGE_BENCH_MB changes the big file's size.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/api/http/client-api/storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = manager::api::http::client_api::storage;

std::uint64_t big_bytes() {
  const char* mb = std::getenv("KV_STORAGE_BENCH_MB");
  return (mb ? std::stoull(mb) : 1024) << 20;
}

std::uint64_t rss() { return ::tools::proc_stats::ReadResidentBytes(::getpid()).value_or(0); }

// The highest resident memory of this process while it lives.
struct PeakRss {
  PeakRss()
      : thread_([this](std::stop_token s) {
          while (!s.stop_requested()) {
            peak = std::max<std::uint64_t>(peak, rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::atomic<std::uint64_t> peak{0};
  std::jthread thread_;
};

// Seconds a curl run with these arguments takes.
double curl(std::vector<std::string> args, const fs::path& dir) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--fail-with-body"});
  const auto t = std::chrono::steady_clock::now();
  auto r = ::tools::testing::run_to_end(args, {"PATH=/usr/bin:/bin"}, dir, std::chrono::minutes(10));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  if (r.status != 0) fmt::print(stderr, "curl failed ({}): {}\n", r.status, r.err);
  return r.status == 0 ? s : -1;
}

struct Setup {
  Setup() {
    root = dir.path() / "storage";
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "files");
    fs::create_directories(dir.path() / "spill");
    {
      std::ofstream small(root / "files/1mb.bin", std::ios::binary);
      std::string mb(1 << 20, 'x');
      small << mb;
    }
    {
      // Real bytes (a sparse file would measure how each server reads holes), read by both servers from the
      // page cache once written here.
      std::ofstream out(root / "files/big.bin", std::ios::binary);
      std::string block(1 << 20, 'b');
      for (std::uint64_t done = 0; done < big_bytes(); done += block.size()) out << block;
    }
    handler = std::make_unique<st::Handler>(::tools::rest_service::NewRestService(),
                                            st::Settings{.storage_root = root.string(),
                                                         .tmp_root = (root / "tmp").string(),
                                                         .assets_path = (dir.path() / "assets").string(),
                                                         .clock = std::make_shared<::tools::platform::SystemClock>(),
                                                         // uploads as the services make them
                                                         .caller = [](const ::tools::http::Context&) {
                                                           return st::Caller{.kind = st::Caller::Kind::service};
                                                         }});
    engine.GET("/api/v1/storage/*filepath", [this](::tools::http::Context& c) { handler->RouteStorageHandler(c); });
    engine.POST("/api/v1/storage", [this](::tools::http::Context& c) { handler->Upload(c); });
    ::tools::http::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(::tools::testing::free_port());
    s.max_body_bytes = big_bytes() + (64 << 20);
    s.body_spill_dir = dir.path() / "spill";
    server = std::make_unique<::tools::http::Server>(engine, s);
    ok = static_cast<bool>(server->start());
    ours = fmt::format("http://127.0.0.1:{}", server->port());

    nginx_port = ::tools::testing::free_port();
    const fs::path nd = dir.path() / "nginx";
    fs::create_directories(nd / "logs");
    fs::create_directories(nd / "temp");
    fs::create_directories(root / "dav");
    // The worker runs as the benchmark's own user, so it may write where the benchmark does.
    const std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
    std::ofstream(nd / "nginx.conf") << user
                                     << fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/temp/body; proxy_temp_path {0}/temp/proxy; fastcgi_temp_path {0}/temp/fcgi;
  uwsgi_temp_path {0}/temp/uwsgi; scgi_temp_path {0}/temp/scgi;
  server {{
    listen 127.0.0.1:{1};
    root {2};
    location /dav/ {{ dav_methods PUT; client_max_body_size 0; create_full_put_path on; }}
  }}
}}
)",
                                                    nd.string(), nginx_port, root.string());
    nginx = std::make_unique<::tools::testing::Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-c", (nd / "nginx.conf").string(), "-p", nd.string() + "/"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, nd, nd);
    theirs = fmt::format("http://127.0.0.1:{}", nginx_port);
    for (int i = 0; i < 200 && curl({"-o", "/dev/null", theirs + "/files/1mb.bin"}, dir.path()) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Setup() {
    if (server) (void)server->shutdown(std::chrono::seconds(5));
    // A graceful stop lets the master stop its workers; killing the master outright (the Child's
    // destructor) would leave them running. A master that lingers gets the fast stop, which also ends them.
    if (nginx && nginx->signal(SIGQUIT) && !nginx->wait_for(std::chrono::seconds(10))) {
      nginx->signal(SIGTERM);
      (void)nginx->wait_for(std::chrono::seconds(10));
    }
  }
  ::tools::testing::TempDir dir;
  fs::path root;
  std::unique_ptr<st::Handler> handler;
  ::tools::http::Engine engine;
  std::unique_ptr<::tools::http::Server> server;
  std::unique_ptr<::tools::testing::Child> nginx;
  std::string ours, theirs;
  int nginx_port = 0;
  bool ok = false;
};

std::vector<std::string> many(const std::string& url, int n) {
  std::vector<std::string> a;
  for (int i = 0; i < n; ++i) {
    a.push_back("-o");
    a.push_back("/dev/null");
    a.push_back(url);
  }
  return a;
}

void BM_Get(benchmark::State& state) {
  Setup s;
  if (!s.ok) return state.SkipWithError("the engine cannot listen");
  const double small_mb = 200.0, big_mb = static_cast<double>(big_bytes()) / (1 << 20);
  const std::uint64_t before = rss();
  for (auto _ : state) {
    PeakRss peak;
    const double ours_small = curl(many(s.ours + "/api/v1/storage/files/1mb.bin", 200), s.dir.path());
    const double theirs_small = curl(many(s.theirs + "/files/1mb.bin", 200), s.dir.path());
    const double ours_big = curl({"-o", "/dev/null", s.ours + "/api/v1/storage/files/big.bin"}, s.dir.path());
    const double theirs_big = curl({"-o", "/dev/null", s.theirs + "/files/big.bin"}, s.dir.path());
    if (ours_small < 0 || theirs_small < 0 || ours_big < 0 || theirs_big < 0) return state.SkipWithError("curl failed");
    state.counters["1MB_ours_MB_per_s"] = small_mb / ours_small;
    state.counters["1MB_nginx_MB_per_s"] = small_mb / theirs_small;
    state.counters["1MB_ratio"] = theirs_small / ours_small;
    state.counters["big_ours_MB_per_s"] = big_mb / ours_big;
    state.counters["big_nginx_MB_per_s"] = big_mb / theirs_big;
    state.counters["big_ratio"] = theirs_big / ours_big;
    state.counters["rss_before_MB"] = static_cast<double>(before) / 1e6;
    state.counters["rss_peak_MB"] = static_cast<double>(peak.peak.load()) / 1e6;
  }
}
BENCHMARK(BM_Get)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Upload(benchmark::State& state) {
  Setup s;
  if (!s.ok) return state.SkipWithError("the engine cannot listen");
  const fs::path source = s.root / "files/big.bin";
  const double mb = static_cast<double>(big_bytes()) / (1 << 20);
  const std::uint64_t before = rss();
  for (auto _ : state) {
    PeakRss peak;
    const double ours =
        curl({"-o", "/dev/null", "-F", "namespace=svg", "-F", "file=@" + source.string(), s.ours + "/api/v1/storage"},
             s.dir.path());
    const std::uint64_t our_peak = peak.peak.load();
    fs::remove_all(s.root / "svg");
    const double theirs = curl({"-o", "/dev/null", "-T", source.string(), s.theirs + "/dav/upload.bin"}, s.dir.path());
    fs::remove_all(s.root / "dav");
    if (ours < 0 || theirs < 0) return state.SkipWithError("curl failed");
    state.counters["ours_MB_per_s"] = mb / ours;
    state.counters["nginx_MB_per_s"] = mb / theirs;
    state.counters["ratio"] = theirs / ours;
    state.counters["rss_before_MB"] = static_cast<double>(before) / 1e6;
    state.counters["rss_peak_MB"] = static_cast<double>(our_peak) / 1e6;
  }
}
BENCHMARK(BM_Upload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
