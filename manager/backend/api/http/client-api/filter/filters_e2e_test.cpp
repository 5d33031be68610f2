// Saved filters and segments on the running manager (SharedManager: build/bin/manager as a child process on a
// database of its own, the project's Redis and broker): the replication messages and audit records of filter writes,
// and temporary segments that expire while it runs and while it is down.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::manager::cmd::testing::SharedManager;

// The messages of one queue of the test's own bound to an exchange.
class Tap {
 public:
  // Each tap holds its own connection and queue. A tap has to exist before the writes it observes,
  // because an exchange hands a message only to queues bound at the time of publishing.
  Tap(const std::string& exchange, const std::string& key) {
    auto url = ::tools::testing::amqp_url();
    auto bc = ::tools::rabbitmq::Dial(url, "kvtest-filters-e2e");
    EXPECT_TRUE(bc) << bc.error().what();
    conn_ = ::tools::rabbitmq::Connection::NewConnection(*bc, ::tools::rabbitmq::DialFuncFor(url),
                                                         ::tools::logging::new_logger());
    auto ch = conn_->NewChannel();
    EXPECT_TRUE(ch);
    ch_ = *ch;
    // The exchange name keeps the two taps of one test apart, the process id keeps parallel runs
    // on the shared broker apart.
    const std::string queue = "kvtest.filters-e2e." + exchange + "." + std::to_string(::getpid());
    EXPECT_TRUE(ch_->queue_declare({.Name = queue, .AutoDelete = true}));
    EXPECT_TRUE(ch_->queue_bind(queue, key, exchange));
    auto stream = ch_->consume(queue, "", true, false, false);
    EXPECT_TRUE(stream);
    stream_ = std::move(*stream);
  }
  // The bodies that satisfy pred until `want` arrived or the bound passed.
  std::vector<json> collect(const std::function<bool(const json&)>& pred, std::size_t want,
                            std::chrono::seconds bound = 10s) {
    // Messages that fail pred are dropped for good, so a later call cannot find them. On timeout
    // the result is shorter than `want`, which is why callers assert its size before indexing.
    std::vector<json> out;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      // Waiting in slices of 200 ms lets the loop look at the deadline again even when nothing
      // arrives.
      auto d = stream_->pop_for(200ms);
      if (!d) continue;
      auto j = json::parse(d->Body, nullptr, false);
      if (pred(j)) out.push_back(j);
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order: the stream goes first, then its channel, then the
  // connection both depend on.
  std::shared_ptr<::tools::rabbitmq::Connection> conn_;
  // The two decltype members take their types from what NewChannel and consume return; the calls
  // inside are never executed.
  decltype(std::declval<::tools::rabbitmq::Connection&>().NewChannel())::value_type ch_;
  decltype(std::declval<decltype(ch_)&>()->consume("", "", true, false, false))::value_type stream_;
};

// One manager for the suite; segments expire two seconds after their creation.
class OnTheRunningManager : public ::testing::Test {
 protected:
  // Runs once for the suite, so both tests share one process and one database, and rows left by
  // one test are visible to the other.
  static void SetUpTestSuite() {
    m_ = new SharedManager("filters-e2e", [](const fs::path&) -> std::map<std::string, std::string> {
      return {{"KESTROVANE_CORE_DATASET_SEGMENT_LIFETIME_SECONDS", "2"}};
    });
  }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a started
    // manager and a valid cookie.
    ASSERT_TRUE(m_->ready()) << m_->output();
    ASSERT_FALSE(m_->admin_cookie().empty()) << m_->login_error();
    conn_ = m_->db().connect();
  }
  void stop() { EXPECT_EQ(m_->stop(), 0) << m_->output(); }
  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failed start
  // with the failure recorded.
  void start() { ASSERT_TRUE(m_->start()) << m_->output(); }

