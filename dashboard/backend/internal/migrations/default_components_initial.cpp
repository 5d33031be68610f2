// Repeatable 1.0.8.2: Default components initial installation. Runs again whenever the set of package
// file names differs from the one of its last success; installs the packages whose keys are new.
#include <algorithm>

#include "common/backend/tools/encoding/base64.hpp"
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

std::string default_components_checksum(std::vector<std::string> packages) {
  std::vector<std::string> names;
  for (const auto& p : packages) names.push_back(std::filesystem::path(p).filename().string());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : "|") + n;
  return ::tools::encoding::Base64Encode(joined);
}

::migrations::Migration default_components_initial(const Deps& deps) {
  auto components = deps.components ? deps.components : unavailable_default_components();
  auto packages = deps.packages;
  std::sort(packages.begin(), packages.end());
  auto wait = deps.wait_for_manager;
  auto print = printer_of(deps);
  ::migrations::Migration m;
  m.version = "1.0.8.2";
  m.kind = ::migrations::Kind::Repeatable;
  m.description = "Default components initial installation";
  m.checksum = default_components_checksum(packages);
  m.migrate = [components, packages, wait, print](::migrations::Tx& tx) -> ::tools::platform::Status {
    if (wait) {
      if (auto st = wait(tx.ctx()); !st) return st;
    }
    return install_default_components(tx, *components, packages, print);
  };
  return m;
}

}  // namespace dashboard::internal::migrations
