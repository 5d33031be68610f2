/*
 * Turns a list of encoded images into the bytes of one PDF held in memory. libharu reports errors
 * through a callback that records the first one in a Failure and returns, so the export loop tests
 * that record between steps instead of unwinding. PNG and JPEG bytes go straight to the library,
 * while a GIF is first decoded by giflib into raw RGB. Cleanup of the document comes after success
 * and failure have joined again, and the recorded failure then decides the result.
 */
#include "manager/backend/internal/services/pdf-service/pdf_service.hpp"

#include <gif_lib.h>
#include <hpdf.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace manager::internal::services::pdf_service {

using ::tools::platform::Error;
using ::tools::platform::fail;

namespace {

// Points per pixel at 96 pixels per inch.
constexpr float kPointsPerPixel = 0.75F;

// The document's first failure; later steps are skipped once there is one.
struct Failure {
  std::optional<std::string> first;
  // Keeps the earliest cause: later calls change nothing, so callers can add a general message
  // without first testing for a specific one.
  void set(std::string what) {
    if (!first) first = std::move(what);
  }
};

// Returns normally, so the libharu call that failed goes on to return null or an error status to
// its caller.
void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
  static_cast<Failure*>(user_data)->set(fmt::format("pdf writer error 0x{:04X} (detail {})", error_no, detail_no));
}

struct GifSource {
  const std::string* bytes;
  std::size_t at = 0;
};

// Returns fewer bytes than asked near the end and 0 once the input is used up. With 10 bytes, at =
// 8 and n = 5, it copies 2 and moves at to 10.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t left = src->bytes->size() - src->at;
  const std::size_t take = std::min(left, static_cast<std::size_t>(n));
  std::memcpy(out, src->bytes->data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

// The first frame of a GIF as 8-bit RGB (transparent pixels white).
struct Rgb {
  std::string pixels;
  unsigned width = 0, height = 0;
};

std::optional<Rgb> decode_gif(const std::string& bytes, std::string& why) {
  // giflib keeps a pointer to src as its UserData, so src has to live until DGifCloseFile.
  GifSource src{&bytes};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &err);
  if (gif == nullptr) {
    why = std::string("gif: ") + GifErrorString(err);
    return std::nullopt;
  }
  std::optional<Rgb> out;
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1 || gif->SWidth <= 0 || gif->SHeight <= 0) {
    // GifErrorString gives null when there is no error code, as when decoding worked but found no
    // frame; the fixed text covers that.
    why = std::string("gif: ") + (GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "no image");
  } else {
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's own color map takes precedence over the file's shared one.
    const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    GraphicsControlBlock gcb{};
    // A frame without a graphics control extension leaves gcb untouched. Left at zero, the field
    // would make color index 0 transparent.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, 0, &gcb);
    if (map == nullptr) {
      why = "gif: no color map";
    } else {
      Rgb rgb;
      rgb.width = static_cast<unsigned>(gif->SWidth);
      rgb.height = static_cast<unsigned>(gif->SHeight);
      // The canvas starts white and has the size of the whole screen, so skipped pixels and areas
      // the frame does not cover stay white.
      rgb.pixels.assign(std::size_t(rgb.width) * rgb.height * 3, '\xff');
      const auto& d = frame.ImageDesc;
      for (int y = 0; y < d.Height; ++y) {
        for (int x = 0; x < d.Width; ++x) {
          const int px = d.Left + x, py = d.Top + y;
          // A frame may reach past the screen; those pixels are clipped, which keeps the write
          // below inside the buffer.
          if (px < 0 || py < 0 || px >= gif->SWidth || py >= gif->SHeight) continue;
          const int index = frame.RasterBits[y * d.Width + x];
          if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
          const GifColorType c = map->Colors[index];
          // Three bytes per pixel, row by row: at width 10, the pixel x = 3, y = 2 starts at (2 *
          // 10 + 3) * 3 = 69.
          const std::size_t at = (std::size_t(py) * rgb.width + std::size_t(px)) * 3;
          rgb.pixels[at] = static_cast<char>(c.Red);
          rgb.pixels[at + 1] = static_cast<char>(c.Green);
          rgb.pixels[at + 2] = static_cast<char>(c.Blue);
        }
      }
      out = std::move(rgb);
    }
  }
  DGifCloseFile(gif, &err);
  return out;
}

