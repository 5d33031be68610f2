#pragma once
// Image exports: a front-end page rendered by the renderer service as PNG or JPEG, or a one-page PDF
// holding the PNG at its natural size. A payload the page needs is parked in the payload store under a
// new random key, passed to the page as the query parameter "hash"; the page fetches it back once.
//
//   ImageExporter images(renderer_client, payloads);
//   auto stream = images.ExportImage(ctx, {.Url = page, .ExportTo = "pdf", .Width = 960, .Height = 540,
//                                           .Dpi = 96});          // the caller reads it to the end

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/renderer-client/client.hpp"
#include "dashboard/backend/internal/repository/renderer_repo.hpp"

namespace dashboard::internal::services::export_service {

struct ExportToImage {
  std::string Filename;                // the renderer's request key
  std::string Url;                     // the page
  std::string Selector;                // the element the renderer waits for
  std::string ExportTo;                // "png", "jpeg" or "pdf"; anything else renders a PNG
  std::optional<std::string> Payload;  // raw JSON
  std::optional<std::int64_t> Width;
  std::optional<std::int64_t> Height;
  std::optional<std::int64_t> Dpi;  // the PDF's
};

// The address with `key` added to the values of "hash" and its query written again with the names sorted;
// a fragment stays at its end. An address that does not parse is the "bad request" / 400 error "failed
// to parse request URL".
tools::platform::Result<std::string> AddPayloadKey(const std::string& url, const std::string& key);

// One page of `width_mm` x `height_mm` (A4 when either is not above 0 or not a number) with the PNG
// drawn at its top-left corner at 96 pixels per inch. A picture that is not a PNG fails with "export_service
// exportService ExportImage Output failed".
tools::platform::Result<std::string> PngPagePdf(const std::string& png, double width_mm, double height_mm);

class ImageExporter {
 public:
  // A missing argument stops the start ("is nil!").
  ImageExporter(tools::remote::renderer_client::RendererHTTPClientPtr renderer,
                std::shared_ptr<repository::RendererRepo> payloads, std::shared_ptr<tools::logging::Logger> log);

  tools::platform::Result<std::unique_ptr<std::istream>> ExportImage(const tools::platform::Ctx& ctx,
                                                                     const ExportToImage& e) const;

 private:
  tools::remote::renderer_client::RendererHTTPClientPtr renderer_;
  std::shared_ptr<repository::RendererRepo> payloads_;
  std::shared_ptr<tools::logging::Logger> log_;
};

}  // namespace dashboard::internal::services::export_service
