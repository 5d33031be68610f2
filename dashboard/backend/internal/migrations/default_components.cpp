#include "dashboard/backend/internal/migrations/default_components.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace dashboard::internal::migrations {
namespace {

class Unavailable final : public DefaultComponents {
 public:
  ::tools::platform::Status install(::migrations::Tx&, const std::string& path) override {
    return std::unexpected(
        ::tools::platform::Error("default components: component service unavailable, package " + path));
  }
  ::tools::platform::Status update(::migrations::Tx&, const std::string& path, std::int64_t) override {
    return std::unexpected(
        ::tools::platform::Error("default components: component service unavailable, package " + path));
  }
};

}  // namespace

std::shared_ptr<DefaultComponents> unavailable_default_components() { return std::make_shared<Unavailable>(); }

std::string package_key(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace dashboard::internal::migrations

namespace dashboard::internal::migrations {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

}  // namespace dashboard::internal::migrations
