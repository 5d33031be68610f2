// Logkeeper as it runs: the composition root on a fresh database, a broker virtual host of its own and
// the stand-ins of the manager and the gateway; services publish through the toolkit's logs producer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "logkeeper/cmd/test_support.hpp"
#include "logkeeper/internal/migrations/migrations.hpp"

namespace logkeeper::cmd {
namespace {

namespace fs = std::filesystem;
namespace rmq = tools::rabbitmq;
namespace lg = tools::remote::logger;
using namespace std::chrono_literals;

// A file that can't be opened gives an empty string, not a failure, so a test can poll a log file
// that does not exist yet. Binary mode keeps "\r\n" and bytes such as 0xff as they are on disk.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entry names and contents of a zip, read by an independent reader.
std::map<std::string, std::string> unzip(const std::string& bytes, std::vector<std::string>* order = nullptr) {
  // The archive and the script live in a temporary folder of this call, so repeated calls don't
  // see each other's files.
  tools::testing::TempDir dir;
  auto zip = dir.path() / "a.zip";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // Python opens the file. A named stream could still hold unwritten bytes at that point.
  std::ofstream(zip, std::ios::binary) << bytes;
  // testzip reads the members and checks their checksums, so a damaged archive ends the script
  // before it prints. Contents travel as hex because JSON text can't carry arbitrary bytes such as
  // 0xff.
  std::string script =
      "import zipfile,sys,json\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "print(json.dumps([[i.filename, z.read(i).hex()] for i in z.infolist()]))\n";
  std::ofstream(dir.path() / "r.py") << script;
  std::string out = rmq::testing::run("python3 " + (dir.path() / "r.py").string() + " " + zip.string());
  // With exceptions turned off, output that is not JSON becomes a discarded value. It fails the
  // is_array check below and is reported as a test failure with the text that came back.
  auto j = nlohmann::json::parse(out, nullptr, false);
  std::map<std::string, std::string> m;
  if (!j.is_array()) {
    ADD_FAILURE() << "not a zip: " << out;
    return m;
  }
  for (const auto& e : j) {
    std::string hex = e[1], raw;
    // Two hex digits make one byte: "0aff" gives 0x0a at i = 0 and 0xff at i = 2. An empty entry
    // skips the loop and stays an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    m[e[0]] = raw;
    // The map sorts by name, so the archive's own order is kept here. The vector is appended to
    // and not cleared, so reusing it adds to the names of an earlier call.
    if (order) order->push_back(e[0]);
  }
  return m;
}

struct Service : ::testing::Test {
  Service() {
    {
      // The schema is migrated before App::Build is ever called, over a connection that is closed
      // at the end of this block.
      auto c = pg.connect();
      auto r = internal::migrations::new_runner(*c, config::kBuildVersion, [](const std::string&) {});
      EXPECT_TRUE(r && (*r)->migrate(::tools::testing::test_ctx()));
    }
    cfg = std::make_unique<config::Config>();
    cfg->database.dsn = pg.dsn();
    // The logs folder is a subfolder that the fixture itself does not create; only its temporary
    // parent is made here.
    cfg->repository.path = (repo.path() / "logs").string();
    // The port is picked before the service exists, because back_url below and url() are both
    // built from it.
    cfg->http.port = static_cast<std::uint32_t>(testing::free_port());
    cfg->discovery.url = peers.url();
    cfg->module.token = "module-secret";
    cfg->module.back_url = "http://127.0.0.1:" + std::to_string(cfg->http.port);
    testing::set_broker(*cfg, vhost.name);
    cfg->redis.host = redis.host();
    cfg->redis.port = std::to_string(redis.port());
    cfg->redis.db = redis.index();
    // The service's log goes to memory, so tests can search out->text() for a message. Debug level
    // keeps the low-level lines in it too.
    log->set_output(out);
    log->set_level(tools::logging::Level::Debug);
    // The three tokens differ in one thing each. "reader" has code 1024 and "plain" does not,
    // which is what separates 200 from 403 on /api/v1/logs. "super" has no codes at all and gets
    // in through is_super_user.
    peers.add_token("reader", {{"user_id", 5}, {"has_access_codes", {4, 1024}}, {"is_super_user", false}});
    peers.add_token("plain", {{"user_id", 6}, {"has_access_codes", {4}}, {"is_super_user", false}});
    peers.add_token("super", {{"user_id", 1}, {"has_access_codes", nlohmann::json::array()}, {"is_super_user", true}});
  }
  // A failed ASSERT leaves the test body early with the service still running. Stopping here joins
  // the thread before the members are destroyed; destroying a joinable std::thread would terminate
  // the whole test program.
  ~Service() override { stop(); }

