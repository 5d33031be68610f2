#pragma once
// The /api/v1/datasource-external routes: the SQL data sources a dataset may read straight from (with
// the caller's level on each) and one source's tables, paged, read from the source database itself.

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/use-cases/datasource-use-case/datasource_use_case.hpp"

namespace manager::api::http::client_api::datasource_external {

using ::tools::rest_service::field;

struct RequestList {
  std::int64_t offset = 0;
  std::int64_t limit = 30;
  std::string order_by;
  std::string order_direction;
  static auto fields() {
    using R = RequestList;
    return std::make_tuple(field("Offset", &R::offset, {.form = "offset", .binding = "min=0"}),
                           field("Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}),
                           field("OrderBy", &R::order_by, {.form = "order_by"}),
                           field("OrderDirection", &R::order_direction,
                                 {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

struct requestId {
  std::uint64_t id = 0;
  static auto fields() {
    return std::make_tuple(field("Id", &requestId::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

class Handler {
 public:
  // A nil dependency stops start-up with "is nil!".
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::services::access_rights_service::Service> access,
          std::shared_ptr<::manager::internal::use_cases::datasource_use_case::Interface> use_case);

  void List(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> restService;
  std::shared_ptr<::manager::internal::services::access_rights_service::Service> accessRightsService;
  std::shared_ptr<::manager::internal::use_cases::datasource_use_case::Interface> datasourceUseCase;
};

}  // namespace manager::api::http::client_api::datasource_external
