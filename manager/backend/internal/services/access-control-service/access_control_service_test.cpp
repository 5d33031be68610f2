/*
 * Tests access snapshots against real Postgres and Redis databases. The fixture migrates a
 * database, builds the service over it and offers helpers that insert rows and look directly at
 * the cached keys. The tests cover the computed snapshots and their caching, eviction while other
 * threads write, a Redis server that goes away and returns, and contexts that expire or are
 * cancelled. Rows are written through conn_ while the service reads through the pool, so a test
 * can hold a lock on one connection and block the service on another.
 */
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "common/backend/tools/process/process.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::internal::services::access_control_service {
namespace {

namespace mm = ::manager::internal::migrations;
namespace uac = ::manager::internal::cache::user_access_cache;

class AccessSnapshots : public ::testing::Test {
 protected:
  // Googletest builds a new fixture object for each test, so this runs before every one. The
  // migration must come first, since the helpers and the service need its tables.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    redis_ = rdb_.client();
    cache_ = uac::NewRedisCache(redis_);
    svc_ = NewAccessControlService(role_model_service::NewRoleModelService(), cache_,
                                   ::db_connector::tx::DB::from_pool(pg_.pool()));
  }

  // Takes an INSERT without its RETURNING clause, which is appended here. It returns a value, so
  // it can't use ASSERT_TRUE, which works only in void functions.
  std::int64_t id(const std::string& sql) {
    auto r = conn_->query_row(::tools::testing::test_ctx(), sql + " RETURNING id");
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
    return *r->get<std::int64_t>("id");
  }
  std::int64_t role() { return id("INSERT INTO role (name) VALUES ('r')"); }
  // Without a role the column is written as SQL NULL, which is the case where compute returns
  // early.
  std::int64_t user(const std::string& name, std::optional<std::int64_t> role, bool super_user = false) {
    return id("INSERT INTO app_users (username, super_user, role_id) VALUES ('" + name + "', " +
              (super_user ? "true" : "false") + ", " + (role ? std::to_string(*role) : "NULL") + ")");
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), sql)) << sql; }
  std::string json(const AccessResult& r) { return r.info ? r.info->marshal_json() : "<none>"; }
  // Asks Redis for the key itself: going through the service would fill the cache and spoil the
  // check.
  bool cached(const std::string& module, std::int64_t uid) {
    return *redis_->exists(::tools::testing::test_ctx(), uac::SnapshotKey(module, static_cast<std::uint64_t>(uid)));
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb rdb_;
  // Members are destroyed in reverse order, so the connection, clients and services declared from
  // here on go before pg_ and rdb_.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::tools::redis::Client> redis_;
  std::shared_ptr<uac::Interface> cache_;
  std::shared_ptr<Service> svc_;
};

