/*
 * Checks the access-rights service against a real PostgreSQL database, with rows written through
 * the helpers of the base fixture. The main test lays out one entity per case and asks every
 * operation about it at each level, so that the single check, the map, the list check and the
 * narrowed query cannot drift apart. It then repeats chosen questions as a super user, as nobody
 * and as a user without groups. The other two tests cover an entity without an owner row and a
 * narrowed query run inside a transaction.
 */
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"

#include <set>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::services::access_rights_service {
namespace {

namespace se = ::tools::server_errors;
namespace uc = ::tools::user_context;
using ::app_types::type_module::UserAccessInfo;
using ar::kEntityDataset;

class Rights : public ar::testing::RightsDb {
 protected:
  // The base SetUp comes first because the service is built from the repo_ and extractor_ of the
  // base fixture. The table listed plays the part of a caller's own table, tied to the rights rows
  // by id alone.
  void SetUp() override {
    RightsDb::SetUp();
    service_ = NewAccessRightsService(repo_, extractor_);
    sql("CREATE TABLE listed (id bigint PRIMARY KEY, name text)");
  }

  ::tools::platform::Ctx as(std::optional<UserAccessInfo> info) {
    // Without info the context carries no snapshot at all, which is a different case from a
    // snapshot lacking a user id; both are tested below.
    if (!info) return uc::UserContext::New(ctx_);
    return uc::UserContext::New(ctx_, {uc::WithUserInfo(std::make_shared<UserAccessInfo>(*info))});
  }

  // The ids QueryAccessRights lets through from the table "listed".
  std::set<std::uint64_t> listed(const ::tools::platform::Ctx& c, ar::AccessRight level) {
    auto q = service_->QueryAccessRights(c, {.Entity = kEntityDataset, .Right = level, .IdColumn = "listed.id"});
    auto sql = q.query.table("listed").select("listed.id").order("listed.id").to_sql(::tools::db::Dialect::Postgres);
    auto rs = q.db.query(::tools::testing::test_ctx(), sql.text, sql.params);
    EXPECT_TRUE(rs) << rs.error().what();
    std::set<std::uint64_t> out;
    // EXPECT_TRUE records a failure but does not stop, so the rows are read only when the query
    // succeeded. A failed query yields an empty set in a test already marked as failed.
    if (rs) {
      for (const auto& r : rs->rows) out.insert(static_cast<std::uint64_t>(*r.get<std::int64_t>("id")));
    }
    return out;
  }

  std::shared_ptr<Service> service_;
};

// One table of cases, each an entity with its rows, run through all five operations at every level.
TEST_F(Rights, FiveAlgorithmsAgreeOnEveryCase) {
  const auto me = user("me"), other = user("other");
  // The caller is a member of g1 and g2 but not of foreign, whose rows must therefore give
  // nothing.
  const auto g1 = group("g1", {me}), g2 = group("g2", {me}), foreign = group("foreign", {other});

  // holder is a group id when group is true and a user id otherwise.
  struct Row {
    bool group;
    std::uint64_t holder;
    ar::AccessRight level;
  };
  // expected is the caller's final level from 0 to 3; the answer at each tested level is derived
  // from it.
  struct Case {
    const char* name;
    std::uint64_t owner;
    std::vector<Row> rows;
    ar::AccessRight expected;
  };
  // The position in this list matters: later checks pick cases by index (3, 5, and the set 0, 5,
  // 6), so add new cases at the end or adjust those indexes.
  const std::vector<Case> cases = {
      {"own row below a group row", other, {{false, me, 1}, {true, g1, 3}}, 1},
      {"two groups, the best counts", other, {{true, g1, 1}, {true, g2, 3}}, 3},
      {"another user's level-0 row", other, {{false, other, 0}, {true, g1, 1}}, 1},
      {"a level-0 group row", other, {{true, g1, 0}}, 0},
      {"a level-0 own row hides a group row", other, {{false, me, 0}, {true, g2, 3}}, 0},
      {"owner", me, {{false, me, 1}}, 3},
      {"own row only", other, {{false, me, 2}}, 2},
      {"a group the caller is not in", other, {{true, foreign, 3}}, 0},
      {"nothing", other, {}, 0},
  };
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Ids follow the index, so the case "owner" at index 5 becomes entity 105.
    const std::uint64_t id = 100 + i;
    ids.push_back(id);
    sql("INSERT INTO listed (id, name) VALUES (?, ?)", {static_cast<std::int64_t>(id), cases[i].name});
    // Every case gets an owner row, even "nothing", because an ordinary caller asking about an
    // entity without one receives an error instead of level 0.
    owner(kEntityDataset, id, cases[i].owner);
    for (const auto& r : cases[i].rows) {
      if (r.group) group_row(kEntityDataset, id, r.holder, r.level);
      else user_row(kEntityDataset, id, r.holder, r.level);
    }
  }
  const UserAccessInfo snapshot{.has_access_codes = std::vector<std::int64_t>{4},
                                .user_id = me,
                                .groups_id = std::vector<std::uint64_t>{g1, g2},
                                .is_super_user = false};
  const auto c = as(snapshot);

