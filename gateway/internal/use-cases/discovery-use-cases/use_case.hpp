/*
 * Separates the requests callers make of the service registry from the code that carries them out.
 * Callers can depend on Interface alone, while UseCase implements it over a repository, a
 * health-checking registry service and the gateway's own id. Request values arrive in plain
 * structs, and each operation takes a UserContext and hands failures back inside its Result.
 */
#pragma once
// Registration, deregistration, look-up by name (with a live health check) and the list of services.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway/internal/repository/discovery_repo.hpp"
#include "gateway/internal/services/service-registry/service_registry.hpp"

namespace gateway::internal::use_cases::discovery_use_cases {

using models::Service;
using tools::platform::Result;
using user_context::UserContext;

// Nothing is validated here: List passes the four values on to the repository as they are, so
// bounds and column names have to be checked elsewhere.
struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
};

// Has no id or status field, since a caller chooses neither: Register sets the status itself and
// returns the id of the stored row.
struct Registration {
  std::string FrontURL, BackURL, Version, Name, DisplayName, LogFileRequestPath;
  std::int64_t ServiceType = 0;
  models::RoleModel RoleModel_;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<Service> Deregister(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<Service> Discovery(const UserContext& ctx, const std::string& name) = 0;
  virtual Result<std::pair<std::vector<Service>, std::int64_t>> List(const UserContext& ctx, const RequestList& r) = 0;
  virtual Result<std::uint64_t> Register(const UserContext& ctx, const Registration& r) = 0;
};

class UseCase final : public Interface {
 public:
  UseCase(std::shared_ptr<services::service_registry::Interface> registry, std::shared_ptr<repository::Interface> cache,
          std::shared_ptr<services::service_registry::SelfId> self);
  Result<Service> Deregister(const UserContext& ctx, std::uint64_t id) override;
  Result<Service> Discovery(const UserContext& ctx, const std::string& name) override;
  Result<std::pair<std::vector<Service>, std::int64_t>> List(const UserContext& ctx, const RequestList& r) override;
  Result<std::uint64_t> Register(const UserContext& ctx, const Registration& r) override;

 private:
  // All three pointers pass through NotNil in the constructor, and the methods then dereference
  // them without a further check.
  std::shared_ptr<services::service_registry::Interface> serviceRegistry_;
  std::shared_ptr<repository::Interface> discoveryCache_;
  std::shared_ptr<services::service_registry::SelfId> self_;
};

}  // namespace gateway::internal::use_cases::discovery_use_cases
