// The project export routes of the running dashboard: the caller's token checked by the manager, the data
// asked from a loopback manager, the file stored in its storage, and the notification read from the
// exchange "notifications" of the test's broker.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/cmd/modules/mirrors/testing_manager_side.hpp"
#include "dashboard/backend/cmd/modules/testing_running.hpp"
#include "dashboard/backend/internal/services/export-service/testing_renderer.hpp"

namespace dashboard::cmd::modules {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace rmq = ::tools::rabbitmq;

// One data entry of two columns.
json entry(const std::string& tag, int rows) {
  // For example entry("b", 3) gives the rows b0/0, b1/1 and b2/2 with a total of 3; the columns
  // stay the same whatever the row count.
  json r = json::array();
  for (int i = 0; i < rows; ++i) r.push_back({{"c1", tag + std::to_string(i)}, {"c2", i}});
  return {{"rows", r},
          {"total", rows},
          {"columns",
           {{{"key", "c1"}, {"column", {{"name", "Name"}, {"field_type", "string"}}}},
            {{"key", "c2"}, {"column", {{"name", "Value"}, {"field_type", "number"}}}}}}};
}

// The gateway, the manager (token check, data, storage) and, unless set_renderer names a real one, a
// renderer that knows no route, on one loopback server. Tokens: "ann" user 7 with the projects' full right, "bob" user
// 8 with the view right, "eve" user 9 without project rights, "root" a super user. The data request's "limit" picks the
// answer: 1 no entry, 2 two entries, 3 a failure, 4 one entry, 5 held until release(), 6 held until finish().
class Peers {
 public:
  // The routes go onto the engine first and the server is made from it last. The discovery handler
  // reads server_ only when a request comes in, so it can be registered while that pointer is
  // still null.
  Peers() {
    // Every name resolves to this same server, so the dashboard finds its manager, storage and
    // renderer here. The renderer's address is looked up per request, so a value given to
    // set_renderer applies from the next discovery on.
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      std::string back = server_->url("");
      if (c.param("name") == "renderer") {
        std::lock_guard l(m_);
        if (!renderer_url_.empty()) back = renderer_url_;
      }
      c.json(200, {{"id", 1}, {"name", std::string(c.param("name"))}, {"back_url", back}, {"status", true}});
    });
    engine_.POST("/proxy/gateway/api/v1/discovery", [](tools::http::Context& c) { c.json(200, {{"uuid", 77}}); });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id", [](tools::http::Context& c) { c.json(200, json::object()); });
    engine_.POST("/api/module/v1/check-access", [](tools::http::Context& c) {
      static const std::map<std::string, json> users = {
          {"ann", {{"user_id", 7}, {"has_access_codes", {2}}, {"is_super_user", false}}},
          {"bob", {{"user_id", 8}, {"has_access_codes", {1}}, {"is_super_user", false}}},
          {"eve", {{"user_id", 9}, {"has_access_codes", {4}}, {"is_super_user", false}}},
          {"root", {{"user_id", 1}, {"has_access_codes", json::array()}, {"is_super_user", true}}},
      };
      // With exceptions off, a malformed body parses to a discarded value. That is no object, so
      // it ends in the same 401 as an unknown token.
      auto body = json::parse(c.body(), nullptr, false);
      auto it = body.is_object() ? users.find(body.value("token", "")) : users.end();
      if (it == users.end()) return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0}, {"user_access_info", it->second}});
    });
    engine_.POST("/api/module/v1/dataset/data", [this](tools::http::Context& c) {
      auto body = json::parse(c.body(), nullptr, false);
      {
        // The lock must end before the switch: cases 5 and 6 lock the same non-recursive mutex
        // again. The body is recorded before any answer, so data_calls() also counts requests that
        // are held or that fail.
        std::lock_guard l(m_);
        data_bodies.push_back(body);
      }
      switch (body.value("limit", 0)) {
        case 1: return c.json(200, json::object());
        case 2: return c.json(200, {{"a", entry("a", 2)}, {"b", entry("b", 3)}});
        case 3: return c.text(500, "data down");
        case 5: {
          // The count rises under the lock before the wait, so held() == 1 tells a test that a
          // worker is now stuck on its data. The wait gives the mutex up, so other requests are
          // still served meanwhile.
          std::unique_lock l(m_);
          held_ += 1;
          cv_.wait(l, [&] { return released_; });
          return c.json(200, {{"a", entry("a", 1)}});
        }
        case 6: {
          std::unique_lock l(m_);
          finishing_ += 1;
          // release() ends this wait too, so a test that never calls finish() can still be torn
          // down.
          cv_.wait(l, [&] { return finished_ || released_; });
          return c.json(200, {{"a", entry("a", 1)}});
        }
        default: return c.json(200, {{"a", entry("a", 1)}});
      }
    });
    engine_.POST("/api/v1/storage", [this](tools::http::Context& c) {
      auto form = c.form();
      const auto* f = form ? (*form)->file("file") : nullptr;
      if (!f) return c.text(400, "no file");
      // Refused before anything is recorded, so uploads holds accepted files only.
      if (fail_uploads) return c.text(507, "storage full");
      std::lock_guard l(m_);
      // The number of earlier uploads keeps the paths distinct, as entries are never removed: the
      // second file stored, two.csv in namespace ns, becomes ns/1/two.csv. The path goes back as
      // "row", and the tests look the file up under the notification's storage_path.
      std::string path =
          std::string((*form)->value("namespace")) + "/" + std::to_string(uploads.size()) + "/" + f->filename;
      uploads[path] = f->bytes().value_or("");
      c.json(200, {{"row", path}, {"zip", ""}});
    });
    server_ = std::make_unique<tools::http::testing::TestServer>(engine_);
  }
  // Handlers still blocked on the condition variable must wake before server_ is destroyed, or its
  // shutdown could wait on them.
  ~Peers() { release(); }
  std::string url() const { return server_->url(""); }
  // The flag stays set, so later requests with limit 5 or 6 are answered at once.
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  int held() {
    std::lock_guard l(m_);
    return held_;
  }
  // Lets only the requests with limit 6 go; those with limit 5 stay held until release().
  void finish() {
    std::lock_guard l(m_);
    finished_ = true;
    cv_.notify_all();
  }
  int finishing() {
    std::lock_guard l(m_);
    return finishing_;
  }
  std::string upload(const std::string& path) {
    std::lock_guard l(m_);
    auto it = uploads.find(path);
    return it == uploads.end() ? "<none>" : it->second;
  }
  std::size_t data_calls() {
    std::lock_guard l(m_);
    return data_bodies.size();
  }
  // Returns a copy, so the test can read it without the lock while the server appends. An index
  // past the end throws.
  json data_body(std::size_t i) {
    std::lock_guard l(m_);
    return data_bodies.at(i);
  }
  void set_renderer(std::string url) {
    std::lock_guard l(m_);
    renderer_url_ = std::move(url);
  }
  // Atomic because the test's thread sets it while a server thread may read it outside the mutex.
  std::atomic<bool> fail_uploads{false};

 private:
  std::string renderer_url_;
  // Guards the renderer address, the flags, the counters, the recorded bodies and the uploads,
  // which the test's thread and the server's threads share.
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false, finished_ = false;
  int held_ = 0, finishing_ = 0;
  std::vector<json> data_bodies;
  std::map<std::string, std::string> uploads;
  tools::http::Engine engine_;
  // Declared last so that it is destroyed first, while the engine, the mutex and the maps its
  // handlers use still exist.
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

