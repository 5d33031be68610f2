/*
 * Declares a handler with a single route method, which depends on a use case for the content and
 * on the REST service for error answers.
 */
#pragma once
// GET /proxy/gateway/api/v1/data/page: the application page under `row`.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "gateway/internal/services/rest-service/rest_service.hpp"
#include "gateway/internal/use-cases/app-use-cases/use_case.hpp"

namespace gateway::api::v1::info {

class Handler {
 public:
  Handler(std::shared_ptr<internal::use_cases::app_use_cases::Interface> uc,
          std::shared_ptr<internal::services::rest_service::Service> rest);
  void Info(tools::http::Context& c);

 private:
  std::shared_ptr<internal::use_cases::app_use_cases::Interface> useCase_;
  // Touched only when GetInfo fails; a successful answer is written straight to the Context.
  std::shared_ptr<internal::services::rest_service::Service> restService_;
};

}  // namespace gateway::api::v1::info
