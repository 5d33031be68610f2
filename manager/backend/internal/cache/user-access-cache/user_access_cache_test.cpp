/*
 * Feeds one table of texts to DecodeSnapshot and, where it accepts, compares its result with that
 * of the full JSON reader.
 */
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"

#include <gtest/gtest.h>

namespace manager::internal::cache::user_access_cache {
namespace {

// The quick reader agrees with the full JSON reader on every text it accepts, and leaves every other
// text to it.
TEST(DecodeSnapshot, AgreesWithTheJsonReaderOrDeclines) {
  // The accepted texts reach the limits of the types: the smallest and largest signed 64-bit codes
  // and the largest unsigned 64-bit user id. Among the declined ones, 9223372036854775808 is one
  // above the signed maximum.
  struct Case {
    const char* text;
    bool quick;  // read by DecodeSnapshot
  } cases[] = {
      {R"({"has_access_codes":[4,64],"user_id":12,"groups_id":[3,7],"is_super_user":false})", true},
      {R"({"has_access_codes":null,"user_id":12,"groups_id":[],"is_super_user":true})", true},
      {R"({"has_access_codes":[],"user_id":null,"groups_id":null,"is_super_user":false})", true},
      {R"({"has_access_codes":[-9223372036854775808,9223372036854775807],"user_id":18446744073709551615,"groups_id":[0],"is_super_user":false})",
       true},
      // spaces, another key order, numbers out of range or not integers: the full reader decides
      {R"({"has_access_codes": [4], "user_id": 12, "groups_id": [], "is_super_user": false})", false},
      {R"({"user_id":12,"has_access_codes":[4],"groups_id":[],"is_super_user":false})", false},
      {R"({"has_access_codes":[9223372036854775808],"user_id":1,"groups_id":[],"is_super_user":false})", false},
      {R"({"has_access_codes":[4],"user_id":-1,"groups_id":[],"is_super_user":false})", false},
      {R"({"has_access_codes":[4.0],"user_id":1,"groups_id":[],"is_super_user":false})", false},
      {R"({"has_access_codes":[04],"user_id":1,"groups_id":[],"is_super_user":false})", false},
      {R"({"has_access_codes":[-0],"user_id":1,"groups_id":[],"is_super_user":false})", false},
      {R"({"has_access_codes":[4,],"user_id":1,"groups_id":[],"is_super_user":false})", false},
      {R"({"has_access_codes":[4],"user_id":1,"groups_id":[],"is_super_user":false}x)", false},
      {R"({"has_access_codes":[4],"user_id":1,"groups_id":[],"is_super_user":false)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    UserAccessInfo quick, full;
    const bool q = DecodeSnapshot(c.text, quick);
    EXPECT_EQ(q, c.quick) << c.text;
    // For a declined text the flag is all there is to check, since the contents of quick are
    // unspecified then.
    if (!q) continue;
    ASSERT_TRUE(full.unmarshal_json(c.text)) << c.text;
    EXPECT_EQ(quick, full) << c.text;
    // Writing the value back must give the same bytes. This ties the accepted layout to
    // marshal_json: if its key order or spacing changes, the quick path would silently stop
    // matching, and this line shows it.
    EXPECT_EQ(quick.marshal_json(), c.text);
  }
}

}  // namespace
}  // namespace manager::internal::cache::user_access_cache
