#pragma once
// The steps of the gateway's request chain: access log, start stamp, recovery, timing/statistics step,
// and the guards of registry writes (a peer in the trusted networks, with the module token).

#include <chrono>
#include <functional>
#include <memory>

#include "common/backend/tools/http/client_ip.hpp"
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"

namespace gateway::api::v1::middleware {

// What the timing step reports to.
struct RequestStats {
  std::function<void(std::chrono::nanoseconds)> AppendNetworkTime;
  std::function<void()> IncSuccessRequests;
  std::function<void()> IncFailedRequests;
};

// The request value "executionTimeStart".
struct ExecutionTimeStartValue {
  std::chrono::steady_clock::time_point at;
};

// "| status |    latency | METHOD path query" at info level once the request ends; a token in the
// query is written as ***.
tools::http::Handler AccessLog(std::shared_ptr<tools::logging::Logger> log);
// The query text with the value of every `token` parameter replaced by ***.
std::string mask_token(std::string_view raw_query);

class ExecutionTimeStart {
 public:
  void Handle(tools::http::Context& c) const;
};

class ExecutionTimeEnd {
 public:
  explicit ExecutionTimeEnd(RequestStats stats) : stats_(std::move(stats)) {}
  void Handle(tools::http::Context& c) const;

 private:
  RequestStats stats_;
};

class RecoveryMiddleware {
 public:
  explicit RecoveryMiddleware(std::shared_ptr<tools::logging::Logger> log) : log_(std::move(log)) {}
  void Recover(tools::http::Context& c) const;

 private:
  std::shared_ptr<tools::logging::Logger> log_;
};

// Whether the peer of the request lies in the trusted networks.
bool from_trusted(const tools::http::TrustedProxies& nets, const tools::http::Request& r);
// 403 for a peer outside the trusted networks.
tools::http::Handler TrustedOnly(std::shared_ptr<const tools::http::TrustedProxies> nets);
// 401 for a request whose Module-Token header is not the module token; with no token set, every request.
tools::http::Handler ModuleTokenOnly(std::string token);

}  // namespace gateway::api::v1::middleware
