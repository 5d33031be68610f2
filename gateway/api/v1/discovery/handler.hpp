/*
 * Declares the handler that connects the registry routes to the discovery use case; it keeps
 * shared collaborators and no per-request state, so each method works from the Context it is
 * given.
 */
#pragma once
// The registry's HTTP routes: register, deregister, look up by name, list.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "gateway/internal/services/rest-service/rest_service.hpp"
#include "gateway/internal/use-cases/discovery-use-cases/use_case.hpp"

namespace gateway::api::v1::discovery {

class Handler {
 public:
  Handler(std::shared_ptr<internal::use_cases::discovery_use_cases::Interface> uc,
          std::shared_ptr<internal::services::rest_service::Service> rest, std::shared_ptr<tools::logging::Logger> log);
  void Register(tools::http::Context& c);
  void Deregister(tools::http::Context& c);
  void Discovery(tools::http::Context& c);
  void List(tools::http::Context& c);

 private:
  std::shared_ptr<internal::use_cases::discovery_use_cases::Interface> useCase_;
  // Used by List alone, for its error answers; the other methods report through log_ and a status.
  std::shared_ptr<internal::services::rest_service::Service> restService_;
  std::shared_ptr<tools::logging::Logger> log_;
};

}  // namespace gateway::api::v1::discovery
