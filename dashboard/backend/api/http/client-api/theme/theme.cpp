/*
 * Turns HTTP requests for themes into calls on the theme use case, and its results into JSON or a
 * ZIP answer. A handler binds its input through the REST service, hands it over with the caller's
 * user context, and returns at the first failure through ResponseError, so one request gets one
 * answer. No handler checks rights itself; the user context goes along for the use case. Request
 * data lives in locals, and the handlers share just the two pointers that the constructor checks.
 */
#include "dashboard/backend/api/http/client-api/theme/theme.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"
#include "dashboard/backend/internal/services/theme-service/theme_service.hpp"

namespace dashboard::api::http::client_api::theme {

namespace rs = ::tools::rest_service;
namespace uc = ::tools::user_context;
namespace tu = internal::use_cases::theme_use_case;

namespace {

// Create and Edit both go through here. A field left out of the JSON is an empty string or list by
// now, so an edit that sends a name alone clears the css.
tu::RequestCreate create_request(const RequestBody& b) {
  return {.Name = b.Name, .Description = b.Description, .Css = b.Css, .Js = b.Js, .Pallets = b.Pallets};
}

nlohmann::ordered_json row(const internal::models::Theme& t) { return {{"row", t}}; }

}  // namespace

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<tu::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(use_case))) {}

void Handler::List(Context& c) const {
  RequestList q;
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // Binding has already held limit to 1..250 and offset to 0 or more; without a limit in the
  // query, 30 applies.
  internal::repository::db::ThemeListParams p;
  p.Search = q.Search;
  p.OrderBy = q.OrderBy;
  p.OrderDirection = q.OrderDirection;
  p.Limit = q.Limit;
  p.Offset = q.Offset;
  auto page = uc_->List(middleware::RequestUserContext(c), p);
  if (!page) return rest_->ResponseError(c, page.error());
  // Made an array up front, so a page without themes answers [] and not null; users below is made
  // an object for the same reason.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& t : page->Themes) rows.push_back(t);
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  // JSON keys are strings: owner 7 goes under "7".
  for (const auto& [id, u] : page->Owners) users[std::to_string(id)] = u;
  // The total comes from the use case, because rows.size() would count just the part that limit
  // and offset let through.
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", page->Total}, {"users", std::move(users)}});
}

void Handler::Get(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto t = uc_->Get(middleware::RequestUserContext(c), uri.ID);
  if (!t) return rest_->ResponseError(c, t.error());
  c.json_ordered(200, row(*t));
}

void Handler::Download(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto package = uc_->Download(middleware::RequestUserContext(c), uri.ID);
  if (!package) return rest_->ResponseError(c, package.error());
  // Built whole first: a failure is an error answer, never a cut archive behind 200.
  auto archive = internal::services::theme_service::WritePackage(*package);
  if (!archive) return rest_->ResponseError(c, archive.error());
  // Set after the last failure exit, so an error answer is not offered as theme.zip.
  c.set_header("Content-Disposition", kDownloadDisposition);
  c.data(200, "application/octet-stream", std::move(*archive));
}

void Handler::Create(Context& c) const {
  RequestBody b;
  if (auto st = rest_->Bind(c, b, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto t = uc_->Create(middleware::RequestUserContext(c), create_request(b));
  if (!t) return rest_->ResponseError(c, t.error());
  c.json_ordered(200, row(*t));
}

void Handler::Upload(Context& c) const {
  RequestBodyUpload b;
  if (auto st = rest_->Bind(c, b, rs::BindKind::FormMultipart); !st) return rest_->ResponseError(c, st.error());
  // The binding marks the file as required, so the optional holds a value once Bind has succeeded.
  auto bytes = b.File->bytes();
  if (!bytes) return rest_->ResponseError(c, bytes.error().wrap("theme Handler Upload Open failed"));
  // The size is that of the bytes read, not a figure declared by the client.
  auto t = uc_->Upload(middleware::RequestUserContext(c),
                       {.File = *bytes, .FileSize = static_cast<std::int64_t>(bytes->size())});
  if (!t) return rest_->ResponseError(c, t.error());
  c.json_ordered(200, row(*t));
}

void Handler::Edit(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestBody b;
  // Bound before the use case is called, so a blank name is refused even when the id has no theme.
  if (auto st = rest_->Bind(c, b, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto t = uc_->Update(middleware::RequestUserContext(c), uri.ID, create_request(b));
  if (!t) return rest_->ResponseError(c, t.error());
  c.json_ordered(200, row(*t));
}

void Handler::Delete(Context& c) const {
  RequestDelete q;
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->Delete(middleware::RequestUserContext(c), q.Ids); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

}  // namespace dashboard::api::http::client_api::theme
