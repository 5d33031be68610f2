// Rows per second of a postgres-source load (1M rows, 10 mixed columns) into a CORE receiver that decodes
// every chunk, next to libpq's COPY ... TO STDOUT of the same rows in the same run. Reports the ratio
// (ratio_to_copy) and the plug-in's peak resident memory.
//
//   build/bench/postgres_source_bench   (run from the build folder; needs the shared PostgreSQL)

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/service/core_server.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

extern char** environ;

namespace {

using namespace service;

// Must equal the generate_series bound in Fixture, since the load is checked against it and both
// rates are computed from it.
constexpr int kRows = 1'000'000;
constexpr const char* kQuery = "select * from bench_rows";

// Searches upwards from the current folder, so the benchmark also works from a nested build
// folder. The root is its own parent, so without the break the loop would not end there.
std::string exe() {
  for (auto dir = std::filesystem::current_path(); !dir.empty(); dir = dir.parent_path()) {
    auto p = dir / "bin" / "postgres-source";
    if (std::filesystem::exists(p)) return p.string();
    if (dir == dir.parent_path()) break;
  }
  return "bin/postgres-source";
}

// Reads Linux's high-water mark of resident memory. The prefix is 6 characters long, and stol
// skips the blanks and stops at the unit, so "VmHWM:  20480 kB" gives 20480. Returns 0 when the
// line is not found.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Every chunk is decoded (by the push server, into the batch form the manager's receiver takes).
struct Receiver : CoreBatchHandlers {
  // Atomic because the push server's side writes them while the benchmark thread polls.
  std::atomic<int64_t> rows{0};
  std::atomic<bool> done{false};
  tools::platform::Result<bool> PushRows(PushChunk r) override {
    // Rows are added before done is set, so whoever sees done also sees the last chunk counted.
    rows += static_cast<int64_t>(r.Rows.size());
    if (r.Complete) done = true;
    return r.Complete;
  }
};

struct Fixture {
  tools::testing::PgDatabase db;
  Fixture() {
    auto c = db.connect();
    (void)c->exec(::tools::testing::test_ctx(),
                  "create table bench_rows as select g as id, 'name ' || g as name, g * 1.5 as price_f, "
                  "(g % 1000)::numeric(10,2) as price, g % 2 = 0 as ok, now() as at, "
                  "md5(g::text) as code, g % 7 as small, '2024-01-01'::date + (g % 365) as day, "
                  "'{\"k\":1}'::json as doc from generate_series(1, 1000000) g");
  }
};

// Built at the first call and shared by both benchmarks, which therefore read the same table; both
// call it before starting their clocks.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Stays 0 when the reference was filtered out of the run, and the ratio is then not reported.
double g_copy_rate = 0;  // rows per second of the reference, for the ratio (the reference runs first)

void BM_CopyToStdout(benchmark::State& state) {
  auto& f = fixture();
  const auto t0 = std::chrono::steady_clock::now();
  PGconn* c = PQconnectdb(f.db.dsn().c_str());
  for (auto _ : state) {
    PGresult* r = PQexec(c, "COPY (select * from bench_rows) TO STDOUT");
    PQclear(r);
    int64_t n = 0;
    char* buf = nullptr;
    // Each call hands over one row in a buffer that must be freed with PQfreemem; a result of zero
    // or less ends the loop. The remaining results are then drained, because the connection takes
    // no new command before that.
    while (PQgetCopyData(c, &buf, 0) > 0) {
      ++n;
      PQfreemem(buf);
    }
    while ((r = PQgetResult(c))) PQclear(r);
    benchmark::DoNotOptimize(n);
  }
  PQfinish(c);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_copy_rate = static_cast<double>(state.iterations() * kRows) / s;
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PostgresSourceLoad(benchmark::State& state) {
  auto& f = fixture();
  // The process id keeps the sockets of simultaneous runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("kvbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string sock = (dir / "p-postgres-source.sock").string(), core = (dir / "core.sock").string();
  std::string path = exe();
  std::vector<std::string> args = {path, "run", "--network", "unix", "--address", sock, "--name", "postgres-source"};
  // Holds pointers into the strings of args, so args must not change until the spawn; posix_spawn
  // needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  auto client = db_plugins::testing::dial_when_listening(sock);
  auto recv = std::make_shared<Receiver>();
  RpcServer server;
  std::atomic<bool> up{false};
  std::thread th([&] {
    CoreListenOptions o;
    o.server = &server;
    o.exit_on_listen_failure = false;
    // The loop after the thread waits for this flag, so the plug-in is not told to push to a
    // socket that isn't listening yet.
    o.on_listening = [&] { up = true; };
    (void)CoreListen(
        "unix", core, "CORE", recv, [](const std::string&) {}, o);
  });
  while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int port = tools::testing::pg_port();
  MsTransportLoadDataRequest req;
  req.ConnectFields = {{"host", "127.0.0.1", {}},
                       {"port", std::to_string(port), {}},
                       {"database", f.db.name(), {}},
                       {"login", "postgres", {}},
                       {"password", "", {}}};
  req.QueryFields = {{"sql", kQuery, {}}};
  req.Network = "unix";
  req.Address = core;
  req.ServiceName = "CORE";
  req.Token = "bench";
  req.Limit = 1000;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Both must be reset before the call: a done left over from the previous iteration would end
    // the wait at once.
    recv->rows = 0;
    recv->done = false;
    if (!client || !client->call<std::string>(::tools::testing::test_ctx(), "postgres-source.LoadData", req)) {
      state.SkipWithError("LoadData failed");
      break;
    }
    while (!recv->done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (recv->rows != kRows) state.SkipWithError("rows lost");
    // Sums the calls and their waits, so starting the plug-in and setting up the sockets stay out
    // of the rate.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // At 2M rows/s for COPY and 1M rows/s for the load, the ratio is 0.5.
  if (g_copy_rate > 0 && seconds > 0)
    state.counters["ratio_to_copy"] = static_cast<double>(state.iterations() * kRows) / seconds / g_copy_rate;
  state.SetItemsProcessed(state.iterations() * kRows);
  // Read while the plug-in still runs, since its memory figures are gone once it exits. KiB
  // divided by 1024 gives MiB.
  state.counters["plugin_peak_MiB"] = static_cast<double>(peak_kib(pid)) / 1024.0;
  // Makes CoreListen return; without it the join below would block.
  server.shutdown();
  th.join();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

// Registered first so that the rate exists when the load computes its ratio. Real time is used
// because most of the work happens in other processes, whose CPU time is not counted here.
BENCHMARK(BM_CopyToStdout)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PostgresSourceLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