  struct Answer {
    int status = 0;
    json body;
  };
  // The default body is a JSON null, which means that no body is sent. Every call carries the
  // admin cookie.
  Answer call(const std::string& method, const std::string& path, const json& body = {}) {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(m_->port()) + path;
    r.headers.add("Cookie", m_->admin_cookie());
    r.headers.add("Content-Type", "application/json");
    if (!body.is_null()) r.body = body.dump();
    auto res = client_.Do(::tools::platform::Ctx(), r);
    EXPECT_TRUE(res) << res.error().what();
    // A transport failure yields status 0, which matches none of the expected codes, so the
    // caller's status check fails too.
    if (!res) return {};
    // A body that is not JSON becomes a discarded value instead of an exception, so the status can
    // still be checked.
    return {res->status, res->body.empty() ? json() : json::parse(res->body, nullptr, false)};
  }
  // The statement has to name its result column n. A failed query gives -1, a value no count(*)
  // can return.
  std::int64_t scalar(const std::string& sql) {
    auto r = conn_->query_row(::tools::testing::test_ctx(), sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().what();
    return r ? *r->get<std::int64_t>("n") : -1;
  }
  bool eventually(const std::function<bool()>& f, std::chrono::seconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(100ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return f();
  }

  static SharedManager* m_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  ::tools::http_client::Client client_{[] {
    ::tools::http_client::ClientSettings s;
    s.timeout = 10s;
    // Without following redirects, the status seen is the one the manager itself answered.
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    return s;
  }()};
};
SharedManager* OnTheRunningManager::m_ = nullptr;

TEST_F(OnTheRunningManager, FilterWritesSendTheirEventsAndAuditRecords) {
  // Both taps are bound before the first write, or the create's messages would be lost.
  Tap events("events", "manager.event.filter.*");
  Tap audit(::tools::remote::logger::kLogsExchange, "logkeeper.*.users");
  // unique on the shared broker: other runs publish filter events too
  const std::string name = "region \"north\"\n50% a_b \\ " + std::to_string(getpid());
  // The name holds quotes, a line break, a percent sign, an underscore and a backslash, so the
  // equality checks on it also cover escaping on the whole way through request, storage, message
  // and audit record.
  auto made = call("POST", "/api/v1/filter",
                   {{"name", name},
                    {"position", " top-left "},
                    {"type", "input"},
                    {"sub_type", "s"},
                    {"action", "a"},
                    {"default_value", "say \"hi\""},
                    {"has_default_value", true}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const auto id = made.body["row"]["id"].get<std::uint64_t>();
  EXPECT_EQ(made.body["row"]["name"], name);
  // the position is the front end's text, stored trimmed and answered as it is
  EXPECT_EQ(made.body["row"]["position"], "top-left");
  EXPECT_EQ(call("GET", "/api/v1/filter/" + std::to_string(id)).body["row"]["position"], "top-left");
  // This edit leaves out default_value; the update message below is then expected to carry null,
  // so an edit replaces the value and does not keep the old one.
  auto edited = call("PUT", "/api/v1/filter/" + std::to_string(id),
                     {{"name", name}, {"position", "2"}, {"type", "input"}, {"sub_type", "s2"}, {"action", "a"}});
  ASSERT_EQ(edited.status, 200) << edited.body.dump();
  EXPECT_EQ(edited.body["row"]["position"], "2");
  // A position given as a number is refused. Had this request published an update as well, the
  // third message would not be the bare id expected from the delete.
  EXPECT_EQ(call("PUT", "/api/v1/filter/" + std::to_string(id),
                 {{"name", name}, {"position", 2}, {"type", "input"}, {"sub_type", "s2"}, {"action", "a"}})
                .status,
            400);
  ASSERT_EQ(call("DELETE", "/api/v1/filter?ids=" + std::to_string(id)).status, 200);

  // Two shapes belong to this filter: an object with its id and name for create and update, and
  // the plain id for delete. A body that is no object has no "Value" and is passed over.
  auto of_this = [&](const json& j) {
    return j.contains("Value") &&
           ((j["Value"].is_object() && j["Value"].value("id", 0ull) == id && j["Value"].value("name", "") == name) ||
            (j["Value"].is_number() && j["Value"].get<std::uint64_t>() == id));
  };
  auto messages = events.collect(of_this, 3);
  ASSERT_EQ(messages.size(), 3u);
  // create and update carry the row read again: bytea columns as JSON strings of the stored JSON text
  EXPECT_EQ(messages[0]["Value"]["name"], name);
  // The value say "hi" has 8 characters; as JSON text it gains two outer quotes and two
  // backslashes, 12 in all, and that text is what the message holds as a string.
  EXPECT_EQ(messages[0]["Value"]["default_value"], "\"say \\\"hi\\\"\"");
  EXPECT_EQ(messages[0]["Value"]["position"], "top-left");
  EXPECT_EQ(messages[1]["Value"]["position"], "2");
  EXPECT_TRUE(messages[1]["Value"]["default_value"].is_null());
  EXPECT_EQ(messages[1]["Value"]["sub_type"], "s2");
  EXPECT_EQ(messages[2]["Value"], id);
  EXPECT_LT(messages[0]["Epoch"].get<std::int64_t>(), messages[2]["Epoch"].get<std::int64_t>());

  auto records = audit.collect(
      [&](const json& j) {
        const std::string action = j.value("name", "");
        // Both sides are compared in dumped form, because the line break and quotes in the name
        // appear escaped in the record's dump.
        return action.rfind("Filter", 0) == 0 && j.dump().find(json(name).dump()) != std::string::npos;
      },
      3);
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> actions;
  for (const auto& r : records) actions.push_back(r["name"]);
  // Sorting makes the check independent of the order in which the audit records arrive.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"FilterCreate", "FilterDelete", "FilterUpdate"}));
  // The expected array is built through AuditParam's own JSON conversion, with the id as text and
  // id before name, since array comparison respects order.
  json params = json::array();
  for (const auto& p :
       std::vector<::tools::logging::user_logger::AuditParam>{{"id", std::to_string(id)}, {"name", name}})
    params.push_back(p);
  for (const auto& r : records) EXPECT_EQ(r["params"], params) << r;
}

TEST_F(OnTheRunningManager, TemporarySegmentsExpireWhileRunningAndWhileDown) {
  // The dataset, its column and the link are inserted by SQL directly; RETURNING ... AS n gives
  // scalar a value to read from an insert.
  const auto dataset =
      scalar("INSERT INTO dataset (name, create_date, update_date) VALUES ('sales', now(), now()) RETURNING id AS n");
  const auto column = scalar(
      "INSERT INTO \"column\" (name, base_type, path, create_date, update_date) VALUES ('c', 0, 'col_1', now(),"
      " now()) RETURNING id AS n");
  ASSERT_EQ(scalar("INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (" + std::to_string(dataset) + ", " +
                   std::to_string(column) + ") RETURNING 1 AS n"),
            1);
  const std::string on = "/api/v1/dataset/" + std::to_string(dataset) + "/segment";
  // The permanent segment is the control: it has to outlive both expiry rounds and be the single
  // row listed at the end.
  ASSERT_EQ(call("POST", on, {{"name", "kept"}}).status, 200);
  ASSERT_EQ(call("POST", on, {{"name", "short"}, {"temporary", true}}).status, 200);
  // The 20 second bound leaves ample room over the 2 second lifetime.
  EXPECT_TRUE(eventually([&] { return scalar("SELECT count(*) AS n FROM dataset_segment WHERE \"temporary\"") == 0; }));

  // One left while the manager is down goes with the next start, before the routes answer.
  ASSERT_EQ(call("POST", on, {{"name", "left behind"}, {"temporary", true}}).status, 200);
  stop();
  // A count of 1 proves two things by the database's clock: the segment survived the stop, and it
  // is now overdue. Starting earlier could find it still within its lifetime. The query works with
  // the manager down because conn_ goes straight to the database.
  ASSERT_TRUE(eventually([&] {
    return scalar(
               "SELECT count(*) AS n FROM dataset_segment WHERE \"temporary\" AND now() - create_date >"
               " interval '2 seconds'") == 1;
  }));
  start();
  // Checked once without polling: the removal has to be finished when start returns.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM dataset_segment WHERE \"temporary\""), 0);
  // Temporary segments are asked for explicitly, so a leftover would raise the count above 1.
  auto listed = call("GET", "/api/v1/dataset/segment?include_tmp=true");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body["count"], 1);
  EXPECT_EQ(listed.body["rows"][0]["name"], "kept");
}

}  // namespace
