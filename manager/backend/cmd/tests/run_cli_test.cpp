// `manager run` as a child process against the project's servers: start-up outcomes, serving, registration
// with a stand-in gateway, log copies on the broker, and the ordered shut-down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"
#include <nlohmann/json.hpp>

#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using manager::cmd::testing::manager_binary;
using manager::cmd::testing::slurp;

using ::tools::testing::free_port;
using Manager = manager::cmd::testing::ManagerProcess;

std::optional<::tools::http_client::Response> wait_http(Manager& m, const std::string& url) { return m.wait_http(url); }

::tools::http_client::Client http_client() {
  ::tools::http_client::ClientSettings s;
  // Bounds each request at two seconds, so a manager that accepts but does not answer fails the
  // check instead of hanging it. With redirects off, the status a test sees is the manager's own
  // first answer.
  s.timeout = 2s;
  s.redirects = ::tools::http_client::RedirectPolicy::none;
  return ::tools::http_client::Client(s);
}

// A stand-in gateway: the registry's three routes, recording what arrives.
class FakeGateway {
 public:
  // Routes go into the engine before the server starts, and the gateway listens once the
  // constructor returns. A failed start is reported with EXPECT, because gtest's ASSERT macros
  // cannot be used in a constructor; the object then still exists, but nothing answers on the
  // port.
  explicit FakeGateway(int port, std::uint64_t id) : id_(id) {
    engine_.POST("/proxy/gateway/api/v1/discovery", [this](::tools::http::Context& c) {
      {
        std::lock_guard l(m_);
        // Parsing without exceptions turns a body that is not JSON into a discarded value, which
        // is recorded too. The length of hellos_ therefore counts registration attempts, not
        // well-formed records.
        hellos_.push_back(nlohmann::json::parse(c.body(), nullptr, false));
      }
      c.json(200, {{"uuid", id_}});
    });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id", [this](::tools::http::Context& c) {
      {
        std::lock_guard l(m_);
        // Kept as the text taken from the path, so tests compare it with std::to_string of the
        // identifier handed out by the POST route.
        goodbyes_.emplace_back(c.param("id"));
      }
      c.status(200);
    });
    // Every look-up by name is answered 404: this gateway knows no other service.
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [](::tools::http::Context& c) { c.status(404); });
    ::tools::http::ServerSettings s;
    s.port = static_cast<std::uint16_t>(port);
    s.io_threads = 1;
    s.handler_threads = 2;
    server_ = std::make_unique<::tools::http::Server>(engine_, s);
    auto st = server_->start();
    EXPECT_TRUE(st) << st.error().what();
  }
  // The explicit shut-down must stay. Members are destroyed in reverse order, so the vectors and
  // the mutex would go before server_, while a handler could still be using them through its
  // captured this.
  ~FakeGateway() { (void)server_->shutdown(2s); }
  // Returns a copy made under the lock: handlers append from the server's threads while the test
  // thread polls, so a reference into the vector could be invalidated by the next registration.
  std::vector<nlohmann::json> hellos() {
    std::lock_guard l(m_);
    return hellos_;
  }
  std::vector<std::string> goodbyes() {
    std::lock_guard l(m_);
    return goodbyes_;
  }

 private:
  std::uint64_t id_;
  ::tools::http::Engine engine_;
  // Declared after engine_, so it is destroyed before the engine whose routes it serves.
  std::unique_ptr<::tools::http::Server> server_;
  std::mutex m_;
  std::vector<nlohmann::json> hellos_;
  std::vector<std::string> goodbyes_;
};

using ::tools::testing::eventually;

// Gives each test its own PostgreSQL database, working directory and pair of ports. gtest builds a
// new fixture object per test, so nothing kept here passes from one test to the next.
class ManagerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep simultaneous runs apart, for example
    // kv-manager-run-4711-StartUpOutcomes. What an earlier process with the same id left behind is
    // removed before use.
    dir_ = fs::temp_directory_path() / ("kv-manager-run-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // canonical fails on a path that does not exist, so it has to follow the creation. From here
    // on dir_ holds no symbolic links.
    dir_ = fs::canonical(dir_);
    http_port_ = free_port();
    // Only a number at this point: nothing in the fixture listens on it, so registration finds no
    // gateway unless a test starts a FakeGateway there.
    gateway_port_ = free_port();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // extra is taken by value and completed here. emplace leaves an existing key alone, so a
  // discovery address given by the caller wins over the fixture's.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("KESTROVANE_CORE_DISCOVERY_ADDRESS", "http://127.0.0.1:" + std::to_string(gateway_port_));
    return manager::cmd::testing::run_env(dir_, db_.dsn(), http_port_, extra);
  }
  std::string health_url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/api/health-check"; }
  // The flags in more belong to the subcommand and so follow it: {"--migrate"} gives --config
  // <dir>/none.json run --migrate. No test creates none.json; the settings under test travel in
  // the environment from env().
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"--config", (dir_ / "none.json").string(), "run"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  ::tools::testing::PgDatabase db_;
  fs::path dir_;
  int http_port_ = 0, gateway_port_ = 0;
};

