#pragma once
// The live check of one registered service; a service that fails it leaves the registry.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/backend/tools/logging/logger.hpp"
#include "gateway/internal/models/service.hpp"
#include "gateway/internal/remote/remote-discovery/client.hpp"
#include "gateway/internal/repository/discovery_repo.hpp"
#include "gateway/internal/user-context/user_context.hpp"

namespace gateway::internal::services::service_registry {

// The registry id of the gateway's own record: written once by the self-registration, read afterwards.
struct SelfId {
  std::atomic<std::uint64_t> id{0};
  std::uint64_t get() const { return id.load(); }
};

class Interface {
 public:
  virtual ~Interface() = default;
  // Nothing when healthy; otherwise the check's error, and the record (as read) has been removed unless the
  // check was cut short by ctx ending.
  virtual tools::platform::Status PerformHealthCheck(const user_context::UserContext& ctx,
                                                     const models::Service& s) = 0;
};

class Service final : public Interface {
 public:
  Service(std::shared_ptr<repository::Interface> cache, std::shared_ptr<remote::remote_discovery::Interface> check,
          std::shared_ptr<tools::logging::Logger> log);
  tools::platform::Status PerformHealthCheck(const user_context::UserContext& ctx, const models::Service& s) override;

 private:
  std::shared_ptr<repository::Interface> discoveryCache_;
  std::shared_ptr<remote::remote_discovery::Interface> client_;
  std::shared_ptr<tools::logging::Logger> log_;
};

}  // namespace gateway::internal::services::service_registry