  // Builds the service from cfg, runs it on its own thread and returns once HTTP answers. The
  // ASSERTs leave only this function, so after a failed start the calling test still goes on; app
  // then stays null if Build was what failed.
  void start() {
    auto a = App::Build(*cfg, runtime);
    ASSERT_TRUE(a.has_value()) << a.error().what();
    app = std::move(*a);
    // run_status is written on the runner thread, so it may be read only after stop() has joined
    // it.
    runner = std::thread([this] { run_status = app->Run(); });
    // Until the port is open the request gives no response, which counts as "not yet" and is tried
    // again, for up to 20 seconds.
    ASSERT_TRUE(rmq::testing::eventually(20s, [&] {
      auto r = client.get(tools::platform::Ctx(), url("/api/health-check"));
      return r && r->status == 200;
    }));
  }
  // The order matters: Run must have returned before the app it runs on is destroyed, so the join
  // stands between the request and the reset. A second call finds app null and does nothing, so a
  // test may stop the service itself and leave the destructor to call this again, or call start()
  // afterwards.
  void stop() {
    if (!app) return;
    app->RequestStop();
    if (runner.joinable()) runner.join();
    app.reset();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", cfg->http.port, path); }

  // An empty token sends no Authorization header, which is how the tests ask anonymously. A
  // request that fails outright marks the test failed and returns a default response, so callers
  // can still read its fields.
  tools::http_client::Response get(const std::string& path, const std::string& token = "reader",
                                   tools::http_client::Headers h = {}) {
    if (!token.empty()) h.set("Authorization", "Bearer " + token);
    auto r = client.get(tools::platform::Ctx(), url(path), h);
    EXPECT_TRUE(r.has_value());
    return r ? *r : tools::http_client::Response{};
  }

  // A second service's logs producer: its own connection to the same virtual host.
  std::shared_ptr<lg::LogsPublisher> producer() {
    auto bc = rmq::Dial(vhost.url(), rmq::testing::unique("kvt-logs-producer"));
    EXPECT_TRUE(bc.has_value());
    // The connection is kept in the fixture, not in the publisher's caller, because tests also
    // open channels on it to inspect queues, even after the service has stopped.
    producer_conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(vhost.url()), ::tools::logging::new_logger());
    auto p = lg::NewLogsPublisher(producer_conn);
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  // The ASSERT ends only this helper, so a failed publish marks the test failed without leaving
  // its body.
  void publish(lg::LogsPublisher& p, const std::string& key, std::string body) {
    rmq::Publishing m;
    m.Body = std::move(body);
    m.DeliveryMode = rmq::Persistent;
    ASSERT_TRUE(p.Publish(tools::platform::Ctx().with_timeout(10s), key, false, false, m));
  }
  // A failed query gives -1, which can't be mistaken for an empty table and never equals an
  // expected count, so a polling test just tries again.
  std::int64_t stored() {
    auto c = pg.connect();
    auto r = c->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM logging");
    return r ? *r->get<std::int64_t>("n") : -1;
  }

  // Renders each mirrored user as one line, such as "2 Anna - Ivanova". The dash stands for a NULL
  // middle name; without coalesce the NULL would turn the whole concatenated line into NULL. A
  // failed query returns its error text as the single row, so the comparison fails and the message
  // shows the reason.
  std::vector<std::string> mirror() {
    auto c = pg.connect();
    auto r = c->query(::tools::testing::test_ctx(),
                      "SELECT id || ' ' || first_name || ' ' || coalesce(middle_name, '-') || ' ' || last_name AS line"
                      " FROM app_users_read_only ORDER BY id");
    std::vector<std::string> rows;
    if (!r) return {r.error().what()};
    for (const auto& row : r->rows) rows.push_back(row[0].to_text());
    return rows;
  }

  // Members are built from top to bottom and destroyed in reverse, so the database, folder,
  // virtual host and Redis outlive what is declared after them.
  tools::testing::PgDatabase pg;
  tools::testing::TempDir repo;
  testing::Vhost vhost;
  tools::testing::RedisDb redis;
  // Its initializer reads vhost.url(), so it has to stay below vhost.
  testing::ManagerUsers manager{vhost.url()};
  testing::Peers peers;
  std::shared_ptr<tools::logging::MemoryWriter> out = std::make_shared<tools::logging::MemoryWriter>();
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  // Holds the logger declared just above, the same one the constructor points at the memory
  // writer.
  tools::service_kit::Runtime runtime{log};
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<App> app;
  std::thread runner;
  Status run_status;
  std::shared_ptr<rmq::Connection> producer_conn;
  tools::http_client::Client client;
};

// Builds the message body a service would publish for a user action. The user is unsigned, so a
// test can send a value too large for a signed column, and passing {} or nullptr as params puts a
// JSON null in the message.
nlohmann::json user_log(std::int64_t ms, const std::string& service, const std::string& action,
                        const std::string& remote, std::uint64_t user, nlohmann::json params) {
  return {{"Datetime", ms},   {"serviceName", service},      {"name", action},
          {"remote", remote}, {"params", std::move(params)}, {"userID", user}};
}

TEST_F(Service, UsersMirrorFollowsTheManager) {
  // A stale row and a missing one: the first start resynchronises before the log queues are served.
  manager.add(1, "Ivan", "Petrovich", "Sidorov");
  manager.add(2, "Anna", std::nullopt, "Ivanova");
  {
    // Written straight to the service's own table, not through the manager: user 9 exists nowhere
    // in the manager's data, so only a full resynchronisation can remove the row.
    auto c = pg.connect();
    ASSERT_TRUE(
        c->exec_script(::tools::testing::test_ctx(),
                       "INSERT INTO app_users_read_only (id, first_name, last_name) VALUES (9, 'Gone', 'User');"));
  }
  start();  // the HTTP server answers before the mirror is resynchronised
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] {
    return mirror() == std::vector<std::string>{"1 Ivan Petrovich Sidorov", "2 Anna - Ivanova"};
  })) << fmt::format("{}", fmt::join(mirror(), "; "));
  // The rows could only have come from the manager's answer, and its counter confirms that it was
  // asked.
  EXPECT_GE(manager.answered(), 1u);

