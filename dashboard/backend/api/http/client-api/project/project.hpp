#pragma once
// The project routes under /api/v1/project.
//   GET /project/:id/filter: the saved filters placed on the project, {"rows": [...], "total": n}.
//   GET /project/:id/filters/:filter_id/datasets/:dataset_id: the manager's dataset record, unwrapped.
//   POST /project/:id/copy: {"row": the copy, without rights, level or layers}.
//   POST /project with the project's fields (header Accept-Language names the first layer): {"row": ...}.
//   GET /project: {"rows": [...], "total": n, "users": {owner id: user}}.
//   GET /project/:id: {"row": the project with its layers, rights rows, the caller's level and owner}.
//   DELETE /project?ids=..&ids=..: 200 with an empty body.
//   PUT /project/:id with the project's fields: {"row": the project as saved}.
//   POST /project/:id/reorder-layers with a bare array of layer ids (or null): {"row": the project with its
//   layers in the new order}.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/api/http/client-api/requests/requests.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

namespace dashboard::api::http::client_api::project {

using ::tools::rest_service::field;

using requests::RequestURI;

struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Search;
  std::string Name;
  std::string Description;
  std::optional<std::vector<std::uint64_t>> Owners;
  std::optional<std::vector<std::uint64_t>> IncludeIDs;
  static auto fields() {
    using R = RequestList;
    return std::make_tuple(
        field("Offset", &R::Offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &R::Limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &R::OrderBy,
              {.form = "order_by", .binding = "omitempty,oneof=name description create_date update_date"}),
        field("OrderDirection", &R::OrderDirection, {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Search", &R::Search, {.form = "search"}), field("Name", &R::Name, {.form = "name"}),
        field("Description", &R::Description, {.form = "description"}), field("Owners", &R::Owners, {.form = "owners"}),
        field("IncludeIDs", &R::IncludeIDs, {.form = "include_ids"}));
  }
};

struct RequestUriFilterDataset {
  std::uint64_t ID = 0;
  std::uint64_t FilterID = 0;
  std::uint64_t DatasetID = 0;
  static auto fields() {
    using R = RequestUriFilterDataset;
    return std::make_tuple(field("ID", &R::ID, {.uri = "id", .binding = "required,gt=0"}),
                           field("FilterID", &R::FilterID, {.uri = "filter_id", .binding = "required,gt=0"}),
                           field("DatasetID", &R::DatasetID, {.uri = "dataset_id", .binding = "required,gt=0"}));
  }
};

struct FiltersSearchParams {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string Search;
  std::string OrderBy;
  std::string OrderDirection;
  std::vector<std::uint64_t> IncludeIds;
  static auto fields() {
    using R = FiltersSearchParams;
    return std::make_tuple(
        field("Offset", &R::Offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &R::Limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("Search", &R::Search, {.form = "search"}), field("OrderBy", &R::OrderBy, {.form = "order_by"}),
        field("OrderDirection", &R::OrderDirection, {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("IncludeIds", &R::IncludeIds, {.form = "include_ids"}));
  }
};

struct RequestDelete {
  std::vector<std::uint64_t> IDs;
  static auto fields() {
    return std::make_tuple(field("IDs", &RequestDelete::IDs, {.form = "ids", .binding = "required"}));
  }
};

// One rights row of a write: a user or group id and its level (a detail object sent with it is not used).
struct RequestRight {
  std::uint64_t ID = 0;
  std::int64_t AccessRight = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestRight::ID, {.json = "id"}),
                           field("AccessRight", &RequestRight::AccessRight, {.json = "access_right"}));
  }
};

struct UpdateRequest {
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Theme;
  std::optional<std::uint64_t> ThemeID;
  std::vector<RequestRight> Users;
  std::vector<RequestRight> Groups;
  static auto fields() {
    using R = UpdateRequest;
    return std::make_tuple(
        field("Name", &R::Name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}),
        field("Description", &R::Description, {.json = "description", .binding = "max=250", .mod = "trim"}),
        field("Icon", &R::Icon, {.json = "icon", .mod = "trim"}),
        field("Theme", &R::Theme, {.json = "theme", .mod = "trim"}),
        field("ThemeID", &R::ThemeID, {.json = "theme_id"}), field("Users", &R::Users, {.json = "users"}),
        field("Groups", &R::Groups, {.json = "groups"}));
  }
};
using CreateRequest = UpdateRequest;

class Handler {
 public:
  // A missing argument stops the start ("is nil!").
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::project_use_case::Interface> uc);
  void Copy(::tools::http::Context& c) const;
  void Create(::tools::http::Context& c) const;
  void DeleteMultiple(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void Filters(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void GetEmbeddedFilterAssociatedDataset(::tools::http::Context& c) const;
  void List(::tools::http::Context& c) const;
  void ReorderLayers(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::project_use_case::Interface> uc_;
};

}  // namespace dashboard::api::http::client_api::project
