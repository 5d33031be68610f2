#pragma once
// The client API of a dataset's row restrictions, under /api/v1/dataset/:id/data-restrictions:
//   GET    /:restriction/rules/:rule_id   a rule with its groups and users
//   GET    /:restriction/rules            the mode's rules (search, paging)
//   GET    /:restriction/rules-groups     groups a rule may take; rules-users the same for users
//   GET    /:restriction/groups           groups with their selection flag; users the same for users
//   PATCH  (no mode in the path)          the mode and the selections; 204
//   PUT    /:restriction/rules            save a rule; 204
//   DELETE /:restriction/rules            delete rules (ids, or every rule of the mode); 204
// Answers are the bare record or {rows, total}; the use case checks the rights.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/data-restrictions-use-case/data_restrictions_use_case.hpp"

namespace manager::api::http::client_api::dataset::data_restrictions {

class Handler {
 public:
  // Each dependency missing stops start-up with "is nil!".
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::data_restrictions_use_case::Interface> use_case);
  void GetRule(::tools::http::Context& c) const;
  void ListRules(::tools::http::Context& c) const;
  void ListAvailableRuleGroups(::tools::http::Context& c) const;
  void ListAvailableRuleUsers(::tools::http::Context& c) const;
  void ListRestrictionGroups(::tools::http::Context& c) const;
  void ListRestrictionUsers(::tools::http::Context& c) const;
  void Patch(::tools::http::Context& c) const;
  void SaveRule(::tools::http::Context& c) const;
  void DeleteRules(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::data_restrictions_use_case::Interface> uc_;
};

}  // namespace manager::api::http::client_api::dataset::data_restrictions
