#pragma once
// The user routes under /api/v1/user: create, edit, list, read, delete (one or many), the caller's own
// profile, password and API token. Rights are tested by the use cases; audit records ("UserCreate",
// "UserEdit", "UserDelete", "ChangePassword") are written on the after-answer executor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/user-use-cases/user_use_cases.hpp"

namespace manager::api::http::client_api::user {

namespace uuc = ::manager::internal::use_cases::user_use_cases;
using ::tools::rest_service::field;

// The user record's JSON; `groups` is null unless the groups were loaded.
nlohmann::ordered_json UserJson(const ::manager::internal::models::Users& u, bool groups_loaded);

template <bool PasswordRequired>
struct RequestUser {
  std::string username, first_name, middle_name, last_name, email, password, comment, image_path;
  std::optional<std::uint64_t> role_id;
  bool super_user = false;
  std::optional<std::vector<std::uint64_t>> groups;
  static auto fields() {
    using R = RequestUser;
    return std::make_tuple(
        field("Username", &R::username,
              {.json = "username", .binding = "required,min=2,username-custom", .mod = "trim"}),
        field("FirstName", &R::first_name, {.json = "first_name", .binding = "required,min=1,max=50", .mod = "trim"}),
        field("MiddleName", &R::middle_name, {.json = "middle_name", .binding = "max=50", .mod = "trim"}),
        field("LastName", &R::last_name, {.json = "last_name", .binding = "required,min=1,max=50", .mod = "trim"}),
        field("Email", &R::email, {.json = "email", .binding = "required,email", .mod = "trim"}),
        field("Password", &R::password,
              {.json = "password",
               .binding = PasswordRequired ? "required,min=6,password-custom" : "omitempty,min=6,password-custom",
               .mod = "trim"}),
        field("Comment", &R::comment, {.json = "comment", .mod = "trim"}),
        field("ImagePath", &R::image_path, {.json = "image_path", .mod = "trim"}),
        field("RoleId", &R::role_id, {.json = "role_id"}), field("SuperUser", &R::super_user, {.json = "super_user"}),
        field("Groups", &R::groups, {.json = "groups"}));
  }
  uuc::RequestCreate to_request() const {
    return {username, first_name, middle_name, last_name,  email, password,
            comment,  image_path, role_id,     super_user, groups};
  }
};
using RequestCreate = RequestUser<true>;
using RequestEdit = RequestUser<false>;

struct RequestEditSelf {
  std::string username, first_name, middle_name, last_name, email, image_path;
  static auto fields() {
    using R = RequestEditSelf;
    return std::make_tuple(
        field("Username", &R::username,
              {.json = "username", .binding = "required,min=2,username-custom", .mod = "trim"}),
        field("FirstName", &R::first_name, {.json = "first_name", .binding = "required,min=1,max=50", .mod = "trim"}),
        field("MiddleName", &R::middle_name, {.json = "middle_name", .binding = "max=50", .mod = "trim"}),
        field("LastName", &R::last_name, {.json = "last_name", .binding = "required,min=1,max=50", .mod = "trim"}),
        field("Email", &R::email, {.json = "email", .binding = "required,email", .mod = "trim"}),
        field("ImagePath", &R::image_path, {.json = "image_path", .mod = "trim"}));
  }
};

struct RequestChangePassword {
  std::string old_password, new_password;
  static auto fields() {
    using R = RequestChangePassword;
    return std::make_tuple(
        field("OldPassword", &R::old_password, {.json = "old_password", .binding = "required"}),
        field("NewPassword", &R::new_password, {.json = "new_password", .binding = "required,min=6,password-custom"}));
  }
};

struct RequestListParams {
  std::string search, first_name, last_name, middle_name, username, email;
  std::optional<std::vector<std::uint64_t>> exclude_ids, include_ids;
  std::int64_t offset = 0, limit = 30;
  std::string order_by, order_direction;
  static auto fields() {
    using R = RequestListParams;
    return std::make_tuple(
        field("Search", &R::search, {.form = "search"}), field("FirstName", &R::first_name, {.form = "first_name"}),
        field("LastName", &R::last_name, {.form = "last_name"}),
        field("MiddleName", &R::middle_name, {.form = "middle_name"}),
        field("Username", &R::username, {.form = "username"}), field("Email", &R::email, {.form = "email"}),
        field("ExcludeIds", &R::exclude_ids, {.form = "exclude_ids"}),
        field("IncludeIds", &R::include_ids, {.form = "include_ids"}),
        field("Offset", &R::offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &R::order_by,
              {.form = "order_by",
               .binding = "omitempty,oneof=id create_date update_date username first_name middle_name last_name email "
                          "comment image_path role_id super_user auth_method"}),
        field("OrderDirection", &R::order_direction,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

struct RequestDeleteList {
  std::vector<std::uint64_t> ids;
  static auto fields() {
    return std::make_tuple(field("Ids", &RequestDeleteList::ids, {.form = "ids", .binding = "required,min=1,max=250"}));
  }
};

struct RequestId {
  std::uint64_t id = 0;
  static auto fields() {
    return std::make_tuple(field("Id", &RequestId::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

class Handler {
 public:
  // A nil dependency stops start-up with "is nil!".
  Handler(std::shared_ptr<uuc::Interface> use_cases, std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::tools::platform::Executor> after_answer);

  void Create(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void List(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void Delete(::tools::http::Context& c) const;
  void DeleteList(::tools::http::Context& c) const;
  void UpdateToken(::tools::http::Context& c) const;
  void ChangePassword(::tools::http::Context& c) const;
  void EditSelf(::tools::http::Context& c) const;

 private:
  void audit(::tools::http::Context& c, const std::string& action,
             const std::vector<::manager::internal::models::Users>& users, bool with_params = true) const;
  std::shared_ptr<uuc::Interface> uc_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::tools::platform::Executor> after_;
};

}  // namespace manager::api::http::client_api::user
