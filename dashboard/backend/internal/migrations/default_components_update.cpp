// Repeatable 1.0.8.3: Default components update. Runs on every pass and updates each installed default
// component from its package; a package that is missing or fails to update is printed and skipped.
#include <algorithm>

#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration default_components_update(const Deps& deps) {
  auto components = deps.components ? deps.components : unavailable_default_components();
  auto packages = deps.packages;
  std::sort(packages.begin(), packages.end());
  auto wait = deps.wait_for_manager;
  auto cleanup = deps.cleanup;
  auto print = printer_of(deps);
  ::migrations::Migration m;
  m.version = "1.0.8.3";
  m.kind = ::migrations::Kind::Repeatable;
  m.description = "Default components update";
  m.unconditional = true;
  m.migrate = [components, packages, wait, cleanup, print](::migrations::Tx& tx) -> ::tools::platform::Status {
    if (wait) {
      if (auto st = wait(tx.ctx()); !st) return st;
    }
    auto keys = default_component_keys(tx);
    if (!keys) return std::unexpected(keys.error());
    std::vector<std::string> replaced;
    if (auto st =
            update_default_components(tx, *components, packages, *keys, replaced, print, UpdateStyle::kUpdateMigration);
        !st)
      return st;
    if (cleanup) cleanup->stage(::migrations::Kind::Repeatable, "1.0.8.3", std::move(replaced));
    return {};
  };
  return m;
}

}  // namespace dashboard::internal::migrations