  // Changes after the start arrive as events; the initiator of a stored record follows the mirror.
  manager.add(3, "Olga", "Ivanovna", "Petrova");
  // The three changes cover one event of each kind. Together they turn users 1 and 2 into users 2
  // and 3, so a single lost event leaves the comparison false.
  manager.rename(2, "Anya");
  manager.remove(1);
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] {
    return mirror() == std::vector<std::string>{"2 Anya - Ivanova", "3 Olga Ivanovna Petrova"};
  })) << fmt::format("{}", fmt::join(mirror(), "; "));
  auto p = producer();
  // User 3 was not there at the start, so the initiator checked below proves that a user who
  // arrived by event is used when records are listed.
  publish(*p, lg::UsersRoutingKey("manager"), user_log(1706653800000, "manager", "Login", "10.0.0.1", 3, {}).dump());
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] { return stored() == 1; }));
  auto all = nlohmann::json::parse(get("/api/v1/logs").body);
  ASSERT_EQ(all["total"], 1);
  // The name is expected with the last name first, then first and middle, unlike the column order
  // used by mirror().
  EXPECT_EQ(all["rows"][0]["initiator"], "Petrova Olga Ivanovna");

  // A second start finds its position trusted and asks nothing.
  stop();
  // Read after the stop, so requests of the first run are already counted and an increase can come
  // only from the second start.
  auto before = manager.answered();
  start();
  EXPECT_EQ(manager.answered(), before);
  EXPECT_EQ(mirror(), (std::vector<std::string>{"2 Anya - Ivanova", "3 Olga Ivanovna Petrova"}));
}

