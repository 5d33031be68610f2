/*
 * Runs the notification store against a PostgreSQL database whose schema the fixture migrates
 * first. The tests write through create, which calls CreateNotification, and read back through
 * listed and the other queries, so both sides of the interface are checked together. They cover
 * who receives a notification, paging and viewed marks, and which file paths a deletion hands
 * back.
 */
#include "services/notifications/internal/notifications-repository/notifications_repository.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "services/notifications/internal/migrations/migrations.hpp"

namespace services::notifications::internal::notifications_repository {
namespace {

struct Store : ::testing::Test {
  Store() {
    auto c = pg.connect();
    auto r = migrations::new_runner(*c, "1.2.0", [](const std::string&) {});
    // An ASSERT cannot be used in a constructor, so a failed migration is recorded here and the
    // test body still runs.
    EXPECT_TRUE(r && (*r)->migrate(::tools::testing::test_ctx()));
    repo = NewRepo(std::make_shared<tools::service_request::Extractor>(pg.pool()));
  }
  // Returns the id that CreateNotification writes into n, which it takes by reference. create_date
  // stays zero, so the row gets its insertion time.
  std::uint64_t create(std::vector<std::uint64_t> users, std::uint8_t level, std::string data,
                       std::string type = "widget_exported") {
    UserNotification n;
    for (auto u : users) n.users.push_back({0, u, false});
    n.event_level = level;
    n.event_data = std::move(data);
    n.event_type = std::move(type);
    n.source_module = "dashboard";
    EXPECT_TRUE(repo->CreateNotification(ctx, n));
    return n.id;
  }
  std::vector<std::uint64_t> listed(std::uint64_t user, bool include_viewed = true) {
    // The limit of 250 is far above what a test creates, so a single page holds the user's whole
    // list.
    auto r = repo->ListUserNotifications(ctx, user, {.offset = 0, .limit = 250, .include_viewed = include_viewed});
    EXPECT_TRUE(r.has_value());
    std::vector<std::uint64_t> ids;
    for (const auto& v : r->first) ids.push_back(v.n.id);
    return ids;
  }
  // Declared before repo so that it is destroyed after it: the repository works on this database's
  // pool.
  tools::testing::PgDatabase pg;
  std::shared_ptr<Interface> repo;
  tools::platform::Ctx ctx;
};

TEST_F(Store, RecipientsAndInfoIgnorers) {
  ASSERT_TRUE(repo->IgnoreInfo(ctx, 2));
  ASSERT_TRUE(repo->IgnoreInfo(ctx, 2));  // twice is fine
  // A recipient named twice gets one reference: {1, 1, 3} is stored as {1, 3}.
  auto dup = create({1, 1, 3}, 1, R"({"a":1})");
  EXPECT_EQ(*repo->GetNotificationUsers(ctx, dup), (std::vector<std::uint64_t>{1, 3}));
  // Level 0 is the info level: user 2 is dropped from it, while the level 1 notification below
  // still reaches that user.
  auto info = create({1, 2}, 0, R"({"name":"ds"})");
  EXPECT_EQ(*repo->GetNotificationUsers(ctx, info), (std::vector<std::uint64_t>{1}));
  auto normal = create({2}, 1, "{}");
  EXPECT_EQ(*repo->GetNotificationUsers(ctx, normal), (std::vector<std::uint64_t>{2}));
  // Losing the only recipient is no error; the notification is created with an empty recipient
  // list.
  auto nobody = create({2}, 0, "{}");
  EXPECT_TRUE(repo->GetNotificationUsers(ctx, nobody)->empty());
  EXPECT_TRUE(*repo->IsUserIgnoresInfo(ctx, 2));
  ASSERT_TRUE(repo->StopIgnoreInfo(ctx, 2));
  EXPECT_FALSE(*repo->IsUserIgnoresInfo(ctx, 2));
  EXPECT_EQ(listed(1), (std::vector<std::uint64_t>{info, dup}));
  // The filter works at creation, so the info notifications skipped earlier stay absent after
  // StopIgnoreInfo.
  EXPECT_EQ(listed(2), (std::vector<std::uint64_t>{normal}));
}

TEST_F(Store, ListCountMarkViewed) {
  auto a = create({1}, 1, "{}");
  auto b = create({1}, 1, "{}");
  auto c = create({1, 2}, 1, "{}");
  EXPECT_EQ(*repo->GetNumOfNotViewed(ctx, 1), 3);
  // The unknown id 999 does not make the call fail; a is marked, leaving c and b, newest first.
  ASSERT_TRUE(repo->MarkViewed(ctx, 1, {a, 999}));
  EXPECT_EQ(listed(1, false), (std::vector<std::uint64_t>{c, b}));
  // An offset past the end gives an empty page, but the total still counts all 3 rows.
  auto page = repo->ListUserNotifications(ctx, 1, {.offset = 10, .limit = 5, .include_viewed = true});
  EXPECT_TRUE(page->first.empty());
  EXPECT_EQ(page->second, 3);
  // The total follows the filter and not the page size: 2 unviewed, 1 returned.
  auto unviewed = repo->ListUserNotifications(ctx, 1, {.offset = 0, .limit = 1, .include_viewed = false});
  EXPECT_EQ(unviewed->second, 2);
  EXPECT_EQ(unviewed->first.size(), 1u);
  // An empty id list marks everything this user holds; user 2 keeps the one unviewed reference to
  // c.
  ASSERT_TRUE(repo->MarkViewed(ctx, 1, {}));
  EXPECT_EQ(*repo->GetNumOfNotViewed(ctx, 1), 0);
  EXPECT_EQ(*repo->GetNumOfNotViewed(ctx, 2), 1);
}

TEST_F(Store, DeletionReturnsPathsOfOrphanedExports) {
  auto shared = create({1, 2}, 1, R"({"storage_path":"exported_data/a.xlsx"})");
  auto failed = create({1}, 2, R"({"storage_path":"exported_data/b.xlsx","error":"boom"})");
  auto report = create({1}, 1, R"({"storage_path":"exported_data/c.xlsx"})", "report_ready");
  auto mine = create({1}, 1, R"({"storage_path":"exported_data/d.xlsx"})");
  // Not held: nothing.
  EXPECT_TRUE(repo->DeleteUserNotification(ctx, mine, 2)->empty());
  EXPECT_EQ(listed(1).size(), 4u);
  // Shared: only the caller's reference goes; the second holder's delete returns the path.
  EXPECT_TRUE(repo->DeleteUserNotification(ctx, shared, 1)->empty());
  EXPECT_EQ(listed(2), (std::vector<std::uint64_t>{shared}));
  EXPECT_EQ(*repo->DeleteUserNotification(ctx, shared, 2), (std::vector<std::string>{"exported_data/a.xlsx"}));
  // Delete all: the error and report_ready files are never returned.
  auto again = create({1, 2}, 1, R"({"storage_path":"exported_data/e.xlsx"})");
  // User 1 holds b, c, d and e here. User 2 still refers to e, so d is the one path returned.
  auto all = *repo->DeleteAllUserNotifications(ctx, 1);
  EXPECT_EQ(all, (std::vector<std::string>{"exported_data/d.xlsx"}));
  EXPECT_TRUE(listed(1).empty());
  EXPECT_EQ(listed(2), (std::vector<std::uint64_t>{again}));
  (void)failed;
  (void)report;
}

}  // namespace
}  // namespace services::notifications::internal::notifications_repository
