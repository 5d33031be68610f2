#pragma once
// The layer routes of a project, under /api/v1/project/:id/layer.
//   GET /project/:id/layer?offset&limit&order_by&order_direction&name&search: {"rows": [layer with
//   access_right], "total": n}.
//   GET /project/:id/layer/:layer_id: the layer with bindings, display_bindings and access_right, unwrapped.
//   POST /project/:id/layer with name, layer_type, settings, bindings, display_bindings (header
//   Accept-Language names a layer sent without a name): {"row": the layer with its bindings}.
//   POST /project/:id/layer/:layer_id/copy: {"row": the copy with its bindings}.
//   PATCH /project/:id/layer/:layer_id with the fields of a create: {"row": the layer with its bindings}; an
//   absent settings keeps the items, an absent display_bindings removes the display bindings.
//   DELETE /project/:id/layer/:layer_id: 200 with an empty body.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/use-cases/layer-use-case/layer_use_case.hpp"

namespace dashboard::api::http::client_api::layer {

using ::tools::rest_service::field;

struct requestListUri {
  std::uint64_t ProjectID = 0;
  static auto fields() {
    return std::make_tuple(field("ProjectID", &requestListUri::ProjectID, {.uri = "id", .binding = "required,gt=0"}));
  }
};
using requestCreateUri = requestListUri;

struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy;
  std::string OrderDirection;
  std::string Name;
  std::string Search;
  static auto fields() {
    using R = RequestList;
    return std::make_tuple(
        field("Offset", &R::Offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &R::Limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &R::OrderBy, {.form = "order_by", .binding = "omitempty,oneof=name create_date update_date"}),
        field("OrderDirection", &R::OrderDirection, {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Name", &R::Name, {.form = "name", .mod = "trim"}), field("Search", &R::Search, {.form = "search"}));
  }
};

struct requestGet {
  std::uint64_t ProjectID = 0;
  std::uint64_t LayerID = 0;
  static auto fields() {
    return std::make_tuple(field("ProjectID", &requestGet::ProjectID, {.uri = "id", .binding = "required,gt=0"}),
                           field("LayerID", &requestGet::LayerID, {.uri = "layer_id", .binding = "required,gt=0"}));
  }
};
using RequestCopy = requestGet;
using requestParams = requestGet;
using requestDelete = requestGet;

// The body of a create or an edit; the lists are decoded from their JSON (null when absent).
struct RequestBody {
  std::string Name;
  std::string LayerType;
  nlohmann::json Settings;
  nlohmann::json Bindings;
  nlohmann::json DisplayBindings;
  static auto fields() {
    using R = RequestBody;
    return std::make_tuple(field("Name", &R::Name, {.json = "name", .mod = "trim"}),
                           field("LayerType", &R::LayerType, {.json = "layer_type"}),
                           field("Settings", &R::Settings, {.json = "settings"}),
                           field("Bindings", &R::Bindings, {.json = "bindings"}),
                           field("DisplayBindings", &R::DisplayBindings, {.json = "display_bindings"}));
  }
};
using RequestBodyUpdate = RequestBody;

class Handler {
 public:
  void Copy(::tools::http::Context& c) const;
  void Create(::tools::http::Context& c) const;
  void Delete(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void List(::tools::http::Context& c) const;

  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::layer_use_case::UseCase> uc);

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::layer_use_case::UseCase> uc_;
};

// A missing argument stops the start ("is nil!").
std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                    std::shared_ptr<internal::use_cases::layer_use_case::UseCase> uc);

}  // namespace dashboard::api::http::client_api::layer
