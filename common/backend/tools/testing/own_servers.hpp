#pragma once
// Servers of a test program's own, for the services' tests that stop, restart or dedicate them: a
// RabbitMQ node per program with a virtual host per test, and a PostgreSQL cluster per test.
//
//   tools::testing::Vhost vhost;                         // on OwnBroker::instance(), deleted at the end
//   cfg.rabbit_mq.port = std::to_string(tools::testing::OwnBroker::instance().port());
//   tools::testing::OwnPostgres pg;  pg.stop(); pg.start();

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace tools::testing {

namespace rmq_testing = tools::rabbitmq::testing;

// A RabbitMQ node of this test program's own (own ports, state folder and Erlang cookie), started by the
// project's script on first use and stopped when the program ends; tests that stop or restart it, or
// that declare the fixed logs queue, keep away from the shared broker that way.
class OwnBroker {
 public:
  static OwnBroker& instance() {
    static OwnBroker b;
    return b;
  }
  int port() const { return node_.port(); }
  std::string ctl(const std::string& args) const { return node_.ctl(args); }
  void stop() { node_.stop(); }
  void start() {
    if (!node_.start()) ADD_FAILURE() << "own broker did not start: " << node_.output();
  }

 private:
  OwnBroker() { start(); }
  rmq_testing::PrivateBroker node_;
};

// A virtual host on the program's own broker for one test.
struct Vhost {
  explicit Vhost(const std::string& prefix = "kvt-vhost") : name(rmq_testing::unique(prefix)) {
    auto& b = OwnBroker::instance();
    b.ctl("add_vhost " + name);
    b.ctl("set_permissions -p " + name + " guest '.*' '.*' '.*'");
  }
  ~Vhost() { OwnBroker::instance().ctl("delete_vhost " + name); }
  std::string url() const {
    return fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", OwnBroker::instance().port(), name);
  }
  std::string name;
};

// A PostgreSQL cluster of one test's own (own port and data folder), for tests that stop the database.
class OwnPostgres {
 public:
  OwnPostgres() : port_(free_port()) {
    std::string out = script("start");
    if (out.find("ready") == std::string::npos) ADD_FAILURE() << "own postgres did not start: " << out;
  }
  ~OwnPostgres() { script("stop"); }
  std::string script(const std::string& args) const {
    std::string pg = (rmq_testing::repo_root() / "scripts/servers/pg.sh").string();
    return rmq_testing::run(
        fmt::format("STATE={} KV_PG_PORT={} timeout 120 {} {} 2>&1", state_.path().string(), port_, pg, args));
  }
  void stop() { script("stop"); }
  void start() { script("start"); }
  std::string dsn() const { return fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres", port_); }

 private:
  tools::testing::TempDir state_;
  int port_;
};

}  // namespace tools::testing
