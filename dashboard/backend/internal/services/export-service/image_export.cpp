/*
 * Turns a dashboard page into a picture through the remote renderer and, for a PDF, places that
 * picture on a single page. A payload, if there is one, is saved under a random key first, and the
 * key travels in the URL's query. PNG and JPEG results are passed on as the renderer's stream,
 * while a PDF needs the whole picture in memory. The PDF library reports errors through a callback
 * into a shared failure record, which the drawing steps check before they go on.
 */
#include "dashboard/backend/internal/services/export-service/image_export.hpp"

#include <hpdf.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::services::export_service {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::Result;

namespace {

// 72 points and 25.4 mm make an inch, so 210 mm come to about 595.3 points.
constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr float kPointsPerPixel = 0.75F;  // 96 pixels per inch

// The document's first failure; later steps are skipped once there is one.
struct Failure {
  std::optional<std::string> first;
  // Keeps the earliest message, since later errors are often just consequences of it.
  void set(std::string what) {
    if (!first) first = std::move(what);
  }
};

// Called by the library with the pointer given to HPDF_New. It only records and returns, so the
// failing library call returns too and its caller must check the record.
void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
  static_cast<Failure*>(user_data)->set(fmt::format("pdf writer error 0x{:04X} (detail {})", error_no, detail_no));
}

Error output_failed(std::string why) {
  return Error(std::move(why)).wrap("export_service exportService ExportImage Output failed");
}

}  // namespace

Result<std::string> AddPayloadKey(const std::string& url, const std::string& key) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return std::unexpected(tools::server_errors::ServiceError(tools::server_errors::kBadRequest, "Bad request",
                                                              "failed to parse request URL", 400)
                               .with_source(Error(parsed.error().message()))
                               .error());
  }
  // The parse result only refers to the input text; editing needs this owning copy.
  boost::urls::url u(*parsed);
  auto values = tools::http::message::parse_query(u.has_query() ? std::string_view(u.encoded_query()) : "");
  // Appends instead of replacing, so a "hash" already in the query is kept: "/d?x=1" with key "ab"
  // gains hash=ab beside x=1.
  values["hash"].push_back(key);
  u.set_encoded_query(tools::http::message::encode_query(values));
  return std::string(u.buffer());
}

Result<std::string> PngPagePdf(const std::string& png, double width_mm, double height_mm) {
  Failure failure;
  HPDF_Doc pdf = HPDF_New(on_error, &failure);
  if (pdf == nullptr) return fail(output_failed("pdf writer cannot start"));
  HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
  HPDF_Page page = HPDF_AddPage(pdf);
  if (page != nullptr) {
    // Written as !(x > 0) so that NaN is caught as well; with the infinity checks, any unusable
    // side gives A4 for both.
    if (!(width_mm > 0) || !(height_mm > 0) || !std::isfinite(width_mm) || !std::isfinite(height_mm)) {
      width_mm = 210;
      height_mm = 297;
    }
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width_mm * kPointsPerMm));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height_mm * kPointsPerMm));
  }
  HPDF_Image image = nullptr;
  if (!failure.first && page != nullptr) {
    image = HPDF_LoadPngImageFromMem(pdf, reinterpret_cast<const HPDF_BYTE*>(png.data()),
                                     static_cast<HPDF_UINT>(png.size()));
  }
  if (!failure.first && image == nullptr) failure.set("the picture is not a PNG");
  if (!failure.first) {
    const float w = static_cast<float>(HPDF_Image_GetWidth(image)) * kPointsPerPixel;
    const float h = static_cast<float>(HPDF_Image_GetHeight(image)) * kPointsPerPixel;
    // PDF coordinates start at the bottom left, so the picture's lower edge goes at page height
    // minus picture height to put it at the top. A picture 400 pixels high is 300 points.
    HPDF_Page_DrawImage(page, image, 0, HPDF_Page_GetHeight(page) - h, w, h);
  }
  std::string out;
  if (!failure.first && HPDF_SaveToStream(pdf) == HPDF_OK) {
    out.resize(HPDF_GetStreamSize(pdf));
    auto n = static_cast<HPDF_UINT32>(out.size());
    // Reading has to start at the beginning of the saved stream. n goes in as the room available
    // and comes back as the bytes read.
    HPDF_ResetStream(pdf);
    // A status other than OK counts as a failure only if the byte count also falls short.
    if (HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(out.data()), &n) != HPDF_OK && n != out.size())
      failure.set("pdf stream cannot be read");
    out.resize(n);
  } else {
    failure.set("pdf cannot be written");
  }
  // Reached on success and failure alike, so the document is freed once on either path.
  HPDF_Free(pdf);
  if (failure.first) return fail(output_failed(*failure.first));
  return out;
}

ImageExporter::ImageExporter(tools::remote::renderer_client::RendererHTTPClientPtr renderer,
                             std::shared_ptr<repository::RendererRepo> payloads,
                             std::shared_ptr<tools::logging::Logger> log)
    : renderer_(tools::di::NotNil(std::move(renderer))),
      payloads_(tools::di::NotNil(std::move(payloads))),
      log_(tools::di::NotNil(std::move(log))) {}

Result<std::unique_ptr<std::istream>> ImageExporter::ExportImage(const tools::platform::Ctx& ctx,
                                                                 const ExportToImage& e) const {
  std::string url = e.Url;
  if (e.Payload) {
    // A fresh key for each export keeps simultaneous exports from sharing a payload.
    const std::string key = boost::uuids::to_string(boost::uuids::random_generator()());
    if (auto st = payloads_->SavePayload(key, *e.Payload); !st)
      return fail(st.error().wrap("export_service exportService ExportImage SavePayload failed"));
    url = KV_TRY(AddPayloadKey(e.Url, key));
  }
  // A PDF is rendered as PNG, because PngPagePdf loads only that format; any unknown type falls
  // back to PNG too.
  const std::string type = e.ExportTo == "png" || e.ExportTo == "jpeg" ? e.ExportTo : "png";
  // A side of 0 or less is no window size: the renderer's own applies.
  auto side = [](const std::optional<std::int64_t>& v) { return v && *v > 0 ? v : std::nullopt; };
  auto picture = renderer_->RenderImage(ctx, {.key = e.Filename,
                                              .url = url,
                                              .type = type,
                                              .selector = e.Selector,
                                              .height = side(e.Height),
                                              .width = side(e.Width)});
  if (!picture) return fail(picture.error().wrap("export_service exportService ExportImage RenderImage failed"));
  if (e.ExportTo != "pdf") return std::move(*picture);

  // A page the picture's size at the export's dpi; a size that comes out 0 or less, or not a number (a dpi
  // of 0), gives an A4 page.
  if (!e.Dpi || !e.Width || !e.Height) return fail(output_failed("a PDF needs the width, height and dpi"));
  // Example: 960 pixels at 96 dpi are 254 mm, or 720 points, which equals the picture's 960 ×
  // 0.75. At another dpi the page size changes but the picture's does not.
  const double per_mm = static_cast<double>(*e.Dpi) / 25.4;
  const double width_mm = static_cast<double>(*e.Width) / per_mm;
  const double height_mm = static_cast<double>(*e.Height) / per_mm;
  std::string png((std::istreambuf_iterator<char>(**picture)), std::istreambuf_iterator<char>());
  // A read error is logged and does not end the export here.
  if ((*picture)->bad()) log_->errorf("export_service exportService ExportImage Close failed: read error");
  picture->reset();
  auto pdf = KV_TRY(PngPagePdf(png, width_mm, height_mm));
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(pdf)));
}

}  // namespace dashboard::internal::services::export_service
