/*
 * Runs the group repository against a migrated PostgreSQL database. Three groups are created, then
 * List is checked with a table of filters and orders, GetByIDs with a null list and an unknown
 * identifier, and LockName outside a transaction. The List cases only read the shared rows, so
 * their order does not matter.
 */
#include "manager/backend/internal/repository/group-repo/group_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::repository::group_repo {
namespace {

namespace mm = ::manager::internal::migrations;

// The plain list the user management reads groups through, and the look-up by identifiers.
TEST(GroupRepo, ListOfRowsAndLookUpByIdentifiers) {
  ::tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  auto migrated = mm::migrate_fresh(*conn);
  ASSERT_TRUE(migrated) << migrated.error().what();
  auto repo = NewGroupRepo(::db_connector::tx::NewDBExtractor(pg.pool()));
  const ::tools::platform::Ctx ctx;
  std::vector<std::uint64_t> ids;
  for (const char* name : {"b", "a", "c"}) {
    Group g;
    g.Row.Name = name;
    g.Row.Search = CreateSearchField(name, "");
    ASSERT_TRUE(repo->Create(ctx, g));
    // Create writes the new identifier into g, so ids[0] is "b", ids[1] is "a" and ids[2] is "c";
    // the expected lists below rest on this.
    ids.push_back(g.Row.Base.Id);
  }
  struct Case {
    const char* name;
    QueryParams q;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"everything, newest first", {}, {ids[2], ids[1], ids[0]}},
      {"an empty identifier list matches nothing", {.IncludeIds = std::vector<std::uint64_t>{}}, {}},
      {"identifiers alone", {.IncludeIds = std::vector<std::uint64_t>{ids[0], ids[2]}}, {ids[2], ids[0]}},
      {"by name", {.OrderBy = "name", .OrderDirection = "ASC"}, {ids[1], ids[0], ids[2]}},
      {"a column of the view only is not an order of the table", {.OrderBy = "users_length"}, {ids[2], ids[1], ids[0]}},
  };
  for (const auto& c : cases) {
    auto page = repo->List(ctx, c.q);
    ASSERT_TRUE(page) << c.name << ": " << page.error().what();
    std::vector<std::uint64_t> got;
    for (const auto& g : page->rows) got.push_back(g.Base.Id);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.want.size())) << c.name;
  }
  // A null list gives an empty result here, not an error.
  auto none = repo->GetByIDs(ctx, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // 999999 has no row and is left out, and "b" comes back first although "a" was asked for first.
  const std::vector<std::uint64_t> two = {ids[1], 999999, ids[0]};
  auto found = repo->GetByIDs(ctx, &two);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Row.Name, "b");
  // The literal is split because \x7f directly followed by "c" would be read as one longer hex
  // escape.
  EXPECT_EQ(CreateSearchField("Ёлка", "Comment"),
            "ёлка\x7f"
            "comment");
  // The name lock needs the transaction it lasts for.
  EXPECT_FALSE(repo->LockName(ctx, "a"));
}

}  // namespace
}  // namespace manager::internal::repository::group_repo