// The notifications the dashboard publishes, read from a queue bound to the exchange.
class Notifications {
 public:
  // Brings the consumer up and waits for its worker before returning. A topic exchange drops a
  // message no queue is bound for, so the queue has to exist before a dashboard publishes.
  explicit Notifications(const std::string& url) {
    auto bc = rmq::Dial(url, "kvtest-project-exports");
    EXPECT_TRUE(bc) << bc.error().what();
    conn_ = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
    auto router = rmq::NewRouter();
    // The "#" in the binding matches any number of further words, so both
    // notifications.widget_exported and notifications.project_exported arrive here.
    router
        ->Group({.Name = "kvtest.export-notifications", .Durable = true},
                {.Name = "notifications", .Kind = "topic", .Durable = true}, {.PrefetchCount = 100},
                {.ConsumerName = "notifications"})
        .Route("notifications.#", [this](rmq::DeliveryContext& dc) {
          {
            std::lock_guard l(m_);
            seen_.push_back({{"key", dc.delivery.RoutingKey}, {"body", json::parse(dc.delivery.Body)}});
          }
          // Acknowledged only after the notification is in seen_, and outside the lock, so a
          // broker call does not hold up the test's reads.
          dc.Ack();
        });
    server_ = rmq::Server::NewServer(conn_, router, conn_->log());
    // ListenAndServe occupies its thread until the shutdown, so it gets one of its own.
    serving_ = std::thread([this] { (void)server_->ListenAndServe(::tools::platform::Ctx()); });
    EXPECT_TRUE(tools::testing::eventually([&] { return server_->running_workers() == 1; }, 20s));
  }
  ~Notifications() {
    // The shutdown has to come before the join, which would otherwise wait for a server that is
    // still serving. Both come before the members go, as the route handler writes into seen_.
    EXPECT_TRUE(server_->Shutdown(::tools::platform::Ctx().with_timeout(10s)));
    serving_.join();
  }
  std::size_t count() {
    std::lock_guard l(m_);
    return seen_.size();
  }
  std::size_t count_of(const std::string& filename) {
    std::lock_guard l(m_);
    return std::ranges::count_if(seen_, [&](const json& n) { return n["body"]["event_data"]["filename"] == filename; });
  }
  // The first notification of the file name, waited for.
  json of(const std::string& filename) {
    // Exports run after their request is answered, so the result is polled for up to 60 seconds.
    // When none comes, the expectation fails and a null json is returned, which a test can ask for
    // with is_null() before reading on.
    json found;
    EXPECT_TRUE(tools::testing::eventually(
        [&] {
          std::lock_guard l(m_);
          for (const auto& n : seen_)
            if (n["body"]["event_data"]["filename"] == filename) found = n;
          return !found.is_null();
        },
        60s))
        << "no notification of " << filename;
    return found;
  }

