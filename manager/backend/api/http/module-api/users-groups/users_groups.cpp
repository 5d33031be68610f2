/*
 * Answers two look-ups by a list of identifiers with JSON arrays shaped for the calling module.
 * Each binds the query, reads the repository and reshapes the records; a failed bind or read is
 * answered through the REST service and ends the call before an array is built.
 */
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::api::http::module_api::users_groups {

Handler::Handler(std::shared_ptr<::manager::internal::repository::users_repo::Repository> users,
                 std::shared_ptr<::tools::rest_service::Service> rest)
    : users_(::tools::di::NotNil(std::move(users))), rest_(::tools::di::NotNil(std::move(rest))) {}

void Handler::ListUsers(::tools::http::Context& c) const {
  RequestIdsArray q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  auto users = users_->GetByIds(c.ctx(), &q.ids);
  if (!users) return rest_->ResponseError(c, users.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& u : *users) {
    nlohmann::ordered_json j = u;
    // Assigned after the whole record is serialised, so the key is present and null whatever the
    // record itself gives.
    j["groups"] = nullptr;
    out.push_back(std::move(j));
  }
  c.json_ordered(200, out);
}

void Handler::ListGroup(::tools::http::Context& c) const {
  RequestIdsArray q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  auto groups = users_->GetGroupsByIds(c.ctx(), q.ids);
  if (!groups) return rest_->ResponseError(c, groups.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : *groups) {
    // the group record without its members; "owner" is not loaded here
    nlohmann::ordered_json j;
    j["id"] = g.Base.Id;
    // The record is serialised in full only to take its two dates in the form the record's own
    // conversion gives them.
    nlohmann::ordered_json full = g;
    j["create_date"] = full["create_date"];
    j["update_date"] = full["update_date"];
    j["name"] = g.Name;
    j["comment"] = g.Comment;
    j["owner"] = nullptr;
    out.push_back(std::move(j));
  }
  c.json_ordered(200, out);
}

}  // namespace manager::api::http::module_api::users_groups
