/*
 * Serves the signed-in user's notifications over HTTP. Each handler binds its input if it has any,
 * derives the caller from the request context, calls the use case, and writes JSON, a bare 200 or
 * the error response. NewRouter registers the access log and panic recovery on the whole engine,
 * but authentication and authorization only on the /api/v1 group, whose handlers depend on the
 * access info for the caller's identity.
 */
#include "services/notifications/api/http/http.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/recovery.hpp"
#include "common/backend/tools/swagger/swagger.hpp"

namespace services::notifications::api::http {

using tools::rest_service::BindKind;

Handler::Handler(std::shared_ptr<tools::service_request::RestService> rest,
                 std::shared_ptr<internal::notifications_use_case::UseCase> uc)
    : rest_(tools::di::NotNil(std::move(rest))), uc_(tools::di::NotNil(std::move(uc))) {}

// The identity comes from the access info in the context, not from a parameter or body, so a
// request cannot name another user. A new route whose handler calls this belongs in the
// authenticated group.
tools::service_request::UserContext Handler::user(tools::http::Context& c) const {
  return tools::service_request::UserContext::ForUser(c.ctx(), tools::middleware::MustGetUserAccessInfo(c));
}

void Handler::ListUserNotifications(tools::http::Context& c) {
  ListNotificationsParams req;
  // ResponseError has already written the reply, so the handler must return here; carrying on
  // would run the use case with unchecked input and write a second response.
  if (auto st = rest_->Bind(c, req, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // The query's is_viewed is handed on as include_viewed: true asks for viewed notifications as
  // well, not for viewed ones alone.
  auto r =
      uc_->ListUserNotifications(user(c), {.offset = req.offset, .limit = req.limit, .include_viewed = req.is_viewed});
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::ordered_json body;
  // Created as an array up front so that a user without notifications gets [] and not null.
  body["rows"] = nlohmann::ordered_json::array();
  for (const auto& v : r->first) body["rows"].push_back(internal::notifications_repository::to_ordered_json(v));
  // The total comes from the use case and not from the number of rows, so it need not equal the
  // size of the page.
  body["total"] = r->second;
  c.json_ordered(200, body);
}

void Handler::NumOfNotViewed(tools::http::Context& c) {
  auto r = uc_->GetNumOfNotViewed(user(c));
  if (!r) return rest_->ResponseError(c, r.error());
  c.json(200, {{"count", *r}});
}

void Handler::MarkViewed(tools::http::Context& c) {
  MarkViewedRequest req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // The ids carry no binding rule, so an empty list gets this far and is passed on as it is.
  if (auto st = uc_->MarkViewed(user(c), req.ids); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::DeleteUserNotification(tools::http::Context& c) {
  RequestURI req;
  if (auto st = rest_->BindUri(c, req); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->DeleteUserNotification(user(c), req.id); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::DeleteAllUserNotifications(tools::http::Context& c) {
  if (auto st = uc_->DeleteAllUserNotifications(user(c)); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::IsUserIgnoresInfoNotifications(tools::http::Context& c) {
  auto r = uc_->IsUserIgnoresInfo(user(c));
  // This tests whether the call failed, not the answer: a result holding false still goes out as a
  // 200 with is_ignores false.
  if (!r) return rest_->ResponseError(c, r.error());
  c.json(200, {{"is_ignores", *r}});
}

void Handler::IgnoreInfoNotifications(tools::http::Context& c) {
  if (auto st = uc_->IgnoreInfo(user(c)); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::StopIgnoreInfoNotifications(tools::http::Context& c) {
  if (auto st = uc_->StopIgnoreInfo(user(c)); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

std::unique_ptr<tools::http::Engine> NewRouter(const RouterDeps& d) {
  // The route lambdas copy this pointer, so the handler outlives the RouterDeps passed in. A null
  // handler, auth or log is caught here, before any route exists.
  auto h = tools::di::NotNil(d.notifications);
  auto auth = tools::di::NotNil(d.auth);
  auto log = tools::di::NotNil(d.log);
  auto e = std::make_unique<tools::http::Engine>();
  e->use(tools::service_request::AccessLog(log));
  tools::http::RecoveryOptions ro;
  // The callback runs long after this function has returned, hence the logger is captured by
  // value.
  ro.report = [log](tools::http::Context&, std::string_view what) {
    log->info("[Recovery] panic recovered: " + std::string(what));
  };
  e->use(tools::http::recovery(ro));
  e->GET("/api/health-check", d.health_check);
  // Registered on the engine and not on the group below, so the group's authentication is not
  // attached to it despite the shared path prefix.
  e->GET("/api/v1/metrics", d.metrics);
  e->GET(
      "/swagger/*any", tools::swagger::Page([] {
        // This description is written by hand: a route added, renamed or removed below has to be
        // changed here too. The path parameter is {id} here and :id in the route.
        return std::optional<std::string>(
            R"json({"swagger":"2.0","info":{"title":"Notifications","version":"1.0"},"basePath":"/proxy/notifications","paths":{"/api/v1":{"get":{"summary":"List own notifications"},"delete":{"summary":"Delete all own notifications"}},"/api/v1/count_unread":{"get":{"summary":"Number of unread notifications"}},"/api/v1/mark_viewed":{"put":{"summary":"Mark notifications viewed"}},"/api/v1/{id}":{"delete":{"summary":"Delete one notification"}},"/api/v1/is_ignores_info":{"get":{"summary":"Whether info notifications are off"}},"/api/v1/ignore_info":{"put":{"summary":"Switch info notifications off"}},"/api/v1/stop_ignore_info":{"put":{"summary":"Switch info notifications on"}}}})json");
      }));
  auto& v1 = e->group("/api/v1", {auth->Authentication({"user"}), auth->Authorization()});
  v1.GET("", [h](tools::http::Context& c) { h->ListUserNotifications(c); });
  v1.GET("/count_unread", [h](tools::http::Context& c) { h->NumOfNotViewed(c); });
  v1.PUT("/mark_viewed", [h](tools::http::Context& c) { h->MarkViewed(c); });
  // The id segment alone separates this from the next route: DELETE /api/v1/5 removes one
  // notification, DELETE /api/v1 removes them all.
  v1.DELETE("/:id", [h](tools::http::Context& c) { h->DeleteUserNotification(c); });
  v1.DELETE("", [h](tools::http::Context& c) { h->DeleteAllUserNotifications(c); });
  v1.GET("/is_ignores_info", [h](tools::http::Context& c) { h->IsUserIgnoresInfoNotifications(c); });
  v1.PUT("/ignore_info", [h](tools::http::Context& c) { h->IgnoreInfoNotifications(c); });
  v1.PUT("/stop_ignore_info", [h](tools::http::Context& c) { h->StopIgnoreInfoNotifications(c); });
  return e;
}

}  // namespace services::notifications::api::http
