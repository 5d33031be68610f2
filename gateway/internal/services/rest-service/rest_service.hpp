#pragma once
// The error answer the gateway's handlers share: a user-facing error keeps its status and fields, any
// other error is 500 "Unhandled error".

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"

namespace gateway::internal::services::rest_service {

class Service {
 public:
  explicit Service(std::shared_ptr<tools::logging::Logger> log);
  void ResponseError(tools::http::Context& c, const tools::platform::Error& err) const;

 private:
  std::shared_ptr<tools::logging::Logger> log_;
};

std::shared_ptr<Service> NewRestService(std::shared_ptr<tools::logging::Logger> log);

}  // namespace gateway::internal::services::rest_service
