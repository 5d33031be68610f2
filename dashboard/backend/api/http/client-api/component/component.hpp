/*
 * Declares the inputs of the component routes and the handler that serves them. Each request
 * struct lists its members in fields(), giving the wire name and the rules the REST service
 * applies when a handler binds into it. The key used there, json, form or uri, has to fit the way
 * the handler binds the struct, or the value would not be found. Defaults in the structs stand for
 * parameters the client leaves out.
 */
#pragma once
// The component library routes under /api/v1: GET /component (List), GET /component/:id (Get, the bare
// object), POST /component/upload (Upload, multipart field "file"), POST /component (Create), PUT
// /component/:id (Edit), DELETE /component?ids=..&ids=.. (Delete, 200 with an empty body). Role and entity
// rights are the use case's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"

namespace dashboard::api::http::client_api::component {

using ::tools::rest_service::field;

// One entry of either the Users or the Groups list, so ID is a user id or a group id depending on
// the list. Neither member carries a binding rule, which leaves judging the values to the use
// case.
struct RequestUserRight {
  std::uint64_t ID = 0;
  std::int64_t AccessRight = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestUserRight::ID, {.json = "id"}),
                           field("AccessRight", &RequestUserRight::AccessRight, {.json = "access_right"}));
  }
};

// Body of both Create and Edit, so a changed rule affects both routes. Name and Path are required,
// while the two lists carry no rule and may be left out.
struct RequestComponent {
  std::string Name;
  std::string Path;
  std::vector<RequestUserRight> Users;
  std::vector<RequestUserRight> Groups;
  static auto fields() {
    return std::make_tuple(
        field("Name", &RequestComponent::Name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}),
        field("Path", &RequestComponent::Path, {.json = "path", .binding = "required", .mod = "trim"}),
        field("Users", &RequestComponent::Users, {.json = "users"}),
        field("Groups", &RequestComponent::Groups, {.json = "groups"}));
  }
};

// The ":id" part of the path, used by Get and Edit. The gt=0 rule means the use case is not asked
// for component 0.
struct RequestURI {
  std::uint64_t ID = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestURI::ID, {.uri = "id", .binding = "gt=0,required"}));
  }
};

// Limit accepts 1 to 250, so 250 passes and 251 is refused. The two sort members may be empty
// because of omitempty, and the choice of order is then left to the use case; otherwise only the
// listed words pass.
struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Search;
  static auto fields() {
    return std::make_tuple(field("Offset", &RequestList::Offset, {.form = "offset", .binding = "min=0"}),
                           field("Limit", &RequestList::Limit, {.form = "limit", .binding = "min=1,max=250"}),
                           field("OrderBy", &RequestList::OrderBy,
                                 {.form = "order_by", .binding = "omitempty,oneof=name create_date update_date"}),
                           field("OrderDirection", &RequestList::OrderDirection,
                                 {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
                           field("Search", &RequestList::Search, {.form = "search"}));
  }
};

// The parameter is repeated once per id: ids=4&ids=9 gives {4, 9}. A request without any ids fails
// the binding.
struct RequestDelete {
  std::vector<std::uint64_t> Ids;
  static auto fields() {
    return std::make_tuple(field("Ids", &RequestDelete::Ids, {.form = "ids", .binding = "required"}));
  }
};

struct RequestBodyUpload {
  // Empty until the binder finds the multipart part. Upload dereferences it without a further
  // check, so the "required" rule must stay.
  std::optional<::tools::http::FormFile> File;
  static auto fields() {
    return std::make_tuple(field("File", &RequestBodyUpload::File, {.form = "file", .binding = "required"}));
  }
};

class Handler {
 public:
  // A missing collaborator stops start-up with "is nil!".
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::component_use_case::Interface> use_case);

  // The handlers return nothing: success and failure alike are written into c. They are const and
  // change no member.
  void List(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void Upload(::tools::http::Context& c) const;
  void Create(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void Delete(::tools::http::Context& c) const;

 private:
  // Shared ownership keeps both collaborators alive as long as the handler. The constructor checks
  // them in this declaration order, the REST service first.
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::component_use_case::Interface> uc_;
};

// The caller owns the result and must keep it alive for as long as a registered route refers to
// it.
std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                    std::shared_ptr<internal::use_cases::component_use_case::Interface> use_case);

}  // namespace dashboard::api::http::client_api::component
