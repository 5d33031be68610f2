#include "gateway/config/config.hpp"

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"

namespace gateway::config {

tools::platform::Result<std::chrono::milliseconds> duration_of(const std::string& key, const std::string& text) {
  auto d = tools::platform::parse_duration(text);
  if (!d) return tools::platform::fail_wrap(d.error(), fmt::format("config {} {:?} is no duration", key, text));
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    std::string item = text.substr(i, j - i);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    i = j + 1;
  }
  return out;
}

}  // namespace gateway::config
