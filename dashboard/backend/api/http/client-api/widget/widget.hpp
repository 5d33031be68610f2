#pragma once
// The widget routes: list, read, information, dataset, create, edit and delete.
//
//   GET    /widget                         rows, total, users (owners), components
//   GET    /widget/:id[?layer_id=]         row, component
//   GET    /widget/:id/info[?layer_id=]    name, owner, update_date, create_date, datasets
//   GET    /widget/:id/dataset/:dataset_id the manager's dataset record
//   POST   /widget                         id, create_date
//   PATCH  /widget/:id                     empty body
//   DELETE /widget?ids=...                 empty body
//
// Share-link visitors (GET only, with the link creator's rights) reach only widgets placed on a layer of
// the shared project; the list needs a layer_id of that project and holds only that layer's widgets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/use-cases/widget-use-case/widget_use_case.hpp"

namespace dashboard::api::http::client_api::widget {

using ::tools::rest_service::field;

struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Search;
  std::string Name;
  std::string Description;
  std::optional<std::vector<std::uint64_t>> IncludeIDs;
  std::uint64_t LayerID = 0;
  static auto fields() {
    return std::make_tuple(
        field("Offset", &RequestList::Offset, {.form = "offset", .binding = "gte=0"}),
        field("Limit", &RequestList::Limit, {.form = "limit", .binding = "gte=1,lte=250"}),
        field("OrderBy", &RequestList::OrderBy,
              {.form = "order_by", .binding = "omitempty,oneof=name description create_date update_date"}),
        field("OrderDirection", &RequestList::OrderDirection,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Search", &RequestList::Search, {.form = "search"}),
        field("Name", &RequestList::Name, {.form = "name", .mod = "trim"}),
        field("Description", &RequestList::Description, {.form = "description", .mod = "trim"}),
        field("IncludeIDs", &RequestList::IncludeIDs, {.form = "include_ids"}),
        field("LayerID", &RequestList::LayerID, {.form = "layer_id", .binding = "gte=0"}));
  }
};

struct RequestURI {
  std::uint64_t WidgetID = 0;
  static auto fields() {
    return std::make_tuple(field("WidgetID", &RequestURI::WidgetID, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct RequestLayer {
  std::uint64_t LayerID = 0;
  static auto fields() {
    return std::make_tuple(field("LayerID", &RequestLayer::LayerID, {.form = "layer_id", .binding = "gte=0"}));
  }
};

struct RequestWidgetDataset {
  std::uint64_t WidgetID = 0;
  std::uint64_t DatasetId = 0;
  static auto fields() {
    return std::make_tuple(
        field("WidgetID", &RequestWidgetDataset::WidgetID, {.uri = "id", .binding = "required,gt=0"}),
        field("DatasetId", &RequestWidgetDataset::DatasetId, {.uri = "dataset_id"}));
  }
};

struct CreateRequest {
  std::string Name;
  std::string Description;
  std::string NameAlignment;
  std::string DescriptionAlignment;
  std::uint64_t ComponentID = 0;
  nlohmann::json ViewOptions;
  nlohmann::json DataOptions;
  nlohmann::json Users;
  nlohmann::json Groups;
  static auto fields() {
    return std::make_tuple(
        field("Name", &CreateRequest::Name, {.json = "name", .binding = "required,min=1,max=250", .mod = "trim"}),
        field("Description", &CreateRequest::Description, {.json = "description", .binding = "max=250", .mod = "trim"}),
        field("NameAlignment", &CreateRequest::NameAlignment, {.json = "name_alignment", .mod = "trim"}),
        field("DescriptionAlignment", &CreateRequest::DescriptionAlignment,
              {.json = "description_alignment", .mod = "trim"}),
        field("ComponentID", &CreateRequest::ComponentID, {.json = "component_id", .binding = "required"}),
        field("ViewOptions", &CreateRequest::ViewOptions, {.json = "view_options"}),
        field("DataOptions", &CreateRequest::DataOptions, {.json = "data_options"}),
        field("Users", &CreateRequest::Users, {.json = "users"}),
        field("Groups", &CreateRequest::Groups, {.json = "groups"}));
  }
};

// The form a PATCH body is checked against; the values stored are those of the body as received.
struct UpdateRequest {
  std::optional<std::string> Name;
  std::string Description;
  std::string NameAlignment;
  std::string DescriptionAlignment;
  std::optional<std::uint64_t> ComponentID;
  nlohmann::json ViewOptions;
  nlohmann::json DataOptions;
  nlohmann::json Users;
  nlohmann::json Groups;
  static auto fields() {
    return std::make_tuple(
        field("Name", &UpdateRequest::Name, {.json = "name", .binding = "omitempty,min=1,max=250", .mod = "trim"}),
        field("Description", &UpdateRequest::Description, {.json = "description", .binding = "max=250", .mod = "trim"}),
        field("NameAlignment", &UpdateRequest::NameAlignment, {.json = "name_alignment", .mod = "trim"}),
        field("DescriptionAlignment", &UpdateRequest::DescriptionAlignment,
              {.json = "description_alignment", .mod = "trim"}),
        field("ComponentID", &UpdateRequest::ComponentID, {.json = "component_id"}),
        field("ViewOptions", &UpdateRequest::ViewOptions, {.json = "view_options"}),
        field("DataOptions", &UpdateRequest::DataOptions, {.json = "data_options"}),
        field("Users", &UpdateRequest::Users, {.json = "users"}),
        field("Groups", &UpdateRequest::Groups, {.json = "groups"}));
  }
};

struct RequestDelete {
  std::vector<std::uint64_t> IDs;
  static auto fields() {
    return std::make_tuple(field("IDs", &RequestDelete::IDs, {.form = "ids", .binding = "required,min=1"}));
  }
};

// What a share-link visitor may reach: the projects whose layers place a widget, the project of a layer and
// the widgets a layer places.
struct ShareScope {
  std::shared_ptr<internal::repository::db::ProjectRepo> projects;
  std::shared_ptr<internal::repository::db::LayerRepo> layers;
};

class Handler {
 public:
  // A missing argument stops the start ("is nil!").
  Handler(std::shared_ptr<internal::use_cases::widget_use_case::Interface> uc,
          std::shared_ptr<::tools::rest_service::Service> rest, ShareScope share);

  void List(::tools::http::Context& c) const;
  void GetWidget(::tools::http::Context& c) const;
  void GetWidgetInfo(::tools::http::Context& c) const;
  void GetWidgetDataset(::tools::http::Context& c) const;
  void CreateWidget(::tools::http::Context& c) const;
  void EditWidget(::tools::http::Context& c) const;
  void DeleteMultiple(::tools::http::Context& c) const;

 private:
  // False (answered 403) when a share-link visitor asks for a widget outside the shared project.
  bool widget_in_share(::tools::http::Context& c, const ::tools::user_context::UserContext& uc,
                       std::uint64_t widget_id) const;

  std::shared_ptr<internal::use_cases::widget_use_case::Interface> uc_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  ShareScope share_;
};

}  // namespace dashboard::api::http::client_api::widget
