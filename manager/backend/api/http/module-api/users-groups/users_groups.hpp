#pragma once
// The module API's look-ups GET /api/module/v1/user and /api/module/v1/group: the records of the listed
// identifiers as bare JSON arrays (living users only; unknown identifiers skipped; no ids, no records).

#include <cstdint>
#include <memory>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::api::http::module_api::users_groups {

struct RequestIdsArray {
  std::vector<std::uint64_t> ids;
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("Ids", &RequestIdsArray::ids, {.form = "ids"}));
  }
};

class Handler {
 public:
  Handler(std::shared_ptr<::manager::internal::repository::users_repo::Repository> users,
          std::shared_ptr<::tools::rest_service::Service> rest);
  void ListUsers(::tools::http::Context& c) const;
  void ListGroup(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::manager::internal::repository::users_repo::Repository> users_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
};

}  // namespace manager::api::http::module_api::users_groups
