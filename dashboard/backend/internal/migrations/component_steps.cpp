/*
 * Installs and updates the default component packages inside a migration's transaction and reports
 * progress through the caller's print function. Installation stops at the first error, while an
 * update that fails for one package is undone to a savepoint and the loop moves on. The files that
 * successful updates replaced are collected for the caller, and nothing here deletes them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/migrations/steps.hpp"
#include "dashboard/backend/internal/services/component-service/validations.hpp"

namespace dashboard::internal::migrations {

namespace {

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A refusal of the package's version (rather than of its upload or its record).
const ::tools::server_errors::ServiceError* version_refusal(const ::tools::platform::Error& e) {
  // Null covers both an error that is no service error and one without a component_config entry,
  // so callers must test the result.
  const auto* se = ::tools::server_errors::find_service_error(e);
  return se && se->ValidationErrors.contains("component_config") ? se : nullptr;
}

// One package's update inside a savepoint: a failed one leaves the migration's transaction usable for the
// next package.
::tools::platform::Result<ComponentUpdate> update_in_savepoint(::migrations::Tx& tx, DefaultComponents& components,
                                                               const std::string& path, std::int64_t id,
                                                               bool from_major_zero) {
  // PostgreSQL refuses further statements in a transaction after one fails, until it is rolled
  // back to a savepoint; without this, one bad package would block the rest.
  if (auto n = tx.exec("SAVEPOINT default_component_update"); !n) return std::unexpected(n.error());
  auto up = components.update(tx, path, id, from_major_zero);
  // Rolling back keeps the savepoint itself defined. The next package's savepoint of the same name
  // then hides it, and both closing statements act on the newest one.
  auto closed =
      tx.exec(up ? "RELEASE SAVEPOINT default_component_update" : "ROLLBACK TO SAVEPOINT default_component_update");
  // If closing fails, that error replaces the update's own outcome, even a successful one.
  if (!closed) return std::unexpected(closed.error());
  return up;
}

}  // namespace

::tools::platform::Status install_default_components(::migrations::Tx& tx, DefaultComponents& components,
                                                     const std::vector<std::string>& packages, const PrintFn& print) {
  std::string names;
  // The separator is added only once names has text, so /x/a.zip and /x/b.zip give "a.zip, b.zip".
  for (const auto& path : packages) names += (names.empty() ? "" : ", ") + file_name(path);
  print("Installing system components: " + names);
  for (const auto& path : packages) {
    const std::string name = file_name(path);
    // The key is derived from the package path, and a key already recorded is skipped, so running
    // the step again does not install it twice.
    auto row = tx.query_row("SELECT exists(SELECT * FROM default_components_ref WHERE default_component_key = ?) AS e",
                            {services::component_service::GetComponentKeyFromZip(path)});
    if (!row) return std::unexpected(row.error());
    if (row->get<bool>("e").value_or(false)) {
      print(fmt::format("Initial installation of default component {}: component has already been installed", name));
      continue;
    }
    if (auto st = components.install(tx, path); !st) {
      print(fmt::format("Initial installation of default component {} error: {}", name, st.error().what()));
      // Returning here leaves the later packages untried.
      return st;
    }
    print(fmt::format("Initial installation of default component {} complete", name));
  }
  return {};
}

::tools::platform::Status update_default_components(::migrations::Tx& tx, DefaultComponents& components,
                                                    const std::vector<std::string>& packages,
                                                    const std::vector<std::string>& keys,
                                                    std::vector<std::string>& replaced, const PrintFn& print,
                                                    UpdateStyle style) {
  // The style selects the wording of the messages and is also passed to the update as
  // from_major_zero.
  const bool component_migration = style == UpdateStyle::kComponentMigration;
  for (const auto& key : keys) {
    // When several components refer to the same key, only the one with the lowest id is updated.
    auto rs = tx.query("SELECT id FROM component WHERE default_component_ref = ? ORDER BY id LIMIT 1", {key});
    if (!rs) return std::unexpected(rs.error());
    if (rs->rows.empty()) {
      print(fmt::format("Update of default component {}: related component not found", key));
      continue;
    }
    auto id = rs->rows.front().get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    // The extension is tested first, so a key is derived only for .zip paths; the comparison is
    // case-sensitive and the first match wins.
    auto pkg = std::find_if(packages.begin(), packages.end(), [&](const std::string& p) {
      return std::filesystem::path(p).extension() == ".zip" &&
             services::component_service::GetComponentKeyFromZip(p) == key;
    });
    if (pkg == packages.end()) {
      print(
          fmt::format("Update of default component {}: related zip file \"{}.zip\" not found in repository", key, key));
      continue;
    }
    // A package that fails to update leaves its component as it is; the others go on.
    auto up = update_in_savepoint(tx, components, *pkg, *id, component_migration);
    // The error is printed and not returned, so the function can succeed although some packages
    // failed. Only a failed component query or an unreadable id ends the loop early.
    if (!up) {
      if (const auto* refused = version_refusal(up.error()); refused && component_migration)
        print(fmt::format("components-use-case/UpdateDefaultComponent error: {}", refused->Message));
      print(fmt::format("Update of default component {} error: {}", key, up.error().what()));
      continue;
    }
    if (component_migration) {
      // With no file replaced and 1.0.0 both before and after, this extra line is printed and the
      // "complete" line still follows.
      if (up->replaced.empty() && up->old_version == up->new_version)
        print(fmt::format("components-use-case/UpdateDefaultComponent {} version not changed, skipping update", key));
      print(fmt::format("Update of default component {} complete", key));
    } else {
      print(fmt::format("Update of default component {} complete: {} -> {} ", key, up->old_version, up->new_version));
    }
    // Appended, so entries the caller already had in the list stay. Failed packages never reach
    // this line.
    replaced.insert(replaced.end(), up->replaced.begin(), up->replaced.end());
  }
  return {};
}

::tools::platform::Result<std::vector<std::string>> default_component_keys(::migrations::Tx& tx) {
  // No order is requested, so callers must not rely on the sequence of the keys.
  auto rs = tx.query("SELECT default_component_key AS k FROM default_components_ref");
  if (!rs) return std::unexpected(rs.error());
  std::vector<std::string> keys;
  for (const auto& r : rs->rows) keys.push_back(r.get<std::string>("k").value_or(""));
  return keys;
}

// An empty print function in deps falls back to the dated line on stderr.
PrintFn printer_of(const Deps& deps) { return deps.print ? deps.print : PrintFn(print_dated_line); }

}  // namespace dashboard::internal::migrations
