/*
 * Declares the request shapes and the handler that consumes them. Each shape lists its members in
 * a static function, pairing them with their names in the request and the rules they must meet,
 * and the REST service uses that list when a handler binds a request. Input that fails to bind is
 * answered at once and does not reach the use case. The handler keeps only its three shared
 * dependencies and no data about individual requests.
 */
#pragma once
// The /api/v1/data-source routes: list, read, create, edit, delete (one or several), the connection form
// with secrets blanked and the connection check. Rights are tested by the use cases; the audit records
// "DatasourceCreate", "DatasourceEdit" and "DatasourceDelete" are written after the answer, on the
// after-answer executor, when the request carries an audit logger.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/datasource-use-case/datasource_use_case.hpp"

namespace manager::api::http::client_api::datasource {

namespace duc = ::manager::internal::use_cases::datasource_use_case;
using ::tools::rest_service::field;

// One grant to a user or a group; which of the two depends on the list it appears in. The level
// starts at 0, outside the allowed 1 to 3, so an entry that leaves it out does not meet the rule.
struct RequestRight {
  std::uint64_t id = 0;
  std::int64_t access_right = 0;
  static auto fields() {
    return std::make_tuple(
        field("Id", &RequestRight::id, {.json = "id", .binding = "required,gt=0"}),
        field("AccessRight", &RequestRight::access_right, {.json = "access_right", .binding = "min=1,max=3"}));
  }
};

// One value of the connection form. The id has no rule because a new field has none; Create
// ignores it, while Edit and CheckConnection pass it on.
struct RequestField {
  std::uint64_t id = 0;
  std::string name;
  std::string value;
  static auto fields() {
    return std::make_tuple(field("Id", &RequestField::id, {.json = "id"}),
                           field("Name", &RequestField::name, {.json = "name"}),
                           field("Value", &RequestField::value, {.json = "value"}));
  }
};

struct RequestCreate {
  std::string name, comment, plugin_name;
  std::vector<RequestRight> groups, users;
  // The trailing underscore is needed because a class cannot have a data member and a member
  // function that are both called fields.
  std::vector<RequestField> fields_;
  static auto fields() {
    using R = RequestCreate;
    // The "dive" rule on the lists applies the rules of the element type to each entry, so a
    // single bad grant makes the whole request fail.
    return std::make_tuple(field("Name", &R::name, {.json = "name", .binding = "min=1,max=250", .mod = "trim"}),
                           field("Comment", &R::comment, {.json = "comment", .binding = "max=250", .mod = "trim"}),
                           field("Groups", &R::groups, {.json = "groups", .binding = "dive"}),
                           field("Users", &R::users, {.json = "users", .binding = "dive"}),
                           field("PluginName", &R::plugin_name, {.json = "plugin_name"}),
                           field("Fields", &R::fields_, {.json = "fields", .binding = "dive"}));
  }
};

// Has no plug-in name, unlike the creation request, so this route offers no way to change the
// plug-in of a source.
struct RequestUpdate {
  std::string name, comment;
  std::vector<RequestRight> groups, users;
  std::vector<RequestField> fields_;
  static auto fields() {
    using R = RequestUpdate;
    return std::make_tuple(
        field("Name", &R::name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}),
        field("Comment", &R::comment, {.json = "comment", .binding = "max=250", .mod = "trim"}),
        field("Groups", &R::groups, {.json = "groups", .binding = "dive"}),
        field("Users", &R::users, {.json = "users", .binding = "dive"}),
        field("Fields", &R::fields_, {.json = "fields", .binding = "dive"}));
  }
};

// Carries the form's fields only; the source is named by the id in the path.
struct RequestCheckConnection {
  std::vector<RequestField> fields_;
  static auto fields() {
    return std::make_tuple(field("Fields", &RequestCheckConnection::fields_, {.json = "fields", .binding = "dive"}));
  }
};

// Paging, search and sorting for the list. The sort column must come from the fixed set below, and
// the direction is accepted in capitals only; both may be left empty. A page holds 1 to 250 rows,
// so a limit of 0 or 251 is refused.
struct RequestListParams {
  std::string search;
  std::int64_t offset = 0;
  std::int64_t limit = 30;
  std::string order_by;
  std::string order_direction;
  bool sql = false;
  static auto fields() {
    using R = RequestListParams;
    return std::make_tuple(
        field("Search", &R::search, {.form = "search"}),
        field("Offset", &R::offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &R::order_by,
              {.form = "order_by",
               .binding = "omitempty,oneof=create_date update_date name comment plugin_name owner_id author"}),
        field("OrderDirection", &R::order_direction,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Sql", &R::sql, {.form = "Sql"}));
  }
};

// The source's id from the path. The starting value 0 fails the rule, so an id that was not filled
// in cannot pass as a real one.
struct RequestId {
  std::uint64_t id = 0;
  static auto fields() {
    return std::make_tuple(field("Id", &RequestId::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// Has no rule on the list, so an empty one binds and DeleteMultiple has to deal with it.
struct RequestIds {
  std::vector<std::uint64_t> ids;
  static auto fields() { return std::make_tuple(field("Ids", &RequestIds::ids, {.form = "ids"})); }
};

class Handler {
 public:
  // A nil dependency stops start-up with "is nil!".
  Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<duc::Interface> use_case,
          std::shared_ptr<::tools::platform::Executor> after_answer);

  void List(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void Create(::tools::http::Context& c) const;
  void Delete(::tools::http::Context& c) const;
  // Takes the ids from the query string, not from a body.
  void DeleteMultiple(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void GetConnectFields(::tools::http::Context& c) const;
  void CheckConnection(::tools::http::Context& c) const;

 private:
  // Holds its own copies of the strings, because the records are written by a task that can
  // outlive the request.
  struct AuditRecord {
    std::uint64_t id;
    std::string name;
    std::string db;  // the plug-in, empty for deletions
  };
  // Call it only after the answer has been set and the change has succeeded. The action is copied
  // to a string before the task is queued.
  void audit(::tools::http::Context& c, const char* action, std::vector<AuditRecord> records) const;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<duc::Interface> uc_;
  // Runs the audit tasks, so that writing them does not hold up the answer.
  std::shared_ptr<::tools::platform::Executor> after_;
};

}  // namespace manager::api::http::client_api::datasource
