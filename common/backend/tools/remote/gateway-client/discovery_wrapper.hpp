#pragma once
// Turns a service name into a base URL through the gateway, keeps it for the life of the wrapper, and
// runs a call against it with up to three attempts.
//
//   GatewayDiscoveryWrapper manager(gateway, "manager");
//   Response kept;
//   auto st = manager.Do(ctx, [&](const Ctx& c, const std::string& base) -> GatewayDiscoveryWrapper::Outcome {
//     auto r = send(c, base);
//     if (!r) return {true, std::unexpected(r.error())};   // ask for another attempt
//     kept = *r;
//     return {false, {}};
//   });
//
// One resolution runs at a time; tasks that need the URL meanwhile wait for it (bounded by their own
// context). A resolution retries the look-up with the sigmoid back-off (at most 5 s) until it succeeds or
// its context ends. Once resolved the URL is never looked up again.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"

namespace tools::remote::gateway_client {

class GatewayDiscoveryWrapper {
 public:
  // (retry, error): retry asks for another attempt; without it Do ends with success whatever the error.
  using Outcome = std::pair<bool, platform::Status>;
  using Call = std::function<Outcome(const Ctx& ctx, const std::string& base_url)>;

  struct Options {
    // The back-off of one resolution (default: DefaultBackoff()).
    std::function<tools::backoff::SigmoidBackoff()> backoff;
    // The owner's log (required: a missing one stops the process with "is nil!").
    std::shared_ptr<tools::logging::Logger> log;
  };

  GatewayDiscoveryWrapper(InterfacePtr gateway, std::string service_name, Options options);

  // Success, or the resolution's error, or after three attempts that all asked for a retry the last
  // error wrapped as "attempts ended: <error>".
  platform::Status Do(const Ctx& ctx, const Call& call);

  const std::string& service_name() const { return name_; }
  // The cached base URL (empty until resolved).
  std::string cached_url() const;

 private:
  Result<std::string> base_url(const Ctx& ctx);
  Result<std::string> resolve(const Ctx& ctx);

  InterfacePtr gateway_;
  std::string name_;
  Options opts_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::string url_;
  bool resolving_ = false;
};
using GatewayDiscoveryWrapperPtr = std::shared_ptr<GatewayDiscoveryWrapper>;

// A fresh sigmoid back-off of at most 5 s (steepness 0.5, midpoint 15): thirteen pauses of 1 s, then 2, 2,
// 3, 4, 4 s, then 5 s.
tools::backoff::SigmoidBackoff DefaultBackoff();

GatewayDiscoveryWrapperPtr NewGatewayDiscoveryWrapper(InterfacePtr gateway, std::string service_name,
                                                      GatewayDiscoveryWrapper::Options options = {});

}  // namespace tools::remote::gateway_client
