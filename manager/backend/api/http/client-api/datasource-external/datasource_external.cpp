/*
 * Answers two read-only routes with one page of rows and a total. Both handlers bind the request
 * first, then call the layer below as the current caller, and the first failure is sent through
 * ResponseError and ends the handler. List obtains a rights restriction, passes it into the page
 * read, and afterwards looks up the caller's level for the ids on that page. Get leaves the whole
 * job to the use case and only turns its rows into JSON.
 */
#include "manager/backend/api/http/client-api/datasource-external/datasource_external.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/services/datasource-external/datasource_external.hpp"

namespace manager::api::http::client_api::datasource_external {

namespace ucx = ::tools::user_context;
namespace ars = ::manager::internal::services::access_rights_service;
namespace ar = ::manager::internal::repository::access_rights_repo;
using ::tools::http::Context;
using ::tools::rest_service::BindKind;

namespace {
// Ties the request's context to the caller's access info, so that the rights service and the use
// case work for that caller.
ucx::UserContext user_context(Context& c) {
  return ucx::UserContext::New(c.ctx(), {ucx::WithUserInfo(::manager::internal::helpers::MustGetUserAccessInfo(c))});
}
}  // namespace

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<ars::Service> access,
                 std::shared_ptr<::manager::internal::use_cases::datasource_use_case::Interface> use_case)
    : restService(::tools::di::NotNil(std::move(rest))),
      accessRightsService(::tools::di::NotNil(std::move(access))),
      datasourceUseCase(::tools::di::NotNil(std::move(use_case))) {}

void Handler::List(Context& c) const {
  RequestList req;
  if (auto st = restService->Bind(c, req, BindKind::Form); !st) return restService->ResponseError(c, st.error());
  auto uc = user_context(c);
  // The restriction is built before the read and handed to it as a query. Dropping unreadable rows
  // afterwards would leave pages shorter than the limit.
  auto q = accessRightsService->QueryAccessRights(
      uc, {.Entity = ar::kEntityDatasource, .Right = ar::kAccessRead, .IdColumn = "id"});
  auto page = ::manager::internal::services::datasource_external::List(c.ctx(), q.db, q.query, req.offset, req.limit,
                                                                       req.order_by, req.order_direction);
  if (!page) return restService->ResponseError(c, page.error());
  std::vector<std::uint64_t> ids;
  for (const auto& d : page->first) ids.push_back(d.Base.Id);
  ars::AccessRightsMap levels;
  // An empty page skips the rights lookup. The map then stays empty and the answer still carries
  // the total.
  if (!ids.empty()) {
    auto m = accessRightsService->GetAccessRightsMap(uc, {.Entity = ar::kEntityDatasource, .EntityIds = ids});
    if (!m) return restService->ResponseError(c, m.error());
    levels = std::move(*m);
  }
  // Created as an array explicitly, because a default JSON value is null and an empty page has to
  // read as [].
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& d : page->first) {
    nlohmann::ordered_json j = d;
    auto it = levels.find(d.Base.Id);
    // A source with no entry in the map is reported as level 0. For ids 4 and 9 with the map
    // holding only 4 at level 2, the rows show 2 and 0.
    j["access_right"] = it == levels.end() ? 0 : it->second;
    rows.push_back(std::move(j));
  }
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", page->second}});
}

void Handler::Get(Context& c) const {
  requestId uri;
  // The path id is bound before the paging parameters, so a bad id is the error reported when both
  // are wrong.
  if (auto st = restService->BindUri(c, uri); !st) return restService->ResponseError(c, st.error());
  RequestList req;
  if (auto st = restService->Bind(c, req, BindKind::Query); !st) return restService->ResponseError(c, st.error());
  auto r = datasourceUseCase->ListRemoteTables(user_context(c), uri.id,
                                               {req.offset, req.limit, req.order_by, req.order_direction});
  if (!r) return restService->ResponseError(c, r.error());
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& t : r->first) rows.push_back(t);
  c.json(200, {{"rows", std::move(rows)}, {"total", r->second}});
}

}  // namespace manager::api::http::client_api::datasource_external
