/*
 * Declares the request shapes of the role routes and the handler that serves them. Each shape
 * lists its members in fields(), where the json, form or uri tag names the source key and the
 * binding string holds the rules the rest service checks when a handler binds the request.
 * Handlers therefore work with values that passed these rules, and the use case adds those that
 * need more context, such as whether a name is taken. The handler shares its dependencies through
 * shared pointers and its route methods are const.
 */
#pragma once
// The role routes under /api/v1/role: create, read, list, change, delete, and the name check. Audit
// records ("RoleCreate", "RoleEdit", "RoleDelete") and the snapshot evictions of a deletion run on the
// after-answer executor, never delaying the answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "manager/backend/internal/use-cases/role-use-case/role_use_case.hpp"

namespace manager::api::http::client_api::role {

namespace ruc = ::manager::internal::use_cases::role_use_case;

struct RequestModuleRights {
  std::string module_name;
  // Missing or null leaves this unset, which is not the same as []. An empty list is accepted
  // beside another module that has a right, whereas a request whose only module has null rights is
  // refused.
  std::optional<std::vector<std::int64_t>> rights;
  // When false, the module's row is stored as disabled but its codes are kept.
  bool module_access = false;
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("ModuleName", &RequestModuleRights::module_name, {.json = "module_name"}),
                           field("Rights", &RequestModuleRights::rights, {.json = "rights"}),
                           field("ModuleAccess", &RequestModuleRights::module_access, {.json = "module_access"}));
  }
};

// Shared by create and edit. An edit replaces the membership whole, so an omitted users list
// leaves the role with no users.
struct RequestCreateEditRole {
  std::string name, description, role_preset, redirect_link;
  std::vector<std::uint64_t> users;
  std::vector<RequestModuleRights> module_rights;
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestCreateEditRole;
    // Trimming comes before the length rules: a name of three spaces becomes empty and fails
    // "required", while 250 letters with spaces around them pass. An empty role_preset is let
    // through by omitempty, and dive applies the rules of each module entry as well.
    return std::make_tuple(
        field("Name", &R::name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}),
        field("Description", &R::description, {.json = "description", .binding = "max=250", .mod = "trim"}),
        field("RolePreset", &R::role_preset,
              {.json = "role_preset", .binding = "omitempty,oneof=user analyst administrator"}),
        field("RedirectLink", &R::redirect_link, {.json = "redirect_link"}),
        field("Users", &R::users, {.json = "users"}),
        field("ModuleRights", &R::module_rights, {.json = "module_rights", .binding = "required,min=1,dive"}));
  }
  ruc::RequestCreate to_request() const;
};

struct RequestId {
  std::uint64_t id = 0;
  static auto fields() {
    using ::tools::rest_service::field;
    // An id of 0 is refused at binding, before any lookup, so it answers 400 and not 404.
    return std::make_tuple(field("Id", &RequestId::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct RequestListRoles {
  std::string search;
  // Defaults for a query without paging: the first 30 rows. Explicit values are still checked, so
  // limit=0 and limit=251 both fail.
  std::int64_t offset = 0, limit = 30;
  std::string order_by, order_direction;
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestListRoles;
    // Sorting is limited to the listed columns, and the direction is case-sensitive: "ASC" passes
    // and "asc" is refused.
    return std::make_tuple(
        field("Search", &R::search, {.form = "search"}),
        field("Offset", &R::offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &R::order_by,
              {.form = "order_by",
               .binding =
                   "omitempty,oneof=id create_date update_date name description role_preset owner_id search author"}),
        field("OrderDirection", &R::order_direction,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

struct RequestIds {
  // Filled by repeating the key, as in ids=3&ids=4. A request without ids is refused.
  std::vector<std::uint64_t> ids;
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("Ids", &RequestIds::ids, {.form = "ids", .binding = "required,min=1"}));
  }
};

struct RequestValidateRole {
  std::uint64_t id = 0;
  std::string name;
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestValidateRole;
    return std::make_tuple(
        field("Id", &R::id, {.json = "Id"}),
        field("Name", &R::name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}));
  }
};

struct Settings {
  // Warnings of failed evictions ("role Handler Edit EraseByRole failed: ...").
  std::function<void(const std::string&)> warn;
};

class Handler {
 public:
  // after_answer runs audit records and deferred evictions; nil dependencies stop start-up with "is nil!".
  Handler(std::shared_ptr<ruc::Interface> use_case, std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::cache::user_access_cache::Interface> cache,
          std::shared_ptr<::tools::platform::Executor> after_answer, Settings settings = {});

  void Create(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void List(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void DeleteMultiple(::tools::http::Context& c) const;
  void Validate(::tools::http::Context& c) const;

 private:
  // Takes the roles by reference but copies them into the task, so callers may pass a temporary
  // list.
  void audit(::tools::http::Context& c, const std::string& action,
             const std::vector<::manager::internal::models::Role>& roles, bool evict) const;
  // Evicts by user id at once, on the calling thread; step only names the calling handler in the
  // warning text.
  void erase_users(const ::tools::platform::Ctx& ctx, const std::vector<std::uint64_t>& users, const char* step) const;
  std::shared_ptr<ruc::Interface> uc_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::cache::user_access_cache::Interface> cache_;
  // Used only by audit, which runs the task itself when this executor doesn't accept it.
  std::shared_ptr<::tools::platform::Executor> after_;
  Settings s_;
};

}  // namespace manager::api::http::client_api::role
