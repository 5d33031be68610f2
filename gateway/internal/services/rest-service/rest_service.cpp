/*
 * Logs a handler's error and answers with a JSON body, filled from the ServiceError found in it or
 * else with fixed text, so the details of an unclassified error go to the log and not to the
 * client.
 */
#include "gateway/internal/services/rest-service/rest_service.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace gateway::internal::services::rest_service {

Service::Service(std::shared_ptr<tools::logging::Logger> log) : log_(tools::di::NotNil(std::move(log))) {}

void Service::ResponseError(tools::http::Context& c, const tools::platform::Error& err) const {
  log_->with_ctx(c.ctx()).error(err.what());
  // An ordered object keeps insertion order, so the order of the assignments is the order of the
  // keys in the answer.
  nlohmann::ordered_json body;
  if (const auto* se = err.find<tools::server_errors::ServiceError>()) {
    body["code"] = se->Type;
    body["httpCode"] = se->HttpCode;
    body["title"] = se->Title;
    body["message"] = se->Message;
    // Without a source text the key is left out, not sent empty.
    if (se->SourceError && !se->SourceError->what().empty()) body["error"] = se->SourceError->what();
    c.json_ordered(se->HttpCode, body);
    return;
  }
  body["code"] = "";
  body["httpCode"] = 500;
  body["title"] = "Unhandled error";
  body["message"] = "internal";
  c.json_ordered(500, body);
}

std::shared_ptr<Service> NewRestService(std::shared_ptr<tools::logging::Logger> log) {
  return std::make_shared<Service>(std::move(log));
}

}  // namespace gateway::internal::services::rest_service