TEST_F(ManagerRun, StartUpOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    bool serves;
    // Each part is searched for separately in the whole output, so their order in the list asserts
    // nothing about the order of the lines.
    std::vector<std::string> out_parts;  // in standard output (the system log)
    bool behind = false;                 // the schema migrated, then taken back to an older version
    int status = 1;                      // of a start that does not serve
  };
  // The test itself listens on this port until the end of the loop, which makes the manager's own
  // bind fail in the "HTTP port taken" case.
  int busy = free_port();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(busy);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
  }
  // In the hook names the literal \\\" stands for two characters, a backslash and a quote: the log
  // text being searched holds the names with their quotes escaped.
  std::vector<Case> cases = {
      {"unmigrated database without flags",
       {},
       {},
       false,
       {"Migrations not fulfilled, use flag --force to start anyway",
        "cmd - Run checkDB failed: ", "found not completed forthcoming migrations, consider migrating"}},
      {"schema behind the build with --force",
       {"--force"},
       {},
       true,
       {"found not completed forthcoming migrations, consider migrating",
        "Force start, you must repair database and restart app in standard mode"},
       true},
      {"schema behind the build without flags",
       {},
       {},
       false,
       {"Migrations not fulfilled, use flag --force to start anyway", "cmd - Run checkDB failed: "},
       true},
      {"empty database with --migrate", {"--migrate"}, {}, true, {"Migration Complete"}},
      {"wrong redis password",
       {},
       {{"KESTROVANE_CORE_REDIS_PASSWORD", "wrong"}},
       false,
       {"di - provideRedisDb ConnectRedis failed: "}},
      {"unreachable broker",
       {},
       {{"KESTROVANE_CORE_RABBIT_MQ_PORT", std::to_string(free_port())}},
       false,
       {"di - provideRabbit Dial failed: "}},
      // the server task fails: the run ends through the ordinary shut-down, every hook included, with status 1
      {"HTTP port taken",
       {"--migrate"},
       {{"KESTROVANE_CORE_HTTP_PORT", std::to_string(busy)}},
       false,
       {"cmd - startHttpServer Start failed: ", "\\\"RabbitMQServer\\\" (order: 1)", "\\\"HTTPServer\\\" (order: 2)",
        "\\\"serviceRegistry\\\" (order: 4)"},
       false,
       1},
  };
  // Cases run one after another and share the directory and the HTTP port, so each branch waits
  // for its manager to exit before the next one starts. Only the database is new per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::tools::testing::PgDatabase fresh;
    auto e = env(c.env);
    // Assigned after env() has run, because env() puts in the fixture's own database. Operator []
    // replaces that entry, where emplace would have kept it.
    e["KESTROVANE_CORE_STRUCT_DB_DSN"] = fresh.dsn();
    if (c.behind) {
      const std::string cfg = (dir_ / "none.json").string();
      Manager up(dir_, {"--config", cfg, "migrate"}, e);
      ASSERT_EQ(up.wait(), 0) << up.out();
      Manager down(dir_, {"--config", cfg, "migrate", "--downgrade", "1.6.0.1"}, e);
      ASSERT_EQ(down.wait(), 0) << down.out();
    }
    Manager m(dir_, args(c.flags), e);
    if (c.serves) {
      auto r = wait_http(m, health_url());
      ASSERT_TRUE(r) << m.out() << m.err();
      // Compared as a whole string, so the order of the fields counts too. A new build version has
      // to be changed here and in the registration record checked further down.
      EXPECT_EQ(r->body, R"({"version":"1.7.0.1","success":1})");
      // the first statistics answer only records the starting point
      auto metrics = http_client().get(::tools::platform::Ctx(),
                                       "http://127.0.0.1:" + std::to_string(http_port_) + "/api/v1/metrics");
      ASSERT_TRUE(metrics);
      auto mj = nlohmann::json::parse(metrics->body);
      EXPECT_EQ(mj["cpu"], 0.0);
      EXPECT_GT(mj["memory"].get<double>(), 0.0);
      // the push server listens for plug-ins
      EXPECT_TRUE(eventually([&] { return fs::is_socket(dir_ / "sock" / "MANAGER.sock"); }, 5s));
      m.signal(SIGTERM);
      EXPECT_EQ(m.wait(), 0) << m.out();
    } else {
      EXPECT_EQ(m.wait(), c.status) << m.out() << m.err();
      if (c.name != "HTTP port taken") {
        EXPECT_FALSE(http_client().get(::tools::platform::Ctx(), health_url())) << "a port was opened";
      }
    }
    // Read after wait() in both branches, so the lines written during shut-down, such as the hook
    // names of the taken port, are included.
    const std::string out = m.out();
    for (const auto& part : c.out_parts) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  ::close(listener);
}

