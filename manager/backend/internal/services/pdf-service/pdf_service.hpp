#pragma once
// Images to one PDF document, one image per page: landscape A4 pages (842 x 595 pt), each image at its
// natural size (a pixel is 1/96 inch: 0.75 pt) with its top-left corner at the page's top-left corner;
// an image larger than the page runs off it. An empty list gives one blank page.
//
//   auto pdf = NewPDFService();
//   auto bytes = pdf->ExportImages(ctx, {{png_bytes, "png"}, {jpeg_bytes, "jpg"}});
//
// Rules:
// - The format is the caller's `FileType` ("png", "jpg", "jpeg", "gif"), never guessed from the bytes.
// - The writer's first failure (a format it does not support or an empty one, bytes that cannot be
//   decoded) is remembered and every later step is skipped; the call then fails with "pdf_service service
//   ExportImages Output failed" wrapping that failure. No step unwinds by a long jump.

#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::services::pdf_service {

using ::tools::platform::Ctx;
using ::tools::platform::Result;

struct RequestExportImages {
  std::string ImageData;
  std::string FileType;
};

class Service {
 public:
  virtual ~Service() = default;
  // The PDF document's bytes.
  virtual Result<std::string> ExportImages(const Ctx& ctx, const std::vector<RequestExportImages>& images) = 0;
};

std::shared_ptr<Service> NewPDFService();

}  // namespace manager::internal::services::pdf_service
