/*
 * Declares the step builders and one factory function per schema version. A unit builds its
 * forward and undo steps with the builders, hands them to versioned() and returns the finished
 * record by value. The factories are listed in ascending version order.
 */
#pragma once
// The manager's schema migrations, one unit per migration (migration_version_*.cpp), and the helpers
// they are written with. Each unit returns the migration as the runner registers it.

#include <string>

#include "common/backend/migrations/migration.hpp"

namespace manager::internal::migrations {

namespace data {
// A forward declaration is enough because the type is only passed by reference here; code that
// reads its members needs the full definition.
struct FieldEncryptionDeps;
}

using ::migrations::Migration;
using ::migrations::Step;
using ::migrations::Tx;
using ::tools::platform::Status;

// Runs a multi-statement script; its database error is returned as it is.
Step sql(std::string script);
// Wraps the step's error as "<context>: <cause>".
Step wrap(Step step, std::string context);
// A downgrade that changes nothing.
Step nothing();
// Sets the kind to Versioned and takes both directions as arguments; pass nothing() as the
// downgrade when undoing has no work to do.
Migration versioned(std::string version, std::string description, Step migrate, Step downgrade);

Migration initialMigration();
Migration migrationVersion_1_0_0_3();
Migration migrationVersion_1_0_1_0();
Migration migrationVersion_1_0_3_1();
Migration migrationVersion_1_0_3_2();
Migration migrationVersion_1_0_4_3();
Migration migrationVersion_1_0_4_4();
Migration migrationVersion_1_0_4_5();
Migration migrationVersion_1_0_4_6();
Migration migrationVersion_1_0_4_7();
Migration migrationVersion_1_0_5_1();
Migration migrationVersion_1_0_5_2();
Migration migrationVersion_1_0_7_1();
Migration migrationVersion_1_0_7_2();
// The one factory in this list that takes an argument. Its steps run after the call returns, so
// anything they capture by reference from deps has to outlive the returned migration.
Migration migrationVersion_1_0_7_3(const data::FieldEncryptionDeps& deps);
Migration migrationVersion_1_0_7_4();
Migration migrationVersion_1_0_7_5();
Migration migrationVersion_1_0_7_6();
Migration migrationVersion_1_0_8_1();
Migration migrationVersion_1_0_8_2();
Migration migrationVersion_1_0_8_3();
Migration migrationVersion_1_0_8_4();
Migration migrationVersion_1_0_10_1();
Migration migrationVersion_1_0_11_1();
Migration migrationVersion_1_0_11_2();
Migration migrationVersion_1_0_12_1();
Migration migrationVersion_1_0_12_2();
Migration migrationVersion_1_0_12_3();
// The version views.hpp gives for view_alive_user; a view form that joins it cannot be created
// before that view exists.
Migration migrationVersion_1_0_13_1();
Migration migrationVersion_1_0_13_2();
Migration migrationVersion_1_0_13_3();
Migration migrationVersion_1_0_13_4();
Migration migrationVersion_1_0_13_5();
Migration migrationVersion_1_0_13_6();
Migration migrationVersion_1_0_13_7();
Migration migrationVersion_1_0_13_8();
Migration migrationVersion_1_0_14_1();
Migration migrationVersion_1_0_14_2();
Migration migrationVersion_1_0_14_3();
Migration migrationVersion_1_0_14_4();
Migration migrationVersion_1_0_14_5();
Migration migrationVersion_1_0_14_6();
Migration migrationVersion_1_0_14_7();
Migration migrationVersion_1_0_14_8();
Migration migrationVersion_1_1_0_1();
Migration migrationVersion_1_1_2_1();
Migration migrationVersion_1_1_2_2();
// Numbers may skip, here from 1_1_2_2 to 1_1_2_5, so a version cannot be worked out from a
// position in the list.
Migration migrationVersion_1_1_2_5();
Migration migrationVersion_1_1_2_6();
Migration migrationVersion_1_1_2_7();
Migration migrationVersion_1_1_2_8();
Migration migrationVersion_1_4_0_1();
Migration migrationVersion_1_4_0_2();
Migration migrationVersion_1_5_0_1();
Migration migrationVersion_1_5_0_2();
Migration migrationVersion_1_5_0_3();
Migration migrationVersion_1_5_0_4();
Migration migrationVersion_1_5_0_5();
Migration migrationVersion_1_5_0_6();
Migration migrationVersion_1_6_0_1();
Migration migrationVersion_1_7_0_1();

}  // namespace manager::internal::migrations
