#pragma once
// Schema versions: four non-negative numbers (major, minor, patch, pre-release), compared numerically.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace migrations {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0, pre = 0;

  // Trims white space, skips any leading non-digits, then reads three dot-separated decimal numbers, an
  // optional fourth (0 when missing) and ignores any tail. "v1.2.3-rc" reads as 1.2.3.0. Text without
  // three such numbers fails with "version parse failed".
  static tools::platform::Result<Version> parse(std::string_view text);
  // The four numbers joined by dots.
  std::string text() const;

  auto operator<=>(const Version&) const = default;
  bool operator==(const Version&) const = default;
};

}  // namespace migrations