TEST_F(Service, IntakeFilesAndSearch) {
  manager.add(1, "Ivan", "Petrovich", "Sidorov");
  manager.add(2, "Anna", std::nullopt, "Ivanova");
  start();
  // An empty repository root answers an empty zip.
  {
    auto r = get("/api/v1/logs/zip", "super");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
    EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=logs.zip");
    EXPECT_TRUE(unzip(r.body).empty());
  }

  auto p = producer();
  // System lines: byte for byte, the folder made on the first message; one through the logger hook.
  publish(*p, lg::SystemRoutingKey("dashboard"), "first line\n");
  // The byte 0xff is not valid UTF-8 and the line ends in "\r\n": both would be changed by intake
  // that decoded or normalised text.
  publish(*p, lg::SystemRoutingKey("dashboard"), "second \xff line\r\n");
  // The logger's own output is discarded, so the line can reach manager.log only through the hook
  // and the broker.
  auto hooked = tools::logging::new_logger();
  hooked->set_output(std::make_shared<tools::logging::DiscardWriter>());
  hooked->add_hook(std::make_shared<lg::RabbitmqHook>(p, "manager", "publish failed"));
  hooked->info("manager says hello");

  // 2024-01-30 22:30 UTC (31.01.2024 01:30 in Moscow), 2024-01-15 10:00, 2024-02-01 09:00, 2024-03-01 00:00.
  const std::vector<nlohmann::json> records = {
      user_log(1706653800000, "manager", "Login", "10.0.0.1", 1, {{{"name", "ip"}, {"value", "a"}}}),
      user_log(1705312800000, "dashboard", "ProjectCreate", "192.168.1.5", 2,
               {{{"name", "name"}, {"value", "Sales 100%"}}}),
      user_log(1706778000000, "dashboard", "WidgetEdit", "127.0.0.1", 42,
               {{{"name", "name"}, {"value", "Sales 1000"}}}),
      user_log(1709251200000, "manager", "UnknownAction", "x", 3, nlohmann::json::array()),
  };
  // The routing key is taken from the record's own service name, so the two dashboard records and
  // the two manager records end up in different files.
  for (const auto& r : records) publish(*p, lg::UsersRoutingKey(r["serviceName"]), r.dump());
  // This body can't become a row, so the count below stays at 4, but it is still expected in
  // manager.log. It is also the last message sent for manager.
  publish(*p, lg::UsersRoutingKey("manager"), "not json");

  ASSERT_TRUE(rmq::testing::eventually(20s, [&] { return stored() == 4; })) << stored();
  fs::path dash = fs::path(cfg->repository.path) / "dashboard" / "dashboard.log";
  fs::path mgr = fs::path(cfg->repository.path) / "manager" / "manager.log";
  // The rows and the files are waited for separately, because a stored row does not show that its
  // line is already on disk. The texts looked for are those of the last message published for each
  // service.
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] {
    return slurp(mgr).find("not json") != std::string::npos && slurp(dash).find("WidgetEdit") != std::string::npos;
  }));
  std::string dash_text = slurp(dash);
  // rfind with position 0 can match only at the very start, so this checks that the file begins
  // with the two system lines, unchanged and in order.
  EXPECT_EQ(dash_text.rfind("first line\nsecond \xff line\r\n", 0), 0u) << dash_text;
  std::string mgr_text = slurp(mgr);
  EXPECT_NE(mgr_text.find("manager says hello"), std::string::npos);
  // The published text itself is searched for, so a record that was parsed and written out again
  // with other spacing or key order would not be found.
  EXPECT_NE(mgr_text.find(records[0].dump()), std::string::npos);
  EXPECT_NE(mgr_text.find("not json"), std::string::npos);

  // The ids of the four records by action.
  std::map<std::string, std::string> name_of;
  {
    auto all = nlohmann::json::parse(get("/api/v1/logs").body);
    ASSERT_EQ(all["total"], 4);
    // The ids are kept as text because one of them is pasted into a search query below.
    for (const auto& r : all["rows"]) name_of[std::to_string(r["id"].get<std::int64_t>())] = r["action"];
    const auto& first = all["rows"][3];  // ProjectCreate, the oldest
    EXPECT_EQ(first["action"], "ProjectCreate");
    EXPECT_EQ(first["params"], nlohmann::json::parse(R"([{"name":"name","value":"Sales 100%"}])"));
    EXPECT_EQ(first["module_name"], "dashboard");
    EXPECT_EQ(first["remote"], "192.168.1.5");
    EXPECT_EQ(first["user_id"], 2);
    EXPECT_EQ(first["create_date"], "2024-01-15T10:00:00Z");
    // User 2 is known to the manager but has no middle name, and the expected initiator is empty,
    // not "Ivanova Anna".
    EXPECT_EQ(first["initiator"], "");
    EXPECT_EQ(first["action_translation"], "Проект создан");
    std::vector<std::string> keys;
    // nlohmann::json sorts keys on parsing, so the answer is parsed again as ordered_json, which
    // keeps the order in which the fields were sent.
    auto ordered = nlohmann::ordered_json::parse(get("/api/v1/logs").body)["rows"][0];
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "create_date", "module_name", "action", "remote", "params",
                                              "user_id", "initiator", "action_translation"}));
  }
  std::string id_unknown;
  for (const auto& [id, n] : name_of) {
    if (n == "UnknownAction") id_unknown = id;
  }

  // One request and its expected answer. The query is appended to the path as it stands, so
  // special characters must already be percent-encoded.
  struct Case {
    std::string query;
    std::vector<std::string> actions;  // in answer order
    std::string language = "";
    int total = -1;  // -1: the number of actions
  };
  // The records are chosen so that close values tell rules apart. "100%25" decodes to "100%" and
  // must miss "Sales 1000", so the percent sign is literal and no wildcard. A date_from equal to
  // WidgetEdit's time keeps that record, so the bound is inclusive. Login at 22:30 UTC is 01:30
  // the next day in Moscow, so 31.01.2024 finds it only with the time zone. Sorting by initiator
  // puts the empty ones after the named one, even ascending.
  const std::vector<Case> cases = {
      {"", {"UnknownAction", "WidgetEdit", "Login", "ProjectCreate"}},
      {"?modules=dashboard", {"WidgetEdit", "ProjectCreate"}},
      {"?modules=dashboard&modules=manager", {"UnknownAction", "WidgetEdit", "Login", "ProjectCreate"}},
      {"?user_ids=1&user_ids=42", {"WidgetEdit", "Login"}},
      {"?date_from=2024-01-20T00:00:00Z&date_to=2024-02-15T00:00:00Z", {"WidgetEdit", "Login"}},
      {"?date_from=2024-02-01T09:00:00Z", {"UnknownAction", "WidgetEdit"}},
      {"?search=dashb", {"WidgetEdit", "ProjectCreate"}},
      {"?search=%D1%81%D0%BE%D0%B7%D0%B4%D0%B0%D0%BD", {"ProjectCreate"}},  // "создан", Russian by default
      {"?search=logged", {"Login"}, "en"},
      {"?search=logged", {}, "en-US"},
      {"?search=192.168", {"ProjectCreate"}},
      {"?search=SIDOROV", {"Login"}},
      {"?search=1000", {"WidgetEdit"}},
      {"?search=100%25", {"ProjectCreate"}},
      {"?search=100", {"WidgetEdit", "ProjectCreate"}},
      {"?search=30.01.2024", {"Login"}},
      {"?search=31.01.2024", {}},
      {"?search=31.01.2024&timezone=Europe/Moscow", {"Login"}},
      {"?search=31.01.2024,%2001:30&timezone=Europe/Moscow", {"Login"}},
      {"?search=42", {"WidgetEdit"}},
      {"?search=" + id_unknown + "&modules=manager&user_ids=3", {"UnknownAction"}},
      {"?order_by=create_date&order_direction=ASC", {"ProjectCreate", "Login", "WidgetEdit", "UnknownAction"}},
      {"?order_by=module_name", {"WidgetEdit", "ProjectCreate", "UnknownAction", "Login"}},
      {"?order_by=user_id&order_direction=DESC", {"WidgetEdit", "UnknownAction", "ProjectCreate", "Login"}},
      {"?order_by=remote&order_direction=ASC", {"Login", "WidgetEdit", "ProjectCreate", "UnknownAction"}},
      {"?order_by=initiator&order_direction=ASC", {"Login", "UnknownAction", "WidgetEdit", "ProjectCreate"}},
      {"?order_by=action_translation&order_direction=ASC", {"WidgetEdit", "Login", "ProjectCreate", "UnknownAction"}},
      {"?limit=2&offset=1", {"WidgetEdit", "Login"}, "", 4},
      {"?offset=10", {}, "", 4},
  };
  for (const auto& tc : cases) {
    tools::http_client::Headers h;
    // Without the header the service falls back to Russian, so an empty language has to mean no
    // header at all, not an empty one.
    if (!tc.language.empty()) h.set("Accept-Language", tc.language);
    auto r = get("/api/v1/logs" + tc.query, "reader", h);
    ASSERT_EQ(r.status, 200) << tc.query << " " << r.body;
    auto body = nlohmann::json::parse(r.body);
    std::vector<std::string> got;
    for (const auto& row : body["rows"]) got.push_back(row["action"]);
    EXPECT_EQ(got, tc.actions) << tc.query;
    // The total counts the matches before paging: limit=2 with offset=1 returns the second and
    // third of four rows and still reports 4, as does offset=10 with no rows.
    EXPECT_EQ(body["total"].get<int>(), tc.total >= 0 ? tc.total : static_cast<int>(tc.actions.size())) << tc.query;
  }
  // English only for exactly "en"; an action without a translation lists an empty text.
  {
    tools::http_client::Headers h;
    h.set("Accept-Language", "en");
    // Newest first puts user 3's UnknownAction of March in row 0 and user 1's Login of January in
    // row 1.
    auto body = nlohmann::json::parse(get("/api/v1/logs?user_ids=1&user_ids=3", "reader", h).body);
    EXPECT_EQ(body["rows"][0]["action_translation"], "");
    EXPECT_EQ(body["rows"][1]["action_translation"], "User logged in");
    EXPECT_EQ(body["rows"][1]["initiator"], "Sidorov Ivan Petrovich");
  }

  // The zip: S.log entries in folder order, names without a folder ignored.
  {
    std::vector<std::string> order;
    auto all = unzip(get("/api/v1/logs/zip", "super").body, &order);
    EXPECT_EQ(order, (std::vector<std::string>{"dashboard.log", "manager.log"}));
    EXPECT_EQ(all["dashboard.log"], slurp(dash));
    auto one = unzip(get("/api/v1/logs/zip?service_name=manager&service_name=nothing", "super").body, &order);
    // An ASSERT, because begin() is dereferenced next and an empty map has no first entry.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.begin()->first, "manager.log");
  }
}

