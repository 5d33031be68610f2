/*
 * These tests run the process manager against real child processes, a migrated PostgreSQL registry
 * and temporary folders for plug-ins and sockets. Each test adjusts the shared settings first and
 * then builds the manager from them, since a later change would not reach a service already made.
 * Effects are read from outside the manager: the registry's status flag, the PID files, signals
 * sent to the children, and the messages its callbacks store under a mutex. Restarts happen in the
 * background, so the tests poll for them instead of expecting them on return.
 */
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/process/process.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::services::ms_manager_service {
namespace {

namespace fs = std::filesystem;
namespace mm = ::manager::internal::migrations;
using namespace std::chrono_literals;
using ::service::test_plugin::TempDir;

// Polls every 20 ms until the condition holds or the limit has passed. It returns as soon as the
// condition is met, so a generous limit costs time only when a test fails.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of its statement, so the script is complete and no longer
// open for writing before it is made executable and run.
void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Signal 0 delivers nothing and only asks whether the PID exists. A child that has ended but was
// not reaped still counts as alive, so a false result for a killed child also shows that it was
// reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A migrated registry, a plug-ins folder holding a copy of the test plug-in ("test-source") and a private
// socket folder.
class ProcessManager : public ::testing::Test {
 protected:
  // Prepares everything a manager needs but does not build one, which leaves each test free to
  // change settings_ before it calls make().
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    repo_ = repository::plugins_repo::NewPluginRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
    // The registry row must exist before a start, because status() reads the running flag from it.
    ASSERT_TRUE(repo_->Create(ctx_, {{}, "1.0.0", "test-source", "0", "Test source", false}));
    fs::copy_file(::service::test_plugin::plugin_path(), plugins_.file("test-source"));
    settings_.plugins_path = plugins_.path();
    // The subfolder does not exist yet, so the service has to make it itself and the first test
    // can check the mode it was given.
    settings_.plugin_socket_path = sockets_.path() + "/run";
    // Short enough for a quick test, yet long enough to tell a restart with a pause from one
    // without.
    settings_.restart_pause_unit = 300ms;
    settings_.error = [this](const std::string& s) {
      std::lock_guard l(m_);
      errors_.push_back(s);
    };
  }

  // Takes the settings as they stand at this moment. The callback holds a pointer to the fixture
  // and stores each rejection as "plugin: message" for later checks.
  std::shared_ptr<Interface> make() {
    return NewService(
        repo_,
        [this](const std::string& plugin, const std::string& message) -> Status {
          std::lock_guard l(m_);
          rejected_.push_back(plugin + ": " + message);
          return {};
        },
        settings_);
  }
  // Also false when the look-up fails or the plug-in has no row, so a true result is the stronger
  // evidence.
  bool status(const std::string& name) {
    auto r = repo_->GetByFilename(ctx_, name);
    return r && *r && (*r)->status;
  }
  std::string pid_file(const std::string& name) { return settings_.plugin_socket_path + "/p-" + name + ".pid"; }
  // std::stol throws on empty text, so a missing PID file ends the test with an exception instead
  // of yielding a PID of 0, which kill() would take as the whole process group.
  pid_t pid_of(const std::string& name) { return static_cast<pid_t>(std::stol(read_file(pid_file(name)))); }

  ::tools::testing::PgDatabase pg_;
  // Declared after pg_, so the connection closes before the database object it came from is
  // destroyed.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<repository::plugins_repo::Repository> repo_;
  TempDir plugins_, sockets_;
  Settings settings_;
  ::tools::platform::Ctx ctx_;
  // Guards errors_ and rejected_, which the manager's callbacks may fill from another thread while
  // a test reads them.
  std::mutex m_;
  std::vector<std::string> errors_, rejected_;
};

// Follows one plug-in through first start, reuse, forced stop, new start and shutdown, checking
// the registry flag and the PID at each stage.
TEST_F(ProcessManager, StartsOnFirstUseAndKeepsOneProcess) {
  auto pm = make();
  auto p = pm->Get("test-source");
  ASSERT_TRUE(p) << p.error().what();
  auto info = (*p)->Info(::tools::testing::test_ctx());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SysName, "test-source");
  EXPECT_TRUE(status("test-source"));
  // private folder, private PID file holding the child's PID
  struct stat st {};
  ASSERT_EQ(::stat(settings_.plugin_socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(pid_file("test-source").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const pid_t pid = pid_of("test-source");
  EXPECT_TRUE(alive(pid));
  auto again = pm->Get("test-source");
  ASSERT_TRUE(again);
  // The same MsPoint object and the same PID together prove that the second Get started nothing.
  EXPECT_EQ(again->get(), p->get());
  EXPECT_EQ(pid_of("test-source"), pid);

  pm->ForceStop("test-source");
  EXPECT_FALSE(status("test-source"));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));  // killed and reaped
  EXPECT_FALSE(fs::exists(pid_file("test-source")));
  // the next Get starts it again
  ASSERT_TRUE(pm->Get("test-source"));
  // A different PID shows that a new process was started and that its PID file was written again.
  EXPECT_NE(pid_of("test-source"), pid);
  EXPECT_TRUE(status("test-source"));
  pm->Shutdown();
  EXPECT_FALSE(status("test-source"));
}

TEST_F(ProcessManager, KilledPluginFailsItsLoadsAndRestartsWithGrowingPause) {
  auto pm = make();
  auto p = pm->Get("test-source");
  ASSERT_TRUE(p) << p.error().what();
  const pid_t first = pid_of("test-source");

  // a call in flight fails at once with the transport's error when the process dies
  auto slow = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto r =
        (*p)->GetRows(::tools::testing::test_ctx(), {{"host", "h", {}}}, {{"sleep_ms", "20000", {}}}, 10, 0, "", 0);
    return std::make_pair(r.has_value(), std::chrono::steady_clock::now() - t0);
  });
  // Gives the call time to reach the plug-in, so that the kill strikes while it is in flight.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto [ok, took] = slow.get();
  EXPECT_FALSE(ok);
  // The plug-in was asked to sleep 20 s, so an end within 5 s can only come from the broken
  // connection.
  EXPECT_LT(took, 5s);

  // first restart without a pause
  ASSERT_TRUE(eventually([&] { return (*p)->Restarts.load() == 1; }, 5s));
  {
    // The rejection is checked once the restart has been counted, by which time the loads of the
    // dead process must have been failed, and exactly once.
    std::lock_guard l(m_);
    ASSERT_EQ(rejected_.size(), 1u);
    EXPECT_EQ(rejected_[0], "test-source: plugin shutdown");
  }
  // Read again because the restart replaced the PID file's content.
  const pid_t second = pid_of("test-source");
  EXPECT_NE(second, first);
  // Uses the pointer obtained before the crash: a restart renews the connection inside the same
  // MsPoint, so holders need not call Get again.
  EXPECT_TRUE((*p)->CheckConnection(::tools::testing::test_ctx(), {{"host", "h", {}}}));
  EXPECT_TRUE(status("test-source"));

  // the second restart waits one pause unit
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return (*p)->Restarts.load() == 2; }, 5s));
  // The clock starts before the kill, so the measured time includes the whole 300 ms pause.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, settings_.restart_pause_unit);
  EXPECT_TRUE((*p)->CheckConnection(::tools::testing::test_ctx(), {{"host", "h", {}}}));
}

