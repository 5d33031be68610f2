/*
 * Checks the request-value readers against a small map-backed request: stored values come back,
 * and absent or wrongly typed ones throw with the key in the message.
 */
#include "manager/backend/internal/helpers/request_values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace manager::internal::helpers {
namespace {

using UserAccessInfo = ::app_types::type_module::UserAccessInfo;

// Returns a pointer to const, which callers copy from before storing.
std::shared_ptr<const UserAccessInfo> info(uint64_t id) {
  auto u = std::make_shared<UserAccessInfo>();
  u->user_id = id;
  return u;
}

// A request stand-in with the HTTP context's key-value store.
struct FakeRequest {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::any, std::less<>> keys;
  const std::any* get(std::string_view k) const {
    auto it = keys.find(k);
    return it == keys.end() ? nullptr : &it->second;
  }
};

TEST(RequestValues, ReadStoredValuesAndAbortOnMissingOnes) {
  FakeRequest r;
  models::Users u;
  u.Username = "ann";
  r.keys["user"] = u;
  // any_cast needs the exact type, so the snapshot is copied into a shared_ptr to non-const;
  // storing info(5) itself would read as missing.
  r.keys["userAccessInfo"] = std::make_shared<UserAccessInfo>(*info(5));
  r.keys["moduleName"] = 42;  // another type

  EXPECT_EQ(MustGetUser(r).Username, "ann");
  EXPECT_EQ(MustGetUserAccessInfo(r)->user_id, 5u);
  EXPECT_EQ(TryGetUserAccessInfo(r)->user_id, 5u);
  EXPECT_EQ(TryGetUserAccessInfo(FakeRequest{}), nullptr);

  struct {
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {[&] { (void)MustGetModuleName(r); }, "Key \"moduleName\" does not exist"},
      {[&] { (void)MustGetSharedInfo(r); }, "Key \"sharedInfo\" does not exist"},
      {[&] { (void)MustGetUser(FakeRequest{}); }, "Key \"user\" does not exist"},
  };
  // A read that returns normally is recorded as a failure; another exception type would escape and
  // fail the test.
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.message;
    } catch (const RequestValueMissing& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace manager::internal::helpers
