// A 2M-row load through postgres-source, started as the manager starts it, into a CORE receiver that only
// counts: the plug-in's resident memory (read from /proc while the load runs) stays flat, whatever the
// size of the result.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

extern char** environ;

namespace {

using namespace service;
using db_plugins::testing::eventually;
using db_plugins::testing::executable;

constexpr std::int64_t kRows = 2'000'000;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The plug-in process with its pid (for /proc), stopped and reaped on destruction.
class PluginWithPid {
 public:
  PluginWithPid(const std::string& name, const std::string& sock) {
    std::vector<std::string> args = {executable(name), "run", "--network", "unix", "--address", sock, "--name", name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~PluginWithPid() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct CountingReceiver : CoreHandlers {
  std::atomic<std::int64_t> rows{0};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  tools::platform::Result<bool> PushData(CoreTransportPushDataRequest r) override {
    rows += static_cast<std::int64_t>(r.Rows.size());
    if (r.Complete) done = true;
    else if (r.Rows.empty()) failed = true;  // a failing source's last chunk
    return r.Complete;
  }
};

}  // namespace

TEST(PostgresSourceMemory, A2MRowLoadKeepsThePluginsMemoryFlat) {
  tools::testing::PgDatabase db;
  ASSERT_TRUE(db.connect()->exec(
      ::tools::testing::test_ctx(),
      "create table big as select g as id, 'name ' || g as name, g * 1.5 as f, (g % 1000)::numeric(10,2) as price, "
      "g % 2 = 0 as ok, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' as at, md5(g::text) as code, "
      "g % 7 as small, date '2024-01-01' + (g % 365) as day, '{\"k\":1}'::json as doc "
      "from generate_series(1, 2000000) g"));

  service::test_plugin::TempDir dir;
  const std::string sock = dir.file("p-postgres-source.sock"), core = dir.file("core.sock");
  PluginWithPid plugin("postgres-source", sock);
  ASSERT_GT(plugin.pid(), 0);
  auto client = db_plugins::testing::dial_when_listening(sock);
  ASSERT_TRUE(client);

  auto recv = std::make_shared<CountingReceiver>();
  RpcServer server;
  std::atomic<bool> up{false};
  std::thread th([&] {
    CoreListenOptions o;
    o.server = &server;
    o.exit_on_listen_failure = false;
    o.on_listening = [&] { up = true; };
    (void)CoreListen(
        "unix", core, "CORE", recv, [](const std::string&) {}, o);
  });
  ASSERT_TRUE(eventually([&] { return up.load(); }));

  auto rss = [&] { return tools::proc_stats::ReadResidentBytes(plugin.pid()).value_or(0); };
  const std::uint64_t before = rss();
  ASSERT_GT(before, 0u);

  MsTransportLoadDataRequest req;
  req.ConnectFields = {{"host", "127.0.0.1", {}},
                       {"port", std::to_string(tools::testing::pg_port()), {}},
                       {"database", db.name(), {}},
                       {"login", "postgres", {}},
                       {"password", "", {}}};
  req.QueryFields = {{"sql", "select * from big", {}}};
  req.Network = "unix";
  req.Address = core;
  req.ServiceName = "CORE";
  req.Token = "tok";
  req.Limit = 1000;
  ASSERT_TRUE((client->call<std::string>(::tools::testing::test_ctx(), "postgres-source.LoadData", req)));

  // Resident memory against rows received, sampled until the load completes (bounded: 5 minutes).
  struct Sample {
    std::int64_t rows;
    std::uint64_t rss;
  };
  std::vector<Sample> samples;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!recv->done && !recv->failed && std::chrono::steady_clock::now() < until) {
    samples.push_back({recv->rows.load(), rss()});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.shutdown();
  th.join();
  ASSERT_TRUE(recv->done) << "the load did not complete; rows received: " << recv->rows;
  EXPECT_EQ(recv->rows, kRows);

  auto peak_between = [&](double from, double to) {
    std::uint64_t peak = 0;
    for (const auto& s : samples)
      if (s.rows >= from * kRows && s.rows < to * kRows) peak = std::max(peak, s.rss);
    return peak;
  };
  const std::uint64_t early = peak_between(0.05, 0.25), late = peak_between(0.5, 1.01);
  ASSERT_GT(early, 0u);
  ASSERT_GT(late, 0u);
  std::uint64_t peak = 0;
  for (const auto& s : samples) peak = std::max(peak, s.rss);
  RecordProperty("plugin_rss_before_MiB", static_cast<int>(before / kMiB));
  RecordProperty("plugin_rss_peak_MiB", static_cast<int>(peak / kMiB));
  std::printf(
      "plug-in resident memory: %llu MiB before, %llu MiB at 5-25%% of the rows, %llu MiB from 50%%, "
      "peak %llu MiB (%zu samples)\n",
      static_cast<unsigned long long>(before / kMiB), static_cast<unsigned long long>(early / kMiB),
      static_cast<unsigned long long>(late / kMiB), static_cast<unsigned long long>(peak / kMiB), samples.size());
  // The rows held at any time are one fetched batch and at most 10 queued chunks of 1,000 rows: a few MiB.
  // Memory that grew with the rows read would add hundreds of MiB over 2M rows.
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory resident (its quarantine, 256 MiB)
  EXPECT_LT(peak, before + 64 * kMiB);
#endif
  EXPECT_LT(late, early + 16 * kMiB) << "memory grows with the rows loaded";
}
