// The log-in, sessions and application info on a running manager (the built executable as a child
// process) with a Redis of its own, so the test can stop and start it.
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
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::manager::cmd::testing::ManagerProcess;
using ::manager::cmd::testing::slurp;
using Headers = ::tools::http_client::Headers;

using ::tools::testing::free_port;

using ::tools::testing::eventually;

// Owns a redis-server child process. Destroying the object stops the server, and building another
// on the same port brings it back, which is how a test simulates an outage.
class Redis {
 public:
  // The empty --save and --appendonly no switch off both kinds of persistence, so a server
  // restarted in the same directory comes back without its old keys.
  Redis(int port, const fs::path& dir)
      : port_(port),
        child_({"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", dir.string()},
               {}, dir) {
    // Holds the constructor until the server answers a PING, for at most ten seconds, so that a
    // manager started afterwards finds Redis listening. A constructor cannot use ASSERT, so a
    // timeout marks the test failed but lets it run on.
    EXPECT_TRUE(
        eventually([&] { return client(0)->command(::tools::testing::test_ctx(), {"PING"}).has_value(); }, 10s));
  }
  // Builds a new client on each call, so a test that restarts the server does not carry over a
  // connection to the old process.
  std::shared_ptr<::tools::redis::Client> client(int db) const {
    ::tools::redis::Options o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.db = db;
    return std::make_shared<::tools::redis::Client>(o);
  }

 private:
  int port_;
  ::tools::testing::Child child_;
};

// A default Answer, with status 0 and empty strings, stands for a request that got no HTTP
// response; 0 is no valid HTTP status, so an exact status check then fails.
struct Answer {
  int status = 0;
  std::string body;
  std::string cookie;
  // Parses without exceptions: a body that is not JSON gives a discarded value instead of a throw.
  // The ordered type keeps the keys as the server sent them, which lets tests compare dump() with
  // literal text.
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
};

// Gives each test its own directory, database, ports and Redis. The manager is not started here: a
// test first chooses its environment and calls start(), and the tables exist only after that, so
// rows must be inserted later.
class RunningManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that go on at the same time apart. A directory
    // left behind under the same name is removed before use.
    dir_ = fs::temp_directory_path() / ("kv-sessions-e2e-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Both ports are kept in fields: the manager is configured with them once, and a restarted
    // Redis must come back on the port the manager already knows.
    http_port_ = free_port();
    redis_port_ = free_port();
    redis_ = std::make_unique<Redis>(redis_port_, dir_);
  }
  void TearDown() override {
    // The manager goes first, while its Redis is still up, and the directory last, because both
    // child processes were given it to work in.
    manager_.reset();
    redis_.reset();
    fs::remove_all(dir_);
  }

  // Entries in extra are written after the defaults and so replace them when the names match. The
  // Redis port ties the manager to this fixture's own server, and the remember lifetime of 3600
  // shows up again as Max-Age in the cookie checks.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"KESTROVANE_CORE_REDIS_PORT", std::to_string(redis_port_)},
        {"KESTROVANE_CORE_SECRET_KEY", "an-installation-key-of-forty-bytes-000000"},
        {"KESTROVANE_CORE_SESSION_REMEMBER_EXPIRE_SECONDS", "3600"},
        {"KESTROVANE_CORE_SHARED_SECRET_KEY", "module-secret-for-tests"},
    };
    for (auto& [k, v] : extra) e[k] = v;
    return manager::cmd::testing::run_env(dir_, db_.dsn(), http_port_, e);
  }
  // The configuration path points into the freshly emptied directory, where the fixture writes no
  // such file, so the settings under test come from the environment. The migrate flag creates the
  // tables in the new database. A failed wait ends start() but not the test that called it.
  void start(std::map<std::string, std::string> extra = {}) {
    manager_ = std::make_unique<ManagerProcess>(
        dir_, std::vector<std::string>{"--config", (dir_ / "none.json").string(), "run", "--migrate"},
        env(std::move(extra)));
    ASSERT_TRUE(manager_->wait_ready(http_port_)) << manager_->out() << manager_->err();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }
  // Sends one request with a client of its own, so calls share no client state and can run from
  // several threads at once. The body is used for methods other than GET; for GET it is ignored.
  Answer http(const std::string& method, const std::string& path, const std::string& body = "", Headers h = {}) const {
    ::tools::http_client::ClientSettings s;
    s.timeout = 5s;
    // Redirects are not followed, so a test sees the status and cookie of the route it called and
    // not those of a target page.
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    ::tools::http_client::Client client(s);
    auto r = method == "GET" ? client.get(::tools::platform::Ctx(), url(path), h)
                             : client.send(::tools::platform::Ctx(), method, url(path), body, "application/json", h);
    if (!r) return {};
    return {r->status, r->body, std::string(r->headers.get("Set-Cookie"))};
  }
  Answer login(const std::string& user, const std::string& password, bool remember = false) const {
    return http("POST", "/api/v1/auth/api/login",
                nlohmann::json{{"username", user}, {"password", password}, {"is_remember", remember}}.dump());
  }
  static Headers bearer(const std::string& token) {
    Headers h;
    h.add("Authorization", "Bearer " + token);
    return h;
  }
  // Runs a single INSERT and returns the new row's id. The text gets RETURNING id appended, so it
  // must not end in a semicolon or have a RETURNING clause of its own. The id comes back unsigned,
  // which is why callers cast it to int64_t when they bind it as a parameter.
  std::uint64_t insert(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto conn = db_.connect();
    return static_cast<std::uint64_t>(
        *conn->query_row(::tools::testing::test_ctx(), sql + " RETURNING id", p)->get<std::int64_t>("id"));
  }

  ::tools::testing::PgDatabase db_;
  fs::path dir_;
  int http_port_ = 0, redis_port_ = 0;
  std::unique_ptr<Redis> redis_;
  // Null until start() runs; the start-up failure test uses a local process instead and leaves it
  // so.
  std::unique_ptr<ManagerProcess> manager_;
};

