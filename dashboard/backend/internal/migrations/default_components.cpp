#include "dashboard/backend/internal/migrations/default_components.hpp"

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