TEST_F(Service, AccessAndAnswers) {
  start();
  struct Case {
    std::string path;
    std::string token;
    int status;
    std::string body;  // exact JSON, or empty to skip
  };
  // The rows for "plain", "reader" and "super" show that listing needs either the access code or a
  // super user, while the zip refuses even "reader". The limit of 251 is one past the largest
  // accepted value.
  const std::vector<Case> cases = {
      {"/api/v1/logs", "", 401, R"({"message":"Unauthorized","code":0})"},
      {"/api/v1/logs", "unknown", 401, R"({"message":"Unauthorized","code":0})"},
      {"/api/v1/logs", "plain", 403,
       R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":"has no logs access"})"},
      {"/api/v1/logs", "reader", 200, R"({"rows":[],"total":0})"},
      {"/api/v1/logs", "super", 200, R"({"rows":[],"total":0})"},
      {"/api/v1/logs/zip", "reader", 403,
       R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":"Not superuser"})"},
      {"/api/v1/logs/zip", "", 401, R"({"message":"Unauthorized","code":0})"},
      {"/api/v1/logs?limit=251", "reader", 400,
       R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{"limit":{"key":"max","condition":"250"}}})"},
      {"/api/v1/logs?order_by=message", "reader", 400, ""},
      {"/api/v1/metrics", "", 200, ""},
      {"/api/health-check", "", 200, R"({"version":"1.1.0","success":1})"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.path, tc.token);
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << tc.token << " " << r.body;
    if (!tc.body.empty()) {
      // Both sides are parsed first, so key order and spacing don't matter; only names and values
      // do.
      EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(tc.body)) << tc.path;
    }
  }
  // The body of this request was skipped in the table, so only the name of the broken rule is
  // checked here and the rest of the message may change.
  auto order = nlohmann::json::parse(get("/api/v1/logs?order_by=message").body);
  EXPECT_EQ(order["errors"]["order_by"]["key"], "oneof");
  // Registration carried the service's record; the stop deregisters first.
  ASSERT_TRUE(rmq::testing::eventually(10s, [&] { return !peers.registrations().empty(); }));
  // registrations() returns a temporary copy, so the element must be copied out of it; a reference
  // would dangle after this statement.
  auto reg = peers.registrations().front();
  EXPECT_EQ(reg["name"], "logkeeper");
  EXPECT_EQ(reg["display_name"], "Logkeeper");
  EXPECT_EQ(reg["service_type"], 7);
  EXPECT_EQ(reg["version"], "1.1.0");
  EXPECT_EQ(reg["log_file_request_path"], "/service/log-file");
  stop();
  EXPECT_EQ(peers.events().back(), "goodbye 77");
}