// One long scenario in which later steps rely on earlier ones: the tokens, the role and the two
// users are reused down to the audit check, which counts the log-ins made along the way. Adding,
// removing or moving a log-in can end a session that a later step needs.
TEST_F(RunningManager, PasswordLogInSessionsAppInfoAndAudit) {
  // Audit records on the logs exchange.
  auto amqp = ::tools::testing::amqp_url();
  auto bc = ::tools::rabbitmq::Dial(amqp, "kvtest-sessions-e2e");
  ASSERT_TRUE(bc) << bc.error().what();
  auto conn = ::tools::rabbitmq::Connection::NewConnection(*bc, ::tools::rabbitmq::DialFuncFor(amqp),
                                                           ::tools::logging::new_logger());
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  // The process id in the name keeps parallel runs from reading one another's messages, and
  // AutoDelete lets the broker drop the queue once its consumer is gone.
  const std::string queue = "kvtest.sessions-e2e." + std::to_string(::getpid());
  // Declared here because the manager has not run yet and a bind to an exchange that does not
  // exist fails.
  ASSERT_TRUE((*ch)->exchange_declare(::tools::remote::logger::LogsExchangeParams()));
  ASSERT_TRUE((*ch)->queue_declare({.Name = queue, .AutoDelete = true}));
  // Bound before the manager starts: an exchange does not keep messages for queues bound later, so
  // audit records sent before the bind would be lost to the count at the end.
  ASSERT_TRUE((*ch)->queue_bind(queue, "logkeeper.manager.users", ::tools::remote::logger::kLogsExchange));
  auto stream = (*ch)->consume(queue, "", true, false, false);
  ASSERT_TRUE(stream);

  start();
  // One hash serves both users, so they share a password.
  const auto hash = *::manager::internal::helpers::HashPassword("s3cret-pass");
  const auto role = insert("INSERT INTO role (name, role_preset, redirect_link) VALUES ('analysts', 'analyst', '/x')");
  {
    // One module is disabled for the role and another gets right code 4. These two rows produce
    // the two entries expected in the page's rights further down.
    auto c = db_.connect();
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(),
                        "INSERT INTO role_module_access (role_id, module_name, disabled) VALUES (?, 'dashboard', true)",
                        {static_cast<std::int64_t>(role)}));
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(),
                        "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'manager', 4)",
                        {static_cast<std::int64_t>(role)}));
  }
  const auto ann = insert(
      "INSERT INTO app_users (username, password_hash, auth_method, role_id, email) VALUES "
      "('ann', ?, 'api', ?, 'ann@example.org')",
      {hash, static_cast<std::int64_t>(role)});
  // The super user gets the same role as ann. The null rights on its page therefore come from the
  // super_user flag and not from a missing role.
  insert(
      "INSERT INTO app_users (username, password_hash, auth_method, super_user, role_id) VALUES ('root', ?, 'api', "
      "true, ?)",
      {hash, static_cast<std::int64_t>(role)});

  // Anonymous application info.
  auto anon = http("GET", "/api/v1/data/page").json();
  EXPECT_EQ(anon["user"], nullptr);
  EXPECT_EQ(anon["rights"], nullptr);
  EXPECT_EQ(anon["version"], "1.7.0.1");
  EXPECT_EQ(anon["auth_methods"].dump(), R"([{"type":"api","params":null}])");
  EXPECT_EQ(anon["default_auth_method"], "api");
  // A module_id that is not a number is refused, not ignored.
  EXPECT_EQ(http("GET", "/api/v1/data/page?module_id=abc").status, 400);

  // Wrong password and unknown user: one answer.
  auto wrong = login("ann", "nope-nope");
  auto unknown = login("nobody", "s3cret-pass");
  EXPECT_EQ(wrong.status, 401);
  // The whole bodies are compared, because a difference between them would tell a client which
  // user names exist.
  EXPECT_EQ(wrong.body, unknown.body);

  auto first = login("ann", "s3cret-pass");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string t1 = first.json()["access_token"];
  EXPECT_EQ(first.cookie, "token=" + t1 + "; Path=/; Max-Age=1800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(first.json()["token_type"], "");
  EXPECT_EQ(first.json()["row"]["username"], "ann");
  auto remembered = login("ann", "s3cret-pass", true);
  const std::string token = remembered.json()["access_token"];
  // The remember flag selects the 3600 seconds set in env() in place of the 1800 of the plain
  // log-in above.
  EXPECT_EQ(remembered.cookie, "token=" + token + "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
  // A new log-in ended the first session; behind a trusted proxy over HTTPS the cookie is Secure.
  EXPECT_EQ(http("GET", "/api/v1/user", "", bearer(t1)).status, 401);
  Headers https;
  https.add("X-Forwarded-Proto", "https");
  // Logs in as root and not as ann, since a further log-in by ann would end the session behind the
  // token used in the steps below.
  auto secure = http("POST", "/api/v1/auth/api/login", R"({"username":"root","password":"s3cret-pass"})", https);
  EXPECT_NE(secure.cookie.find("; Secure;"), std::string::npos) << secure.cookie;
  const std::string root_token = secure.json()["access_token"];

  // The token from each of its three places opens a protected route.
  Headers cookie;
  cookie.add("Cookie", "token=" + token);
  // Checks for anything but 401: the question is whether the token is accepted, not whether ann's
  // role may read the user list, so a refusal for lack of rights would pass too.
  EXPECT_NE(http("GET", "/api/v1/user", "", bearer(token)).status, 401);  // authenticated
  EXPECT_NE(http("GET", "/api/v1/user?token=" + token).status, 401);      // authenticated
  EXPECT_NE(http("GET", "/api/v1/user", "", cookie).status, 401);         // authenticated
  // The control for the three checks above: without a token the same route answers 401, so their
  // other statuses are due to the token.
  EXPECT_EQ(http("GET", "/api/v1/user").status, 401);
  // The query-string token never reaches the access log.
  EXPECT_TRUE(eventually(
      [&] { return (manager_->out() + manager_->err()).find("Path=/api/v1/user?token=") != std::string::npos; }, 5s));
  // This has meaning because of the wait above: the log line for the request has arrived by now,
  // so the token's absence is not just a delay in the output.
  EXPECT_EQ((manager_->out() + manager_->err()).find(token), std::string::npos);

  // The page names the user and the role's rights; a super user gets no rights.
  auto page = http("GET", "/api/v1/data/page", "", bearer(token)).json();
  EXPECT_EQ(page["user"]["username"], "ann");
  EXPECT_EQ(page["user"]["groups"], nullptr);
  EXPECT_FALSE(page["user"].contains("password_hash"));
  EXPECT_EQ(page["role_preset"], "analyst");
  EXPECT_EQ(page["redirect_link"], "/x");
  ASSERT_TRUE(page["rights"].is_array()) << page.dump();
  EXPECT_EQ(page["rights"].size(), 2u);
  // The order of the entries is not assumed. With the size fixed at two, the entry that is not for
  // the dashboard has to match the manager text exactly.
  for (const auto& r : page["rights"]) {
    if (r["module_name"] == "dashboard") {
      // The row with disabled set to true is reported as module_access false with an empty rights
      // list.
      EXPECT_EQ(r.dump(), R"({"module_name":"dashboard","rights":[],"module_access":false})");
    } else EXPECT_EQ(r.dump(), R"({"module_name":"manager","rights":[4],"module_access":true})");
  }
  auto root_page = http("GET", "/api/v1/data/page", "", bearer(root_token)).json();
  EXPECT_EQ(root_page["user"]["username"], "root");
  EXPECT_EQ(root_page["rights"], nullptr);
  EXPECT_EQ(root_page["role_preset"], "");

  // A share visitor's page is the link owner's.
  {
    auto c = db_.connect();
    // The row is inserted directly so that its hash is known in advance and no module has to
    // create the link first.
    ASSERT_TRUE(c->exec(
        ::tools::testing::test_ctx(),
        "INSERT INTO shared (owner_id, module_name, space, source_id, hash, type, password_hash, "
        "user_access_info) VALUES (?, 'dashboard', 1, 5, 'e2e-hash', 'unlimited', '', ?)",
        {static_cast<std::int64_t>(ann),
         ::tools::db::Value::bytes(R"({"has_access_codes":[],"user_id":1,"groups_id":[],"is_super_user":false})")}));
  }
  Headers share;
  share.add("Shared-Hash", "e2e-hash");
  // The request carries the link's hash and no session token, so the user on the page can come
  // only from the link.
  EXPECT_EQ(http("GET", "/api/v1/data/page", "", share).json()["user"]["username"], "ann");

  // Log-out clears the cookie; the token is dead from then on.
  auto out = http("GET", "/api/v1/auth/logout", "", bearer(token));
  EXPECT_EQ(out.status, 200) << out.body;
  // Max-Age=0 makes a browser drop the cookie at once.
  EXPECT_EQ(out.cookie, "token=deleted; Path=/; Max-Age=0; HttpOnly");
  auto dead = http("GET", "/api/v1/user", "", bearer(token));
  EXPECT_EQ(dead.status, 401);
  // Converting the ordered value to plain JSON makes the comparison ignore the order of the keys.
  EXPECT_EQ(nlohmann::json(dead.json()), nlohmann::json::parse(R"({"message":"Unauthorized","code":0})"));

  // Reset by e-mail: the code is read from Redis (the manager sends it nowhere).
  ASSERT_EQ(http("POST", "/api/v1/auth/resend-password", R"({"username":"ann@example.org"})").status, 200);
  auto r0 = redis_->client(0);
  std::string code;
  ASSERT_TRUE(eventually(
      [&] {
        // Two levels are checked: the outer one is whether the Redis call worked, the inner one
        // whether the key exists. The poll goes on until there is a non-empty code.
        auto v = r0->get(::tools::testing::test_ctx(), "reset-password-user:" + std::to_string(ann));
        if (v && *v) code = **v;
        return !code.empty();
      },
      5s));
  auto changed =
      http("POST", "/api/v1/auth/change-password", nlohmann::json{{"code", code}, {"password", "n3wpass"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The change answers with a token that opens a session by itself, so no separate log-in is
  // needed after a reset.
  EXPECT_NE(http("GET", "/api/v1/user", "", bearer(changed.json()["token"])).status, 401);  // authenticated
  // The same code with another password is refused: a code works once. The log-in below confirms
  // that the first new password is the one in force.
  EXPECT_EQ(http("POST", "/api/v1/auth/change-password", nlohmann::json{{"code", code}, {"password", "an0ther"}}.dump())
                .status,
            400);
  EXPECT_EQ(login("ann", "n3wpass").status, 200);

  // The audit records: Login (auth_backend api), Logout, ChangePassword, each naming the user.
  std::map<std::string, int> seen;
  auto end = std::chrono::steady_clock::now() + 20s;
  // Stops as soon as enough records have come or after 20 seconds. Reading a missing name from the
  // map creates it with 0, so the conditions hold before the first record arrives.
  while (std::chrono::steady_clock::now() < end && (seen["Login"] < 3 || !seen["Logout"] || !seen["ChangePassword"])) {
    // The one-second wait lets the loop look at its deadline again even when the queue stays
    // empty.
    auto d = (*stream)->pop_for(1s);
    if (!d) continue;
    auto j = nlohmann::json::parse(d->Body, nullptr, false);
    // The value() calls below throw on JSON that is not an object, so other messages are dropped
    // first.
    if (!j.is_object()) continue;
    const std::string name = j.value("name", "");
    // Other tests' managers publish on the same broker: only this test's two users count.
    if (const std::string who = j.value("userLogin", ""); who != "ann" && who != "root") continue;
    if (name == "Login") {
      // The toolkit's audit logger writes the parameter keys capitalised.
      const auto& p = j["params"][0];
      // The lower-case key is used when present and the capitalised one otherwise, so both
      // spellings pass.
      EXPECT_EQ(p.value("name", p.value("Name", "")), "auth_backend") << d->Body;
      EXPECT_EQ(p.value("value", p.value("Value", "")), "api") << d->Body;
    }
    if (name == "Login" || name == "Logout" || name == "ChangePassword") ++seen[name];
  }
  // A lower bound, because the test logs in four times (ann three times, root once) while the loop
  // may stop after the third record, before the last one is read.
  EXPECT_GE(seen["Login"], 3);
  EXPECT_EQ(seen["Logout"], 1);
  EXPECT_EQ(seen["ChangePassword"], 1);
}

// What an anonymous client can send to the reset, log-out and log-in routes: names of the manager's own
// keys as a reset code, a user name as a token, guesses. None takes over or ends another's session.
TEST_F(RunningManager, AnonymousClientsTakeOverNothing) {
  // A limit of 3 keeps the guessing steps at the end short: three failures, then a refusal.
  start({{"KESTROVANE_CORE_LOGIN_MAX_FAILURES_PER_USER", "3"}});
  const auto hash = *::manager::internal::helpers::HashPassword("s3cret-pass");
  // The default super user "admin" (made by the migration), with a password of the test's.
  std::uint64_t admin = 0;
  {
    auto c = db_.connect();
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "UPDATE app_users SET password_hash = ? WHERE username = 'admin'",
                        {hash}));
    // The super_user condition makes the query find no row if the account lacks that flag, so the
    // test stops here instead of going on with an ordinary user.
    auto row =
        c->query_row(::tools::testing::test_ctx(), "SELECT id FROM app_users WHERE username = 'admin' AND super_user");
    ASSERT_TRUE(row) << row.error().what();
    admin = static_cast<std::uint64_t>(*row->get<std::int64_t>("id"));
  }
  auto first = login("admin", "s3cret-pass");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = first.json()["access_token"];
  // Requests a reset for admin, so the guessed codes below are tried after a real code has been
  // asked for.
  ASSERT_EQ(http("POST", "/api/v1/auth/resend-password", R"({"username":"admin"})").status, 200);

  const std::string id = std::to_string(admin);
  // Besides key-like strings the list holds the user's own name and the live session token: a
  // token that opens a session must not pass as a reset code.
  const std::vector<std::string> codes = {"attempts-user:" + id,       "attempts-user:1", "user-" + id, "user:" + id,
                                          "attempts-client:127.0.0.1", "admin",           token};
  for (const auto& code : codes) {
    auto r =
        http("POST", "/api/v1/auth/change-password", nlohmann::json{{"code", code}, {"password", "0wnedpass1"}}.dump());
    EXPECT_EQ(r.status, 400) << code << ": " << r.body;
    // The status alone is not enough: a successful change returns a token, so the body is searched
    // for that field as well.
    EXPECT_EQ(r.body.find("\"token\""), std::string::npos) << code;
  }
  // The last entry is the real token with one letter added, so a match on the beginning of a token
  // would be noticed here.
  for (const std::string& t : std::vector<std::string>{"admin", "user:admin", token + "x"}) {
    EXPECT_EQ(http("GET", "/api/v1/auth/logout?token=" + t).status, 400) << t;
  }
  // The page route also answers anonymous clients, with a null user. Finding admin here shows that
  // the log-out attempts left the real session alive.
  EXPECT_EQ(http("GET", "/api/v1/data/page", "", bearer(token)).json()["user"]["username"], "admin");

  // A user named like an ended session's token does not bring that session back.
  const auto ann =
      insert("INSERT INTO app_users (username, password_hash, auth_method) VALUES ('ann', ?, 'api')", {hash});
  const std::string ended = login("ann", "s3cret-pass").json()["access_token"];
  ASSERT_EQ(http("GET", "/api/v1/auth/logout", "", bearer(ended)).status, 200);
  // The new user's name is the ended token's exact text. Its log-in creates session data under
  // that name, and the old token must still be treated as anonymous.
  insert("INSERT INTO app_users (username, password_hash, auth_method) VALUES (?, ?, 'api')", {ended, hash});
  ASSERT_EQ(login(ended, "s3cret-pass").status, 200);
  EXPECT_TRUE(http("GET", "/api/v1/data/page", "", bearer(ended)).json()["user"].is_null());

  // A password set by an administrator ends the user's session.
  const std::string ann_token = login("ann", "s3cret-pass").json()["access_token"];
  // Sent with admin's token. Ann's session was opened just before and no other log-in by ann
  // follows, so the password change is what ends it.
  auto set = http("PUT", "/api/v1/user/" + std::to_string(ann),
                  nlohmann::json{{"username", "ann"},
                                 {"first_name", "A"},
                                 {"last_name", "B"},
                                 {"email", "ann@example.org"},
                                 {"password", "n3wpassw0rd"}}
                      .dump(),
                  bearer(token));
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(http("GET", "/api/v1/data/page", "", bearer(ann_token)).json()["user"].is_null());

  // Guesses: three wrong passwords for the name, then even the right one waits out the window.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("admin", "guess-" + std::to_string(i)).status, 401);
  // The limit from start() traced: guesses 0, 1 and 2 each get 401, and the fourth attempt gets
  // 429 although its password is right. The refusal thus does not depend on the password.
  EXPECT_EQ(login("admin", "s3cret-pass").status, 429);
  // A share link's password likewise.
  {
    auto c = db_.connect();
    ASSERT_TRUE(c->exec(
        ::tools::testing::test_ctx(),
        "INSERT INTO shared (owner_id, module_name, space, source_id, hash, type, password_hash, "
        "user_access_info) VALUES (?, 'dashboard', 1, 5, 'e2e-locked', 'password', ?, ?)",
        {static_cast<std::int64_t>(admin), *::manager::internal::helpers::HashPassword("pw-secret"),
         ::tools::db::Value::bytes(R"({"has_access_codes":[],"user_id":1,"groups_id":[],"is_super_user":false})")}));
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(http("POST", "/api/v1/shared/e2e-locked/auth", R"({"password":"nope"})").status, 400);
  // The link has a count of its own: its owner admin is already locked out, yet the first three
  // wrong passwords still get 400 and the refusal comes with the fourth try.
  EXPECT_EQ(http("POST", "/api/v1/shared/e2e-locked/auth", R"({"password":"pw-secret"})").status, 429);
}

// The status of a failed log-in sent from the loopback address `from` with the header X-Forwarded-For:
// forwarded (a plain socket, since the peer address is what the manager must count).
int failed_login_from(const char* from, int port, const std::string& user, const std::string& forwarded) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{}, remote{};
  // The local port stays 0 from the zeroed struct, so the kernel picks a free one for each call
  // and repeated calls do not collide.
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  // Stays -1 when the bind, connect or send fails or the answer is no HTTP/1.1 status line, so
  // such a failure cannot be mistaken for a 401 or 429.
  int status = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    const std::string body = nlohmann::json{{"username", user}, {"password", "wrong-password"}}.dump();
    // Connection: close makes the server end the connection after its answer, which is what ends
    // the read loop below. Content-Length is taken from the finished body, so the body has to be
    // built first.
    const std::string req =
        "POST /api/v1/auth/api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nX-Forwarded-For: " +
        forwarded + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would kill the
    // test process. A partial send counts as a failure.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 401 Unauthorized" the three characters
    // from index 9 are 401; twelve characters are the least that holds them.
    if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::stoi(answer.substr(9, 3));
  }
  ::close(fd);
  return status;
}

// The per-client limit counts the peer's own address; only a trusted proxy (by default the loopback
// address itself, where the gateway runs) names the client in X-Forwarded-For.
TEST_F(RunningManager, ClientLimitCountsTheRealPeerUnlessItIsATrustedProxy) {
  start();
  // Another loopback address is no proxy: a different name and a made-up address each time, and still the
  // 21st failure from that peer waits out the window.
  for (int i = 1; i <= 20; ++i) {
    // A new user name for each try keeps the per-name limit out of play, so what adds up here is
    // the count for the peer 127.0.0.2.
    EXPECT_EQ(failed_login_from("127.0.0.2", http_port_, "nobody-" + std::to_string(i), fmt::format("10.1.0.{}", i)),
              401)
        << i;
  }
  for (int i = 21; i <= 24; ++i) {
    // Had the forwarded address been believed, each try would have counted for a new client and
    // been answered 401 here too.
    EXPECT_EQ(failed_login_from("127.0.0.2", http_port_, "nobody-" + std::to_string(i), fmt::format("10.1.0.{}", i)),
              429)
        << i;
  }
  // The trusted proxy: each forwarded client has its own count (the rightmost address that is no proxy),
  // and one forwarded client reaches its limit.
  for (int i = 1; i <= 24; ++i) {
    // The leftmost address is the same in all 24 requests. If it were the one counted, the 21st
    // would get 429; 401 throughout shows that the changing rightmost address is used.
    EXPECT_EQ(failed_login_from("127.0.0.1", http_port_, "someone-" + std::to_string(i),
                                fmt::format("10.9.9.9, 10.2.0.{}", i)),
              401)
        << i;
  }
  for (int i = 1; i <= 21; ++i) {
    // The forwarded address now stays fixed while the names change: failures 1 to 20 get 401 and
    // the 21st gets 429.
    EXPECT_EQ(failed_login_from("127.0.0.1", http_port_, "guess-" + std::to_string(i), "10.3.0.1"), i <= 20 ? 401 : 429)
        << i;
  }
  // Neither count touched the proxy's own: a log-in without forwarding headers still gets through.
  EXPECT_EQ(login("admin", "wrong-password").status, 401);
}

// Sessions live in Redis, so an outage must lock users out, not let tokens through unchecked, and
// the running manager has to recover without a restart.
TEST_F(RunningManager, TokenRedisStoppedMeans401UntilItIsBack) {
  start();
  const auto hash = *::manager::internal::helpers::HashPassword("s3cret-pass");
  insert("INSERT INTO app_users (username, password_hash, auth_method) VALUES ('ann', ?, 'api')", {hash});
  auto ok = login("ann", "s3cret-pass");
  ASSERT_EQ(ok.status, 200);
  const std::string token = ok.json()["access_token"];
  EXPECT_NE(http("GET", "/api/v1/user", "", bearer(token)).status, 401);  // authenticated

  redis_.reset();  // stopped
  EXPECT_EQ(http("GET", "/api/v1/user", "", bearer(token)).status, 401);
  // The password is right, but no session can be stored. The exact error status is left open; what
  // matters is that no log-in succeeds.
  EXPECT_NE(login("ann", "s3cret-pass").status, 200);

  // Uses the same port, as the manager keeps its configured address. The constructor waits for the
  // PING, so the server is up when the next request is sent.
  redis_ = std::make_unique<Redis>(redis_port_, dir_);  // back, empty
  EXPECT_EQ(http("GET", "/api/v1/user", "", bearer(token)).status, 401);
  // Retried because the manager may need a moment to connect again after the outage.
  EXPECT_TRUE(eventually([&] { return login("ann", "s3cret-pass").status == 200; }, 10s));
  // The attempts in the wait above discard their answers, so one more log-in is made to get a
  // token to check.
  auto again = login("ann", "s3cret-pass");
  EXPECT_NE(http("GET", "/api/v1/user", "", bearer(again.json()["access_token"])).status, 401);  // authenticated
}

// Names a default log-in method that this environment does not switch on. It runs the process
// directly, since start() would wait for a manager that becomes ready.
TEST_F(RunningManager, InactiveDefaultMethodStopsStartUp) {
  ManagerProcess m(dir_, {"--config", (dir_ / "none.json").string(), "run", "--migrate"},
                   env({{"KESTROVANE_CORE_DEFAULT_AUTH_METHOD", "ldap"}}));
  // wait() gives the exit status once the process ends: the manager must stop by itself with 1 and
  // not go on serving.
  EXPECT_EQ(m.wait(), 1) << m.out() << m.err();
  // Both streams are joined, so the check does not depend on which one the message is written to.
  const std::string text = m.out() + m.err();
  EXPECT_NE(text.find("configured DefaultAuthMethod is not active, please check internal config"), std::string::npos)
      << text;
}

// Follows three main links of one owner from creation to deletion: source 10 is unlimited, 11 has
// a time limit and 12 a password. Their hashes are carried from step to step, so the order
// matters.
TEST_F(RunningManager, ShareLinksThroughModuleAndPublicRoutes) {
  start();
  const auto role = insert("INSERT INTO role (name) VALUES ('sharers')");
  {
    auto c = db_.connect();
    // The two right codes come back as [4,8] in the link's stored access snapshot, and one of them
    // is taken away near the end.
    for (int code : {4, 8}) {
      ASSERT_TRUE(c->exec(::tools::testing::test_ctx(),
                          "INSERT INTO role_module_right (role_id, module_name, right_code) VALUES (?, 'dashboard', ?)",
                          {static_cast<std::int64_t>(role), code}));
    }
  }
  const auto ann =
      insert("INSERT INTO app_users (username, role_id) VALUES ('ann', ?)", {static_cast<std::int64_t>(role)});
  const std::string user = "/api/module/v1/sharing/user/" + std::to_string(ann);
  Headers module;
  module.add("Module-Name", "dashboard");
  module.add("Module-Token", "module-secret-for-tests");
  // Sends a request with the module's identification headers. A null body, the default, is sent as
  // an empty string and not as the text "null".
  auto mod = [&](const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    return http(method, path, body.is_null() ? "" : body.dump(), module);
  };
  auto create = [&](const nlohmann::json& body) { return mod("POST", user, body); };

  // Create per type: a fresh hash and the owner's snapshot for the calling module.
  auto unlimited = create({{"space", 1}, {"source_id", 10}});
  ASSERT_EQ(unlimited.status, 200) << unlimited.body;
  auto u = unlimited.json();
  EXPECT_EQ(u["hash"].get<std::string>().size(), 36u);
  EXPECT_EQ(u["shared_type"], "unlimited");
  EXPECT_EQ(u["time_remain"], nullptr);
  EXPECT_EQ(u["user_access_info"]["has_access_codes"].dump(), "[4,8]");
  EXPECT_EQ(u["user_access_info"]["user_id"], ann);
  const std::string uhash = u["hash"];
  auto limited = create({{"space", 1},
                         {"source_id", 11},
                         {"shared_type", "timeLimit"},
                         {"time_limit_type", "hours"},
                         {"time_limit_number", 2}});
  ASSERT_EQ(limited.status, 200) << limited.body;
  // Two hours are 7200 seconds; 7199 leaves room for one second to pass before the answer is
  // built.
  EXPECT_GE(limited.json()["time_remain"].get<int>(), 7199);
  // The password is given with blanks around it, and the unlocking step below uses it without
  // them, so the stored form must be the trimmed one.
  auto pw = create({{"space", 1}, {"source_id", 12}, {"shared_type", "password"}, {"password", " pw-secret "}});
  ASSERT_EQ(pw.status, 200) << pw.body;
  const std::string phash = pw.json()["hash"];

  // A second create of one link is refused; another space or a bad request stores nothing.
  auto again = create({{"space", 1}, {"source_id", 10}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["message"], "shared_use_case useCase Create AlreadyExistsWithoutSpace failed");
  // The same source in another space is a link of its own, so the refusal above does not extend to
  // it.
  EXPECT_EQ(create({{"space", 2}, {"source_id", 10}}).status, 200);
  {
    // Creations of one link at once: exactly one succeeds.
    std::vector<int> statuses(6);
    {
      std::vector<std::jthread> ts;
      // Each thread writes to its own element of a vector that is not resized, so no lock is
      // needed. The jthreads join when their vector leaves the inner scope, before the statuses
      // are counted.
      for (size_t i = 0; i < statuses.size(); ++i) {
        ts.emplace_back([&, i] { statuses[i] = create({{"space", 5}, {"source_id", 50}}).status; });
      }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    // The five losers get the same 400 as an ordinary duplicate, not a server error from a clash
    // in the database.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5);
  }
  EXPECT_EQ(create({{"space", 0}, {"source_id", 99}}).json()["code"], "validation error");
  // The type names are case-sensitive: "password" was accepted above, "Password" is no known
  // value.
  auto bad_type = create({{"space", 1}, {"source_id", 98}, {"shared_type", "Password"}});
  EXPECT_EQ(bad_type.status, 400);
  EXPECT_NE(bad_type.body.find("SharedType invalid enum"), std::string::npos) << bad_type.body;
  EXPECT_EQ(http("POST", user, R"({"space":1,"source_id":97})").status, 401);  // no module identification
  // User id 0 is refused as bad input with 400, while a well-formed id without a user, such as
  // 999999, fails later with 500.
  EXPECT_EQ(mod("POST", "/api/module/v1/sharing/user/0", {{"space", 1}, {"source_id", 1}}).status, 400);
  EXPECT_EQ(mod("POST", "/api/module/v1/sharing/user/999999", {{"space", 1}, {"source_id", 1}}).status, 500);

  // Public GET: the reduced record.
  auto pub = http("GET", "/api/v1/shared/" + uhash);
  ASSERT_EQ(pub.status, 200) << pub.body;
  // Compared as full text, so an added field would fail the test. A visitor gets the space, source
  // and type, while the hash is blank and the owner's id and codes are null.
  EXPECT_EQ(pub.body, R"({"space":1,"source_id":10,"hash":"","shared_type":"unlimited","time_limit_type":"",)"
                      R"("time_limit_number":0,"time_remain":null,"user_access_info":{"has_access_codes":null,)"
                      R"("user_id":null,"groups_id":null,"is_super_user":false}})");
  EXPECT_EQ(http("GET", "/api/v1/shared/no-such-hash").status, 404);

  // Unlocking a password link.
  auto wrong = http("POST", "/api/v1/shared/" + phash + "/auth", R"({"password":"nope"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["errors"]["password"]["key"], "unauthorized") << wrong.body;
  // A password of blanks counts as missing and gets the key "required", not the "unauthorized" of
  // a wrong one.
  EXPECT_EQ(
      http("POST", "/api/v1/shared/" + phash + "/auth", R"({"password":"   "})").json()["errors"]["password"]["key"],
      "required");
  auto unlocked = http("POST", "/api/v1/shared/" + phash + "/auth", R"({"password":"pw-secret"})");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  const std::string share_token = unlocked.json()["token"];
  // The cookie has no Max-Age, so a browser keeps it just for its own session.
  EXPECT_EQ(unlocked.cookie, "shared-access-token=" + share_token + "; Path=/; HttpOnly; SameSite=Lax");

  // The share check-access: by the link and its token (no module), or by a module.
  auto check = [&](const std::string& hash, const std::string& token, bool as_module = false) {
    // Starts from the module's headers or from none, then adds the link's hash and, when given,
    // the token from unlocking, so each combination can be tried on one route.
    Headers h = as_module ? module : Headers{};
    h.add("Shared-Hash", hash);
    if (!token.empty()) h.add("Shared-Authorization", "Bearer " + token);
    return http("POST", "/api/module/v1/shared/check-access", "", h);
  };
  auto ok = check(phash, share_token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["row"]["hash"], phash);
  // The same password link with three kinds of caller: a visitor needs the token, a module does
  // not, and an unlimited link opens without one. With no hash at all the answer is 404.
  EXPECT_EQ(check(phash, "").status, 401);
  EXPECT_EQ(check(phash, "", true).status, 200);
  EXPECT_EQ(check(uhash, "").status, 200);
  EXPECT_EQ(http("POST", "/api/module/v1/shared/check-access", "", module).status, 404);

  // Renewal: a new hash; the old one and its tokens open nothing.
  const std::string path12 = user + "/space/1/source/12";
  auto renewed = mod("POST", path12 + "/update-url", {{"space", 1}, {"source_id", 12}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string nhash = renewed.json()["hash"];
  EXPECT_NE(nhash, phash);
  EXPECT_EQ(renewed.json()["shared_type"], "password");
  EXPECT_EQ(http("GET", "/api/v1/shared/" + phash).status, 404);
  EXPECT_EQ(http("GET", "/api/v1/shared/" + nhash).status, 200);
  // The token was issued for the old hash and does not carry over, so visitors have to enter the
  // password again after a renewal.
  EXPECT_EQ(check(nhash, share_token).status, 401);

  // An edit keeps the hash and restarts the limit; without a password nothing unlocks the link.
  auto edited = mod("PUT", path12, {{"space", 1}, {"source_id", 12}, {"shared_type", "password"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["hash"], nhash);
  EXPECT_EQ(http("POST", "/api/v1/shared/" + nhash + "/auth", R"({"password":"pw-secret"})").status, 400);
  // A limit of zero minutes expires at once, which gives the test an expired link without waiting.
  auto to_zero = mod("PUT", user + "/space/1/source/11",
                     {{"space", 1},
                      {"source_id", 11},
                      {"shared_type", "timeLimit"},
                      {"time_limit_type", "minutes"},
                      {"time_limit_number", 0}});
  ASSERT_EQ(to_zero.status, 200) << to_zero.body;
  const std::string lhash = to_zero.json()["hash"];
  // Expired: 404 publicly, 400 through share authorization, still read by the module.
  EXPECT_EQ(http("GET", "/api/v1/shared/" + lhash).status, 404);
  EXPECT_EQ(check(lhash, "").status, 400);
  auto read = mod("GET", user + "/space/1/source/11");
  EXPECT_EQ(read.status, 200);
  // The remaining time of an expired link is reported as 0, not as a negative number or null.
  EXPECT_EQ(read.json()["time_remain"], 0);

  // The owner loses code 8: the link no longer grants it (once the owner's cached snapshot is gone).
  {
    auto c = db_.connect();
    // Removes code 8 from the role directly in the database, so the manager is not told and may
    // still hold the old rights in its cache.
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "DELETE FROM role_module_right WHERE right_code = 8"));
  }
  // Empties the Redis database, share tokens included; the link checked next is unlimited and
  // needs none.
  ASSERT_TRUE(redis_->client(0)->command(::tools::testing::test_ctx(), {"FLUSHDB"}));
  // The stored snapshot [4,8] is cut down to what the owner still has, [4], when access is
  // checked. The module's read below shows the stored snapshot unchanged.
  EXPECT_EQ(check(uhash, "").json()["row"]["user_access_info"]["has_access_codes"].dump(), "[4]");
  EXPECT_EQ(mod("GET", user + "/space/1/source/10").json()["user_access_info"]["has_access_codes"].dump(), "[4,8]");

  // Deletions.
  EXPECT_EQ(mod("GET", user + "/space/7/source/77").status, 404);
  auto missing = mod("DELETE", user + "/space/7/source/77");
  // Deleting a link that does not exist gives 400, while reading the same path gives 404.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["message"], "shared_use_case useCase Delete Get failed");
  auto del = mod("DELETE", path12);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(http("GET", "/api/v1/shared/" + nhash).status, 404);
  // This path names no user: it removes the links to the source whoever owns them. Repeating it
  // finds nothing to delete and reports that as an error.
  EXPECT_EQ(mod("DELETE", "/api/module/v1/sharing/space/1/source/10/all-users").status, 200);
  EXPECT_EQ(http("GET", "/api/v1/shared/" + uhash).status, 404);
  EXPECT_EQ(mod("DELETE", "/api/module/v1/sharing/space/1/source/10/all-users").json()["message"],
            "shared_use_case useCase DeleteSource List failed");
}

}  // namespace
