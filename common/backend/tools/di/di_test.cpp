/*
 * Exercises the container through a Repo that needs a Db: sharing of built instances, separate
 * named instances, and errors carried up from a nested constructor. Failures are read through
 * resolve(), which returns them, whereas GetFromDI and NotNil end the process and so need death
 * tests.
 */
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/backend/tools/di/container.hpp"

namespace tools::di {
namespace {

struct Db {
  int id = 1;
};
struct Repo {
  explicit Repo(std::shared_ptr<Db> db) : db(NotNil(std::move(db))) {}
  std::shared_ptr<Db> db;
};

TEST(DiContainer, BuildsOnceSharesNamedInstancesAndReportsFailures) {
  Container c;
  int built = 0;
  c.provide<Db>([&](Container&) -> Result<std::shared_ptr<Db>> {
    ++built;
    return std::make_shared<Db>();
  });
  // The name is part of the key, so this registration stands beside the unnamed Db instead of
  // replacing it.
  c.provide<Db>([](Container&) -> Result<std::shared_ptr<Db>> { return std::make_shared<Db>(Db{2}); }, "token");
  c.provide<Repo>(
      [](Container& c) -> Result<std::shared_ptr<Repo>> { return std::make_shared<Repo>(KV_TRY(c.resolve<Db>())); });
  auto r1 = GetFromDI<Repo>(c);
  auto r2 = GetFromDI<Repo>(c);
  EXPECT_EQ(r1, r2);
  // Only the unnamed constructor counts; the second Repo request returns the stored instance
  // without running any constructor.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(GetFromDI<Db>(c, "token")->id, 2);

  Container broken;
  broken.provide<Db>([](Container&) -> Result<std::shared_ptr<Db>> { return tools::platform::fail("dial failed"); });
  broken.provide<Repo>(
      [](Container& c) -> Result<std::shared_ptr<Repo>> { return std::make_shared<Repo>(KV_TRY(c.resolve<Db>())); });
  auto r = broken.resolve<Repo>();
  ASSERT_FALSE(r);
  // Each level wraps the error, and the innermost cause must survive in the text.
  EXPECT_NE(r.error().what().find("dial failed"), std::string::npos);
  EXPECT_FALSE(broken.resolve<int>());

  // Resolving Repo marks it as being built, Db then asks for Repo again, and that mark turns
  // endless recursion into an error.
  Container cyc;
  cyc.provide<Db>([](Container& c) -> Result<std::shared_ptr<Db>> {
    KV_TRY(c.resolve<Repo>());
    return std::make_shared<Db>();
  });
  cyc.provide<Repo>(
      [](Container& c) -> Result<std::shared_ptr<Repo>> { return std::make_shared<Repo>(KV_TRY(c.resolve<Db>())); });
  auto rc = cyc.resolve<Repo>();
  ASSERT_FALSE(rc);
  EXPECT_NE(rc.error().what().find("cycle"), std::string::npos);
}

TEST(DiDeathTest, MissingDependenciesAbort) {
  // The threadsafe style runs each death test in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Repo(nullptr), "is nil!");
  EXPECT_DEATH(NotNil(std::function<void()>()), "is nil!");
  EXPECT_DEATH(NotNil(static_cast<int*>(nullptr)), "is nil!");
  Container c;
  EXPECT_DEATH(GetFromDI<Db>(c), "missing type");
  int x = 3;
  EXPECT_EQ(*NotNil(&x), 3);
}

}  // namespace
}  // namespace tools::di