TEST_F(ManagerRun, RegistersCopiesLogsToTheBrokerAndStopsInOrder) {
  // a private queue on the logs exchange for the manager's system lines
  auto url = ::tools::testing::amqp_url();
  auto bc = ::tools::rabbitmq::Dial(url, "kvtest-manager-run");
  ASSERT_TRUE(bc) << bc.error().what();
  auto conn = ::tools::rabbitmq::Connection::NewConnection(*bc, ::tools::rabbitmq::DialFuncFor(url),
                                                           ::tools::logging::new_logger());
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  const std::string queue = "kvtest.manager-run." + std::to_string(::getpid());
  // The exchange has to exist before the bind, and this test may be the first to need it. The
  // parameters come from the logger's own header because RabbitMQ refuses a second declaration
  // that differs from the first.
  ASSERT_TRUE((*ch)->exchange_declare(::tools::remote::logger::LogsExchangeParams()));
  // The broker deletes the queue when its last consumer leaves, so runs leave none behind. Queue,
  // binding and consumer are all in place before the manager starts, since an exchange drops
  // messages that no queue is bound for.
  ASSERT_TRUE((*ch)->queue_declare({.Name = queue, .AutoDelete = true}));
  ASSERT_TRUE((*ch)->queue_bind(queue, "logkeeper.manager.system", ::tools::remote::logger::kLogsExchange));
  auto stream = (*ch)->consume(queue, "", true, false, false);
  ASSERT_TRUE(stream);

  // A random identifier from 700000 to 799999, for example 700000 + 123456789 % 100000 = 756789,
  // so a line from another run on the same broker is unlikely to be taken for this one's.
  const std::uint64_t id = 700000 + std::random_device{}() % 100000;
  Manager m(dir_, args({"--migrate"}), env());
  // the gateway is down at first: the manager serves anyway and keeps trying
  auto r = wait_http(m, health_url());
  ASSERT_TRUE(r) << m.out();
  // Leaves time for attempts against the closed port, so the registration seen later shows that
  // the manager went on trying.
  std::this_thread::sleep_for(1500ms);
  {
    // The gateway's scope reaches past m.wait() below: it must still be listening when the manager
    // signs off during shut-down.
    FakeGateway gw(gateway_port_, id);
    ASSERT_TRUE(eventually([&] { return !gw.hellos().empty(); })) << m.err();
    auto rec = gw.hellos()[0];
    EXPECT_EQ(rec["name"], "manager");
    EXPECT_EQ(rec["display_name"], "Manager");
    EXPECT_EQ(rec["service_type"], 0);
    EXPECT_EQ(rec["version"], "1.7.0.1");
    EXPECT_EQ(rec["log_file_request_path"], "/service/log-file");
    EXPECT_TRUE(rec.contains("role_model"));
    // A recorded hello is not enough to go on, since the gateway records it before answering. The
    // manager knows its identifier only after the answer, and the access line below must carry it.
    ASSERT_TRUE(eventually([&] { return m.out().find("service registry success") != std::string::npos; }));
    // the registration exchange has its line in the system log (the answer's body is left out by default)
    const std::string out = m.out();
    EXPECT_NE(out.find(" client request | Duration="), std::string::npos) << out;
    EXPECT_NE(out.find(" | Status=200 OK | RemoteAddr= | Method=POST | URL=http://127.0.0.1:" +
                       std::to_string(gateway_port_) + "/proxy/gateway/api/v1/discovery | ResponseBody= "),
              std::string::npos)
        << out;

    // a request after registration: its access line carries the identifier and reaches the broker
    (void)http_client().get(::tools::platform::Ctx(),
                            "http://127.0.0.1:" + std::to_string(http_port_) + "/api/v1/dataset");
    const std::string want = "instanceID=" + std::to_string(id);
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!seen && std::chrono::steady_clock::now() < end) {
      // Waiting one second at a time lets the loop look at its deadline again, so it gives up
      // after about 21 s at worst. Both texts must be in the same message; start-up lines and
      // other requests are read and passed over.
      auto d = (*stream)->pop_for(1s);
      if (d && d->Body.find(want) != std::string::npos && d->Body.find("Path=/api/v1/dataset") != std::string::npos)
        seen = true;
    }
    EXPECT_TRUE(seen) << "no system line with " << want << " on the broker";

    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
    // Compares the whole list: exactly one sign-off, carrying the identifier the gateway gave out
    // in its answer.
    EXPECT_EQ(gw.goodbyes(), std::vector<std::string>{std::to_string(id)});
  }
  const std::string out = m.out();
  // Each search starts where the previous hook's name was found, which is what checks the order.
  // If RabbitMQServer is found at 900 and HTTPServer stands only at 400, the search from 900 on
  // finds nothing and the test fails.
  size_t last = 0;
  for (const char* hook : {"\\\"RabbitMQServer\\\" (order: 1)", "\\\"HTTPServer\\\" (order: 2)",
                           "\\\"wsService\\\" (order: 3)", "\\\"serviceRegistry\\\" (order: 4)"}) {
    size_t at = out.find(std::string("registered hook finished termination in "), last);
    ASSERT_NE(at, std::string::npos) << out;
    size_t named = out.find(hook, at);
    ASSERT_NE(named, std::string::npos) << hook << "\n" << out;
    last = named;
  }
}

