/*
 * Provides the surroundings that logkeeper's tests run it against. Peers answers HTTP calls from
 * scripted tokens and records registrations, while ManagerUsers owns a real table and sends its
 * changes over the broker. Both must sit on what the service is configured with: the URL of Peers
 * becomes the discovery address, and ManagerUsers needs the same virtual host that set_broker
 * writes into the configuration. Peers is called from server threads and guards its records with a
 * mutex; ManagerUsers has no lock and is driven by the test's thread.
 */
#pragma once
// Test support for logkeeper: a broker virtual host of its own on the shared broker, the stand-ins of
// the manager (check-access) and the gateway (registry and discovery) on one loopback server, and a
// running service built from the composition root.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/synchronizer/producer/primary_sync.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "logkeeper/cmd/app.hpp"
#include "common/backend/tools/testing/own_servers.hpp"

namespace logkeeper::cmd::testing {

using tools::testing::free_port;
using tools::testing::OwnBroker;
using tools::testing::OwnPostgres;

// A virtual host of logkeeper's tests on the program's own broker.
struct Vhost : tools::testing::Vhost {
  // The base class gets only the name prefix and does the rest.
  Vhost() : tools::testing::Vhost("kvt-logkeeper") {}
};

// The manager's check-access (token -> access snapshot chosen by the test) and the gateway's registry
// and discovery, on one server.
class Peers {
 public:
  // The handlers capture this, so the object must stay where it was built; its mutex already rules
  // out copying and moving.
  Peers() {
    engine_.POST("/api/module/v1/check-access/", [this](tools::http::Context& c) {
      // A body that is not valid JSON becomes a discarded value, the token stays empty, and the
      // answer is 401 unless a test has added an empty token.
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      std::string token = body.is_object() ? body.value("token", "") : "";
      // Handlers run on the server's side while the test adds tokens or reads the records, so both
      // take this lock.
      std::lock_guard lk(m_);
      ++access_calls_;
      auto it = tokens_.find(token);
      if (it == tokens_.end()) return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0}, {"user_access_info", it->second}});
    });
    // Sends the service back to this same server for the manager, which is how its check-access
    // calls reach the handler above. Any other name gets a 500.
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      if (c.param("name") != "manager") return c.json(500, {{"message", "service not found"}});
      c.json(200, {{"id", 1}, {"name", "manager"}, {"back_url", server_->url("")}, {"status", true}});
    });
    // Keeps the body for the test to examine and hands out the fixed id 77, which should come back
    // in the path of the DELETE below as "goodbye 77".
    engine_.POST("/proxy/gateway/api/v1/discovery", [this](tools::http::Context& c) {
      std::lock_guard lk(m_);
      events_.push_back("hello");
      registrations_.push_back(nlohmann::json::parse(c.body(), nullptr, false));
      c.json(200, {{"uuid", 77}});
    });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id", [this](tools::http::Context& c) {
      std::lock_guard lk(m_);
      events_.push_back("goodbye " + std::string(c.param("id")));
      c.json(200, nlohmann::json::object());
    });
    // Created last, when the routes are in place, so no request can arrive before its handler. The
    // discovery handler reads server_ only when it is called.
    server_ = std::make_unique<tools::http::testing::TestServer>(engine_);
  }
  // Adding a token that exists replaces its snapshot, so a test can change a user's rights while
  // the service runs.
  void add_token(const std::string& token, nlohmann::json snapshot) {
    std::lock_guard lk(m_);
    tokens_[token] = std::move(snapshot);
  }
  // Returns a copy made under the lock, so the caller can walk through it while handlers go on
  // appending.
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<nlohmann::json> registrations() {
    std::lock_guard lk(m_);
    return registrations_;
  }
  std::string url() const { return server_->url(""); }

 private:
  tools::http::Engine engine_;
  std::mutex m_;
  std::map<std::string, nlohmann::json> tokens_;
  std::vector<std::string> events_;
  std::vector<nlohmann::json> registrations_;
  int access_calls_ = 0;
  // Declared last and so destroyed first, while the engine, lock and records that its handlers use
  // still exist.
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

