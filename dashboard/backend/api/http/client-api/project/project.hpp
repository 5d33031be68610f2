#pragma once
// The project routes under /api/v1/project.
//   GET /project/:id: {"row": the project with its layers, rights rows, the caller's level and owner}.
//   DELETE /project?ids=..&ids=..: 200 with an empty body.
//   POST /project/:id/reorder-layers with a bare array of layer ids (or null): {"row": the project with its
//   layers in the new order}.

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

namespace dashboard::api::http::client_api::project {

using ::tools::rest_service::field;

struct RequestURI {
  std::uint64_t ID = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestURI::ID, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct RequestDelete {
  std::vector<std::uint64_t> IDs;
  static auto fields() {
    return std::make_tuple(field("IDs", &RequestDelete::IDs, {.form = "ids", .binding = "required"}));
  }
};

class Handler {
 public:
  // A missing argument stops the start ("is nil!").
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::project_use_case::Interface> uc);
  void DeleteMultiple(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void ReorderLayers(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::project_use_case::Interface> uc_;
};

}  // namespace dashboard::api::http::client_api::project
