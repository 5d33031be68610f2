/*
 * Checks the grants repository against a real database: writes and deletes, the list filters, the
 * treatment of deleted users, the loading of group records and the union behind
 * GetAllUsersWithAccess. Tests put users and groups in place with the fixture's helpers, add
 * grants through the repository's own Create methods and read them back. gtest builds a new
 * fixture object for each test, so the tests share no members and can run in any order.
 */
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"

#include <algorithm>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"

namespace manager::internal::repository::access_rights_repo {
namespace {

namespace se = ::tools::server_errors;
using Repo = testing::RightsDb;

TEST_F(Repo, EmptyListsWriteNothingAndDeletesTakeOnlyTheEntity) {
  const auto ann = user("ann");
  const auto g = group("g");
  ASSERT_TRUE(repo_->CreateUsers(ctx_, kEntityDataset, 1, {}));
  ASSERT_TRUE(repo_->CreateGroups(ctx_, kEntityDataset, 1, {}));
  EXPECT_TRUE(repo_->ListUsers(ctx_, {.EntityType = kEntityDataset})->empty());

  // Entity 1 is the one deleted below; entity 2 of the same type and the datasource with id 1 are
  // its neighbours. A delete that matched on the type alone or the id alone would take one of them
  // with it.
  owner(kEntityDataset, 1, ann);
  owner(kEntityDataset, 2, ann);
  owner(kEntityDatasource, 1, ann);
  user_row(kEntityDataset, 1, ann, kAccessRead);
  user_row(kEntityDataset, 2, ann, kAccessEdit);
  group_row(kEntityDataset, 1, g, kAccessFull);
  group_row(kEntityDataset, 2, g, kAccessFull);
  ASSERT_TRUE(repo_->DeleteUsers(ctx_, kEntityDataset, 1));
  ASSERT_TRUE(repo_->DeleteGroups(ctx_, kEntityDataset, 1));
  ASSERT_TRUE(repo_->DeleteOwner(ctx_, kEntityDataset, 1));

  auto users = repo_->ListUsers(ctx_, {.EntityType = kEntityDataset});
  ASSERT_TRUE(users) << users.error().what();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ(users->front().EntityId, 2u);
  EXPECT_EQ(users->front().AccessRight, kAccessEdit);
  EXPECT_EQ(repo_->ListGroups(ctx_, {.EntityType = kEntityDataset})->size(), 1u);
  // The datasource with the same id keeps its owner.
  EXPECT_EQ(repo_->GetOwner(ctx_, kEntityDatasource, 1)->OwnerId, ann);

  auto missing = repo_->GetOwner(ctx_, kEntityDataset, 1);
  ASSERT_FALSE(missing);
  // The service error sits beneath the repository's wrapping: find_service_error digs it out for
  // the status and the text, while message() on the outer error gives the wrapper's own line.
  const auto* e = se::find_service_error(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HttpCode, 404);
  EXPECT_EQ(e->Message, "owner rights not found");
  EXPECT_EQ(missing.error().message(), "access_rights_repo accRightsRepo GetOwner First failed");
}

// Three of the four rows are filter grants, on entities 1, 2 and 3. The dataset row repeats id 1
// and ann, so a query that ignored the type would count one row too many.
TEST_F(Repo, ListFiltersAbsentEmptyAndGiven) {
  const auto ann = user("ann"), bob = user("bob");
  user_row(kEntityFilter, 1, ann, kAccessRead);
  user_row(kEntityFilter, 2, bob, kAccessEdit);
  user_row(kEntityFilter, 3, ann, kAccessFull);
  user_row(kEntityDataset, 1, ann, kAccessFull);

  struct Case {
    const char* name;
    ListParams params;
    std::size_t rows;
  };
  const std::vector<std::uint64_t> none;
  // The given conditions must hold together. In the last case entities {1, 3} and ann leave the
  // read row on 1 and the full row on 3, and the level filter keeps just the latter, hence 1.
  const Case cases[] = {
      {"type only", {.EntityType = kEntityFilter}, 3},
      {"ids", {.EntityType = kEntityFilter, .Ids = std::vector<std::uint64_t>{ann}}, 2},
      {"entity ids", {.EntityType = kEntityFilter, .EntityIds = std::vector<std::uint64_t>{1, 2}}, 2},
      {"rights in", {.EntityType = kEntityFilter, .RightsIn = std::vector<AccessRight>{kAccessEdit, kAccessFull}}, 2},
      {"empty ids", {.EntityType = kEntityFilter, .Ids = none}, 0},
      {"empty entity ids", {.EntityType = kEntityFilter, .EntityIds = none}, 0},
      {"empty rights", {.EntityType = kEntityFilter, .RightsIn = std::vector<AccessRight>{}}, 0},
      {"all three",
       {.EntityType = kEntityFilter,
        .EntityIds = std::vector<std::uint64_t>{1, 3},
        .Ids = std::vector<std::uint64_t>{ann},
        .RightsIn = std::vector<AccessRight>{kAccessFull}},
       1},
  };
  for (const auto& c : cases) {
    auto rows = repo_->ListUsers(ctx_, c.params);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().what();
    EXPECT_EQ(rows->size(), c.rows) << c.name;
  }
}

TEST_F(Repo, GetUsersLeavesOutDeletedUsersListUsersKeepsThem) {
  const auto ann = user("ann"), bob = user("bob");
  user_row(kEntityDataset, 5, ann, kAccessRead);
  user_row(kEntityDataset, 5, bob, kAccessEdit);
  // The flag on the user changes but bob's grant row stays, which is what lets the reads below
  // differ.
  sql("UPDATE app_users SET is_deleted = true WHERE id = ?", {static_cast<std::int64_t>(bob)});

  auto live = repo_->GetUsers(ctx_, kEntityDataset, 5, true);
  ASSERT_TRUE(live) << live.error().what();
  ASSERT_EQ(live->size(), 1u);
  ASSERT_TRUE(live->front().User);
  EXPECT_EQ(live->front().User->Username, "ann");
  // The answer form other APIs show: id, user, access_right.
  nlohmann::ordered_json j = live->front();
  EXPECT_EQ(j["id"], ann);
  EXPECT_EQ(j["access_right"], 1);
  EXPECT_EQ(j["user"]["username"], "ann");
  EXPECT_FALSE(j.contains("entity_id"));
  EXPECT_FALSE(j["user"].contains("password_hash"));

  auto bare = repo_->GetUsers(ctx_, kEntityDataset, 5, false);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_FALSE(bare->front().User);

  EXPECT_EQ(repo_->ListUsers(ctx_, {.EntityType = kEntityDataset})->size(), 2u);
  // Both still count as holders, bob through his edit row, since 2 reaches the asked level 1.
  auto holders = repo_->GetAllUsersWithAccess(ctx_, kEntityDataset, 5, kAccessRead);
  ASSERT_TRUE(holders);
  EXPECT_EQ(holders->size(), 2u);
}

TEST_F(Repo, GetGroupsLoadsGroupRecords) {
  const auto g = group("analysts");
  group_row(kEntityDatasource, 9, g, kAccessEdit);
  auto rows = repo_->GetGroups(ctx_, kEntityDatasource, 9, true);
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(rows->front().Group);
  EXPECT_EQ(rows->front().Group->Name, "analysts");
  nlohmann::ordered_json j = rows->front();
  EXPECT_EQ(j["id"], g);
  EXPECT_EQ(j["group"]["name"], "analysts");
  EXPECT_EQ(j["access_right"], 2);
  EXPECT_TRUE(repo_->GetGroupsRights(ctx_, kEntityDatasource, 9, {})->empty());
  // g + 100 has no row, so it adds no element instead of a zero level.
  EXPECT_EQ(*repo_->GetGroupsRights(ctx_, kEntityDatasource, 9, {g, g + 100}), std::vector<AccessRight>{kAccessEdit});
}

// ann qualifies three times over, as owner, by her own full row and through g, yet must come back
// once; bob gets in through g alone. dan's group has level 0, below the asked 1, so membership in
// it gives nothing.
TEST_F(Repo, GetAllUsersWithAccessNamesEachUserOnce) {
  const auto ann = user("ann"), bob = user("bob"), cid = user("cid"), dan = user("dan");
  const auto g = group("g", {ann, bob});
  const auto low = group("low", {dan});
  owner(kEntityDataset, 3, ann);
  user_row(kEntityDataset, 3, ann, kAccessFull);
  user_row(kEntityDataset, 3, bob, kAccessNone);  // a lower own row does not remove a group member
  user_row(kEntityDataset, 3, cid, kAccessNone);  // below the level, in no group
  group_row(kEntityDataset, 3, g, kAccessRead);
  group_row(kEntityDataset, 3, low, kAccessNone);

  auto ids = repo_->GetAllUsersWithAccess(ctx_, kEntityDataset, 3, kAccessRead);
  ASSERT_TRUE(ids) << ids.error().what();
  // Sorting makes the comparison independent of row order; ann was inserted before bob, so her id
  // is expected to be the lower one.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{ann, bob}));
}

}  // namespace
}  // namespace manager::internal::repository::access_rights_repo