// The manager's side of the users mirror: an app_users table of its own on a fresh database, the
// resynchronisation answerer and the change events of producer "manager", on the given virtual host.
class ManagerUsers {
 public:
  // Opens the broker connection and the database before the two synchronizer parts that share them
  // through Params. A part that can't be created marks the test failed and stays null, which the
  // methods below check for.
  explicit ManagerUsers(const std::string& vhost_url) {
    auto bc = tools::rabbitmq::Dial(vhost_url, tools::rabbitmq::testing::unique("kvt-manager-users"));
    EXPECT_TRUE(bc.has_value());
    conn_ = tools::rabbitmq::Connection::NewConnection(*bc, tools::rabbitmq::DialFuncFor(vhost_url),
                                                       ::tools::logging::new_logger());
    auto db = db_connector::OpenDB("postgres", pg_.dsn());
    EXPECT_TRUE(db.has_value());
    db_ = *db;
    // The table is wider than what is synchronised: username and password_hash exist here but are
    // missing from Columns below.
    exec(
        "CREATE TABLE app_users (id bigserial PRIMARY KEY, create_date timestamptz NOT NULL DEFAULT now(),"
        " update_date timestamptz NOT NULL DEFAULT now(), username text, password_hash text,"
        " first_name text, middle_name text, last_name text)");
    tools::synchronizer::producer::Params p{
        .DB = db_,
        .Redis = redis_.client(),
        .Rabbit = conn_,
        .Propagator = std::make_shared<tools::tracing::W3CPropagator>(),
        .ServiceName = "manager",
        .Entity = "app_users",
        .Columns = {"id", "create_date", "update_date", "first_name", "middle_name", "last_name"}};
    auto answers = tools::synchronizer::producer::NewPrimarySync(p);
    EXPECT_TRUE(answers.has_value()) << (answers ? "" : answers.error().what());
    if (answers) answers_ = std::move(*answers);
    auto events = tools::synchronizer::producer::NewProducer(p);
    EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().what());
    if (events) events_ = std::move(*events);
  }
  // The two synchronizer parts use the connection, so they go first and the connection is closed
  // after them. Redis and the database follow as members.
  ~ManagerUsers() {
    events_.reset();
    answers_.reset();
    if (conn_) conn_->Close();
  }

  // A user written the way the manager writes one: the row first, the event after the commit.
  void add(std::int64_t id, const std::string& first, const std::optional<std::string>& middle,
           const std::string& last) {
    // A missing middle name becomes an SQL NULL, not an empty string, so the mirror can be checked
    // for keeping that difference.
    tools::db::Params params{id, "user" + std::to_string(id), first,
                             middle ? tools::db::Value(*middle) : tools::db::Value(), last};
    exec(
        "INSERT INTO app_users (id, username, password_hash, first_name, middle_name, last_name)"
        " VALUES (?, ?, 'HASH', ?, ?, ?)",
        params);
    if (events_) {
      EXPECT_TRUE(events_->EventCreate(tools::platform::Ctx(), static_cast<std::uint64_t>(id)));
    }
  }
  void rename(std::int64_t id, const std::string& first) {
    exec("UPDATE app_users SET first_name = ?, update_date = now() WHERE id = ?", {first, id});
    if (events_) {
      EXPECT_TRUE(events_->EventUpdate(tools::platform::Ctx(), static_cast<std::uint64_t>(id)));
    }
  }
  // The row is already gone when the event is sent, so the event is given nothing but the id.
  void remove(std::int64_t id) {
    exec("DELETE FROM app_users WHERE id = ?", {id});
    if (events_) {
      EXPECT_TRUE(events_->EventDelete(tools::platform::Ctx(), static_cast<std::uint64_t>(id)));
    }
  }
  // Counts the resynchronisation requests answered so far. Tests compare two readings to see
  // whether a start asked again.
  std::uint64_t answered() const { return answers_ ? answers_->answered() : 0; }

 private:
  // The ASSERTs return only from this function, so after a failed statement the caller still sends
  // its event; the test is marked failed by then.
  void exec(const std::string& sql, const tools::db::Params& params = {}) {
    auto c = db_->pool()->acquire(::tools::testing::test_ctx());
    ASSERT_TRUE(c.has_value());
    auto r = (*c)->exec(::tools::testing::test_ctx(), sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().what();
  }

  // The database and Redis come first so that they outlive the connection and the synchronizer
  // parts declared after them.
  tools::testing::PgDatabase pg_;
  tools::testing::RedisDb redis_;
  std::shared_ptr<tools::rabbitmq::Connection> conn_;
  std::shared_ptr<db_connector::DB> db_;
  std::unique_ptr<tools::synchronizer::producer::PrimarySync> answers_;
  std::unique_ptr<tools::synchronizer::producer::Producer> events_;
};

// The broker URL parts of a vhost URL into the configuration.
inline void set_broker(config::Config& cfg, const std::string& vhost) {
  cfg.rabbit_mq.user = "guest";
  cfg.rabbit_mq.password = "guest";
  cfg.rabbit_mq.host = "127.0.0.1";
  // The port is known only from the running broker instance, and the configuration holds it as
  // text.
  cfg.rabbit_mq.port = std::to_string(OwnBroker::instance().port());
  cfg.rabbit_mq.vhost = vhost;
}

}  // namespace logkeeper::cmd::testing
