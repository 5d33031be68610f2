#include <algorithm>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "dashboard/backend/internal/services/component-service/validations.hpp"

namespace dashboard::internal::services::component_service {

namespace fs = std::filesystem;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

Result<std::vector<std::string>> GetDefaultComponentsRepoPaths(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec)
    return fail_wrap(Error(ec.message()), "component_service service GetDefaultComponentsRepoPaths ReadDir failed");
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot, std::string::npos, ".zip") == 0) {
      out.push_back((fs::path(folder) / name).lexically_normal().string());
    }
  }
  return out;
}

std::pair<std::string, std::optional<Error>> FindDefaultComponentFilePath(const std::string& folder,
                                                                          const std::string& key) {
  const std::string path = (fs::path(folder) / (key + ".zip")).lexically_normal().string();
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {path,
            Error(std::strerror(errno)).wrap("component_service service FindDefaultComponentFilePath Stat failed")};
  }
  return {path, std::nullopt};
}

}  // namespace dashboard::internal::services::component_service
