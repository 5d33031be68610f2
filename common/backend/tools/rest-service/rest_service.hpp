#pragma once
// The REST helper every service handler uses: bind a request record (JSON body, query, form,
// multipart form, path parameters), trim it, validate it, and turn errors into the JSON error answer.
//
//   Status st = rest.Bind(c, req, BindKind::JSON);
//   if (!st) return rest.ResponseError(c, st.error());
//   auto r = use_case.Create(c.ctx(), req);
//   if (!r) return rest.ResponseError(c, r.error());
//   c.json(200, {{"row", ...}});

#include <functional>
#include <memory>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/rest-service/validator.hpp"

namespace tools::rest_service {

namespace http = ::tools::http;
namespace server_errors = ::tools::server_errors;

enum class BindKind {
  JSON,           // the body as JSON
  Query,          // query parameters by form names
  Form,           // URL-encoded or multipart body fields, then query parameters, by form names (files too)
  FormPost,       // URL-encoded or multipart body fields only
  FormMultipart,  // multipart fields and files
};

struct Options {
  // Bodies larger than this are refused with 413 by Bind (0: only the server's own limit).
  std::size_t max_body_bytes = 0;
  // Where ResponseError writes errors that carry no ServiceError (the system log).
  std::function<void(const platform::Error&)> log_unhandled{};
  // An error that carries another service's answer (RemoteError) and no ServiceError is answered with
  // that status and body as received.
  bool relay_remote_errors = false;
  // The body of any other error: 500 {"code":"","httpCode":<unhandled_http_code>,"title":<unhandled_title>,
  // "message":"internal server error"}.
  int unhandled_http_code = 500;
  std::string unhandled_title = "Unhandled error";
};

class Service {
 public:
  virtual ~Service() = default;

  virtual platform::Status Bind(http::Context& c, RecordRef target, BindKind kind) = 0;
  virtual platform::Status BindUri(http::Context& c, RecordRef target) = 0;
  // A record-level check run after the field rules for records of the given types.
  virtual void RegisterStructValidation(Validator::StructCheck check, std::vector<std::type_index> types) = 0;
  // Writes the error answer and stops the chain.
  virtual void ResponseError(http::Context& c, const platform::Error& err) = 0;
  virtual platform::Status Sanitize(const platform::Ctx& ctx, RecordRef target) = 0;
  virtual platform::Status Validate(const platform::Ctx& ctx, RecordRef target) = 0;
  virtual platform::Status ValidateVar(const platform::Ctx& ctx, ValueRef value, std::string_view rules) = 0;

  // Typed forms of the calls above.
  template <class T>
  platform::Status Bind(http::Context& c, T& target, BindKind kind) {
    return Bind(c, record_ref(target), kind);
  }
  template <class T>
  platform::Status BindUri(http::Context& c, T& target) {
    return BindUri(c, record_ref(target));
  }
  template <class... T>
  void RegisterStructValidation(Validator::StructCheck check) {
    RegisterStructValidation(std::move(check), std::vector<std::type_index>{std::type_index(typeid(T))...});
  }
  template <class T>
  platform::Status Sanitize(const platform::Ctx& ctx, T& target) {
    return Sanitize(ctx, record_ref(target));
  }
  template <class T>
  platform::Status Validate(const platform::Ctx& ctx, T& target) {
    return Validate(ctx, record_ref(target));
  }
  template <class V>
  platform::Status ValidateVar(const platform::Ctx& ctx, const V& value, std::string_view rules) {
    return ValidateVar(ctx, value_ref(value), rules);
  }
};

// The REST service with the rules "username-custom" and "password-custom" registered.
std::shared_ptr<Service> NewRestService(Options options = {});

// The error answer of a ServiceError: code, httpCode, title, message, error (when a source error with
// text, unless it is a database's refusal behind field errors), errors (when present), in this order.
nlohmann::ordered_json error_answer(const server_errors::ServiceError& e);
// The 413 error of an oversize body, and an engine hook answering it (ServerSettings::body_too_large).
server_errors::ServiceError BodyTooLargeError(std::size_t limit);
http::Handler body_too_large_handler();

}  // namespace tools::rest_service