// A plug-in that keeps crashing: each ended watcher is joined as the next one ends, so the manager holds the
// running process's watcher and at most one ended one, however many restarts there were.
TEST_F(ProcessManager, RestartsDoNotPileUpWatcherThreads) {
  // Keeps six restarts quick: with no pause before the first and one more unit before each later
  // one, they wait 0 + 10 + 20 + 30 + 40 + 50 = 150 ms in total.
  settings_.restart_pause_unit = 10ms;
  auto pm = make();
  auto p = pm->Get("test-source");
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(pm->Watchers(), 1u);
  for (int restart = 1; restart <= 6; ++restart) {
    // Each round kills the process that the previous restart produced, so the PID has to be read
    // anew.
    const pid_t pid = pid_of("test-source");
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return (*p)->Restarts.load() == restart; }, 10s)) << "restart " << restart;
    ASSERT_TRUE(eventually([&] { return pm->Watchers() <= 2; }, 5s))
        << "restart " << restart << ": " << pm->Watchers() << " watchers held";
  }
  EXPECT_TRUE((*p)->CheckConnection(::tools::testing::test_ctx(), {{"host", "h", {}}}));
  pm->Shutdown();
  EXPECT_EQ(pm->Watchers(), 0u);
}

TEST_F(ProcessManager, StartFailures) {
  write_script(plugins_.file("exits"), "exit 3");
  // exec replaces the shell with sleep, so killing the started PID ends the sleeper itself and
  // leaves no grandchild behind.
  write_script(plugins_.file("silent"), "exec sleep 30");
  // Short enough that the silent plug-in's timeout falls well inside the 5 s bound below.
  settings_.start_timeout = 1500ms;
  auto pm = make();

  auto r = pm->Get("exits");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("ms_manager_service service Get Start failed"), std::string::npos)
      << r.error().what();
  EXPECT_NE(r.error().what().find("exit status 3"), std::string::npos) << r.error().what();

  const auto t0 = std::chrono::steady_clock::now();
  r = pm->Get("silent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("did not answer"), std::string::npos) << r.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  r = pm->Get("missing");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("runPluginServer Start failed"), std::string::npos) << r.error().what();

  // names that could leave the folder are refused before anything runs
  for (const char* bad : {"", ".", "..", "../test-source", "a/b", "x y", "test-source\n"}) {
    EXPECT_FALSE(pm->Get(bad)) << bad;
  }
  // A failed start must not leave a child behind, whether it exited by itself, was killed for its
  // silence or never ran.
  EXPECT_EQ(::tools::process::live_children(), 0u);
}

