/*
 * Builds the text and the usual kinds of the two error payloads. Each factory fixes the type
 * string and HTTP status of its kind, while the caller supplies the message and, for some kinds, a
 * title or source error. The type and title show up again in text(), so changing either also
 * changes that text.
 */
#include "common/backend/tools/server-errors/server_errors.hpp"

#include <fmt/format.h>

namespace tools::server_errors {

std::string ServiceError::text() const {
  // The source's text goes last, as in "[not found] - : role not found, error: boom".
  if (SourceError) return fmt::format("[{}] - {}: {}, error: {}", Type, Title, Message, SourceError->what());
  return fmt::format("[{}] - {}: {}", Type, Title, Message);
}

std::string RemoteError::text() const { return fmt::format("httpStatusCode: {}, body: {}", HTTPStatusCode, Body); }

ServiceError BadRequest(std::string message, std::optional<platform::Error> source) {
  ServiceError e(kBadRequest, "Bad request", std::move(message), 400);
  e.SourceError = std::move(source);
  return e;
}

ServiceError ValidationError(std::map<std::string, ValidationErrorField> fields,
                             std::optional<platform::Error> source) {
  ServiceError e(kValidationError, "Validation request error", "", 400);
  // Starting from an object makes an empty field map give {} instead of null.
  nlohmann::json errs = nlohmann::json::object();
  // The JSON is filled before the map is moved below; it holds key and condition, without
  // Namespace.
  for (const auto& [name, f] : fields) errs[name] = f;
  e.Errors = std::move(errs);
  e.ValidationErrors = std::move(fields);
  e.SourceError = std::move(source);
  return e;
}

ServiceError Unauthorized(std::string message, std::string title) {
  return ServiceError(kUnauthorized, std::move(title), std::move(message), 401);
}

ServiceError Forbidden(std::string message) { return ServiceError(kForbidden, "Forbidden", std::move(message), 403); }

// The empty title leaves nothing between the dash and the colon in text().
ServiceError NotFound(std::string message) { return ServiceError(kNotFound, "", std::move(message), 404); }

ServiceError InternalServerError(std::string message, std::optional<platform::Error> source) {
  ServiceError e(kInternalServerError, "Internal server error", std::move(message), 500);
  e.SourceError = std::move(source);
  return e;
}

ServiceError BadGateway(std::string message, std::string title, std::optional<platform::Error> source) {
  ServiceError e(kBadGateway, std::move(title), std::move(message), 502);
  e.SourceError = std::move(source);
  return e;
}

}  // namespace tools::server_errors
