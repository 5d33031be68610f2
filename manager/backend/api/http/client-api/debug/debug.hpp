#pragma once
// GET /api/v1/debug/statsviz/*filepath: a live page of the process's processor and memory shares.
// "/ws" upgrades to a WebSocket that sends one sample a second ({"time":..,"cpu":..,"memory":..});
// "/" and "/index.html" serve the page; anything else is 404 "Not Found". The route is for super users.

#include <chrono>
#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/metrics-service/metrics_service.hpp"

namespace manager::api::http::client_api::debug {

class Handler {
 public:
  // stats: a statistics source of its own (its previous sample is not the gateway's).
  explicit Handler(std::shared_ptr<::tools::metrics_service::Service> stats,
                   std::chrono::milliseconds period = std::chrono::seconds(1));
  void Statsviz(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::metrics_service::Service> stats_;
  std::chrono::milliseconds period_;
};

}  // namespace manager::api::http::client_api::debug