  // Asked once, before the loop, since the map holds levels and does not depend on the level being
  // tested.
  auto map = service_->GetAccessRightsMap(c, {.Entity = kEntityDataset, .EntityIds = ids});
  ASSERT_TRUE(map) << map.error().what();
  // Level 0 is left out, as every caller would pass it. For "own row only", expected is 2: levels
  // 1 and 2 must be allowed and level 3 refused.
  for (ar::AccessRight level = 1; level <= 3; ++level) {
    const auto visible = listed(c, level);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& k = cases[i];
      const std::uint64_t id = ids[i];
      SCOPED_TRACE(std::string(k.name) + " at level " + std::to_string(level));
      auto has = service_->HasAccessRights(c, {.EntityType = kEntityDataset, .EntityId = id, .Right = level});
      ASSERT_TRUE(has) << has.error().what();
      EXPECT_EQ(has->allowed, k.expected >= level);
      EXPECT_EQ(has->level, k.expected);
      auto got = service_->GetAccessRight(c, {.Entity = kEntityDataset, .EntityId = id});
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, k.expected);
      auto it = map->find(id);
      // An id missing from the map means level 0, so absence and a stored 0 are both accepted
      // here.
      EXPECT_EQ(it == map->end() ? 0 : it->second, k.expected);
      auto all = service_->HasAllAccessRights(c, {.Entity = kEntityDataset, .EntityIds = {id}, .Right = level});
      ASSERT_TRUE(all) << all.error().what();
      EXPECT_EQ(all->allowed, k.expected >= level);
      // The list must show the entity exactly when the single check allows it; otherwise a user
      // would see rows that cannot be opened, or miss rows that can.
      EXPECT_EQ(visible.count(id) == 1, k.expected >= level);
    }
  }
  // The whole list at once: false because some entity lies below; an empty list passes.
  EXPECT_FALSE(service_->HasAllAccessRights(c, {.Entity = kEntityDataset, .EntityIds = ids, .Right = 1})->allowed);
  // Even the highest level passes for an empty list, and levels is present but empty. For nobody,
  // below, it is absent.
  auto empty = service_->HasAllAccessRights(c, {.Entity = kEntityDataset, .EntityIds = {}, .Right = 3});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->allowed);
  EXPECT_TRUE(empty->levels && empty->levels->empty());

  // A super user holds 3 everywhere and sees the whole table; no snapshot, or one without a user, holds nothing.
  auto super_info = snapshot;
  super_info.is_super_user = true;
  const auto su = as(super_info);
  EXPECT_EQ(listed(su, 3).size(), cases.size());
  // Index 3 is the level-0 group row, where the ordinary caller gets 0, so the 3 can only come
  // from the super user flag.
  EXPECT_EQ(*service_->GetAccessRight(su, {.Entity = kEntityDataset, .EntityId = ids[3]}), 3);
  EXPECT_EQ(service_->GetAccessRightsMap(su, {.Entity = kEntityDataset, .EntityIds = ids})->size(), ids.size());
  EXPECT_TRUE(service_->HasAllAccessRights(su, {.Entity = kEntityDataset, .EntityIds = ids, .Right = 3})->allowed);
  auto anonymous = snapshot;
  // The groups stay in the snapshot, which shows that group membership without a user id grants
  // nothing.
  anonymous.user_id.reset();
  for (const auto& nobody : {as(std::nullopt), as(anonymous)}) {
    EXPECT_TRUE(listed(nobody, 1).empty());
    // Entity ids[5] belongs to the user me, so any leftover identity would show up as level 3. The
    // call itself succeeds: nobody gets a refusal, not an error.
    auto has = service_->HasAccessRights(nobody, {.EntityType = kEntityDataset, .EntityId = ids[5], .Right = 1});
    ASSERT_TRUE(has);
    EXPECT_FALSE(has->allowed);
    EXPECT_EQ(has->level, 0);
    EXPECT_EQ(*service_->GetAccessRight(nobody, {.Entity = kEntityDataset, .EntityId = ids[5]}), 0);
    EXPECT_TRUE(service_->GetAccessRightsMap(nobody, {.Entity = kEntityDataset, .EntityIds = ids})->empty());
    // The same empty list that passes for a signed-in caller is refused here, so having a caller
    // counts before the list is looked at.
    auto all = service_->HasAllAccessRights(nobody, {.Entity = kEntityDataset, .EntityIds = {}, .Right = 1});
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->allowed);
    EXPECT_FALSE(all->levels);
  }

  // A caller without groups sees only what is owned or granted to the caller directly.
  auto lonely = snapshot;
  lonely.groups_id = std::vector<std::uint64_t>{};
  // With no groups, cases 1 and 2 drop out because only group rows granted them. Case 0 stays
  // through its own row of level 1, case 5 through ownership and case 6 through its own row of
  // level 2; case 4 stays hidden by its own level 0.
  EXPECT_EQ(listed(as(lonely), 1), (std::set<std::uint64_t>{ids[0], ids[5], ids[6]}));
}

