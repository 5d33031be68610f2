#include "common/backend/tools/service-kit/registration.hpp"

namespace tools::service_kit {

using tools::platform::Ctx;
using tools::platform::Status;

Registration::Registration(tools::remote::gateway_client::InterfacePtr gateway, std::string discovery_url,
                           std::shared_ptr<tools::logging::Logger> log, RegistrationOptions options)
    : gateway_(std::move(gateway)), url_(std::move(discovery_url)), log_(std::move(log)), opts_(std::move(options)) {}

void Registration::line(tools::logging::Level level, const std::string& text) const {
  if (opts_.line) {
    opts_.line(level, text);
  } else {
    log_->log(level, text);
  }
}

Status Registration::Run(const Ctx& ctx) {
  tools::backoff::SigmoidBackoff b(opts_.max_backoff_seconds, 0.5, 15);
  if (opts_.retry_lines_to_debug)
    b.print = [this](const std::string& text) { line(tools::logging::Level::Debug, text); };
  if (opts_.configure_backoff) opts_.configure_backoff(b);
  for (;;) {
    auto [ok, id] =
        gateway_->Hello(ctx, url_, opts_.role_model ? opts_.role_model() : tools::remote::gateway_client::RoleModel{});
    if (ok) {
      id_.store(id, std::memory_order_release);
      line(tools::logging::Level::Info, "service registry success");
      if (opts_.on_registered) opts_.on_registered(id);
      return {};
    }
    // A Hello cut short by the end of the run is no failure of the registry.
    if (ctx.done()) return {};
    if (!opts_.failure_line.empty()) line(tools::logging::Level::Error, opts_.failure_line);
    if (auto st = b.BackoffRetry(ctx); !st) {
      // The run ended during the retries (a stop, also during the start-up): the ordinary end.
      if (!opts_.stopped_context.empty())
        line(tools::logging::Level::Info, st.error().wrap(opts_.stopped_context).what());
      return {};  // nothing to hand back
    }
  }
}

Status Registration::Goodbye(const Ctx& ctx) {
  auto id = this->id();
  if (id != 0 || opts_.goodbye_without_id) gateway_->Goodbye(ctx, url_, id);
  return {};
}

}  // namespace tools::service_kit
