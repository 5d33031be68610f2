/*
 * Declares the request types of the notification API and the handler that serves them. Each
 * request type describes its members in fields(), tying them to their names in the request and,
 * where there is one, to a validation rule, so that RestService can fill and check an object
 * before the handler uses it. RouterDeps carries what NewRouter needs to build the engine around a
 * Handler.
 */
#pragma once
// The notification HTTP API: the caller's own notifications under /api/v1, behind user authentication.

#include <memory>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/service-request/service_request.hpp"
#include "services/notifications/internal/notifications-use-case/notifications_use_case.hpp"

namespace services::notifications::api::http {

using tools::rest_service::field;

struct ListNotificationsParams {
  int offset = 0;
  // The default must itself stay within the binding rule of 1 to 250; a limit of 0 or 251 is
  // rejected, not clamped.
  int limit = 30;
  bool is_viewed = true;
  static auto fields() {
    return std::make_tuple(
        field("Offset", &ListNotificationsParams::offset, {.json = "offset", .form = "offset", .binding = "min=0"}),
        field("Limit", &ListNotificationsParams::limit, {.json = "limit", .form = "limit", .binding = "min=1,max=250"}),
        field("IsViewed", &ListNotificationsParams::is_viewed, {.json = "is_viewed", .form = "is_viewed"}));
  }
};

struct RequestURI {
  std::uint64_t id = 0;
  static auto fields() {
    // Taken from the path segment, unlike the other requests. The initial 0 fails gt=0, so an id
    // that was never filled in cannot reach the use case.
    return std::make_tuple(field("Id", &RequestURI::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct MarkViewedRequest {
  // Without a binding rule, an empty list passes validation.
  std::vector<std::uint64_t> ids;
  static auto fields() { return std::make_tuple(field("Ids", &MarkViewedRequest::ids, {.json = "ids"})); }
};

class Handler {
 public:
  Handler(std::shared_ptr<tools::service_request::RestService> rest,
          std::shared_ptr<internal::notifications_use_case::UseCase> uc);
  void ListUserNotifications(tools::http::Context& c);
  void NumOfNotViewed(tools::http::Context& c);
  void MarkViewed(tools::http::Context& c);
  void DeleteUserNotification(tools::http::Context& c);
  void DeleteAllUserNotifications(tools::http::Context& c);
  void IsUserIgnoresInfoNotifications(tools::http::Context& c);
  void IgnoreInfoNotifications(tools::http::Context& c);
  void StopIgnoreInfoNotifications(tools::http::Context& c);

 private:
  tools::service_request::UserContext user(tools::http::Context& c) const;
  std::shared_ptr<tools::service_request::RestService> rest_;
  std::shared_ptr<internal::notifications_use_case::UseCase> uc_;
};

struct RouterDeps {
  tools::http::Handler health_check;
  tools::http::Handler metrics;
  // NewRouter insists that this pointer and the two below are not null; the two plain handlers
  // above are registered without such a check.
  std::shared_ptr<Handler> notifications;
  std::shared_ptr<tools::middleware::AuthMiddleware> auth;
  std::shared_ptr<tools::logging::Logger> log;
};

std::unique_ptr<tools::http::Engine> NewRouter(const RouterDeps& deps);

}  // namespace services::notifications::api::http
