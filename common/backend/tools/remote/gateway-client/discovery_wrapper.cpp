#include "common/backend/tools/remote/gateway-client/discovery_wrapper.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace tools::remote::gateway_client {

using platform::fail;
using platform::fail_wrap;

GatewayDiscoveryWrapper::GatewayDiscoveryWrapper(InterfacePtr gateway, std::string service_name, Options options)
    : gateway_(tools::di::NotNil(std::move(gateway))), name_(std::move(service_name)), opts_(std::move(options)) {
  tools::di::NotNil(opts_.log);
}

std::string GatewayDiscoveryWrapper::cached_url() const {
  std::lock_guard lk(m_);
  return url_;
}

Result<std::string> GatewayDiscoveryWrapper::resolve(const Ctx& ctx) {
  const auto& log = opts_.log;
  tools::backoff::SigmoidBackoff b = opts_.backoff ? opts_.backoff() : DefaultBackoff();
  while (true) {
    auto d = gateway_->Discovery(ctx, name_);
    platform::Error err = d ? platform::Error("the registry has no back_url for \"" + name_ + "\"") : d.error();
    if (d && !d->back_url.empty()) return d->back_url;
    log->warnf("GatewayDiscoveryWrapper restoreURL Discovery failed: {}", err.what());
    if (auto st = b.BackoffRetry(ctx); !st) return std::unexpected(st.error());
  }
}

Result<std::string> GatewayDiscoveryWrapper::base_url(const Ctx& ctx) {
  std::unique_lock lk(m_);
  while (true) {
    if (!url_.empty()) return url_;
    if (!resolving_) {
      resolving_ = true;
      lk.unlock();
      Result<std::string> r = [&]() -> Result<std::string> {
        try {
          return resolve(ctx);
        } catch (const std::exception& e) {
          return fail(std::string("GatewayDiscoveryWrapper resolve failed: ") + e.what());
        }
      }();
      lk.lock();
      resolving_ = false;
      if (r) url_ = *r;
      cv_.notify_all();
      if (!r) return r;
      continue;
    }
    // Another task resolves: wait for its outcome (a resolution it gave up is taken over here).
    ctx.wait_for(lk, cv_, std::chrono::seconds(1), [&] { return !resolving_; });
    if (auto e = ctx.err()) return std::unexpected(*e);
  }
}

platform::Status GatewayDiscoveryWrapper::Do(const Ctx& ctx, const Call& call) {
  platform::Status last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto base = base_url(ctx);
    if (!base) return std::unexpected(base.error());
    auto [retry, err] = call(ctx, *base);
    if (!retry) return {};
    last = std::move(err);
  }
  if (last) return {};
  return fail_wrap(last.error(), "attempts ended");
}

tools::backoff::SigmoidBackoff DefaultBackoff() { return tools::backoff::SigmoidBackoff(5, 0.5, 15); }

GatewayDiscoveryWrapperPtr NewGatewayDiscoveryWrapper(InterfacePtr gateway, std::string service_name,
                                                      GatewayDiscoveryWrapper::Options options) {
  return std::make_shared<GatewayDiscoveryWrapper>(std::move(gateway), std::move(service_name), std::move(options));
}

}  // namespace tools::remote::gateway_client
