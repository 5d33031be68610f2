/*
 * Fetches the application page on behalf of the calling user and answers with it as JSON, or hands
 * the use case's error to the REST service.
 */
#include "gateway/api/v1/info/handler.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"

namespace gateway::api::v1::info {

Handler::Handler(std::shared_ptr<internal::use_cases::app_use_cases::Interface> uc,
                 std::shared_ptr<internal::services::rest_service::Service> rest)
    : useCase_(tools::di::NotNil(std::move(uc))), restService_(tools::di::NotNil(std::move(rest))) {}

void Handler::Info(tools::http::Context& c) {
  auto page = useCase_->GetInfo(internal::user_context::UserContext(c));
  if (!page) return restService_->ResponseError(c, page.error());
  nlohmann::ordered_json out;
  // Moved rather than copied, as page is not read again.
  out["row"] = std::move(*page);
  c.json_ordered(200, out);
}

}  // namespace gateway::api::v1::info