// Values the request gets wrong are answered 400 naming the field; the database's refusal stays in the log.
TEST_F(Service, ClientErrorsAreBadRequestsWithoutDatabaseText) {
  start();
  // One stored record, so that the search's time zone is read.
  auto p = producer();
  publish(*p, lg::UsersRoutingKey("manager"), user_log(1706653800000, "manager", "Login", "10.0.0.1", 1, {}).dump());
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] { return stored() == 1; })) << stored();
  struct Case {
    std::string query;
    std::string code;   // the answer's type word
    std::string field;  // the key under errors, empty when the answer has none
    std::string rule;
  };
  // Two kinds of refusal are covered. A value that does not fit its type answers "bad request"
  // without a field: 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can
  // hold. A value that arrives as text but has no meaning answers "validation error" with the
  // field: 2026-02-31 has the right shape, but February has no such day.
  const std::vector<Case> cases = {
      {"user_ids=-1", "bad request", "", ""},
      {"user_ids=1&user_ids=18446744073709551616", "bad request", "", ""},
      {"limit=abc", "bad request", "", ""},
      {"date_from=2026-99-99", "validation error", "date_from", "datetime"},
      {"date_from=not-a-date", "validation error", "date_from", "datetime"},
      {"date_from=2024-01-01T00:00:00Z&date_to=2026-02-31", "validation error", "date_to", "datetime"},
      {"search=x&timezone=Nowhere/Else", "validation error", "timezone", "timezone"},
  };
  for (const auto& tc : cases) {
    // Attaches the query to the failure messages of this round, since the checks below print only
    // the body.
    SCOPED_TRACE(tc.query);
    auto r = get("/api/v1/logs?" + tc.query, "reader");
    EXPECT_EQ(r.status, 400) << r.body;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // Indexing a discarded value or a plain string with a key would throw, so a body that is not
    // an object ends the test here.
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["code"], tc.code) << r.body;
    if (!tc.field.empty()) {
      EXPECT_EQ(body["errors"][tc.field]["key"], tc.rule) << r.body;
      EXPECT_FALSE(body.contains("error")) << r.body;
    }
    // These are pieces of PostgreSQL's own error texts and codes. Finding one in the body would
    // mean the database's message was passed on to the client.
    for (const char* db_text : {"SQLSTATE", "22008", "22007", "22023", "date/time field value", "invalid input syntax",
                                "time zone \"", "ERROR"})
      EXPECT_EQ(r.body.find(db_text), std::string::npos) << db_text << " in " << r.body;
  }
  // The database's reason is logged.
  EXPECT_TRUE(rmq::testing::eventually(5s, [&] { return out->text().find("date_from refused") != std::string::npos; }))
      << out->text();
}

}  // namespace
}  // namespace logkeeper::cmd