// Entity 999 is never created, so it has no owner row. An ordinary caller must get an error from
// both single-entity operations, while a super user gets level 3 for the same id.
TEST_F(Rights, MissingOwnerRowIsNotFoundForUsersAndFullForSuperUsers) {
  const auto me = user("me");
  const UserAccessInfo snapshot{.has_access_codes = std::nullopt,
                                .user_id = me,
                                .groups_id = std::vector<std::uint64_t>{},
                                .is_super_user = false};
  auto has = service_->HasAccessRights(as(snapshot), {.EntityType = kEntityDataset, .EntityId = 999, .Right = 1});
  ASSERT_FALSE(has);
  const auto* e = se::find_service_error(has.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HttpCode, 404);
  EXPECT_EQ(e->Message, "owner rights not found");
  // The wrapping texts are fixed here too: the outer message names the operation, its cause the
  // owner lookup. The service error with the 404 is still found through these layers.
  EXPECT_EQ(has.error().message(), "access_rights_service service HasAccessRights hasOwnerAccess failed");
  EXPECT_EQ(has.error().cause()->message(), "access_rights_service service hasOwnerAccess GetOwner failed");
  auto got = service_->GetAccessRight(as(snapshot), {.Entity = kEntityDataset, .EntityId = 999});
  ASSERT_FALSE(got);
  EXPECT_NE(se::find_service_error(got.error()), nullptr);

  auto super_info = snapshot;
  super_info.is_super_user = true;
  auto su = service_->HasAccessRights(as(super_info), {.EntityType = kEntityDataset, .EntityId = 999, .Right = 3});
  ASSERT_TRUE(su);
  EXPECT_TRUE(su->allowed);
  EXPECT_EQ(su->level, 3);
}

// Covers the two things the caller of a list query relies on: the handle belongs to the
// transaction of the context, and an unacceptable id column lets no row through.
TEST_F(Rights, QueryRunsInTheContextsTransactionAndRefusesAnOddIdColumn) {
  const auto me = user("me");
  const UserAccessInfo snapshot{.has_access_codes = std::nullopt,
                                .user_id = me,
                                .groups_id = std::vector<std::uint64_t>{},
                                .is_super_user = false};
  auto injector = ::db_connector::tx::NewDBInjector(pg_.pool());
  // Everything inside uses tx, not the outer context, since only tx carries the transaction. A
  // failing KV_CHECK or KV_TRY returns from the lambda with the error, and the assertion after the
  // call reports it.
  auto st = injector->Transaction(as(snapshot), [&](const ::tools::platform::Ctx& tx) -> ::tools::platform::Status {
    // Rows written in the transaction are seen by the narrowed query run on it.
    KV_CHECK(::db_connector::tx::TxFromContext(tx).exec(::tools::testing::test_ctx(),
                                                        "INSERT INTO listed (id, name) VALUES (1, 'x')"));
    KV_CHECK(repo_->CreateOwner(tx, kEntityDataset, 1, me));
    // An empty IdColumn falls back to "id", which is unambiguous here because the query reads a
    // single table.
    auto q = service_->QueryAccessRights(tx, {.Entity = kEntityDataset, .Right = 1, .IdColumn = ""});
    EXPECT_TRUE(q.db.is_transaction());
    auto sql = q.query.table("listed").to_sql(::tools::db::Dialect::Postgres);
    auto rs = KV_TRY(q.db.query(::tools::testing::test_ctx(), sql.text, sql.params));
    EXPECT_EQ(rs.size(), 1u);
    auto odd =
        service_->QueryAccessRights(tx, {.Entity = kEntityDataset, .Right = 1, .IdColumn = "id); DROP TABLE x; --"});
    auto odd_sql = odd.query.table("listed").to_sql(::tools::db::Dialect::Postgres);
    // The statement still runs but returns no rows, although the same caller saw entity 1 a moment
    // ago: a column name that is not plain closes the list instead of reaching the SQL text.
    EXPECT_EQ(KV_TRY(odd.db.query(::tools::testing::test_ctx(), odd_sql.text, odd_sql.params)).size(), 0u);
    return {};
  });
  ASSERT_TRUE(st) << st.error().what();
}

}  // namespace
}  // namespace manager::internal::services::access_rights_service
