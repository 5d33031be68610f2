// 1.1.2.6 (modules referenced by name) and 1.1.2.7 (the service table), each skipped on a database
// that ran the development-branch migration of the same change.

#include <fmt/format.h>

#include "manager/backend/internal/migrations/data/exec.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations::data {

namespace pf = ::tools::platform;
using detail::exec;
using detail::script;
using ::tools::platform::Result;

namespace {

// Tells whether the migrations table has an entry for the version, whatever its state. EXISTS
// yields one row in either case, so an error here means the query or the read failed, not that the
// version is absent.
Result<bool> executed(::migrations::Tx& tx, const char* version) {
  auto row = tx.query_row("SELECT EXISTS (SELECT 1 FROM migrations WHERE version = ?) AS found", {version});
  if (!row) return std::unexpected(row.error().wrap("alreadyExecuted select exists failed"));
  auto found = row->get<bool>("found");
  if (!found) return std::unexpected(found.error().wrap("alreadyExecuted select exists failed"));
  return *found;
}

// Used by the downgrade. An existing module table is left with its rows and columns as they are.
constexpr const char* kModuleTable =
    "CREATE TABLE IF NOT EXISTS module (id bigserial PRIMARY KEY, create_date timestamp with time zone,"
    " version text, api_version bigint, log_file_request_path text, front_url text, back_url text, name text,"
    " key bigint, status boolean, message text, role_model bytea, display_name text DEFAULT NULL)";

}  // namespace

Status Migrate_1_1_2_6(::migrations::Tx& tx) {
  constexpr const char* kFailed = "migrationVersion_1_1_2_6 Migrate alreadyExecuted failed";
  auto dev = executed(tx, "1.1.2.3");
  if (!dev) return std::unexpected(dev.error().wrap(kFailed));
  if (*dev) {
    // The entry is kept and marked, so a later run of this step finds it again and takes the same
    // branch.
    auto r = tx.exec(
        "UPDATE migrations SET state = 'skipped', description = description || ' (dev branch only)'"
        " WHERE version = ?",
        {"1.1.2.3"});
    if (!r) return std::unexpected(r.error().wrap("alreadyExecuted update migrations set passed failed").wrap(kFailed));
    return {};
  }
  // The table and index names are put into the SQL text, as identifiers cannot be bound as
  // parameters.
  struct {
    const char* table;
    const char* index;
  } const tables[] = {{"role_module_access", "role_module_access_module_name_idx"},
                      {"role_module_right", "role_module_right_module_name_idx"},
                      {"shared", "shared_module_name_idx"}};
  constexpr const char* kExecFailed = "migrationVersion_1_1_2_6 Migrate Exec failed";
  // In each table the name is looked up through module_id before that column goes, and module
  // itself must outlive the loop. A row whose id matches no module keeps a NULL name.
  for (const auto& t : tables) {
    // Dropping module_id takes its foreign keys, keys and index with it.
    KV_CHECK_WRAP(script(tx, fmt::format("ALTER TABLE {0} ADD COLUMN module_name text;"
                                         "UPDATE {0} x SET module_name = m.name FROM module m WHERE m.id = x.module_id;"
                                         "ALTER TABLE {0} DROP COLUMN module_id;"
                                         "CREATE INDEX {1} ON {0} (module_name)",
                                         t.table, t.index)),
                  kExecFailed);
  }
  // The logging table is created anew rather than converted, so its old entries are gone. There is
  // no IF EXISTS: a missing table fails the step.
  auto done =
      script(tx,
             "DROP TABLE logging;"
             "CREATE TABLE logging (id bigserial PRIMARY KEY, create_date timestamp with time zone, action bigint,"
             " remote text, payload text,"
             " owner_id bigint CONSTRAINT fk_logging_owner REFERENCES app_users (id) ON DELETE SET NULL,"
             " module_name text);"
             "CREATE INDEX logging_module_name_idx ON logging (module_name);"
             "DROP TABLE module");
  if (!done) return std::unexpected(done.error().wrap(kExecFailed));
  return {};
}

// Restores the structure but not the content: where module was dropped it comes back empty, the
// names are discarded and module_id is NULL in every row. The module table must exist first
// because the new columns refer to it.
Status Downgrade_1_1_2_6(::migrations::Tx& tx) {
  KV_CHECK(exec(tx, kModuleTable));
  // Four tables here against three in the upgrade loop, since the upgrade gave logging its
  // module_name by rebuilding it.
  for (const char* table : {"role_module_access", "role_module_right", "logging", "shared"}) {
    KV_CHECK(script(tx, fmt::format("ALTER TABLE {0} DROP COLUMN IF EXISTS module_name;"
                                    "ALTER TABLE {0} ADD COLUMN module_id bigint REFERENCES module (id)",
                                    table)));
  }
  return {};
}

Status Migrate_1_1_2_7(::migrations::Tx& tx) {
  constexpr const char* kFailed = "migrationVersion_1_1_2_7 Migrate alreadyExecuted failed";
  auto dev = executed(tx, "1.1.2.4");
  if (!dev) return std::unexpected(dev.error().wrap(kFailed));
  if (*dev) {
    auto r = tx.exec("DELETE FROM migrations WHERE version = ?", {"1.1.2.4"});
    if (!r) return std::unexpected(r.error().wrap(kFailed));
    return {};
  }
  auto done = exec(tx, "DROP TABLE service");
  if (!done) return std::unexpected(done.error().wrap("migrationVersion_1_1_2_7 Migrate failed"));
  return {};
}

// The table returns empty; what the upgrade dropped is not recovered.
Status Downgrade_1_1_2_7(::migrations::Tx& tx) {
  return exec(tx,
              "CREATE TABLE IF NOT EXISTS service (id bigserial PRIMARY KEY, create_date timestamp with time zone,"
              " update_date timestamp with time zone, protocol text, network text, address text, version text,"
              " name text, type text, status boolean)");
}

}  // namespace manager::internal::migrations::data
