#pragma once
// The error meant for users (ServiceError) and the one for a failed call to another service (RemoteError).
// Both travel as payloads of platform::Error, so any layer can wrap them and the HTTP layer finds them with
// err.find<ServiceError>().

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::server_errors {

using ServiceErrorType = std::string;

inline constexpr const char* kBadRequest = "bad request";
inline constexpr const char* kValidationError = "validation error";
inline constexpr const char* kUnauthorized = "unauthorized";
inline constexpr const char* kForbidden = "forbidden";
inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kInternalServerError = "internal server error";
inline constexpr const char* kBadGateway = "bad gateway";

// One failed rule of one field. Namespace (the field's path) is not written to JSON.
struct ValidationErrorField {
  std::string Namespace;
  std::string key;
  std::string condition;
  template <class V>
  void visit(V& v) {
    v("key", key);
    v("condition", condition);
  }
};
using ::tools::json::to_json;

struct ServiceError : platform::ErrorPayload {
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  int HttpCode = 0;
  std::optional<platform::Error> SourceError;
  // Any JSON value or null; for validation errors an object field name -> {key, condition}.
  nlohmann::json Errors;
  // The same validation errors with their namespaces, when the validator produced them.
  std::map<std::string, ValidationErrorField> ValidationErrors;

  ServiceError() = default;
  ServiceError(ServiceErrorType type, std::string title, std::string message, int http_code)
      : Type(std::move(type)), Title(std::move(title)), Message(std::move(message)), HttpCode(http_code) {}

  // "[%s] - %s: %s", with ", error: %s" and the source error's text when there is one.
  std::string text() const override;

  ServiceError& with_source(platform::Error e) {
    SourceError = std::move(e);
    return *this;
  }
  // As a platform::Error (its text is text()).
  platform::Error error() const { return platform::Error::of(*this); }
  operator platform::Error() const { return error(); }
};

// The usual kinds (title as the table of usual titles gives it).
ServiceError BadRequest(std::string message, std::optional<platform::Error> source = std::nullopt);
ServiceError ValidationError(std::map<std::string, ValidationErrorField> fields,
                             std::optional<platform::Error> source = std::nullopt);
ServiceError Unauthorized(std::string message, std::string title = "Unauthorized");
ServiceError Forbidden(std::string message);
ServiceError NotFound(std::string message);
ServiceError InternalServerError(std::string message, std::optional<platform::Error> source = std::nullopt);
ServiceError BadGateway(std::string message, std::string title = "Manager can't be reached",
                        std::optional<platform::Error> source = std::nullopt);

// The answer of another service with a status other than the expected one.
struct RemoteError : platform::ErrorPayload {
  int HTTPStatusCode = 0;
  // The raw body of the answer (JSON text as received).
  std::string Body;
  RemoteError() = default;
  RemoteError(int status, std::string body) : HTTPStatusCode(status), Body(std::move(body)) {}
  // "httpStatusCode: %d, body: %s"
  std::string text() const override;
  platform::Error error() const { return platform::Error::of(*this); }
};

// The ServiceError inside an error chain, or nullptr.
inline const ServiceError* find_service_error(const platform::Error& e) { return e.find<ServiceError>(); }
inline const RemoteError* find_remote_error(const platform::Error& e) { return e.find<RemoteError>(); }

}  // namespace tools::server_errors