class PdfService final : public Service {
 public:
  Result<std::string> ExportImages(const Ctx&, const std::vector<RequestExportImages>& images) override {
    // The error callback holds a pointer to this object, so it must outlive pdf.
    Failure failure;
    HPDF_Doc pdf = HPDF_New(on_error, &failure);
    if (pdf == nullptr)
      return fail(Error("pdf writer cannot start").wrap("pdf_service service ExportImages Output failed"));
    HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
    auto add_page = [&]() -> HPDF_Page {
      HPDF_Page page = HPDF_AddPage(pdf);
      if (page != nullptr) HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_LANDSCAPE);
      return page;
    };
    for (const auto& img : images) {
      if (failure.first) break;
      HPDF_Page page = add_page();
      if (failure.first || page == nullptr) break;
      const auto* data = reinterpret_cast<const HPDF_BYTE*>(img.ImageData.data());
      const auto size = static_cast<HPDF_UINT>(img.ImageData.size());
      HPDF_Image image = nullptr;
      std::string type = img.FileType;
      // Matching ignores case, so "JPEG" works; the error message below still shows the caller's
      // spelling.
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
      if (type == "png") {
        image = HPDF_LoadPngImageFromMem(pdf, data, size);
      } else if (type == "jpg" || type == "jpeg") {
        image = HPDF_LoadJpegImageFromMem(pdf, data, size);
      } else if (type == "gif") {
        std::string why;
        if (auto rgb = decode_gif(img.ImageData, why)) {
          image = HPDF_LoadRawImageFromMem(pdf, reinterpret_cast<const HPDF_BYTE*>(rgb->pixels.data()), rgb->width,
                                           rgb->height, HPDF_CS_DEVICE_RGB, 8);
        } else {
          failure.set(why);
        }
      } else {
        failure.set(fmt::format("unsupported image format \"{}\"", img.FileType));
      }
      if (failure.first || image == nullptr) {
        // Takes effect when the loader returned null without reporting anything; a cause already
        // recorded stays.
        failure.set("image cannot be read");
        break;
      }
      const float w = static_cast<float>(HPDF_Image_GetWidth(image)) * kPointsPerPixel;
      const float h = static_cast<float>(HPDF_Image_GetHeight(image)) * kPointsPerPixel;
      // PDF coordinates start at the bottom left, hence the subtraction. An image 48 pixels high
      // is 36 pt, so its bottom sits at about 595 - 36 = 559; one of 900 pixels is 675 pt and gets
      // a negative y of about -80.
      HPDF_Page_DrawImage(page, image, 0, HPDF_Page_GetHeight(page) - h, w, h);
    }
    if (!failure.first && images.empty()) add_page();
    std::string out;
    if (!failure.first && HPDF_SaveToStream(pdf) == HPDF_OK) {
      out.resize(HPDF_GetStreamSize(pdf));
      auto n = static_cast<HPDF_UINT32>(out.size());
      // Rewinds the stream so that reading starts at the document's first byte.
      HPDF_ResetStream(pdf);
      if (HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(out.data()), &n) != HPDF_OK && n != out.size()) {
        failure.set("pdf stream cannot be read");
      }
      out.resize(n);
    } else {
      failure.set("pdf cannot be written");
    }
    HPDF_Free(pdf);
    if (failure.first) return fail(Error(*failure.first).wrap("pdf_service service ExportImages Output failed"));
    return out;
  }
};

}  // namespace

std::shared_ptr<Service> NewPDFService() { return std::make_shared<PdfService>(); }

}  // namespace manager::internal::services::pdf_service
