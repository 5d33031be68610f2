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
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "logkeeper/cmd/app.hpp"
#include "logkeeper/cmd/own_broker.hpp"

namespace logkeeper::cmd::testing {


// The manager's check-access (token -> access snapshot chosen by the test) and the gateway's registry
// and discovery, on one server.
class Peers {
 public:
  Peers() {
    engine_.POST("/api/module/v1/check-access/", [this](tools::http::Context& c) {
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      std::string token = body.is_object() ? body.value("token", "") : "";
      std::lock_guard lk(m_);
      ++access_calls_;
      auto it = tokens_.find(token);
      if (it == tokens_.end()) return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0}, {"user_access_info", it->second}});
    });
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      if (c.param("name") != "manager") return c.json(500, {{"message", "service not found"}});
      c.json(200, {{"id", 1}, {"name", "manager"}, {"back_url", server_->url("")}, {"status", true}});
    });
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
    server_ = std::make_unique<tools::http::testing::TestServer>(engine_);
  }
  void add_token(const std::string& token, nlohmann::json snapshot) {
    std::lock_guard lk(m_);
    tokens_[token] = std::move(snapshot);
  }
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
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

// The broker URL parts of a vhost URL into the configuration.
inline void set_broker(config::Config& cfg, const std::string& vhost) {
  cfg.rabbit_mq.user = "guest";
  cfg.rabbit_mq.password = "guest";
  cfg.rabbit_mq.host = "127.0.0.1";
  cfg.rabbit_mq.port = std::to_string(OwnBroker::instance().port());
  cfg.rabbit_mq.vhost = vhost;
}

}  // namespace logkeeper::cmd::testing
