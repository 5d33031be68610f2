#pragma once
// Comparing secrets (module tokens, shared keys) without telling a caller, through the time taken, how much
// of a guess was right.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tools::platform {

// Equal texts, in time that depends only on the lengths.
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace tools::platform
