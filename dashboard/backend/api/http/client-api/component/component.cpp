/*
 * Translates component requests into use-case calls and their results into JSON. Each handler
 * first binds its input and, if that fails, answers through ResponseError and returns before the
 * use case is reached. It then passes on the caller's context from RequestUserContext and maps a
 * use-case error the same way, so the 200 is written only at the end. The input rules sit in the
 * fields() of the request structs, and the handlers keep no state between requests.
 */
#include "dashboard/backend/api/http/client-api/component/component.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

namespace dashboard::api::http::client_api::component {

namespace rs = ::tools::rest_service;
namespace ucx = ::tools::user_context;
namespace cu = internal::use_cases::component_use_case;
using ::tools::http::Context;

namespace {

// The request's context with its audit logger, and a copy of its access snapshot.
cu::RequestCreate request_of(const RequestComponent& body) {
  // Create and Edit both build their input here. Group entries use the same struct as user
  // entries, so ID means a group id in the second loop.
  cu::RequestCreate r{.Name = body.Name, .StoragePath = body.Path};
  for (const auto& u : body.Users) r.Users.push_back({.user_id = u.ID, .access_right = u.AccessRight});
  for (const auto& g : body.Groups) r.Groups.push_back({.group_id = g.ID, .access_right = g.AccessRight});
  return r;
}

// Gives List, Get, Create and Edit the same shape for a component. The ordered type keeps the keys
// in the order in which they are written.
nlohmann::ordered_json json_of(const internal::models::ComponentWithRights& c) {
  nlohmann::ordered_json j;
  ::tools::json::to_json(j, c);
  return j;
}

}  // namespace

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<cu::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(use_case))) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<rs::Service> rest, std::shared_ptr<cu::Interface> use_case) {
  return std::make_unique<Handler>(std::move(rest), std::move(use_case));
}

void Handler::List(Context& c) const {
  RequestList q;
  // The return keeps a half-filled q from the use case; limit=251, for example, ends here because
  // of max=250.
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto page = uc_->List(middleware::RequestUserContext(c), {.Search = q.Search,
                                                            .OrderBy = q.OrderBy,
                                                            .OrderDirection = q.OrderDirection,
                                                            .Limit = q.Limit,
                                                            .Offset = q.Offset});
  if (!page) return rest_->ResponseError(c, page.error());
  // Starting from array() makes an empty page answer [] where a default-constructed value would be
  // null. The users object below starts from object() for the same reason.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : page->Components) rows.push_back(json_of(r));
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  // JSON keys are strings, so owner 7 is found under "7". Rows and owners travel side by side, and
  // an owner is written once however many rows refer to it.
  for (const auto& [id, u] : page->Owners) {
    nlohmann::ordered_json j;
    ::tools::json::to_json(j, u);
    users[std::to_string(id)] = std::move(j);
  }
  // The total is separate from the number of rows: with 5,000 visible components and the default
  // limit, rows holds 30 entries and total is 5000.
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", page->Total}, {"users", std::move(users)}});
}

void Handler::Get(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Get(middleware::RequestUserContext(c), uri.ID);
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, json_of(*r));
}

void Handler::Upload(Context& c) const {
  RequestBodyUpload req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::FormMultipart); !st) return rest_->ResponseError(c, st.error());
  // The dereference depends on the "required" rule of File: a request without the part has already
  // been answered above.
  const ::tools::http::FormFile& part = *req.File;
  std::string name = part.filename;
  // Drops any directory part, with either separator: both "dir/a.zip" and "dir\a.zip" become
  // "a.zip". A name without a separator stays as it is.
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  // Write holds a reference into req, so the use case may call it only while this handler is still
  // running. It streams the part into a descriptor chosen by the use case.
  auto r =
      uc_->Upload(middleware::RequestUserContext(c),
                  {.Write = [&part](int fd) { return part.save_to(fd); }, .FileSize = part.size(), .FileName = name});
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, {{"label", r->Label}, {"path", r->Path}});
}

void Handler::Create(Context& c) const {
  RequestComponent body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Create(middleware::RequestUserContext(c), request_of(body));
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, {{"row", json_of(*r)}});
}

void Handler::Edit(Context& c) const {
  // The id comes from the path alone, since the body has no such field. It is bound first, so a
  // bad id is answered before the body is looked at.
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestComponent body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Update(middleware::RequestUserContext(c), uri.ID, request_of(body));
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, {{"row", json_of(*r)}});
}

void Handler::Delete(Context& c) const {
  RequestDelete q;
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // The whole list goes down in one call, so the handler has a single outcome to report and no
  // per-id result.
  if (auto st = uc_->Delete(middleware::RequestUserContext(c), q.Ids); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

}  // namespace dashboard::api::http::client_api::component