// The broker goes away while the manager serves: the audit record of a log-in is retried in its queue and
// the connection keeps reconnecting when SIGTERM comes. The manager still ends with 0: the copies to the
// broker are given up on before the process exits, not left running while its loggers are destroyed.
TEST_F(ManagerRun, StopsCleanlyWhileTheBrokerIsAway) {
  ::tools::rabbitmq::testing::PrivateBroker broker;
  // A broker of this test's own, because it is stopped half-way and the one behind amqp_url()
  // serves other tests.
  ASSERT_TRUE(broker.start()) << broker.output();
  ::tools::testing::RedisDb general, tokens;
  Manager m(dir_, args({"--migrate"}),
            env({{"KESTROVANE_CORE_RABBIT_MQ_PORT", std::to_string(broker.port())},
                 {"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                 {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())}}));
  // The manager must be serving before the broker is stopped: a start without a broker ends with
  // status 1, as the "unreachable broker" case shows.
  ASSERT_TRUE(wait_http(m, health_url())) << m.out() << m.err();
  broker.stop();

  // The test inserts no user, so this account has to come from the migrations. The 200 expected
  // below also shows that a log-in does not depend on the broker being reachable.
  auto login = http_client().send_json(::tools::platform::Ctx(), "POST",
                                       "http://127.0.0.1:" + std::to_string(http_port_) + "/api/v1/auth/api/login",
                                       {{"username", "admin"}, {"password", "pxt580"}}, {});
  ASSERT_TRUE(login) << login.error().what();
  ASSERT_EQ(login->status, 200) << login->body;
  // Holds SIGTERM back until a publish has failed. Sent earlier, the signal could arrive before
  // there was a record to retry, and the test would pass without reaching the situation it is
  // about.
  ASSERT_TRUE(eventually([&] { return m.err().find("RabbitMQPublisher Publish failed") != std::string::npos; }))
      << m.err();

  m.signal(SIGTERM);
  EXPECT_EQ(m.wait(), 0) << m.err();
  EXPECT_NE(m.err().find("logs RabbitmqUserHook Fire Publish failed"), std::string::npos) << m.err();
}

// The running manager builds the event producers of the four replicated tables: each numbers an epoch at
// once (then every 180 s) in the manager's Redis database.
TEST_F(ManagerRun, PublishesEpochsOfTheReplicatedTables) {
  ::tools::testing::RedisDb general, tokens;
  Manager m(dir_, args({"--migrate"}),
            env({{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                 {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())}}));
  ASSERT_TRUE(wait_http(m, health_url())) << m.out() << m.err();
  for (const char* table : {"app_users", "column", "filter", "dataset"}) {
    const std::string key = std::string("sync:epoch:manager:") + table;
    EXPECT_TRUE(eventually([&] {
      // Three levels are checked in turn: the Redis call succeeded, the key exists, and its text
      // is a number of at least 1. A missing key counts as "not yet" and is polled again.
      auto n = general.client()->get(::tools::testing::test_ctx(), key);
      return n && *n && std::stoll(**n) >= 1;
    })) << key;
  }
  m.signal(SIGTERM);
  EXPECT_EQ(m.wait(), 0) << m.err();
}

// Request bodies are bounded by the route's class from the configuration: a log-in body over the JSON
// limit is answered 413 before authentication, an upload of the same size goes on to its access step.
TEST_F(ManagerRun, RequestBodiesAreBoundedByRouteClass) {
  Manager m(dir_, args({"--migrate"}),
            env({{"KESTROVANE_CORE_MAX_JSON_BODY_SIZE", "1"}, {"KESTROVANE_CORE_MAX_UPLOAD_BODY_SIZE", "4"}}));
  ASSERT_TRUE(wait_http(m, health_url())) << m.out() << m.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(http_port_) + "/api/v1";
  // 2 << 20 is 2,097,152 bytes, above the JSON limit of 1 and below the upload limit of 4 when
  // these count megabytes, so one body tells the two classes apart.
  const std::string body(std::size_t(2) << 20, ' ');
  auto login = http_client().send(::tools::platform::Ctx(), "POST", base + "/auth/api/login", body, "application/json");
  ASSERT_TRUE(login) << login.error().what();
  EXPECT_EQ(login->status, 413) << login->body;
  EXPECT_NE(login->body.find("\"httpCode\":413"), std::string::npos) << login->body;
  auto upload =
      http_client().send(::tools::platform::Ctx(), "POST", base + "/storage", body, "multipart/form-data; boundary=b");
  ASSERT_TRUE(upload) << upload.error().what();
  // The request carries no credentials, so 401 means it passed the size check and was turned away
  // at the access step; a body over the limit would have given 413.
  EXPECT_EQ(upload->status, 401) << upload->body;
  m.signal(SIGTERM);
  EXPECT_EQ(m.wait(), 0) << m.err();
}

// Builds by hand the database rows and cache tables that an interrupted manager leaves behind,
// starts a manager on them, and checks what its start-up housekeeping changed, removed and kept.
TEST_F(ManagerRun, HousekeepingAfterAKilledManager) {
  {
    // The rows below need the tables, so the schema is migrated by a separate command first. This
    // is also why the later run can start without flags.
    Manager migrate(dir_, {"--config", (dir_ / "none.json").string(), "migrate"}, env());
    ASSERT_EQ(migrate.wait(), 0) << migrate.out() << migrate.err();
  }
  auto conn = db_.connect();
  // Datasets 30 and 35 are caught loading (state 0), with t_cur as current table and a pending one
  // beside it. Datasets 31 to 33 are internal and cover both table names, a current one only and a
  // pending one only. Dataset 34 is ordinary and shares column 51 with 31, while column 50 belongs
  // to 31 alone.
  ASSERT_TRUE(conn->exec_script(::tools::testing::test_ctx(), R"(
INSERT INTO plugin_ref (name, version, status) VALUES ('ghost', '1.0', true);
INSERT INTO dataset_local (id, collection_name, pending_collection_name) VALUES
  (40, 't_cur', 't_pending'), (41, 'i1', 'i1p'), (42, 'i2', ''), (43, '', 'i3p'), (44, 't_cur', 'v_pending');
INSERT INTO dataset (id, name, dataset_type, state, local_id, update_date, internal) VALUES
  (30, 'loading', 'local', 0, 40, '2020-01-01 00:00:00+00', false),
  (35, 'loading into a view', 'local', 0, 44, now(), false),
  (31, 'stage1', 'local', 1, 41, now(), true), (32, 'stage2', 'local', 1, 42, now(), true),
  (33, 'stage3', 'local', 0, 43, now(), true), (34, 'kept', 'local', 1, NULL, now(), false);
INSERT INTO "column" (id, name) VALUES (50, 'only31'), (51, 'shared');
INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (31, 50), (31, 51), (34, 51);
)"));
  const std::string cache = (dir_ / "cache.db").string();
  {
    // The inner scope closes this connection before the manager opens the same file.
    auto lite = ::tools::db::sqlite::SqliteConn::open(cache);
    ASSERT_TRUE(lite);
    ASSERT_TRUE(
        (*lite)->exec_script(::tools::testing::test_ctx(),
                             "CREATE TABLE t_cur (a int); CREATE TABLE t_pending (a int); CREATE TABLE i1 (a int);"
                             "CREATE TABLE i1p (a int); CREATE TABLE i2 (a int); CREATE TABLE i3p (a int);"
                             // a pending name that is a view: its drop fails in the engine
                             "CREATE VIEW v_pending AS SELECT 1 AS a;"));
  }
  Manager m(dir_, args({}), env({{"KESTROVANE_CORE_CACHE_TYPE", "sqlite"}, {"KESTROVANE_CORE_CACHE_DSN", cache}}));
  ASSERT_TRUE(wait_http(m, health_url())) << m.out();
  // An answered health check does not show that housekeeping is done, so the test waits for its
  // closing line before sending SIGTERM.
  ASSERT_TRUE(eventually([&] { return m.out().find("internal datasets have been deleted") != std::string::npos; }))
      << m.out();
  m.signal(SIGTERM);
  EXPECT_EQ(m.wait(), 0);
  const std::string out = m.out();
  EXPECT_NE(out.find("[checkPlugins] Plugin loading error: ghost"), std::string::npos) << out;
  // The three are 31, 32 and 33: the internal mark decides, not the state, as 33 is still in state
  // 0.
  EXPECT_NE(out.find("internal datasets found: 3 starting to delete"), std::string::npos) << out;
  // the failed drop is in the system log, and the engine's failing statement in the application log
  EXPECT_NE(out.find("cmd - rejectUnfinishedTasks Drop failed: "), std::string::npos) << out;
  EXPECT_NE(m.err().find("DROP TABLE if exists `v_pending`;"), std::string::npos) << m.err();

  // The date is compared inside PostgreSQL, which spares the test from parsing a timestamp.
  // Rejecting the load must set the state and message but leave update_date as it was.
  auto loading = conn->query_row(
      ::tools::testing::test_ctx(),
      "SELECT state, error_message, update_date = '2020-01-01 00:00:00+00' AS kept FROM dataset WHERE id = 30");
  ASSERT_TRUE(loading) << loading.error().what();
  EXPECT_EQ(*loading->get<std::int64_t>("state"), 2);
  EXPECT_EQ(*loading->get<std::string>("error_message"), "server shutdown");
  EXPECT_TRUE(*loading->get<bool>("kept"));
  auto left = conn->query(::tools::testing::test_ctx(), "SELECT id FROM dataset ORDER BY id");
  ASSERT_TRUE(left);
  // Of six datasets the three internal ones are gone. Dataset 35 stays although dropping its
  // pending name failed.
  ASSERT_EQ(left->size(), 3u);
  EXPECT_EQ(*left->rows[0].get<std::int64_t>("id"), 30);
  EXPECT_EQ(*left->rows[1].get<std::int64_t>("id"), 34);
  EXPECT_EQ(*left->rows[2].get<std::int64_t>("id"), 35);
  auto locals = conn->query(::tools::testing::test_ctx(), "SELECT id FROM dataset_local ORDER BY id");
  ASSERT_TRUE(locals);
  // Rows 40 and 44 of the two loading datasets remain; 41 to 43 went with the internal ones.
  EXPECT_EQ(locals->size(), 2u);
  auto cols = conn->query(::tools::testing::test_ctx(), "SELECT id FROM \"column\" ORDER BY id");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ(*cols->rows[0].get<std::int64_t>("id"), 51);  // still used by dataset 34
  auto plugin = conn->query_row(::tools::testing::test_ctx(), "SELECT status FROM plugin_ref WHERE name = 'ghost'");
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(*plugin->get<bool>("status"));

  auto lite = ::tools::db::sqlite::SqliteConn::open(cache);
  ASSERT_TRUE(lite);
  auto tables =
      (*lite)->query(::tools::testing::test_ctx(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (auto& r : tables->rows) names.push_back(*r.get<std::string>("name"));
  // t_cur survives as the current table of datasets 30 and 44, while t_pending and the tables of
  // the internal datasets are dropped. The view v_pending does not show up because the query asks
  // for tables only.
  EXPECT_EQ(names, std::vector<std::string>{"t_cur"});
}

}  // namespace