TEST_F(AccessSnapshots, TableOfCases) {
  const auto r1 = role(), r2 = role(), r3 = role();
  // r1 has codes in two modules, so a query that forgot the module name would return 2 alongside 4
  // and 64.
  exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (" + std::to_string(r1) +
       ", 'manager', 4), (" + std::to_string(r1) + ", 'manager', 64), (" + std::to_string(r1) + ", 'dashboard', 2)");
  exec("INSERT INTO role_module_access (role_id, module_name, disabled) VALUES (" + std::to_string(r2) +
       ", 'manager', true)");
  // r2 has a right in the module that is disabled for it. The expected [] shows that the disabled
  // flag wins over the stored right.
  exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (" + std::to_string(r2) +
       ", 'manager', 4)");
  const auto no_role = user("norole", std::nullopt);
  const auto with_role = user("withrole", r1);
  const auto disabled = user("disabled", r2);
  // r3 has no rights at all, so the empty list shows that super_user adds no codes of its own.
  const auto super_user = user("super", r3, true);
  const auto deleted = user("deleted", r1);
  // The row stays in app_users; the service reads view_alive_user, finds no row there and reports
  // "record not found".
  exec("UPDATE app_users SET is_deleted = true WHERE id = " + std::to_string(deleted));
  const auto g1 = id("INSERT INTO \"group\" (name) VALUES ('g1')");
  exec("INSERT INTO group_users (group_id, users_id) VALUES (" + std::to_string(g1) + ", " + std::to_string(with_role) +
       "), (" + std::to_string(g1) + ", " + std::to_string(no_role) + ")");
  const auto s = [](std::int64_t v) { return std::to_string(v); };

  // One call and its outcome. is_cached is checked after the call and is true only where the user
  // has an existing role.
  struct Case {
    const char* name;
    std::string module;
    std::int64_t user;
    std::string want;  // JSON, or "<none>" with an error
    bool is_cached;
  } cases[] = {
      {"no role", "manager", no_role,
       R"({"has_access_codes":null,"user_id":)" + s(no_role) + R"(,"groups_id":[)" + s(g1) +
           R"(],"is_super_user":false})",
       false},
      {"role codes", "manager", with_role,
       R"({"has_access_codes":[4,64],"user_id":)" + s(with_role) + R"(,"groups_id":[)" + s(g1) +
           R"(],"is_super_user":false})",
       true},
      {"other module", "dashboard", with_role,
       R"({"has_access_codes":[2],"user_id":)" + s(with_role) + R"(,"groups_id":[)" + s(g1) +
           R"(],"is_super_user":false})",
       true},
      {"disabled module", "manager", disabled,
       R"({"has_access_codes":[],"user_id":)" + s(disabled) + R"(,"groups_id":[],"is_super_user":false})", true},
      {"super user keeps only the role's codes", "manager", super_user,
       R"({"has_access_codes":[],"user_id":)" + s(super_user) + R"(,"groups_id":[],"is_super_user":true})", true},
      {"deleted user", "manager", deleted, "<none>", false},
  };
  for (int round = 0; round < 2; ++round) {  // the second round reads what the first cached
    for (const auto& c : cases) {
      auto r = svc_->GetUserAccessInfo(::tools::testing::test_ctx(), c.module, static_cast<std::uint64_t>(c.user));
      EXPECT_EQ(json(r), c.want) << c.name;
      EXPECT_EQ(r.error.has_value(), c.want == "<none>") << c.name;
      // Holds in both rounds, so the role-less and deleted users are computed afresh each time.
      EXPECT_EQ(cached(c.module, c.user), c.is_cached) << c.name;
    }
  }
  // Each relation hash expires after 600 s.
  for (const auto& key :
       {uac::ModuleRelationKey("manager"), uac::UserRelationKey(with_role), uac::RoleRelationKey(r1)}) {
    // Leaves up to about ten seconds between the cache write and this check, so a slow run still
    // passes.
    auto ttl = redis_->command(::tools::testing::test_ctx(), {"TTL", key});
    EXPECT_GT(ttl->integer, 590) << key;
    EXPECT_LE(ttl->integer, 600) << key;
  }
  // A role that no longer exists: codes null, nothing written.
  exec("UPDATE app_users SET role_id = NULL WHERE id = " + s(no_role));
  // Needed before the role is deleted: a snapshot still in the cache would answer [4,64] without a
  // look at the role table. The checks below also show that both modules of this user go while
  // another user's snapshot stays.
  ASSERT_TRUE(cache_->EraseByUser(::tools::testing::test_ctx(), static_cast<std::uint64_t>(with_role)));
  EXPECT_FALSE(cached("manager", with_role));
  EXPECT_FALSE(cached("dashboard", with_role));
  EXPECT_TRUE(cached("manager", disabled));
  exec("DELETE FROM role WHERE id = " + s(r1));
  auto r = svc_->GetUserAccessInfo(::tools::testing::test_ctx(), "manager", static_cast<std::uint64_t>(with_role));
  EXPECT_EQ(json(r), R"({"has_access_codes":null,"user_id":)" + s(with_role) + R"(,"groups_id":[)" + s(g1) +
                         R"(],"is_super_user":false})");
  EXPECT_FALSE(cached("manager", with_role));
  // Erasing a user without any relation hash succeeds.
  EXPECT_TRUE(cache_->EraseByUser(::tools::testing::test_ctx(), 999999));
}

