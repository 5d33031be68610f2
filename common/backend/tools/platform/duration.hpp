#pragma once
// Durations written the way the system's texts give them ("1.5s", "15.2ms", "850µs", "1h2m3s", "0s").

#include <chrono>
#include <cstdint>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace tools::platform {

std::string format_duration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string format_duration(std::chrono::duration<Rep, Period> d) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
// Reads the same form back ("300ms", "1.5h", "2h45m", "-1.5s"); units ns, us, µs, ms, s, m, h.
Result<std::chrono::nanoseconds> parse_duration(const std::string& text);

}  // namespace tools::platform
