#pragma once
// Stand-ins of the notification service's peers on one loopback server: the gateway's registry and
// discovery, the manager's check-access (token to user), its storage DELETE (recording the bodies,
// answers chosen by the test) and its service WebSocket under /proxy/manager/api/v1/ws-server and
// /api/v1/ws-server (a room server that binds a connection to the user of its token and forwards
// action 4). Registered as "manager" in a real gateway, it is the manager behind that gateway.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/websocket/client/client.hpp"
#include "common/backend/tools/websocket/server/server.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace services::notifications::cmd::testing {

class Peers {
 public:
  Peers() {
    tools::websocket::server::RoomServerSettings hs;
    hs.logger = tools::logging::new_logger();
    hs.logger->set_output(std::make_shared<tools::logging::DiscardWriter>());
    hs.timers = &timers_;
    hub_ = std::make_shared<tools::websocket::server::RoomServer>(hs);
    engine_.POST("/api/module/v1/check-access/", [this](tools::http::Context& c) {
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      std::string token = body.is_object() ? body.value("token", "") : "";
      auto id = user_of(token);
      if (!id) return c.json(401, {{"message", "Unauthorized"}});
      c.json(200, {{"error_response_code", 0},
                   {"user_access_info", {{"user_id", *id}, {"has_access_codes", {4}}, {"is_super_user", false}}}});
    });
    engine_.GET("/api/health-check", [](tools::http::Context& c) {
      c.json(200, {{"version", "1.0.0"}, {"success", 1}});
    });
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      std::lock_guard lk(m_);
      ++lookups_;
      if (c.param("name") != "manager" || !manager_known_) return c.json(500, {{"message", "service not found"}});
      std::string back = url();
      if (dead_lookups_ > 0) {  // the manager is down: an address nothing listens on
        --dead_lookups_;
        back = "http://127.0.0.1:1";
      }
      c.json(200, {{"id", 1}, {"name", "manager"}, {"back_url", back}, {"status", true}});
    });
    engine_.POST("/proxy/gateway/api/v1/discovery", [this](tools::http::Context& c) {
      std::lock_guard lk(m_);
      events_.push_back("hello");
      if (refuse_registration_) return c.json(503, {{"message", "busy"}});
      c.json(200, {{"uuid", 55}});
    });
    engine_.DELETE("/proxy/gateway/api/v1/discovery/:id", [this](tools::http::Context& c) {
      std::lock_guard lk(m_);
      events_.push_back("goodbye " + std::string(c.param("id")));
      c.json(200, nlohmann::json::object());
    });
    engine_.DELETE("/api/v1/storage", [this](tools::http::Context& c) {
      int status = 200;
      {
        std::lock_guard lk(m_);
        storage_.push_back({std::string(c.header("Module-Name")), std::string(c.header("Module-Token")), c.body()});
        if (!storage_answers_.empty()) {
          status = storage_answers_.front();
          storage_answers_.pop_front();
        }
      }
      c.json(status, {{"status", status}});
    });
    // The service WebSocket, as the gateway's tunnel reaches it (back URL + rest) and under its gateway path.
    auto ws_server = [this](tools::http::Context& c) {
      std::vector<std::uint64_t> ids;
      std::string token = tools::middleware::RequestToken(c);
      if (auto id = user_of(token)) {
        ids.push_back(*id);
      } else if (!(c.header("Module-Name") == "notifications" && c.header("Module-Token") == secret)) {
        return c.json(401, {{"message", "Unauthorized"}});
      } else {
        std::lock_guard lk(m_);
        ++module_dials_;
      }
      auto hub = hub_;
      (void)c.upgrade_websocket([hub, ids](tools::http::WebSocketConnectionPtr ws) { hub->Serve(ws, ids); });
    };
    engine_.GET("/proxy/manager/api/v1/ws-server", ws_server);
    engine_.GET("/api/v1/ws-server", ws_server);
    start(0);
  }
  ~Peers() { stop(); }
  void start(std::uint16_t port) {
    tools::http::ServerSettings s;
    s.port = port;
    s.io_threads = 2;
    s.handler_threads = 8;
    s.host = "127.0.0.1";
    server_ = std::make_unique<tools::http::Server>(engine_, s);
    auto st = server_->start();
    if (!st) ADD_FAILURE() << st.error().what();
    port_ = server_->port();
  }
  void stop() {
    if (server_) (void)server_->shutdown(std::chrono::seconds(5));
    server_.reset();
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string ws_url() const { return fmt::format("ws://127.0.0.1:{}/proxy/manager/api/v1/ws-server", port_); }

  void add_user(const std::string& token, std::uint64_t id) {
    std::lock_guard lk(m_);
    users_[token] = id;
  }
  void answer_storage(std::vector<int> statuses) {
    std::lock_guard lk(m_);
    storage_answers_.assign(statuses.begin(), statuses.end());
  }
  struct StorageCall {
    std::string module_name, module_token, body;
  };
  std::vector<StorageCall> storage_calls() {
    std::lock_guard lk(m_);
    return storage_;
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  int lookups() {
    std::lock_guard lk(m_);
    return lookups_;
  }
  int module_dials() {
    std::lock_guard lk(m_);
    return module_dials_;
  }
  void set_manager_known(bool on) {
    std::lock_guard lk(m_);
    manager_known_ = on;
  }
  // The next n look-ups of the manager name an address where nothing answers.
  void manager_down_for(int n) {
    std::lock_guard lk(m_);
    dead_lookups_ = n;
  }
  void set_refuse_registration(bool on) {
    std::lock_guard lk(m_);
    refuse_registration_ = on;
  }
  std::string secret = "module-secret";

 private:
  std::optional<std::uint64_t> user_of(const std::string& token) {
    std::lock_guard lk(m_);
    auto it = users_.find(token);
    if (it == users_.end()) return std::nullopt;
    return it->second;
  }
  tools::platform::TimerService timers_;
  tools::http::Engine engine_;
  std::shared_ptr<tools::websocket::server::RoomServer> hub_;
  std::mutex m_;
  std::map<std::string, std::uint64_t> users_;
  std::deque<int> storage_answers_;
  std::vector<StorageCall> storage_;
  std::vector<std::string> events_;
  int lookups_ = 0;
  int module_dials_ = 0;
  int dead_lookups_ = 0;
  bool manager_known_ = true;
  bool refuse_registration_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<tools::http::Server> server_;
};

// A user's browser: a WebSocket client that keeps the "notification" events it receives. It presents its
// token as a header, or as the session cookie a real browser sends with the upgrade.
enum class TokenAs { header, cookie };
struct Browser {
  Browser(const std::string& url, const std::string& token, TokenAs as = TokenAs::header) {
    tools::http::message::Headers h;
    if (as == TokenAs::cookie) h.set("Cookie", "token=" + token);
    else h.set("Authorization", "Bearer " + token);
    client = tools::websocket::client::Client::NewClient(ctx.first, url, h, {.logger = log, .executors = &executors});
    EXPECT_TRUE(client != nullptr);
    if (client) {
      (void)client->On("notification", {[this](const std::shared_ptr<tools::websocket::client::WSContext>& c) {
                         std::lock_guard lk(m);
                         got.push_back(nlohmann::json::parse(c->Body(), nullptr, false));
                         if (on_push) on_push(got.back());
                         cv.notify_all();
                       }});
    }
  }
  ~Browser() {
    ctx.second();
    if (client) client->Disconnect();
  }
  std::vector<nlohmann::json> received() {
    std::lock_guard lk(m);
    return got;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  std::pair<tools::platform::Ctx, std::function<void()>> ctx = tools::platform::Ctx().with_cancel();
  std::shared_ptr<tools::websocket::client::Client> client;
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> got;
  std::function<void(const nlohmann::json&)> on_push;
  std::shared_ptr<tools::logging::Logger> log = tools::logging::new_logger();
  // Last: its threads, which run the handler above, end before the members it uses.
  tools::websocket::client::ClientExecutors executors;
};

}  // namespace services::notifications::cmd::testing
