#pragma once
// Converts a screenshot between PNG and JPEG (quality 75, baseline).
#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace services::renderer::image_converter {

using tools::platform::Result;

// "png", "jpeg" or "jpg".
using ImageType = std::string;

class Service {
 public:
  virtual ~Service() = default;
  // The data unchanged when to is empty or equal to from.
  virtual Result<std::string> ConvertImage(const std::string& data, const ImageType& from, const ImageType& to) = 0;
};

std::shared_ptr<Service> NewService();

// True for "", "png", "jpeg" and "jpg".
bool Supported(const std::string& type);

// Decoded pixels, three bytes (RGB) per pixel (tests and the converter).
struct Pixels {
  int width = 0, height = 0;
  std::string rgb;
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};
Result<Pixels> DecodePNG(const std::string& data);
Result<Pixels> DecodeJPEG(const std::string& data);

}  // namespace services::renderer::image_converter
