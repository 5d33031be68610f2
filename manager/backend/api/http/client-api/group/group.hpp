#pragma once
// The group routes under /api/v1: GET /group (List), GET /group/:id (Get), POST /group (Create),
// PUT /group/:id (Edit), DELETE /group/:id (DeleteSingle), DELETE /group?ids=... (DeleteMultiple).
// The writing routes act with the caller's access snapshot and, when the request carries an audit logger,
// write their audit records after the answer, on the handler's own audit worker.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/group-use-case/group_use_case.hpp"

namespace manager::api::http::client_api::group {

using ::tools::http::Context;
using ::tools::rest_service::field;

struct RequestCreate {
  std::string Name;
  std::optional<std::vector<std::uint64_t>> Users;
  std::string Comment;
  static auto fields() {
    return std::make_tuple(
        field("Name", &RequestCreate::Name, {.json = "name", .binding = "required,max=250", .mod = "trim"}),
        field("Users", &RequestCreate::Users, {.json = "users"}),
        field("Comment", &RequestCreate::Comment, {.json = "comment"}));
  }
};
using RequestEdit = RequestCreate;

struct RequestUri {
  std::uint64_t ID = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestUri::ID, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct RequestIdsArray {
  std::vector<std::uint64_t> Ids;
  static auto fields() {
    return std::make_tuple(field("Ids", &RequestIdsArray::Ids, {.form = "ids", .binding = "required,min=1"}));
  }
};

struct RequestListParams {
  std::string Name, Comment, Search;
  std::optional<std::vector<std::uint64_t>> IncludeIds;
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy, OrderDirection;
  static auto fields() {
    return std::make_tuple(
        field("Name", &RequestListParams::Name, {.form = "name"}),
        field("Comment", &RequestListParams::Comment, {.form = "comment"}),
        field("Search", &RequestListParams::Search, {.form = "search"}),
        field("IncludeIds", &RequestListParams::IncludeIds, {.form = "include_ids"}),
        field("Offset", &RequestListParams::Offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &RequestListParams::Limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &RequestListParams::OrderBy,
              {.form = "order_by",
               .binding = "omitempty,oneof=id create_date update_date name comment owner_id users_length"}),
        field("OrderDirection", &RequestListParams::OrderDirection,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::use_cases::group_use_case::Interface> use_case);
  // Waits for the audit records still queued.
  ~Handler();

  void List(Context& c) const;
  void Get(Context& c) const;
  void Create(Context& c);
  void Edit(Context& c);
  void DeleteSingle(Context& c);
  void DeleteMultiple(Context& c);

 private:
  using AuditRecord = std::pair<std::uint64_t, std::string>;  // id, name
  // One background task writing action's records with the request's audit logger, if it carries one.
  void audit(Context& c, const char* action, std::vector<AuditRecord> records);

  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::use_cases::group_use_case::Interface> uc_;
  ::tools::platform::Executor audit_;
};

}  // namespace manager::api::http::client_api::group