// Covers both sides of the rule for PID files: a process whose executable lies elsewhere survives,
// one whose executable lies in plugins_path is killed.
TEST_F(ProcessManager, StaleFilesAreClearedAndOnlyOurProcessesKilled) {
  fs::create_directories(settings_.plugin_socket_path);
  fs::permissions(settings_.plugin_socket_path, fs::perms::owner_all);
  // a stale socket file and a PID file naming a process that is not a plug-in
  std::ofstream(settings_.plugin_socket_path + "/p-test-source.sock") << "stale";
  auto other = ::tools::process::Process::start({.path = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(other);
  std::ofstream(pid_file("test-source")) << (*other)->pid();
  auto pm = make();
  auto p = pm->Get("test-source");
  ASSERT_TRUE(p) << p.error().what();
  // An empty result after 200 ms means that the unrelated sleep process is still running.
  EXPECT_FALSE((*other)->wait_for(200ms));
  pm->Shutdown();

  // a plug-in left by an earlier run (its executable lies in plugins_path) is killed through its PID file
  auto old = ::tools::process::Process::start(
      {.path = plugins_.file("test-source"),
       .args = {"run", "--network", "unix", "--address", sockets_.file("old.sock"), "--name", "test-source"}});
  ASSERT_TRUE(old);
  // Its socket shows that the earlier process is fully up before a manager comes across its PID.
  ASSERT_TRUE(eventually([&] { return fs::exists(sockets_.file("old.sock")); }));
  std::ofstream(pid_file("test-source")) << (*old)->pid();
  auto pm2 = make();
  ASSERT_TRUE(pm2->Get("test-source"));
  auto end = (*old)->wait_for(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
}

TEST_F(ProcessManager, TcpPluginsTakeTheNextPortKeepItAndRequireTheirSecret) {
  fs::copy_file(::service::test_plugin::plugin_path(), plugins_.file("second-source"));
  const int port = ::tools::testing::free_port_block(2);  // two neighbouring ports nobody holds
  ASSERT_NE(port, 0);
  settings_.plugin_network = "tcp";
  // The first plug-in listens on the base plus 1. If the free block began at 5001, the base would
  // be 5000 and the two plug-ins would get 5001 and 5002.
  settings_.tcp_port_base = port - 1;
  auto pm = make();
  auto first = pm->Get("test-source");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ((*first)->Index, port);
  EXPECT_EQ((*first)->Address, "localhost:" + std::to_string(port));
  auto second = pm->Get("second-source");
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ((*second)->Index, port + 1);

  // a connection without the process's secret gets nothing
  auto bare = ::service::RpcClient::dial("tcp", (*first)->Address);
  // Dialling without a secret still connects, and it is the call that fails; with a wrong secret
  // the dial itself is refused.
  ASSERT_TRUE(bare);
  EXPECT_FALSE(((*bare)->call<::service::MsTransportInfoResponse>(::tools::testing::test_ctx(), "test-source.Info",
                                                                  std::string())));
  EXPECT_FALSE(::service::RpcClient::dial("tcp", (*first)->Address, "not-the-secret"));

  // a restart keeps the port
  ASSERT_EQ(::kill(pid_of("test-source"), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return (*first)->Restarts.load() == 1; }, 5s));
  EXPECT_EQ((*first)->Index, port);
  EXPECT_TRUE((*first)->CheckConnection(::tools::testing::test_ctx(), {{"host", "h", {}}}));
}

TEST_F(ProcessManager, ForceStopWithoutInstanceOnlyClearsTheStatus) {
  // Sets the flag with no process behind it, as a registry might hold after an unclean end.
  ASSERT_TRUE(repo_->UpdateStatus(ctx_, "test-source", true));
  auto pm = make();
  pm->ForceStop("test-source");
  EXPECT_FALSE(status("test-source"));
}

// The SQL plug-ins are the held ones whose query form has a field "sql": the PostgreSQL plug-in is one,
// the test plug-in (query field "rows") is not.
TEST_F(ProcessManager, ListSqlNamesTheHeldPluginsWithAnSqlQueryField) {
  const fs::path sql_plugin = ::tools::testing::built_binary("postgres-source");
  ASSERT_TRUE(fs::exists(sql_plugin)) << sql_plugin;
  fs::copy_file(sql_plugin, plugins_.file("postgres-source"));
  ASSERT_TRUE(repo_->Create(ctx_, {{}, "1.0.0", "postgres-source", "0", "PostgreSQL", false}));
  auto pm = make();
  ASSERT_TRUE(pm->Get("test-source"));
  // The plug-in is running at this point, so the empty list comes from its query form and not from
  // its absence.
  EXPECT_EQ(pm->ListSql(), std::vector<std::string>{});
  auto p = pm->Get("postgres-source");
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(pm->ListSql(), std::vector<std::string>{"postgres-source"});
  pm->Shutdown();
}

TEST_F(ProcessManager, SocketFolderOfAnotherUserIsRefused) {
  // Root owns "/" and may give folders away, so it hands the socket folder to another user ID; any
  // other user simply points at a folder of root's.
  if (::geteuid() == 0) {
    fs::create_directories(settings_.plugin_socket_path);
    ASSERT_EQ(::chown(settings_.plugin_socket_path.c_str(), 65534, 65534), 0);
  } else {
    settings_.plugin_socket_path = "/";  // root's
  }
  auto pm = make();
  // Building the service succeeds all the same; the refusal shows up only when a plug-in is
  // started.
  auto r = pm->Get("test-source");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("belongs to another user"), std::string::npos) << r.error().what();
}

}  // namespace
}  // namespace manager::internal::services::ms_manager_service
