// 1.0.7.4: restriction rule relations keyed by group or user, dataset and restriction.

#include <fmt/format.h>

#include "manager/backend/internal/migrations/data/exec.hpp"
#include "manager/backend/internal/migrations/data/steps.hpp"

namespace manager::internal::migrations::data {

using detail::exec;

namespace {

// The names in which the group and the user table differ, so that one pair of functions can handle
// both; the comments show the group's values.
struct Relation {
  const char* table;       // data_restriction_rule_group
  const char* member;      // group_id
  const char* dataset_of;  // dataset_group_id
  const char* unique;      // uk_data_restriction_rule_group_group
};

constexpr Relation kRelations[] = {
    {"data_restriction_rule_group", "group_id", "dataset_group_id", "uk_data_restriction_rule_group_group"},
    {"data_restriction_rule_user", "user_id", "dataset_user_id", "uk_data_restriction_rule_user_user"},
};

// After the change a row is identified by member, dataset and restriction, the last two copied
// from its rule. The copy can make rows equal, so the duplicates must go before the unique
// constraint is added.
Status migrate(::migrations::Tx& tx, const Relation& r) {
  // The new constraint takes the same name, so the old one has to be gone first.
  KV_CHECK(exec(tx, fmt::format("ALTER TABLE {} DROP CONSTRAINT IF EXISTS {}", r.table, r.unique)));
  // Its composite foreign key and index go with the column.
  KV_CHECK(exec(tx, fmt::format("ALTER TABLE {} DROP COLUMN {}", r.table, r.dataset_of)));
  // For group 1 with rules 1 and 2 allowing dataset 1 and rule 3 restricting it, the copy gives
  // two equal rows and one other. The delete below then removes the row of rule 1 and keeps those
  // of rules 2 and 3.
  KV_CHECK(exec(
      tx, fmt::format("UPDATE {0} x SET dataset_id = r.dataset_id, data_access_restriction = r.data_access_restriction"
                      " FROM data_restriction_rule r WHERE r.id = x.data_restriction_rule_id",
                      r.table)));
  // Of equal rows only the one with the highest rule stays.
  KV_CHECK(exec(tx, fmt::format("DELETE FROM {0} a USING {0} b WHERE a.{1} = b.{1} AND a.dataset_id = b.dataset_id"
                                " AND a.data_access_restriction = b.data_access_restriction"
                                " AND a.data_restriction_rule_id < b.data_restriction_rule_id",
                                r.table, r.member)));
  // Rows with a NULL dataset or restriction were not matched by the delete, and do not break the
  // constraint either, since NULLs count as distinct.
  return exec(tx, fmt::format("ALTER TABLE {} ADD CONSTRAINT {} UNIQUE ({}, dataset_id, data_access_restriction)",
                              r.table, r.unique, r.member));
}

// Gives back the column but not its values, nor the rows removed as duplicates or the unique
// constraint.
Status downgrade(::migrations::Tx& tx, const Relation& r) {
  KV_CHECK(exec(tx, fmt::format("ALTER TABLE {} DROP CONSTRAINT IF EXISTS {}", r.table, r.unique)));
  KV_CHECK(exec(tx, fmt::format("ALTER TABLE {} ADD COLUMN {} bigint", r.table, r.dataset_of)));
  // Rows with 'allow-select' keep their dataset and restriction, the others lose both. The next
  // upgrade fills them again from the rule.
  return exec(tx, fmt::format("UPDATE {} SET dataset_id = NULL, data_access_restriction = NULL, {} = NULL"
                              " WHERE data_access_restriction <> 'allow-select'",
                              r.table, r.dataset_of));
}

}  // namespace

// The group table is done before the user table, and a failure in the first leaves the second
// untouched.
Status Migrate_1_0_7_4(::migrations::Tx& tx) {
  for (const auto& r : kRelations) KV_CHECK(migrate(tx, r));
  return {};
}

Status Downgrade_1_0_7_4(::migrations::Tx& tx) {
  for (const auto& r : kRelations) KV_CHECK(downgrade(tx, r));
  return {};
}

}  // namespace manager::internal::migrations::data
