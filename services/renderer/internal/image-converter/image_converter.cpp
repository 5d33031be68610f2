/*
 * Re-encodes a picture by decoding it to packed RGB pixels and encoding those in the target
 * format, so PNG and JPEG meet only in the Pixels record. libpng's simplified API does the PNG
 * side and TurboJPEG the JPEG side. Failures come back as a Result with a general message, and the
 * library handles are released on those paths as well. Converter keeps no state between calls.
 */
#include "services/renderer/internal/image-converter/image_converter.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include <fmt/format.h>

namespace services::renderer::image_converter {

using tools::platform::fail;

namespace {

std::string unsupported(const std::string& t) {
  return fmt::format("unsupported encoding {}, valid options are [png, jpeg, jpg]", t);
}
bool is_jpeg(const std::string& t) { return t == "jpeg" || t == "jpg"; }

// Writes in two passes: with a null buffer libpng only reports the size needed, and the second
// call fills a buffer of that size. A row stride of 0 means rows packed without padding, as Pixels
// stores them.
Result<std::string> EncodePNG(const Pixels& p) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(p.width);
  img.height = static_cast<png_uint_32>(p.height);
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, p.rgb.data(), 0, nullptr))
    return fail("unable to encode image");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, p.rgb.data(), 0, nullptr))
    return fail("unable to encode image");
  // The second call sets size to the bytes really written, so the string is cut to that length.
  out.resize(size);
  return out;
}

Result<std::string> EncodeJPEG(const Pixels& p) {
  tjhandle h = tjInitCompress();
  if (!h) return fail("unable to encode image");
  // A null buffer lets TurboJPEG allocate the output itself. It must be given back with tjFree,
  // after the bytes are copied out.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h, reinterpret_cast<const unsigned char*>(p.rgb.data()), p.width, 0, p.height, TJPF_RGB, &buf,
                       &size, TJSAMP_420, 75, 0);
  std::string out;
  if (rc == 0) out.assign(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  if (rc != 0) return fail("unable to encode image");
  return out;
}

class Converter final : public Service {
 public:
  Result<std::string> ConvertImage(const std::string& data, const ImageType& from, const ImageType& to) override {
    // This shortcut returns the bytes without decoding them, so bad data passes through unnoticed.
    // It compares names, not formats: "jpg" to "jpeg" is decoded and encoded again, with the loss
    // that brings.
    if (to.empty() || to == from) return data;
    Result<Pixels> px = fail("");
    if (from == "png") {
      px = DecodePNG(data);
    } else if (is_jpeg(from)) {
      px = DecodeJPEG(data);
    } else {
      return fail(unsupported(to));
    }
    if (!px) return fail("unable to decode image");
    if (to == "png") return EncodePNG(*px);
    if (is_jpeg(to)) return EncodeJPEG(*px);
    return fail(unsupported(to));
  }
};

}  // namespace

bool Supported(const std::string& t) { return t.empty() || t == "png" || is_jpeg(t); }

Result<Pixels> DecodePNG(const std::string& data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return fail("unable to decode image");
  // Set after the header is read and before PNG_IMAGE_SIZE, which depends on it. A picture of 2 by
  // 3 pixels then needs 2 * 3 * 3 = 18 bytes, whatever the file's own colour type.
  img.format = PNG_FORMAT_RGB;
  Pixels p;
  p.width = static_cast<int>(img.width);
  p.height = static_cast<int>(img.height);
  p.rgb.resize(PNG_IMAGE_SIZE(img));
  // RGB output has no alpha channel, so libpng blends transparent parts onto this colour.
  png_color white{255, 255, 255};  // what a transparent pixel shows
  if (!png_image_finish_read(&img, &white, p.rgb.data(), 0, nullptr)) {
    png_image_free(&img);
    return fail("unable to decode image");
  }
  return p;
}

Result<Pixels> DecodeJPEG(const std::string& data) {
  tjhandle h = tjInitDecompress();
  if (!h) return fail("unable to decode image");
  int w = 0, hgt = 0, sub = 0, cs = 0;
  auto src = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(h, src, data.size(), &w, &hgt, &sub, &cs) != 0) {
    tjDestroy(h);
    return fail("unable to decode image");
  }
  Pixels p;
  p.width = w;
  p.height = hgt;
  // The cast comes first so that the product is computed in size_t: 30000 by 30000 pixels need
  // 2,700,000,000 bytes, more than a 32-bit int holds.
  p.rgb.resize(static_cast<std::size_t>(w) * hgt * 3);
  int rc = tjDecompress2(h, src, data.size(), reinterpret_cast<unsigned char*>(p.rgb.data()), w, 0, hgt, TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) return fail("unable to decode image");
  return p;
}

std::shared_ptr<Service> NewService() { return std::make_shared<Converter>(); }

}  // namespace services::renderer::image_converter