 private:
  std::shared_ptr<rmq::Connection> conn_;
  std::shared_ptr<rmq::Server> server_;
  std::thread serving_;
  std::mutex m_;
  std::vector<json> seen_;
};

// Runs a real dashboard process for each test, with a database, a broker vhost and a Redis
// database from the testing helpers and with Peers as its gateway, manager and storage. A test
// calls start(), posts exports as one of the Peers users and reads the outcome from notes_ and
// peers_.
class RunningDashboard : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves only this function, not the test that called it.
  void start(const std::map<std::string, std::string>& settings = {}) {
    env_ = testing::DashboardEnv({.vhost = vhost_,
                                  .redis = redis_,
                                  .database_dsn = pg_.url(),
                                  .discovery_url = peers_.url(),
                                  .http_port = port_,
                                  .dir = dir_.path()});
    env_["KESTROVANE_DASHBOARD_SERVICE_FRONT_URL"] = "https://front.example/dashboard/";
    env_["KESTROVANE_DASHBOARD_EXPORTS_ALLOWED_ORIGINS"] = "http://pages.example:8080";
    // Applied last, so a test's settings replace the defaults above, as the renderer test does
    // with the allowed origins.
    for (const auto& [k, v] : settings) env_[k] = v;
    child_ = testing::StartDashboard(env_, dir_.path());
    ASSERT_TRUE(testing::Serving(client_, port_)) << child_->err_text();
    // These rows go with the Peers tokens: ann (7) owns project 1, bob (8) has access right 1 on
    // it and nothing on project 2, and eve (9) owns project 2. The refusals and the expected
    // project name "P1" depend on them.
    auto st = pg_.connect()->exec_script(tools::platform::Ctx(), R"sql(
      INSERT INTO project (id, name, owner_id, search) VALUES (1, 'P1', 7, 'p1 '), (2, 'P2', 9, 'p2 ');
      INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('project', 1, 7), ('project', 2, 9);
      INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES ('project', 1, 8, 1);
    )sql");
    ASSERT_TRUE(st) << st.error().what();
  }
  void TearDown() override {
    // Held data requests are let go first, so the dashboard is not stopped while waiting for them.
    // Without a child, after a test has reset it or when start() never got that far, there is
    // nothing to signal.
    peers_.release();
    if (child_) {
      child_->signal(SIGTERM);
      EXPECT_EQ(child_->wait(), 0) << child_->err_text();
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  tools::http_client::Response post(const std::string& path, const std::string& token, const json& body) {
    // The token is sent bare, with no scheme word before it, in the form the check-access answer
    // looks it up.
    tools::http_client::Headers headers{{"Content-Type", "application/json"}, {"Authorization", token}};
    auto r = client_.Do(tools::platform::Ctx(), {"POST", url("/api/v1/project/" + path), headers, body.dump()});
    EXPECT_TRUE(r) << (r ? "" : r.error().what());
    return r ? *r : tools::http_client::Response{};
  }
  // The sheet names of a workbook, read by openpyxl.
  std::vector<std::string> sheets(const std::string& bytes) {
    auto file = dir_.path() / "book.xlsx";
    // The stream is a temporary, closed and flushed at the end of this statement, so Python reads
    // the whole file. Each call overwrites the previous workbook.
    std::ofstream(file, std::ios::binary) << bytes;
    auto run = tools::testing::run_to_end(
        {"/usr/bin/python3", "-c",
         "import sys, openpyxl\nfor n in openpyxl.load_workbook(sys.argv[1]).sheetnames: print(n)", file.string()},
        tools::testing::environment_without("PYTHON", {}), dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> out;
    std::stringstream in(run.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // Sorted, so the tests compare which sheets exist and not their order in the book.
    std::sort(out.begin(), out.end());
    return out;
  }

  tools::testing::TempDir dir_;
  tools::testing::PgDatabase pg_;
  tools::testing::Vhost vhost_{"kvt-exports"};
  tools::testing::RedisDb redis_;
  // Built from vhost_ and redis_, so it has to stay declared after them; the same holds for notes_
  // and vhost_.
  dashboard::cmd::modules::testing::ManagerSide manager_{vhost_.url(), redis_};
  Peers peers_;
  // Consuming begins with the fixture, before any start(), so no notification can come too early
  // to be seen.
  Notifications notes_{vhost_.url()};
  int port_ = tools::testing::free_port();
  std::map<std::string, std::string> env_;
  tools::http_client::Client client_;
  // Declared last, so the process handle is destroyed before the servers and databases the process
  // uses.
  std::unique_ptr<tools::testing::Child> child_;
};

// The answer number travels as the data request's limit and so picks what Peers replies. The user
// id 999 is a client's false claim, which the dashboard has to replace with the caller's own id.
json element(const std::string& name, const std::string& format, int answer) {
  return {{"name", name},
          {"export_to", format},
          {"data_request", {{"user_id", 999}, {"data_options", json::array()}, {"limit", answer}}}};
}
// Entry i is called names[i] and gets answers[i], so at most four answers fit. {4, 3} makes A
// succeed and B fail.
json layer(const std::string& name, const std::string& format, std::vector<int> answers) {
  json exports = json::array();
  const char* names[] = {"A", "B", "C", "D"};
  for (std::size_t i = 0; i < answers.size(); ++i)
    exports.push_back({{"name", names[i]}, {"data_request", {{"data_options", json::array()}, {"limit", answers[i]}}}});
  return {{"name", name}, {"export_to", format}, {"exports", exports}};
}
// Replaces whole top-level keys and does not merge nested objects. The base is taken by value, so
// a shared one such as size stays unchanged.
json with(json base, const json& more) {
  base.update(more);
  return base;
}
// Keys in extra win over the defaults: {"export_to": "pdf"} turns the png request into a pdf one.
json image(const std::string& name, const std::string& page, json extra = json::object()) {
  json b = {{"name", name}, {"url", page}, {"selector", "#w"}, {"export_to", "png"}};
  b.update(extra);
  return b;
}

// Each row is refused in the answer itself, by role, by project access or by validation. The
// closing counts then show that none of them left a task behind.
TEST_F(RunningDashboard, ExportsRefusedBeforeAnyTask) {
  start();
  const std::string front = "https://front.example/dashboard/p/1";
  struct {
    const char* name;
    std::string path;
    const char* token;
    json body;
    int status;
    std::string message;  // empty: not checked
  } refused[] = {
      {"role first, even on a project the caller cannot see", "2/export-element-data", "eve",
       element("a.csv", "csv", 4), 403, "not enough role rights"},
      {"element without read access", "2/export-element-data", "bob", element("a.csv", "csv", 4), 403,
       "not enough access rights"},
      {"layer without read access: empty message", "2/export-layer-data", "bob", layer("l.xlsx", "xlsx", {4}), 403, ""},
      {"image without read access", "2/export-image", "bob", image("i.png", front), 403, "not enough access rights"},
      {"layer as csv", "1/export-layer-data", "bob", layer("l.csv", "csv", {4}), 400, "validation error"},
      {"layer as XLSX", "1/export-layer-data", "bob", layer("l.xlsx", "XLSX", {4}), 400, "validation error"},
      {"layer without entries", "1/export-layer-data", "bob", layer("l.xlsx", "xlsx", {}), 400, "validation error"},
      {"element as pdf", "1/export-element-data", "bob", element("a.pdf", "pdf", 4), 400, "unsupported type"},
      {"element without data request",
       "1/export-element-data",
       "bob",
       {{"name", "a.csv"}, {"export_to", "csv"}},
       400,
       "validation error"},
      {"pdf without dpi", "1/export-image", "bob",
       image("i.pdf", front, {{"export_to", "pdf"}, {"image_width", 800}, {"image_height", 600}}), 400,
       "validation error"},
      {"image as gif", "1/export-image", "bob", image("i.gif", front, {{"export_to", "gif"}}), 400, "validation error"},
      {"page of another origin", "1/export-image", "bob", image("i.png", "https://evil.example/dashboard/p/1"), 400,
       "validation error"},
      {"front host on another port", "1/export-image", "bob", image("i.png", "https://front.example:8443/p"), 400,
       "validation error"},
      {"front host over plain http", "1/export-image", "bob", image("i.png", "http://front.example/p"), 400,
       "validation error"},
      {"a local file", "1/export-image", "bob", image("i.png", "file:///etc/passwd"), 400, "validation error"},
      {"a relative page", "1/export-image", "bob", image("i.png", "/dashboard/p/1"), 400, "validation error"},
      {"user info in the address", "1/export-image", "bob", image("i.png", "https://x@front.example/p"), 400,
       "validation error"},
  };
  for (const auto& r : refused) {
    auto a = post(r.path, r.token, r.body);
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
    if (!r.message.empty() || r.status == 403) {
      auto j = json::parse(a.body, nullptr, false);
      EXPECT_EQ(j.value("message", "<none>"), r.message) << r.name << ": " << a.body;
    }
  }
  // A listed origin and the front address pass; their exports then fail at the renderer, which knows no page.
  EXPECT_EQ(post("1/export-image", "bob", image("front.png", front)).status, 200);
  // The host is written in capitals while the setting has it in small letters: origins are
  // compared without regard to the host's case, and the path and query do not count.
  EXPECT_EQ(post("1/export-image", "bob", image("listed.png", "http://PAGES.example:8080/p?x=1")).status, 200);
  EXPECT_FALSE(notes_.of("front.png")["body"]["event_data"].value("error", "").empty());
  EXPECT_FALSE(notes_.of("listed.png")["body"]["event_data"].value("error", "").empty());
  // Both accepted exports have been waited for by now, so exactly two may have arrived; a refused
  // one that notified would make it three.
  EXPECT_EQ(notes_.count(), 2u) << "a refused export notified";
  EXPECT_EQ(peers_.data_calls(), 0u) << "a refused export asked for data";
}

// The exports run one after another in one dashboard, each under its own file name, because
// notes_.of() finds a notification by that name alone.
TEST_F(RunningDashboard, ExportsStoreTheirFileAndNotify) {
  start();
  // One element with no entry: an empty file and a success; the caller's id replaces the client's.
  auto a = post("1/export-element-data", "bob", element("empty.csv", "csv", 1));
  ASSERT_EQ(a.status, 200) << a.body;
  // The 200 only says that the export was accepted, hence no body; the result comes with the
  // notification.
  EXPECT_EQ(a.body, "");
  auto empty = notes_.of("empty.csv");
  EXPECT_EQ(empty["key"], "notifications.widget_exported");
  EXPECT_EQ(empty["body"]["event_level"], 1);
  EXPECT_EQ(empty["body"]["users"], json::array({8}));
  // After a success the widget name is the file name without its extension. The failed down.json
  // further down keeps the full name.
  EXPECT_EQ(empty["body"]["event_data"]["widget_name"], "empty");
  EXPECT_FALSE(empty["body"]["event_data"].contains("error"));
  EXPECT_EQ(peers_.upload(empty["body"]["event_data"]["storage_path"]), "");
  ASSERT_EQ(peers_.data_calls(), 1u);
  // The request claimed user 999; bob's id from the token check has taken its place.
  EXPECT_EQ(peers_.data_body(0)["user_id"], 8);
  EXPECT_EQ(peers_.data_body(0)["get_columns"], true);

  // Several elements as csv: a ZIP under the name as given.
  ASSERT_EQ(post("1/export-element-data", "ann", element("two.csv", "csv", 2)).status, 200);
  auto two = notes_.of("two.csv");
  EXPECT_EQ(two["body"]["event_data"]["widget_name"], "two");
  EXPECT_TRUE(std::string(two["body"]["event_data"]["storage_path"]).ends_with("/two.csv"));
  // These four bytes open a ZIP file. The stored name still ends in .csv, as the name is used as
  // given.
  EXPECT_TRUE(peers_.upload(two["body"]["event_data"]["storage_path"]).starts_with("PK\x03\x04"));

  // The data fails: the notification carries the error and no path.
  ASSERT_EQ(post("1/export-element-data", "ann", element("down.json", "json", 3)).status, 200);
  auto down = notes_.of("down.json");
  EXPECT_EQ(down["body"]["event_level"], 2);
  EXPECT_EQ(down["body"]["event_data"]["widget_name"], "down.json");
  EXPECT_EQ(down["body"]["event_data"]["storage_path"], "");
  EXPECT_NE(std::string(down["body"]["event_data"]["error"]).find("GetDatasetData"), std::string::npos);

  // A layer of three entries whose second fails: the sheets of the first and the third.
  ASSERT_EQ(post("1/export-layer-data", "bob", layer("Layer.xlsx", "xlsx", {4, 3, 2})).status, 200);
  auto book = notes_.of("Layer.xlsx");
  EXPECT_EQ(book["key"], "notifications.project_exported");
  EXPECT_EQ(book["body"]["event_data"]["project_name"], "P1");
  EXPECT_EQ(book["body"]["event_data"]["layer_name"], "Layer");
  // One failed entry of several does not fail the layer: the export still counts as a success.
  EXPECT_FALSE(book["body"]["event_data"].contains("error"));
  // The number in a sheet's name is the entry's place in the request, so the failed second entry
  // leaves a gap and C stays 3. Its two data entries share that one sheet.
  EXPECT_EQ(sheets(peers_.upload(book["body"]["event_data"]["storage_path"])),
            (std::vector<std::string>{"1. A", "3. C"}));
  for (std::size_t i = 0; i < peers_.data_calls(); ++i) {
    auto b = peers_.data_body(i);
    // The down.json export asked with limit 3 too, but as ann. get_dataset picks out the layer's
    // requests, which must carry bob's id.
    if (b.value("limit", 0) == 3 && b.value("get_dataset", false)) {
      EXPECT_EQ(b["user_id"], 8);
    }
  }

  // Every entry fails: a failure, nothing stored.
  ASSERT_EQ(post("1/export-layer-data", "bob", layer("none.xlsx", "xlsx", {3, 3})).status, 200);
  auto none = notes_.of("none.xlsx");
  EXPECT_EQ(none["body"]["event_level"], 2);
  EXPECT_EQ(none["body"]["event_data"]["storage_path"], "");
  EXPECT_FALSE(std::string(none["body"]["event_data"]["error"]).empty());

  // A project whose name cannot be read (the super user passes without it): an empty name, a success.
  ASSERT_EQ(post("99/export-layer-data", "root", layer("lost.xlsx", "xlsx", {4})).status, 200);
  auto lost = notes_.of("lost.xlsx");
  EXPECT_EQ(lost["body"]["event_data"]["project_name"], "");
  EXPECT_FALSE(lost["body"]["event_data"].contains("error"));

  // Widget or project image: by the payload's setting type.
  const std::string page = "https://front.example/dashboard/p/1";
  // A setting type with text in it makes the image a widget's. A missing payload, as in p.png, or
  // an empty type, as in e.png, makes it a project's.
  ASSERT_EQ(
      post("1/export-image", "bob", image("w.png", page, {{"payload", {{"setting", {{"type", "table"}}}}}})).status,
      200);
  ASSERT_EQ(post("1/export-image", "bob", image("p.png", page)).status, 200);
  ASSERT_EQ(post("1/export-image", "bob", image("e.png", page, {{"payload", {{"setting", {{"type", ""}}}}}})).status,
            200);
  // No real renderer is set here, so these exports fail, yet the key, the names and the users are
  // filled in all the same.
  auto w = notes_.of("w.png"), p = notes_.of("p.png"), e = notes_.of("e.png");
  EXPECT_EQ(w["key"], "notifications.widget_exported");
  EXPECT_EQ(w["body"]["event_data"]["widget_name"], "w");
  EXPECT_EQ(w["body"]["users"], json::array({8}));
  EXPECT_EQ(p["key"], "notifications.project_exported");
  EXPECT_EQ(p["body"]["event_data"]["project_name"], "P1");
  EXPECT_EQ(p["body"]["event_data"]["layer_name"], "p");
  EXPECT_EQ(e["key"], "notifications.project_exported");

  // The storage refuses: the error and no path.
  peers_.fail_uploads = true;
  // Turned on only now that every earlier export has notified: they run in the background, and an
  // upload still under way would be refused as well.
  ASSERT_EQ(post("1/export-element-data", "ann", element("full.xlsx", "xlsx", 4)).status, 200);
  auto full = notes_.of("full.xlsx");
  EXPECT_EQ(full["body"]["event_data"]["storage_path"], "");
  // The text of the storage's own answer has to reach the user's notification.
  EXPECT_NE(std::string(full["body"]["event_data"]["error"]).find("storage full"), std::string::npos) << full.dump();
}

TEST_F(RunningDashboard, ManyExportsOnFewWorkersAllNotified) {
  // The queue of 64 holds all 50 exports even if the four workers have not taken one yet, so no
  // post can get a 503.
  start({{"KESTROVANE_DASHBOARD_EXPORTS_WORKERS", "4"}, {"KESTROVANE_DASHBOARD_EXPORTS_QUEUE", "64"}});
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(post("1/export-element-data", "ann", element("n" + std::to_string(i) + ".csv", "csv", 4)).status, 200);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(notes_.of("n" + std::to_string(i) + ".csv")["body"]["event_level"], 1) << i;
}

TEST_F(RunningDashboard, FullExportQueueAnswers503) {
  start({{"KESTROVANE_DASHBOARD_EXPORTS_WORKERS", "1"}, {"KESTROVANE_DASHBOARD_EXPORTS_QUEUE", "1"}});
  ASSERT_EQ(post("1/export-element-data", "ann", element("held.csv", "csv", 5)).status, 200);
  // Waits until the only worker is stuck on held.csv and the queue is empty again. Posted earlier,
  // queued.csv could find the single place still taken and be refused itself.
  ASSERT_TRUE(tools::testing::eventually([&] { return peers_.held() == 1; }, 30s));
  ASSERT_EQ(post("1/export-element-data", "ann", element("queued.csv", "csv", 4)).status, 200);
  // One export runs and one fills the queue, so the third has no place left.
  auto refused = post("1/export-element-data", "ann", element("refused.csv", "csv", 4));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false).value("message", ""), "too many exports");
  peers_.release();
  EXPECT_EQ(notes_.of("held.csv")["body"]["event_level"], 1);
  EXPECT_EQ(notes_.of("queued.csv")["body"]["event_level"], 1);
  // The two calls belong to held.csv and queued.csv, whose notifications have both been waited
  // for.
  EXPECT_EQ(peers_.data_calls(), 2u) << "the refused export ran";
}

// At the stop the running exports get the stop hooks' time and the queued ones never start: each export
// ends with exactly one notification, a success for the one that finished in time and a failure for the
// one still waiting for its data and for those queued, and the process exits cleanly.
TEST_F(RunningDashboard, StopNotifiesEveryExportOnce) {
  start({{"KESTROVANE_DASHBOARD_EXPORTS_WORKERS", "2"}, {"KESTROVANE_DASHBOARD_EXPORTS_QUEUE", "8"}});
  ASSERT_EQ(post("1/export-element-data", "ann", element("finishing.csv", "csv", 6)).status, 200);
  ASSERT_EQ(post("1/export-layer-data", "bob", layer("stuck.xlsx", "xlsx", {5})).status, 200);
  // Both workers must be waiting for data before more is posted, so that the next two exports are
  // sure to stay in the queue.
  ASSERT_TRUE(tools::testing::eventually([&] { return peers_.held() == 1 && peers_.finishing() == 1; }, 30s));
  ASSERT_EQ(post("1/export-element-data", "ann", element("queued.csv", "csv", 4)).status, 200);
  ASSERT_EQ(post("1/export-image", "bob", image("queued.png", "https://front.example/dashboard/p/1")).status, 200);

  child_->signal(SIGTERM);
  // The log line shows that the stop has begun with the expected two running and two queued.
  // Calling finish() before it could free a worker to start a queued export.
  ASSERT_TRUE(tools::testing::eventually(
      [&] { return child_->err_text().find("exports stopping: 2 running, 2 queued") != std::string::npos; }, 30s))
      << child_->err_text();
  // Only finishing.csv gets its data; stuck.xlsx stays held, so the stop itself has to end it.
  peers_.finish();
  EXPECT_EQ(child_->wait(), 0) << child_->err_text();
  EXPECT_EQ(child_->err_text().find("did not finish within"), std::string::npos) << child_->err_text();
  // The output is kept for later messages, because the child is reset next so that TearDown does
  // not signal a process that has already ended.
  const std::string log = child_->err_text();
  child_.reset();

  auto done = notes_.of("finishing.csv");
  ASSERT_FALSE(done.is_null()) << log;
  EXPECT_EQ(done["body"]["event_level"], 1);
  EXPECT_TRUE(std::string(done["body"]["event_data"]["storage_path"]).ends_with("/finishing.csv"));
  auto stuck = notes_.of("stuck.xlsx");
  EXPECT_EQ(stuck["key"], "notifications.project_exported");
  EXPECT_EQ(stuck["body"]["event_level"], 2);
  EXPECT_EQ(stuck["body"]["event_data"]["storage_path"], "");
  EXPECT_EQ(stuck["body"]["event_data"]["project_name"], "P1");
  EXPECT_EQ(stuck["body"]["users"], json::array({8}));
  auto csv = notes_.of("queued.csv");
  EXPECT_EQ(csv["key"], "notifications.widget_exported");
  EXPECT_EQ(csv["body"]["event_level"], 2);
  EXPECT_EQ(csv["body"]["users"], json::array({7}));
  // An export that never started is named without its extension, unlike one whose data failed,
  // which keeps the full name.
  EXPECT_EQ(csv["body"]["event_data"]["widget_name"], "queued");
  EXPECT_NE(std::string(csv["body"]["event_data"]["error"]).find("service stopped"), std::string::npos) << csv.dump();
  auto png = notes_.of("queued.png");
  EXPECT_EQ(png["key"], "notifications.project_exported");
  EXPECT_EQ(png["body"]["event_level"], 2);
  EXPECT_EQ(png["body"]["event_data"]["project_name"], "P1");
  EXPECT_EQ(png["body"]["event_data"]["layer_name"], "queued");
  // The queued data export never asked for its data.
  for (std::size_t i = 0; i < peers_.data_calls(); ++i) EXPECT_NE(peers_.data_body(i).value("limit", 0), 4) << i;
  // Waits for at least four and then asks for exactly four, so that a second notification of an
  // export shows up; the counts per file tell which one it was.
  EXPECT_TRUE(tools::testing::eventually([&] { return notes_.count() >= 4; }, 30s));
  EXPECT_EQ(notes_.count(), 4u);
  for (const char* f : {"finishing.csv", "stuck.xlsx", "queued.csv", "queued.png"})
    EXPECT_EQ(notes_.count_of(f), 1u) << f;
}

// Pictures through the real renderer (its built binary with Chromium) of a page on a listed origin.
TEST_F(RunningDashboard, ImagesThroughTheRenderer) {
  tools::http::Engine pages;
  pages.GET("/layer", [](tools::http::Context& c) {
    c.data(200, "text/html",
           R"(<!DOCTYPE html><html><body style="margin:0"><div id="w" )"
           R"(style="width:300px;height:200px;background:#0a0">Sales</div></body></html>)");
  });
  tools::http::testing::TestServer page_server(pages);
  internal::services::export_service::testing::RunningRenderer running(dir_.path());
  ASSERT_TRUE(running.Started()) << running.output();
  auto& renderer = running.child();
  // Set before start(), so any discovery the dashboard makes, even at its start, already gets the
  // real renderer.
  peers_.set_renderer(running.url());
  std::string origin = page_server.url("");
  // An origin is scheme, host and port without a path, so a trailing slash has to go before it is
  // put on the list.
  if (origin.ends_with('/')) origin.pop_back();
  start({{"KESTROVANE_DASHBOARD_EXPORTS_ALLOWED_ORIGINS", origin}});

  const std::string page = page_server.url("/layer");
  const json size = {{"image_width", 960}, {"image_height", 540}, {"dpi", 96}};
  struct {
    const char* file;
    json extra;
    // The opening bytes of the format, PNG, JPEG or PDF. Only these are compared, as the picture
    // itself may differ between renderers.
    std::string magic;
  } cases[] = {
      {"l.png", size, "\x89PNG"},
      {"l.jpeg", with(size, {{"export_to", "jpeg"}}), "\xFF\xD8\xFF"},
      {"l.pdf", with(size, {{"export_to", "pdf"}}), "%PDF"},
      {"w.png", with(size, {{"payload", {{"setting", {{"type", "chart"}}}}}}), "\x89PNG"},
      // Sizes of 0: the renderer's own window, an A4 page.
      {"a4.pdf", {{"export_to", "pdf"}, {"image_width", 0}, {"image_height", 0}, {"dpi", 0}}, "%PDF"},
      {"z.png", {{"image_width", 0}, {"image_height", 0}}, "\x89PNG"},
  };
  // All are posted before any is waited for, so the renderer can get several at once.
  for (const auto& c : cases)
    ASSERT_EQ(post("1/export-image", "bob", image(c.file, page, c.extra)).status, 200) << c.file;
  for (const auto& c : cases) {
    auto n = notes_.of(c.file);
    // One missing notification has already cost 60 seconds; stopping here spares the same wait for
    // each file after it.
    if (n.is_null()) break;
    EXPECT_FALSE(n["body"]["event_data"].contains("error")) << c.file << ": " << n.dump();
    EXPECT_TRUE(peers_.upload(n["body"]["event_data"].value("storage_path", "")).starts_with(c.magic)) << c.file;
  }
  if (!HasFailure()) {
    EXPECT_EQ(notes_.of("w.png")["key"], "notifications.widget_exported");
    EXPECT_EQ(notes_.of("l.pdf")["body"]["event_data"]["layer_name"], "l");
  }

  // Both processes' output goes out only after a failure and is cut to a length that keeps the
  // test log readable.
  if (HasFailure()) {
    std::cerr << "dashboard: " << tools::testing::slurp(dir_.path() / "dashboard.log").substr(0, 20000)
              << "\nrenderer: " << renderer.out_text().substr(0, 20000) << renderer.err_text().substr(0, 5000);
  }
  // Stopped by hand so that the dashboard ends before the renderer and the page server, which are
  // gone once this body returns. Resetting the child makes the framework's own TearDown call skip
  // it.
  TearDown();
  child_.reset();
  renderer.signal(SIGTERM);
  EXPECT_EQ(renderer.wait(60s), 0) << renderer.err_text();
}

}  // namespace
}  // namespace dashboard::cmd::modules
