#pragma once
// This service's registration with the gateway: Hello in a loop with the sigmoid back-off until it
// succeeds or the run context ends; the instance id it gives is kept here (not in the configuration)
// and Goodbye hands it back at shut-down.
//
//   Registration reg(gateway, cfg.discovery.url, runtime.log, {.failure_line = "..."});
//   run.go([&](const Ctx& c) { return reg.Run(c); });
//   run.on_shutdown(1, "ServiceRegistry", [&](const Ctx& c) { return reg.Goodbye(c); });
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"

namespace tools::service_kit {

struct RegistrationOptions {
  double max_backoff_seconds = 15;
  // Logged at error level after each refused Hello; empty: nothing.
  std::string failure_line;
  // The context of the info line when the run ends during the retries ("<context>: <error>"); empty:
  // no line.
  std::string stopped_context = "registerService";
  // The role model sent with each Hello (none when unset).
  std::function<tools::remote::gateway_client::RoleModel()> role_model;
  // Called once Hello succeeded, with the instance id, after "service registry success".
  std::function<void(std::uint64_t id)> on_registered;
  // Where the lines go when set (a log of the service's own with fields the process log lacks); else the log.
  std::function<void(tools::logging::Level, const std::string&)> line;
  // "Retrying in ..." lines go to the debug log (otherwise to standard error).
  bool retry_lines_to_debug = false;
  // Goodbye also when no Hello succeeded (id 0).
  bool goodbye_without_id = false;
  // Tests: shorter waits.
  std::function<void(tools::backoff::SigmoidBackoff&)> configure_backoff;
};

class Registration {
 public:
  Registration(tools::remote::gateway_client::InterfacePtr gateway, std::string discovery_url,
               std::shared_ptr<tools::logging::Logger> log, RegistrationOptions options = {});

  // Hello until it succeeds ("service registry success") or ctx ends; never fails the run.
  tools::platform::Status Run(const tools::platform::Ctx& ctx);
  tools::platform::Status Goodbye(const tools::platform::Ctx& ctx);
  std::uint64_t id() const { return id_.load(std::memory_order_acquire); }

 private:
  void line(tools::logging::Level level, const std::string& text) const;

  tools::remote::gateway_client::InterfacePtr gateway_;
  std::string url_;
  std::shared_ptr<tools::logging::Logger> log_;
  RegistrationOptions opts_;
  std::atomic<std::uint64_t> id_{0};
};

}  // namespace tools::service_kit
