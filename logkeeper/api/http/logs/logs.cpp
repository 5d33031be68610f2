/*
 * Answers the two log requests. Both handlers bind the query into a request struct, do their work
 * through an injected service, and send any failure through the same ResponseError before
 * returning. They read the user's access data from the request context, so the authentication
 * handler has to run ahead of them.
 */
#include "logkeeper/api/http/logs/logs.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"

namespace logkeeper::api::http::logs {

using tools::rest_service::BindKind;

Handler::Handler(std::shared_ptr<tools::service_request::RestService> rest,
                 std::shared_ptr<internal::logs_service::Service> zip,
                 std::shared_ptr<internal::logs_use_case::Interface> use_case)
    : rest_(tools::di::NotNil(std::move(rest))),
      zip_(tools::di::NotNil(std::move(zip))),
      use_case_(tools::di::NotNil(std::move(use_case))) {}

void Handler::List(tools::http::Context& c) {
  RequestList req;
  if (auto st = rest_->Bind(c, req, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto uc = tools::service_request::UserContext::ForUser(c.ctx(), tools::middleware::MustGetUserAccessInfo(c));
  internal::models::ListLogsParams p;
  p.offset = req.offset;
  p.limit = req.limit;
  p.search = req.search;
  p.order_by = req.order_by;
  p.order_direction = req.order_direction;
  p.modules = req.modules;
  p.date_from = req.date_from;
  p.date_to = req.date_to;
  p.user_ids = req.user_ids;
  // The language comes from a request header, unlike the other parameters, which come from the
  // bound query.
  p.language = std::string(c.header("Accept-Language"));
  p.time_zone = req.timezone;
  auto r = use_case_->ListUserLogs(uc, p);
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::ordered_json body;
  // Set up front so that an empty result is sent as [] and not left out. The ordered JSON type
  // keeps rows ahead of total.
  body["rows"] = nlohmann::ordered_json::array();
  for (const auto& row : r->rows) body["rows"].push_back(internal::models::to_ordered_json(row));
  body["total"] = r->total;
  c.json_ordered(200, body);
}

void Handler::DownloadZip(tools::http::Context& c) {
  RequestDownload req;
  if (auto st = rest_->Bind(c, req, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // Checked after binding but before any archive work, so a malformed query gets its binding error
  // whoever sends it.
  if (!tools::middleware::MustGetUserAccessInfo(c).is_super_user) {
    return rest_->ResponseError(c, tools::service_request::Forbidden("Not superuser").error());
  }
  // The archive is gathered in memory and sent as one answer.
  std::string bytes;
  auto st = zip_->GetZip(
      [&bytes](std::string_view chunk) -> tools::platform::Status {
        bytes.append(chunk);
        return {};
      },
      req.service_name);
  // No header or body has been set yet, so a failure halfway through the archive can still be
  // answered as a plain error.
  if (!st) return rest_->ResponseError(c, st.error());
  c.set_header("Content-Disposition", "attachment; filename=logs.zip");
  c.data(200, "application/zip", std::move(bytes));
}

}  // namespace logkeeper::api::http::logs
