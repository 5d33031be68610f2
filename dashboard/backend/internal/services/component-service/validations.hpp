#pragma once
// Component packages: a ZIP archive whose root entry "config.json" describes the component. The dashboard
// reads nothing else of a package: it checks the archive and decodes that record, derives a system
// component's key from the archive's name, compares versions when a package is replaced, and finds the
// archives of system components in the configured folder.
//
//   auto config = component_service::ValidateZipPath(upload, log);    // the package's ComponentConfig
//   std::string key = component_service::GetComponentKeyFromZip("pkg/bar-chart.zip");   // "bar-chart"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/json/visit_any_case.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/manager-client/records.hpp"
#include "dashboard/backend/internal/tools/tools.hpp"

namespace dashboard::internal::services::component_service {

using ::tools::platform::Result;
using ::tools::platform::Status;

// The content of a package's config.json. Every member is optional; members not listed are ignored;
// member names match without regard to case (an exact match first); a member of the wrong JSON type
// fails the decoding.
struct ComponentConfig {
  std::map<std::string, std::string> Label;
  std::string IconPath;
  std::string Version;
  std::string SdkVersion;
  std::vector<::tools::remote::manager_client::DataOption> DataOptions;
  nlohmann::json ViewOptions = nlohmann::json::object();
  template <class V>
  void visit(V& v) {
    v("label", Label);
    v("icon", IconPath);
    v("version", Version);
    v("sdk_version", SdkVersion);
    v("data_options", DataOptions);
    v("view_options", ViewOptions);
  }
};
using ::tools::json::from_json;
using ::tools::json::to_json;

// The most config.json may inflate to: a package's configuration is read into memory whole, and an
// upload needs no right, so a larger one fails the check instead of filling the service's memory.
inline constexpr std::size_t kDefaultMaxConfigBytes = std::size_t(1) << 20;

// The record of the archive's first root entry named exactly "config.json" (central-directory order).
// Not an archive: the reader's error; no such entry: 400 "config file not found"; an entry inflating to
// more than max_config_bytes: "config.json exceeds <n> bytes".
Result<ComponentConfig> ValidateZipFile(std::string_view archive, const std::shared_ptr<::tools::logging::Logger>& log,
                                        std::size_t max_config_bytes = kDefaultMaxConfigBytes);
// ValidateZipFile on the archive at path, read from the file (errors as ValidateZipFile's).
Result<ComponentConfig> ValidateZipFileAt(const std::string& path,
                                          std::size_t max_config_bytes = kDefaultMaxConfigBytes);
Result<ComponentConfig> ValidateZipPath(const std::string& path, const std::shared_ptr<::tools::logging::Logger>& log,
                                        std::size_t max_config_bytes = kDefaultMaxConfigBytes);

// The archive's base name (trailing slashes ignored) without its last extension: "pkg/chart.beta.zip"
// gives "chart.beta", ".zip" the empty key, "" gives ".", a path of slashes "/".
std::string GetComponentKeyFromZip(std::string_view path);

// A replacement keeps the major version and does not lower the minor one (the patch may go down):
// otherwise a validation error under "component_config" (key "version", condition "major" or "minor").
// With from_major_zero a stored major version 0 may change to any other.
Status ValidateVersionsOnUpdate(const tools::Version& old_version, const tools::Version& new_version,
                                bool from_major_zero = false);

// The archives in the system components folder: entries whose extension is exactly ".zip", in name order.
Result<std::vector<std::string>> GetDefaultComponentsRepoPaths(const std::string& folder);
// folder/<key>.zip, with an error when it does not exist.
std::pair<std::string, std::optional<::tools::platform::Error>> FindDefaultComponentFilePath(const std::string& folder,
                                                                                             const std::string& key);

}  // namespace dashboard::internal::services::component_service
