#pragma once
// The pieces the dashboard's migrations are made of, and one function per migration (one file each).

#include <filesystem>
#include <string>
#include <vector>

#include "common/backend/migrations/migration.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::internal::migrations {

// One SQL script (several statements).
::migrations::Step sql(std::string script);
// A step that changes nothing.
::migrations::Step nothing();
::migrations::Migration versioned(std::string version, std::string description, ::migrations::Step up,
                                  ::migrations::Step down);

// area_value as 1.0.7.1 made it (1.0.7.2 drops it; its downgrade makes it again).
inline constexpr const char* kAreaValueTable = R"sql(CREATE TABLE area_value (
  svg_id bigint NOT NULL CONSTRAINT fk_svg_area_value REFERENCES svg (id) ON DELETE CASCADE,
  key text NOT NULL,
  value text NOT NULL
);)sql";

// The component steps of 1.1.0.1 and of the two repeatable migrations; each prints its lines through
// print. Installation ends at the first package that fails; an update goes on past any package.
::tools::platform::Status install_default_components(::migrations::Tx& tx, DefaultComponents& components,
                                                     const std::vector<std::string>& packages, const PrintFn& print);
// The update migration's own, or 1.1.0.1's: a stored major version 0 may change, and a success is
// printed without the versions.
enum class UpdateStyle { kUpdateMigration, kComponentMigration };
::tools::platform::Status update_default_components(::migrations::Tx& tx, DefaultComponents& components,
                                                    const std::vector<std::string>& packages,
                                                    const std::vector<std::string>& keys,
                                                    std::vector<std::string>& replaced, const PrintFn& print,
                                                    UpdateStyle style);
// deps.print, else print_dated_line.
PrintFn printer_of(const Deps& deps);
::tools::platform::Result<std::vector<std::string>> default_component_keys(::migrations::Tx& tx);
// The package file names sorted, joined with "|", in base64.
std::string default_components_checksum(std::vector<std::string> packages);

::migrations::Migration initial_migration();
::migrations::Migration migration_1_0_3_1();
::migrations::Migration migration_1_0_3_2();
::migrations::Migration migration_1_0_4_1();
::migrations::Migration migration_1_0_4_2();
::migrations::Migration migration_1_0_5_1();
::migrations::Migration migration_1_0_5_2();
::migrations::Migration migration_1_0_7_0();
::migrations::Migration migration_1_0_7_1();
::migrations::Migration migration_1_0_7_2();
::migrations::Migration migration_1_0_7_3();
::migrations::Migration migration_1_0_8_1();
::migrations::Migration migration_1_0_8_3();
::migrations::Migration migration_1_0_8_4();
::migrations::Migration migration_1_0_8_5();
::migrations::Migration migration_1_0_12_1();
::migrations::Migration migration_1_0_14_1();
::migrations::Migration migration_1_0_14_2();
::migrations::Migration migration_1_1_0_1(const Deps& deps);
::migrations::Migration migration_1_1_0_2();
::migrations::Migration migration_1_1_2_1();
::migrations::Migration migration_1_1_2_2();
::migrations::Migration migration_1_1_3_1();
::migrations::Migration migration_1_1_3_2();
::migrations::Migration migration_1_1_3_3();
::migrations::Migration migration_1_3_0_1();
::migrations::Migration migration_1_3_0_2();
::migrations::Migration migration_1_4_0_1();
::migrations::Migration migration_1_4_0_2();
::migrations::Migration migration_1_4_0_3();
::migrations::Migration migration_1_4_0_4();
::migrations::Migration migration_1_4_0_5();
::migrations::Migration migration_1_4_0_6();
::migrations::Migration migration_1_4_0_7();
::migrations::Migration migration_1_4_0_8(const Deps& deps);
::migrations::Migration migration_1_4_0_10();
::migrations::Migration migration_1_4_0_15();
::migrations::Migration migration_1_5_0_2();
::migrations::Migration migration_1_5_0_3();
::migrations::Migration migration_1_5_0_4(const Deps& deps);
// The progress bar 1.5.0.4 draws while it walks a sort list of total entries, done of them looked at: 30
// characters wide, then the percentage and a carriage return.
std::string sort_progress_bar(std::size_t done, std::size_t total);
::migrations::Migration migration_1_5_0_5();
::migrations::Migration migration_1_7_0_1();
::migrations::Migration migration_1_7_0_2();
::migrations::Migration migration_1_7_0_3();
::migrations::Migration migration_1_7_0_4();
::migrations::Migration migration_1_7_0_5();
::migrations::Migration default_components_initial(const Deps& deps);
::migrations::Migration default_components_update(const Deps& deps);

}  // namespace dashboard::internal::migrations
