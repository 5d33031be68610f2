#pragma once
// The project export routes; each answers 200 with an empty body once its export is queued (the file and
// its notification follow).
//   POST /project/:id/export-element-data {"name", "export_to", "data_request"}
//   POST /project/:id/export-layer-data {"name", "export_to": "xlsx", "exports": [{"name", "data_request"}]}
//   POST /project/:id/export-image {"name", "url", "selector", "export_to": png|jpeg|pdf, "payload",
//                                   "image_width", "image_height", "dpi"}
// The export keeps the caller's access snapshot on a context of its own: the request's end does not stop it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

namespace dashboard::api::http::client_api::project {

struct RequestExport {
  std::string Name;
  std::string ExportTo;
  std::optional<nlohmann::json> DataRequest;
  static auto fields() {
    using R = RequestExport;
    using ::tools::rest_service::field;
    return std::make_tuple(field("Name", &R::Name, {.json = "name", .binding = "required"}),
                           field("ExportTo", &R::ExportTo, {.json = "export_to", .binding = "required"}),
                           field("DataRequest", &R::DataRequest, {.json = "data_request", .binding = "required"}));
  }
};

struct RequestExportEntry {
  std::string Name;
  std::optional<nlohmann::json> DataRequest;
  static auto fields() {
    using R = RequestExportEntry;
    using ::tools::rest_service::field;
    return std::make_tuple(field("Name", &R::Name, {.json = "name", .binding = "required"}),
                           field("DataRequest", &R::DataRequest, {.json = "data_request", .binding = "required"}));
  }
};

struct RequestExportData {
  std::string Name;
  std::string ExportTo;
  std::vector<RequestExportEntry> Exports;
  static auto fields() {
    using R = RequestExportData;
    using ::tools::rest_service::field;
    return std::make_tuple(field("Name", &R::Name, {.json = "name", .binding = "required"}),
                           field("ExportTo", &R::ExportTo, {.json = "export_to", .binding = "required,oneof=xlsx"}),
                           field("Exports", &R::Exports, {.json = "exports", .binding = "required,dive"}));
  }
};

struct RequestExportImage {
  std::string Name;
  std::string Url;
  std::string Selector;
  std::string ExportTo;
  std::optional<nlohmann::json> Payload;
  std::optional<std::int64_t> ImageHeight;
  std::optional<std::int64_t> ImageWidth;
  std::optional<std::int64_t> Dpi;
  static auto fields() {
    using R = RequestExportImage;
    using ::tools::rest_service::field;
    return std::make_tuple(
        field("Name", &R::Name, {.json = "name", .binding = "required"}),
        field("Url", &R::Url, {.json = "url", .binding = "required"}),
        field("Selector", &R::Selector, {.json = "selector", .binding = "required"}),
        field("ExportTo", &R::ExportTo, {.json = "export_to", .binding = "required,oneof=png jpeg pdf"}),
        field("Payload", &R::Payload, {.json = "payload"}),
        field("ImageHeight", &R::ImageHeight, {.json = "image_height"}),
        field("ImageWidth", &R::ImageWidth, {.json = "image_width"}), field("Dpi", &R::Dpi, {.json = "dpi"}));
  }
};

class ExportHandler {
 public:
  // A missing argument stops the start ("is nil!").
  ExportHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                std::shared_ptr<internal::use_cases::project_use_case::Exports> exports);
  void ExportElementData(::tools::http::Context& c) const;
  void ExportLayerData(::tools::http::Context& c) const;
  void ExportSingleImage(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::project_use_case::Exports> exports_;
};

}  // namespace dashboard::api::http::client_api::project
