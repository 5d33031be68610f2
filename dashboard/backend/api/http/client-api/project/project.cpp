/*
 * Serves the project requests: each handler binds its input, calls one use-case method with the
 * user context of the request, and either reports the error or answers in ordered JSON. Create and
 * Edit turn their bodies into the same use-case request through request_of. Get also trims the
 * serialized row for share-link visitors, and ReorderLayers parses the raw body itself because it
 * is not an object with named fields. Nothing is kept between requests beyond the two shared
 * pointers.
 */
#include "dashboard/backend/api/http/client-api/project/project.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

namespace dashboard::api::http::client_api::project {

namespace uc = ::tools::user_context;
namespace models = internal::models;

namespace {}  // namespace

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<internal::use_cases::project_use_case::Interface> uc)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(uc))) {}

// The ids come from the query, not the URI, and go to the use case in a single call, so there is
// one outcome for the whole set and no result per id.
void Handler::DeleteMultiple(::tools::http::Context& c) const {
  RequestDelete q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  if (auto st = uc_->Delete(middleware::RequestUserContext(c), q.IDs); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

namespace {

// Copies the plain fields and rebuilds the user and group rights as records holding just an id and
// an access right. Create passes its CreateRequest here too, so that type must remain usable as an
// UpdateRequest.
internal::use_cases::project_use_case::UpdateRequest request_of(const UpdateRequest& body) {
  internal::use_cases::project_use_case::UpdateRequest request{.Name = body.Name,
                                                               .Description = body.Description,
                                                               .Icon = body.Icon,
                                                               .Theme = body.Theme,
                                                               .ThemeID = body.ThemeID};
  for (const auto& u : body.Users) request.Users.push_back({.user_id = u.ID, .access_right = u.AccessRight});
  for (const auto& g : body.Groups) request.Groups.push_back({.group_id = g.ID, .access_right = g.AccessRight});
  return request;
}

}  // namespace

void Handler::Copy(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto copy = uc_->CopyProject(middleware::RequestUserContext(c), uri.ID);
  if (!copy) return rest_->ResponseError(c, copy.error());
  // The copied project is moved into the base part of a ProjectWithRights, so the row is
  // serialized in that type's form. The members that ProjectWithRights adds keep their defaults,
  // as nothing here fills them.
  models::ProjectWithRights row;
  static_cast<models::Project&>(row) = std::move(*copy);
  c.json_ordered(200, {{"row", nlohmann::ordered_json(row)}});
}

void Handler::Create(::tools::http::Context& c) const {
  CreateRequest body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  auto project =
      uc_->Create(middleware::RequestUserContext(c), std::string(c.header("Accept-Language")), request_of(body));
  if (!project) return rest_->ResponseError(c, project.error());
  c.json_ordered(200, {{"row", nlohmann::ordered_json(*project)}});
}

void Handler::Edit(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  UpdateRequest body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  auto project = uc_->Update(middleware::RequestUserContext(c), uri.ID, request_of(body));
  if (!project) return rest_->ResponseError(c, project.error());
  c.json_ordered(200, {{"row", nlohmann::ordered_json(*project)}});
}

void Handler::Filters(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  FiltersSearchParams q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  // The search settings are passed on as bound. The result is a pair: the first part becomes
  // "rows" and the second "total".
  auto page = uc_->GetFilters(middleware::RequestUserContext(c), uri.ID,
                              {.Offset = q.Offset,
                               .Limit = q.Limit,
                               .Search = q.Search,
                               .OrderBy = q.OrderBy,
                               .OrderDirection = q.OrderDirection,
                               .IncludeIds = q.IncludeIds});
  if (!page) return rest_->ResponseError(c, page.error());
  c.json_ordered(200, {{"rows", page->first}, {"total", page->second}});
}

// The project, filter and dataset ids all come from the URI, and the dataset is answered directly,
// without the "row" wrapper used for projects.
void Handler::GetEmbeddedFilterAssociatedDataset(::tools::http::Context& c) const {
  RequestUriFilterDataset uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto dataset =
      uc_->GetEmbeddedFilterAssociatedDataset(middleware::RequestUserContext(c), uri.ID, uri.FilterID, uri.DatasetID);
  if (!dataset) return rest_->ResponseError(c, dataset.error());
  c.json_ordered(200, nlohmann::ordered_json(*dataset));
}

void Handler::Get(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto project = uc_->Get(middleware::RequestUserContext(c), uri.ID);
  if (!project) return rest_->ResponseError(c, project.error());
  // Serialized before the check below, so that e-mail addresses can be removed from the JSON
  // without touching the project itself. A visitor with both flags set counts as authorized and
  // gets the full row.
  nlohmann::ordered_json row(*project);
  // A share-link visitor sees who holds rights on the project by name, never their e-mail addresses.
  if (c.get_bool("sharedAuthorized") && !c.get_bool("authorized")) {
    // Erasing by key throws on a value that is not an object, so a null user or owner is left as
    // it is.
    auto drop_email = [](nlohmann::ordered_json& user) {
      if (user.is_object()) user.erase("email");
    };
    // Each entry of "users" is a right with the person nested under "user", so the key is removed
    // one level down; the owner is handled separately. Another place in the row that holds a user
    // would need its own call.
    if (row.contains("users") && row["users"].is_array()) {
      for (auto& right : row["users"]) {
        if (right.contains("user")) drop_email(right["user"]);
      }
    }
    if (row.contains("owner")) drop_email(row["owner"]);
  }
  c.json_ordered(200, {{"row", std::move(row)}});
}

void Handler::List(::tools::http::Context& c) const {
  RequestList q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  internal::use_cases::project_use_case::ListParams params{.Limit = q.Limit, .Offset = q.Offset};
  params.QueryParams = {.OrderBy = q.OrderBy,
                        .OrderDirection = q.OrderDirection,
                        .Search = q.Search,
                        .Name = q.Name,
                        .Description = q.Description,
                        .Owners = q.Owners,
                        .IncludeIDs = q.IncludeIDs};
  auto list = uc_->List(middleware::RequestUserContext(c), std::move(params));
  if (!list) return rest_->ResponseError(c, list.error());
  // JSON keys must be strings, so the owner with id 7 is stored under "7". Starting from an object
  // makes an empty set of owners come out as {} and not null.
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  for (const auto& [id, user] : list->Owners) users[std::to_string(id)] = user;
  c.json_ordered(200, {{"rows", list->Projects}, {"total", list->Total}, {"users", users}});
}

void Handler::ReorderLayers(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // A bare array of ids, or null for no change.
  std::optional<std::vector<std::uint64_t>> ids;
  // The body [3, 1, 2] gives those ids in that order, and [] gives an empty list, which differs
  // from the unset value that null leaves. An empty body fails to parse, and a list holding a
  // string fails to convert; both end as a bad request before the use case is called.
  try {
    auto body = nlohmann::json::parse(c.body());
    if (!body.is_null()) ids = body.get<std::vector<std::uint64_t>>();
  } catch (const std::exception& e) {
    return rest_->ResponseError(
        c, ::tools::server_errors::BadRequest("received unexpected data types", ::tools::platform::Error(e.what())));
  }
  auto project = uc_->ReorderLayers(middleware::RequestUserContext(c), uri.ID, ids);
  if (!project) return rest_->ResponseError(c, project.error());
  c.json_ordered(200, {{"row", nlohmann::ordered_json(*project)}});
}

}  // namespace dashboard::api::http::client_api::project