// Fills the cache with 1000 snapshots of one role, then evicts them while four threads keep adding
// more under the same role.
TEST_F(AccessSnapshots, EraseByRoleUnderWriteLoadRemovesEverySnapshotCachedBefore) {
  const auto r = role();
  uac::UserAccessInfo info;
  info.has_access_codes = std::vector<std::int64_t>{4};
  info.groups_id = std::vector<std::uint64_t>{};
  // These user ids need no database rows, because the test calls the cache and never the service.
  for (std::uint64_t u = 1; u <= 1000; ++u) {
    info.user_id = u;
    ASSERT_TRUE(cache_->Set(::tools::testing::test_ctx(), "manager", u, static_cast<std::uint64_t>(r), info));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Each write touches the role's relation hash and so aborts at most one attempt. The writers make fewer
  // writes in all than the eviction has attempts, so it must get through however slow a build runs.
  constexpr std::uint64_t kWritesPerWriter = 200;
  // Four writers with 200 writes each make 800 at most, and the retry limit must stay above that.
  // Raise either number only with this check in mind.
  static_assert(4 * kWritesPerWriter < uac::kOptimisticLockMaxRetries);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // stays alive until the threads are joined.
    writers.emplace_back([&, t] {
      auto c = uac::NewRedisCache(redis_);
      // Each thread changes user_id, so it needs its own copy.
      uac::UserAccessInfo w = info;
      // Users 2001..2100 keep being cached under the role while the eviction runs.
      for (std::uint64_t i = 0; !stop && i < kWritesPerWriter; ++i) {
        // Writers start 25 users apart and wrap after 100: with t = 3 and i = 30, (75 + 30) % 100
        // = 5 gives user 2006.
        w.user_id = 2001 + (t * 25 + i) % 100;
        (void)c->Set(::tools::testing::test_ctx(), "manager", *w.user_id, static_cast<std::uint64_t>(r), w);
        // Spreads 200 writes over at least a second, so that they can overlap with the eviction.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  int attempts = 0;
  auto s = uac::EraseByRelationsKey(::tools::testing::test_ctx(), *redis_, uac::RoleRelationKey(r),
                                    uac::kOptimisticLockMaxRetries, &attempts);
  stop = true;
  // Join before the ASSERT below: it returns from the test on failure, and destroying a thread
  // that is still joinable ends the process.
  for (auto& w : writers) w.join();
  ASSERT_TRUE(s) << s.error().what();
  std::cout << "eviction of 1000 snapshots under 4 writers took " << attempts << " attempt(s)\n";
  // Only users 1 to 1000 are checked. Snapshots of users 2001 to 2100 may have been written after
  // the eviction finished, so they may rightly exist.
  for (std::uint64_t u = 1; u <= 1000; ++u)
    ASSERT_FALSE(*redis_->exists(::tools::testing::test_ctx(), uac::SnapshotKey("manager", u))) << u;
}

TEST_F(AccessSnapshots, OneAttemptAgainstARacingWriterFails) {
  // A writer that touches the relation hash between WATCH and EXEC aborts the only attempt.
  const std::string rel = uac::RoleRelationKey(7);
  // Seeds the hash so that the first attempt already has a relation to work on, whether or not the
  // writer thread has started.
  ASSERT_TRUE(redis_->command(::tools::testing::test_ctx(), {"HSET", rel, "k", ""}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Cycles through 64 field names, so the hash stays small however long the loop runs, and
    // writes without a pause to make a collision likely.
    for (int i = 0; !stop; ++i)
      (void)redis_->command(::tools::testing::test_ctx(), {"HSET", rel, "k" + std::to_string(i % 64), ""});
  });
  int failures = 0;
  // One collision is enough, so the loop ends at the first failure. A single attempt can slip
  // between two writes, hence up to 200 tries.
  for (int i = 0; i < 200 && failures == 0; ++i) {
    // The limit of 1 leaves no retry, so a lost race comes back as an error.
    auto s = uac::EraseByRelationsKey(::tools::testing::test_ctx(), *redis_, rel, 1);
    if (!s) {
      EXPECT_EQ(s.error().what(), "could not erase cache");
      ++failures;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(failures, 0);
}

// A Redis server of the test's own on a free loopback port, stopped and started again at will.
class PrivateRedis {
 public:
  // The port is chosen once and kept, so a client made before stop() can reach the server again
  // after start().
  PrivateRedis() : port_(::tools::testing::free_port()) { start(); }
  ~PrivateRedis() { stop(); }
  int port() const { return port_; }
  void start() {
    // Saving and the append-only file are both off, so a restarted server comes up empty.
    auto p = ::tools::process::Process::start(
        {.path = "redis-server",
         .args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"}});
    ASSERT_TRUE(p) << p.error().what();
    proc_ = *p;
    auto probe = ::tools::redis::Client::create({.port = port_, .pool_size = 1});
    // Waits until the server answers PING, pausing 25 ms between tries: 200 tries give it at least
    // five seconds. Returning earlier would let a test meet a server that is still starting.
    for (int i = 0; i < 200; ++i) {
      if (auto r = probe->command(::tools::testing::test_ctx(), {"PING"}); r && r->str == "PONG") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the test's redis-server on " << port_ << " did not answer";
  }
  void stop() {
    // Makes a second call harmless, as when the destructor runs after a test has already stopped
    // the server.
    if (!proc_) return;
    (void)proc_->kill(SIGKILL);
    // Waits for the process to end, so that later calls meet a server that is really gone.
    proc_->wait();
    proc_.reset();
  }

 private:
  int port_;
  std::shared_ptr<::tools::process::Process> proc_;
};

// Uses a client and a service of its own, because the fixture's Redis must keep running.
TEST_F(AccessSnapshots, WithRedisStoppedOnlyRoleLessUsersGetSnapshotsUntilItIsBack) {
  PrivateRedis redis;
  // Short timeouts keep the calls made while the server is down from holding up the test.
  auto client = ::tools::redis::Client::create({.port = redis.port(),
                                                .connect_timeout = std::chrono::milliseconds(500),
                                                .command_timeout = std::chrono::milliseconds(500),
                                                .acquire_timeout = std::chrono::milliseconds(1000)});
  auto svc = NewAccessControlService(role_model_service::NewRoleModelService(), uac::NewRedisCache(client),
                                     ::db_connector::tx::DB::from_pool(pg_.pool()));
  const auto r = role();
  exec("INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (" + std::to_string(r) +
       ", 'manager', 4)");
  const auto with_role = static_cast<std::uint64_t>(user("withrole", r));
  const auto no_role = static_cast<std::uint64_t>(user("norole", std::nullopt));
  const auto key = uac::SnapshotKey("manager", with_role);

  // The first call computes and caches the snapshot, which proves that the setup works before
  // Redis goes away.
  ASSERT_TRUE(svc->GetUserAccessInfo(::tools::testing::test_ctx(), "manager", with_role).ok());
  EXPECT_TRUE(*client->exists(::tools::testing::test_ctx(), key));

  redis.stop();
  auto denied = svc->GetUserAccessInfo(::tools::testing::test_ctx(), "manager", with_role);
  EXPECT_FALSE(denied.ok());
  ASSERT_TRUE(denied.error);
  // This text comes from the end of compute, so the failed cache read counted as a miss and the
  // database work was done; only the write turned the result into an error.
  EXPECT_NE(denied.error->what().find("access_control_service service getUserAccessInfo Set failed"), std::string::npos)
      << denied.error->what();
  // A user without a role returns before the cache write, so the outage doesn't reach this call.
  auto role_less = svc->GetUserAccessInfo(::tools::testing::test_ctx(), "manager", no_role);
  EXPECT_TRUE(role_less.ok()) << (role_less.error ? role_less.error->what() : "");

  redis.start();
  // Reuses the same service and client, which shows that they recover without being rebuilt.
  auto back = svc->GetUserAccessInfo(::tools::testing::test_ctx(), "manager", with_role);
  EXPECT_TRUE(back.ok()) << (back.error ? back.error->what() : "");
  // The restarted server began empty, so this key was written by the call just made.
  EXPECT_TRUE(*client->exists(::tools::testing::test_ctx(), key));
  EXPECT_EQ(json(back), R"({"has_access_codes":[4],"user_id":)" + std::to_string(with_role) +
                            R"(,"groups_id":[],"is_super_user":false})");
}

// The caller's deadline reaches the statements: a computation held up by a lock ends when the deadline
// passes, with the context's error, and caches nothing.
TEST_F(AccessSnapshots, TheCallersDeadlineEndsAComputationHeldUpByALock) {
  const auto r = role();
  const auto uid = user("held", r);
  exec("BEGIN");
  // This mode blocks even plain SELECTs, so compute waits at its group_users query at the latest.
  // The lock belongs to conn_ and lasts until its transaction ends.
  exec("LOCK TABLE group_users IN ACCESS EXCLUSIVE MODE");
  auto held = svc_->GetUserAccessInfo(::tools::testing::test_ctx().with_timeout(std::chrono::milliseconds(300)),
                                      "manager", static_cast<std::uint64_t>(uid));
  // Comes before the checks, so a failing ASSERT can't leave the table locked; the last call in
  // this test needs it free as well.
  exec("ROLLBACK");
  EXPECT_FALSE(held.ok());
  ASSERT_TRUE(held.error);
  EXPECT_TRUE(held.error->is<::tools::platform::DeadlineExceeded>()) << held.error->what();
  EXPECT_FALSE(cached("manager", uid));

  // The context is cancelled before the call starts. Nothing was cached for this user, so the call
  // can't be answered by a hit and must report the cancellation.
  auto [cancelled, cancel] = ::tools::testing::test_ctx().with_cancel();
  cancel();
  auto refused = svc_->GetUserAccessInfo(cancelled, "manager", static_cast<std::uint64_t>(uid));
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->is<::tools::platform::ContextCanceled>()) << refused.error->what();
  // The same user succeeds with a live context, so neither failed call left anything behind that
  // blocks later ones.
  EXPECT_TRUE(svc_->GetUserAccessInfo(::tools::testing::test_ctx(), "manager", static_cast<std::uint64_t>(uid)).ok());
}

}  // namespace
}  // namespace manager::internal::services::access_control_service