namespace logkeeper::cmd {
namespace {

// Counts matches, stepping one character at a time, so overlapping ones count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Service, DatabaseOutageLosesNoAuditRecord) {
  // A server of this test's own, because it is stopped halfway; the fixture's database in pg stays
  // untouched and is simply not used by the service here.
  testing::OwnPostgres own;
  {
    auto c = tools::db::postgres::PgConn::open(own.dsn());
    ASSERT_TRUE(c.has_value()) << c.error().what();
    auto r = internal::migrations::new_runner(**c, config::kBuildVersion, [](const std::string&) {});
    ASSERT_TRUE(r && (*r)->migrate(::tools::testing::test_ctx()));
  }
  // Must come before start(), which builds the service from cfg. The new database was migrated
  // above for the same reason.
  cfg->database.dsn = own.dsn();
  start();
  auto p = producer();
  // The users mirror's start-up reads the database as well, and a start-up that cannot go on ends the
  // process. The HTTP server answers before it is over; the log queues are consumed only after it.
  ASSERT_TRUE(rmq::testing::eventually(60s, [&] {
    // Each try opens its own channel, so an inspection that failed, for example because the queue
    // was not declared yet, can't affect the next one.
    auto ch = producer_conn->NewChannel();
    if (!ch) return false;
    auto q = (*ch)->queue_inspect(lg::LogsQueueParams().Name);
    return q && q->Consumers > 0;
  }));
  own.stop();
  // Each record has its own time and parameter value, so the twenty messages are distinct and none
  // could be taken for a repeat of another.
  for (int i = 0; i < 20; ++i) {
    publish(
        *p, lg::UsersRoutingKey("manager"),
        user_log(1706653800000 + i, "manager", "Login", "10.0.0.1", 1, {{{"name", "n"}, {"value", std::to_string(i)}}})
            .dump());
  }
  // Waits until a store has really failed. Bringing the database back earlier could let the test
  // pass without the outage ever being noticed.
  ASSERT_TRUE(rmq::testing::eventually(
      10s, [&] { return out->text().find("repoUserLogs.CreateUserLog failed") != std::string::npos; }));
  own.start();
  // This counts parameters, not records: each record carries exactly one, so 20 means that the
  // records arrived together with their parameters. A count above 20 would mean one was stored
  // twice. While the server is still starting, the open fails and -1 keeps the poll going.
  auto stored_own = [&]() -> std::int64_t {
    auto c = tools::db::postgres::PgConn::open(own.dsn());
    if (!c) return -1;
    auto r = (*c)->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM logging_param");
    return r ? *r->get<std::int64_t>("n") : -1;
  };
  ASSERT_TRUE(rmq::testing::eventually(60s, [&] { return stored_own() == 20; })) << stored_own();
  // Each record's line is written once, when it is stored.
  fs::path mgr = fs::path(cfg->repository.path) / "manager" / "manager.log";
  // The failed attempts must not have written lines of their own: a record filed on each try would
  // push the count above 20. The parameter is named "n", so it does not add to the matches.
  EXPECT_EQ(occurrences(slurp(mgr), "\"name\":\"Login\""), 20u);
}

// A record the database refuses for good (a time past year 9999) is filed, logged with the reason and
// acknowledged: it neither comes back nor holds up the records behind it.
TEST_F(Service, ARecordTheDatabaseRefusesIsFiledAndAcknowledged) {
  start();
  auto p = producer();
  // 253402300800000 ms is 10000-01-01 00:00 UTC, the first moment after year 9999. The text is
  // kept so that the exact line can be counted in the file later.
  const std::string refused = user_log(253402300800000, "manager", "FarFuture", "10.0.0.9", 1, nullptr).dump();
  publish(*p, lg::UsersRoutingKey("manager"), refused);
  // A user identifier past the signed column is refused as a record that does not decode, never stored as -1.
  publish(*p, lg::UsersRoutingKey("manager"),
          user_log(1706653800000, "manager", "HugeUser", "10.0.0.9", UINT64_MAX, nullptr).dump());
  // A valid record goes last. Once it is stored, the two before it have been shown not to block
  // the queue, and the count of 1 shows that neither was stored.
  publish(*p, lg::UsersRoutingKey("manager"),
          user_log(1706653800000, "manager", "Login", "10.0.0.1", 1, {{{"name", "n"}, {"value", "v"}}}).dump());
  ASSERT_TRUE(rmq::testing::eventually(20s, [&] { return stored() == 1; })) << stored();
  fs::path mgr = fs::path(cfg->repository.path) / "manager" / "manager.log";
  ASSERT_TRUE(
      rmq::testing::eventually(10s, [&] { return slurp(mgr).find("\"name\":\"Login\"") != std::string::npos; }));
  std::string file = slurp(mgr);
  // A message that was put back and delivered again would be filed again, so one occurrence means
  // it was handled once.
  EXPECT_EQ(occurrences(file, refused), 1u) << file;
  std::string lines = out->text();
  EXPECT_NE(lines.find("record refused by the database, not stored"), std::string::npos) << lines;
  EXPECT_NE(lines.find("year outside of range"), std::string::npos) << lines;
  EXPECT_NE(lines.find("json: cannot unmarshal number 18446744073709551615 into field userID"), std::string::npos)
      << lines;
  // This is the message the outage test waits for. Its absence shows that a refused record is not
  // treated like an unreachable database, where trying again makes sense.
  EXPECT_EQ(lines.find("repoUserLogs.CreateUserLog failed"), std::string::npos) << lines;
  // Settled: once logkeeper is gone nothing waits in its queue.
  stop();
  // The service has to be gone first: messages it holds unacknowledged are not counted as waiting,
  // and return to the queue only when its connection closes. The producer's connection is separate
  // and still open.
  auto ch = producer_conn->NewChannel();
  ASSERT_TRUE(ch.has_value());
  auto q = (*ch)->queue_inspect(lg::LogsQueueParams().Name);
  ASSERT_TRUE(q.has_value()) << q.error().what();
  EXPECT_EQ(q->Messages, 0u);
}

// Publisher confirms across a restart of the broker: logkeeper reconnects, consumes again, and stores
// every confirmed record. (While the toolkit declares the logs queue transient, what waits in the queue at
// the restart is the broker's to drop; the durable declarations keep it.)
TEST_F(Service, BrokerRestartMidIntake) {
  start();
  auto bc = rmq::Dial(vhost.url(), rmq::testing::unique("kvt-logs-confirm"));
  ASSERT_TRUE(bc.has_value());
  producer_conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(vhost.url()), ::tools::logging::new_logger());
  // With confirms on, a successful Publish means the broker took the message. The shared
  // producer() helper does not ask for them, so the connection is set up here by hand.
  auto pub = lg::NewLogsPublisher(producer_conn, {rmq::WithPublishConfirms()});
  ASSERT_TRUE(pub.has_value());
  int confirmed = 0;
  for (int i = 0; i < 200; ++i) {
    // The restart falls between two publishes, with 100 records sent before it and 100 after, so
    // both sides of the reconnection are exercised.
    if (i == 100) {
      testing::OwnBroker::instance().stop();
      testing::OwnBroker::instance().start();
    }
    rmq::Publishing m;
    m.DeliveryMode = rmq::Persistent;
    m.Body = user_log(1706653800000 + i, "manager", "Login", "r", 1, nlohmann::json::array()).dump();
    // The long timeout gives the first publish after the restart room to wait for the connection
    // to come back.
    if ((*pub)->Publish(tools::platform::Ctx().with_timeout(60s), lg::UsersRoutingKey("manager"), false, false, m)) {
      ++confirmed;
    }
  }
  EXPECT_EQ(confirmed, 200);
  // At least, not exactly: when an acknowledgement is lost with the connection, the broker
  // delivers the message again and the record may be stored twice.
  ASSERT_TRUE(rmq::testing::eventually(120s, [&] { return stored() >= confirmed; })) << stored() << " of " << confirmed;
}

}  // namespace
}  // namespace logkeeper::cmd
