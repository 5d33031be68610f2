/*
 * Runs CheckRuleNames on rule sets built from two small tables, first on accepted ones and then on
 * a list of refused ones with their exact error text. The refused rules are copies of the accepted
 * ones with one name changed, so the error can come only from that change.
 */
#include <gtest/gtest.h>

#include "common/backend/cache-connector/abstract-sql-builder/rule_check.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;

TEST(CheckRuleNames, RefusesNamesOutsideTheCollection) {
  // The column sets overlap only in "id", so col_1 and ref show which table a name was looked up
  // in.
  const KnownColumns known{{"collection_1", {"id", "col_1"}}, {"collection_2", {"id", "ref"}}};
  Rule main = table("collection_1");
  main.Column = {{"col_1", "x\"; drop", "SUM"}};  // aliases are quoted, never checked
  main.Filter = {group({filter("col_1", "EQ", 1.0)})};
  Rule join = joined("collection_2", "inner", "ref", "collection_1", "id");
  EXPECT_TRUE(CheckRuleNames({main, join}, known).has_value());

  struct Case {
    const char* what;
    RuleGroup rules;
    std::string error;
  };
  Rule bad_filter = main;
  bad_filter.Filter = {group({filter("col_1\" OR 1=1 --", "EQ", 1.0)})};
  // A filter naming its own table is checked against that table's columns.
  Rule on_join = main;
  // "ref" exists only in collection_2, so this passes only when the filter's own table is used
  // instead of the rule's.
  on_join.Filter = {filter("ref", "EQ", 1.0)};
  on_join.Filter[0].Table = std::vector<std::string>{"collection_2"};
  EXPECT_TRUE(CheckRuleNames({on_join, join}, known).has_value());
  Rule bad_table_filter = on_join;
  bad_table_filter.Filter[0].Name = "col_1";
  Rule unknown_table_filter = on_join;
  unknown_table_filter.Filter[0].Table = std::vector<std::string>{"collection_9"};
  // A condition on no column cannot be applied; a group left empty and a condition meeting no row need none.
  Rule nameless = main;
  // The nameless condition sits inside a group, so the check has to reach nested members to find
  // it.
  nameless.Filter = {group({filter("col_1", "EQ", 1.0, "OR"), filter("", "EQ", 1.0)})};
  Rule no_rows = main;
  no_rows.Filter = {group({}), filter("", "no_rows", nullptr)};
  EXPECT_TRUE(CheckRuleNames({no_rows}, known).has_value());
  Rule bad_group = main;
  bad_group.Group = {"nope"};
  Rule bad_join = join;
  bad_join.JoinColumn = "missing";
  Rule bad_fk = join;
  // A foreign key is looked up in the joining rule's own table: collection_2 has no col_1,
  // although collection_1 has one.
  bad_fk.ForeignKey = "col_1";
  const std::vector<Case> cases{
      {"filter", {bad_filter}, "unknown column col_1\" OR 1=1 -- in table collection_1"},
      {"filter on another table", {bad_table_filter, join}, "unknown column col_1 in table collection_2"},
      {"filter on an unknown table", {unknown_table_filter, join}, "unknown table collection_9"},
      {"filter on no column", {nameless}, "filter EQ names no column in table collection_1"},
      {"group", {bad_group}, "unknown column nope in table collection_1"},
      {"join column", {main, bad_join}, "unknown column missing in table collection_1"},
      {"foreign key", {main, bad_fk}, "unknown column col_1 in table collection_2"},
      {"table", {table("collection_9")}, "unknown table collection_9"},
  };
  for (const auto& c : cases) {
    auto st = CheckRuleNames(c.rules, known);
    // Ends the test here when a rule set is accepted, since the next line reads an error that
    // would not exist.
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(st.error().what(), c.error) << c.what;
  }
}
