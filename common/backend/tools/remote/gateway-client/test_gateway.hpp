#pragma once
// Test helpers for the service clients: a gateway registry served on a loopback port, a peer server
// that notes what it was sent,
// an HTTP client service with a short time-out, a quick discovery back-off and a logger kept in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/discovery_wrapper.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace tools::remote::gateway_client::testing {

using namespace std::chrono_literals;

// A logger at debug level whose lines are kept in memory.
struct MemoryLog {
  std::shared_ptr<tools::logging::MemoryWriter> out = std::make_shared<tools::logging::MemoryWriter>();
  std::shared_ptr<tools::logging::Logger> logger = [this] {
    auto l = tools::logging::new_logger();
    l->set_output(out);
    l->set_level(tools::logging::Level::Debug);
    return l;
  }();
  std::string text() const { return out->text(); }
};

// The registry: GET /proxy/gateway/api/v1/discovery/:name answers the record of a registered name and
// 500 for any other. Look-ups may be slowed down.
class FakeGateway {
 public:
  FakeGateway() {
    engine_.GET("/proxy/gateway/api/v1/discovery/:name", [this](tools::http::Context& c) {
      std::string name(c.param("name"));
      std::string url;
      {
        std::lock_guard lk(m_);
        ++lookups_[name];
        auto it = urls_.find(name);
        if (it != urls_.end()) url = it->second;
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      if (url.empty()) {
        c.json(500, {{"message", "service not found"}});
        return;
      }
      c.json(200, {{"id", 7}, {"name", name}, {"back_url", url}, {"front_url", ""}, {"status", true}});
    });
    server_ = std::make_unique<tools::http::testing::TestServer>(engine_);
  }

  void set(const std::string& name, const std::string& back_url) {
    std::lock_guard lk(m_);
    urls_[name] = back_url;
  }
  void remove(const std::string& name) {
    std::lock_guard lk(m_);
    urls_.erase(name);
  }
  int lookups(const std::string& name) {
    std::lock_guard lk(m_);
    return lookups_[name];
  }
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  std::string address() const { return server_->url(""); }

 private:
  tools::http::Engine engine_;
  std::mutex m_;
  std::map<std::string, std::string> urls_;
  std::map<std::string, int> lookups_;
  std::chrono::milliseconds delay_{0};
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

// A peer service: a derived fake adds its routes to e, then calls serve(); its handlers note() what they
// were sent, and the test reads the lines back in order.
struct NotingPeer {
  void serve() { s = std::make_unique<tools::http::testing::TestServer>(e); }
  void note(std::string line) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return seen;
  }
  void clear() {
    std::lock_guard lk(mu);
    seen.clear();
  }

  std::mutex mu;
  std::vector<std::string> seen;
  tools::http::Engine e;
  std::unique_ptr<tools::http::testing::TestServer> s;  // last: stops before the rest goes
};

// A client service without options and a 10 s time-out.
inline HTTPClientServicePtr TestHTTP(std::chrono::milliseconds timeout = 10s) {
  http_client::ClientSettings s;
  s.timeout = timeout;
  return NewHTTPClientServiceWith(s, {});
}

// Discovery back-off that waits 20 ms per failed look-up and prints nothing.
inline GatewayDiscoveryWrapper::Options FastOptions(std::shared_ptr<tools::logging::Logger> log = nullptr) {
  GatewayDiscoveryWrapper::Options o;
  o.backoff = [] {
    tools::backoff::SigmoidBackoff b(5);
    b.print = [](const std::string&) {};
    b.sleep = [](const platform::Ctx& c, std::chrono::seconds) { return c.sleep_for(20ms); };
    return b;
  };
  o.log = log ? log : MemoryLog().logger;
  return o;
}

inline InterfacePtr TestGatewayClient(const FakeGateway& g, HTTPClientServicePtr http,
                                      std::shared_ptr<tools::logging::Logger> log = nullptr) {
  Config cfg;
  cfg.DiscoveryAddress = g.address();
  return NewClient(std::move(http), cfg, log ? log : MemoryLog().logger);
}

// An address nothing listens on.
inline std::string ClosedAddress() { return "http://127.0.0.1:1"; }

}  // namespace tools::remote::gateway_client::testing
