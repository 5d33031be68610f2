/*
 * Checks the service behind shared links: end times and remaining time, the hashes of new links,
 * who may open a link of each type, and the narrowing of a stored access snapshot. The time test
 * puts in a clock that it moves by hand, while the other link tests run on the system clock. The
 * access test signs its tokens with the project's token service under the same key as the link
 * service, then hands them over in a request built in memory.
 */
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::internal::services::shared_auth_service {
namespace {

using namespace std::chrono;
const std::string kKey = "0123456789abcdef0123456789abcdef-test";

// Sets only the type, unit and number. With the defaults a caller names just the type and the
// limit stays at an empty unit and 0.
models::Shared of_type(const std::string& type, const std::string& unit = "", std::uint64_t n = 0) {
  models::Shared s;
  s.Type.Value = type;
  s.TimeLimitType = unit;
  s.TimeLimitNumber = n;
  return s;
}

TEST(SharedLinks, EndTimeAndRemainingTimeOnAnInjectedClock) {
  // 0.9 s into a second.
  const auto start = system_clock::time_point(seconds(1'800'000'000)) + milliseconds(900);
  // The test and the service share this clock, so set and advance below change what the service
  // takes as now.
  auto clock = std::make_shared<::tools::platform::ManualClock>(start);
  Service links(kKey, clock);

  auto two_hours = *links.UpdateSharedUntil(of_type("timeLimit", "hours", 2));
  ASSERT_TRUE(two_hours.SharedUntil);
  EXPECT_EQ(two_hours.SharedUntil->unix_seconds(), 1'800'000'000 + 7200);
  // The end keeps the fraction of the start: 1'800'000'000.9 plus 7200 s ends at 1'800'007'200.9.
  EXPECT_EQ(two_hours.SharedUntil->nanosecond(), 900'000'000);
  EXPECT_EQ(links.GetRemainTime(two_hours), 7200);
  EXPECT_EQ(links.UpdateSharedUntil(of_type("timeLimit", "days", 1))->SharedUntil->unix_seconds(),
            1'800'000'000 + 86400);
  EXPECT_EQ(links.UpdateSharedUntil(of_type("timeLimit", "minutes", 3))->SharedUntil->unix_seconds(),
            1'800'000'000 + 180);

  // Whole seconds: the end 0.2 s into the next second, checked 0.1 s before the current second ends.
  models::Shared s = of_type("timeLimit");
  s.SharedUntil = ::tools::types::UTCTime(system_clock::time_point(seconds(1'800'000'001)) + milliseconds(200));
  // The end is 0.3 s away, yet 1 is expected: whole seconds are subtracted, ...001 minus ...000,
  // rather than the difference being cut down to 0.
  EXPECT_EQ(links.GetRemainTime(s), 1);
  // 0.2 s are left, but now and the end fall into the same second, so the answer is already 0.
  clock->set(system_clock::time_point(seconds(1'800'000'001)));
  EXPECT_EQ(links.GetRemainTime(s), 0);
  // The plain difference would now be -3600.
  clock->advance(hours(1));
  EXPECT_EQ(links.GetRemainTime(s), 0);  // never negative
  clock->set(start);

  // Number 0 ends at once.
  auto zero = *links.UpdateSharedUntil(of_type("timeLimit", "hours", 0));
  EXPECT_EQ(links.GetRemainTime(zero), 0);
  // Units are case-sensitive; other types ignore the unit and get no end time.
  for (const char* unit : {"Hours", "weeks", ""}) {
    auto r = links.UpdateSharedUntil(of_type("timeLimit", unit, 1));
    ASSERT_FALSE(r) << unit;
    EXPECT_EQ(r.error().what(), "invalid enum");
  }
  for (const char* type : {"unlimited", "password"}) {
    // The unit "weeks" was refused for timeLimit above, so success here shows that these types
    // never look at it.
    auto r = links.UpdateSharedUntil(of_type(type, "weeks", 5));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->SharedUntil);
    // No value means the link has no end, which differs from 0, an end that has been reached.
    EXPECT_EQ(links.GetRemainTime(*r), std::nullopt);
  }
  // Spans past the time range are refused, not wrapped round.
  for (std::uint64_t n : {std::uint64_t{200'000}, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    // 200'000 days are about 1.7e19 ns, more than a signed 64-bit count holds. 2^62 days times
    // 86400 would wrap to exactly 0 in 64 bits and look like a link that ends at once, so the
    // range has to be checked before multiplying.
    auto r = links.UpdateSharedUntil(of_type("timeLimit", "days", n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().what(), "time limit out of range");
  }
}

TEST(SharedLinks, HashesAreRandomVersion4Uuids) {
  Service links(kKey, std::make_shared<::tools::platform::SystemClock>());
  std::set<std::string> seen;
  models::Shared s;
  s.Base.Id = 7;  // the same id and times give different hashes
  for (int i = 0; i < 100; ++i) {
    auto h = links.GenerateNewUrl(s).Hash;
    // The fixed 4 is the UUID version and the [89ab] digit its variant; upper-case digits would
    // fail.
    EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << h;
    seen.insert(h);
  }
  // The set swallows duplicates, so 100 entries mean that no hash came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SharedLinks, CheckAuthPerType) {
  Service links(kKey, std::make_shared<::tools::platform::SystemClock>());
  auto jwt = ::manager::internal::tools::jwt_service::NewJWTService(kKey);
  models::Shared pw = of_type("password");
  // A token is tied to one link by this hash, so own and other below differ only in the hash they
  // carry.
  pw.Hash = "11111111-1111-4111-8111-111111111111";
  pw.PasswordHash = "$2a$10$somethingsomethingsomethingsomethingsomethingsomething";
  const auto own = *jwt->JWTCreateSharedToken({pw.Hash});
  const auto other = *jwt->JWTCreateSharedToken({"22222222-2222-4222-8222-222222222222"});
  const auto session = *jwt->JWTCreateUserToken(1);
  // Carries the same hash as own, so only the signature can give it away.
  const auto foreign_key =
      *::manager::internal::tools::jwt_service::NewJWTService("another-key-another-key-another-key")
           ->JWTCreateSharedToken({pw.Hash});
  // Runs one check on a fresh request. An empty string leaves the header out altogether instead of
  // sending an empty one.
  auto check = [&](const models::Shared& s, const std::string& header, const std::string& cookie) {
    ::tools::http::Request req;
    ::tools::http::Response res;
    if (!header.empty()) req.headers.add("Shared-Authorization", header);
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    ::tools::http::Context c(req, res, ::tools::platform::Ctx());
    return links.CheckAuth(c, s);
  };
  EXPECT_TRUE(check(of_type("unlimited"), "", ""));
  EXPECT_TRUE(check(of_type("timeLimit"), "", ""));
  EXPECT_FALSE(check(pw, "", ""));
  EXPECT_TRUE(check(pw, "Bearer " + own, ""));
  // The cookie is enough without the header.
  EXPECT_TRUE(check(pw, "", "shared-access-token=" + own));
  EXPECT_FALSE(check(pw, "Bearer " + other, ""));
  EXPECT_FALSE(check(pw, "Bearer " + session, ""));  // "invalid claims"
  EXPECT_FALSE(check(pw, "Bearer " + foreign_key, ""));
  // The token itself is the valid one; what is missing is the scheme word before it.
  EXPECT_FALSE(check(pw, own, ""));  // one word
  models::Shared no_hash = pw;
  no_hash.PasswordHash.clear();
  // The token that was accepted above is refused once the link has no password hash.
  EXPECT_FALSE(check(no_hash, "Bearer " + own, ""));
}

// Code 1 is only in the stored snapshot and 128 only in the current one, so neither survives;
// groups 3 and 6 drop out the same way. The super user flag needs both sides, and each side is
// switched off once to show it.
TEST(SharedLinks, NarrowSnapshotKeepsOnlyWhatBothHold) {
  ::app_types::type_module::UserAccessInfo stored, now;
  stored.has_access_codes = std::vector<std::int64_t>{1, 4, 64};
  stored.groups_id = std::vector<std::uint64_t>{3, 5};
  stored.user_id = 9;
  stored.is_super_user = true;
  now.has_access_codes = std::vector<std::int64_t>{4, 64, 128};
  now.groups_id = std::vector<std::uint64_t>{5, 6};
  now.user_id = 9;
  now.is_super_user = false;
  auto n = NarrowSnapshot(stored, now);
  EXPECT_EQ(n.has_access_codes, (std::vector<std::int64_t>{4, 64}));
  EXPECT_EQ(n.groups_id, (std::vector<std::uint64_t>{5}));
  EXPECT_FALSE(n.is_super_user);
  now.is_super_user = true;
  EXPECT_TRUE(NarrowSnapshot(stored, now).is_super_user);
  stored.is_super_user = false;
  EXPECT_FALSE(NarrowSnapshot(stored, now).is_super_user);
}

}  // namespace
}  // namespace manager::internal::services::shared_auth_service
