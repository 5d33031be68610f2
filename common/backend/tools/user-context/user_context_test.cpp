/*
 * Checks what a UserContext reports about its user snapshot, system flag and logger when it is
 * built from a plain Ctx, from parent contexts and from its own options. The second test sends a
 * UserContext through a database transaction and rebuilds it from the Ctx that the transaction
 * body receives, while cancellation still reaches that body.
 */
#include "common/backend/tools/user-context/user_context.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace tools::user_context {
namespace {

using ::tools::platform::Status;

// Only the identifier is set, which is enough to tell one snapshot from another.
std::shared_ptr<const UserAccessInfo> info(uint64_t id) {
  auto u = std::make_shared<UserAccessInfo>();
  u->user_id = id;
  return u;
}

TEST(UserContext, SnapshotAndSystemFlagComeFromTheContextOrItsAncestors) {
  Ctx root;
  UserContext plain = UserContext::New(root);
  EXPECT_EQ(plain.CurrentUserInfo(), nullptr);
  EXPECT_FALSE(plain.IsSystemContext());
  EXPECT_EQ(plain.TryGetUserLogger(), nullptr);

  UserContext user = UserContext::New(root, {WithUserInfo(info(7))});
  UserContext system = UserContext::New(root, {AsSystemContext()});
  UserContext child = UserContext::New(user.ctx(), {WithParent(user)});
  UserContext grandchild = UserContext::New(root, {WithParent(child), WithParent(system)});
  ASSERT_NE(child.CurrentUserInfo(), nullptr);
  EXPECT_EQ(child.CurrentUserInfo()->user_id, 7u);
  EXPECT_FALSE(child.IsSystemContext());
  EXPECT_TRUE(grandchild.IsSystemContext());  // the last parent given wins
  EXPECT_EQ(grandchild.CurrentUserInfo(), nullptr);

  // The context's own snapshot beats the inherited one: 9 is reported, not the parent's 7.
  UserContext own = UserContext::New(root, {WithParent(user), WithUserInfo(info(9))});
  EXPECT_EQ(own.CurrentUserInfo()->user_id, 9u);
}

TEST(UserContext, TravelsThroughTheTransactionContext) {
  ::tools::testing::PgDatabase pg;
  auto injector = ::db_connector::tx::NewDBInjector(pg.pool());
  auto [cancellable, cancel] = Ctx().with_cancel();
  auto audit = ::tools::logging::user_logger::NewUserLogger("manager", 1, "1.0.0", {});
  ASSERT_TRUE(audit);
  UserContext uc = UserContext::New(WithUserLogger(cancellable, *audit), {WithUserInfo(info(3))});
  Status s = injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    auto back = UserContext::FromCtx(tx);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(back->CurrentUserInfo()->user_id, 3u);
      EXPECT_NE(back->TryGetUserLogger(), nullptr);  // the audit logger too
    }
    // Cancelled from inside the body, so the check below sees the outer cancellation through tx
    // itself.
    cancel();
    EXPECT_TRUE(tx.done());  // cancellation passes straight through
    return {};
  });
  // The body returned success after the cancel, and the transaction reports success too.
  EXPECT_TRUE(s);
  EXPECT_FALSE(UserContext::FromCtx(Ctx()));
}

}  // namespace
}  // namespace tools::user_context
