#include <algorithm>

#include "dashboard/backend/internal/migrations/steps.hpp"
#include "dashboard/backend/internal/services/component-service/validations.hpp"

namespace dashboard::internal::migrations {

::tools::platform::Status install_default_components(::migrations::Tx& tx, DefaultComponents& components,
                                                     const std::vector<std::string>& packages) {
  for (const auto& path : packages) {
    auto row = tx.query_row("SELECT exists(SELECT * FROM default_components_ref WHERE default_component_key = ?) AS e",
                            {services::component_service::GetComponentKeyFromZip(path)});
    if (!row) return std::unexpected(row.error());
    if (row->get<bool>("e").value_or(false)) continue;
    if (auto st = components.install(tx, path); !st) return st;
  }
  return {};
}

::tools::platform::Status update_default_components(::migrations::Tx& tx, DefaultComponents& components,
                                                    const std::vector<std::string>& packages,
                                                    const std::vector<std::string>& keys,
                                                    std::vector<std::string>& replaced) {
  for (const auto& key : keys) {
    auto rs = tx.query("SELECT id FROM component WHERE default_component_ref = ? ORDER BY id LIMIT 1", {key});
    if (!rs) return std::unexpected(rs.error());
    if (rs->rows.empty()) continue;
    auto id = rs->rows.front().get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    auto pkg = std::find_if(packages.begin(), packages.end(), [&](const std::string& p) {
      return p.ends_with(".zip") && services::component_service::GetComponentKeyFromZip(p) == key;
    });
    if (pkg == packages.end()) continue;
    // A package that fails to update leaves its component as it is; the others go on.
    if (auto former = components.update(tx, *pkg, *id)) {
      replaced.insert(replaced.end(), former->begin(), former->end());
    }
  }
  return {};
}

::tools::platform::Result<std::vector<std::string>> default_component_keys(::migrations::Tx& tx) {
  auto rs = tx.query("SELECT default_component_key AS k FROM default_components_ref");
  if (!rs) return std::unexpected(rs.error());
  std::vector<std::string> keys;
  for (const auto& r : rs->rows) keys.push_back(r.get<std::string>("k").value_or(""));
  return keys;
}

}  // namespace dashboard::internal::migrations
