#pragma once
// What the component migrations need of the component service: install a system component package and
// update a stored component from one. The migrations decide which packages and when; the operations run
// in the migration's transaction.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/migrations/migration.hpp"

namespace dashboard::internal::migrations {

class DefaultComponents {
 public:
  virtual ~DefaultComponents() = default;
  // Installs the package at path as a new default component.
  virtual ::tools::platform::Status install(::migrations::Tx& tx, const std::string& path) = 0;
  // Updates the stored component from the package at path.
  virtual ::tools::platform::Status update(::migrations::Tx& tx, const std::string& path,
                                           std::int64_t component_id) = 0;
};

// Stands in until the component service exists: every call fails.
std::shared_ptr<DefaultComponents> unavailable_default_components();

// The key of a package: its file name without the extension ("dir/map.zip" gives "map").
std::string package_key(const std::string& path);

}  // namespace dashboard::internal::migrations

namespace dashboard::internal::migrations {

// Standard base64 with its padding.
std::string base64(std::string_view bytes);

}  // namespace dashboard::internal::migrations
