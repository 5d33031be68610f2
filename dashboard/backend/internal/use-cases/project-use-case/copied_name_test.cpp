// Names of copies: the suffix once, a counter when taken, a cut to 250 bytes that keeps UTF-8 whole.
#include "dashboard/backend/internal/use-cases/project-use-case/copied_name.hpp"

#include <gtest/gtest.h>

#include <set>

namespace dashboard::internal::use_cases::project_use_case {
namespace {

// Walks the text character by character, taking each length from the lead byte. It tests the shape
// of the sequences only, which is enough to notice a character cut in half.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Zero means a byte that cannot start a character, such as a stray continuation byte; the
    // second test catches a sequence running past the end.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(CopiedProjectName, Cases) {
  const std::string s = kCopySuffix;
  const std::string a240(240, 'a');
  // With the 15-byte suffix this makes 248 bytes, which still fits; adding " (1)" makes 252 and
  // forces a cut.
  const std::string base233(233, 'b');
  const std::string cyr = [] {  // 120 letters of 2 bytes: a cut to 235 bytes falls inside the 118th
    std::string t;
    for (int i = 0; i < 120; ++i) t += "ж";
    return t;
  }();
  struct {
    const char* name;
    std::string source;
    std::set<std::string> taken;
    std::string want;
  } cases[] = {
      {"first copy", "Plan", {"Plan"}, "Plan" + s},
      {"second copy", "Plan", {"Plan", "Plan" + s}, "Plan" + s + " (1)"},
      {"copy of a copy", "Plan" + s, {"Plan", "Plan" + s}, "Plan" + s + " (1)"},
      {"next free counter", "Plan" + s, {"Plan" + s, "Plan" + s + " (1)"}, "Plan" + s + " (2)"},
      {"a trailing counter is not recognised", "Plan" + s + " (1)", {"Plan" + s + " (1)"}, "Plan" + s + " (1)" + s},
      {"240 bytes: base cut to 235", a240, {a240}, std::string(235, 'a') + s},
      {"uncut candidate tested, so the same cut again",
       a240,
       {a240, std::string(235, 'a') + s},
       std::string(235, 'a') + s},
      {"248 bytes with the suffix: base 231 and counter",
       base233 + s,
       {base233 + s},
       std::string(231, 'b') + s + " (1)"},
      {"cut inside a Cyrillic letter moves back", cyr, {cyr}, cyr.substr(0, 234) + s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getCopiedProjectName(
        c.source, [&](const std::string& n) -> ::tools::platform::Result<bool> { return c.taken.contains(n); });
    // Stops the whole test on an error, since the lines below dereference the result.
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, c.want);
    // size() counts bytes, as the limit does, so a Cyrillic letter counts as two.
    EXPECT_LE(got->size(), kMaxProjectNameBytes);
    EXPECT_TRUE(valid_utf8(*got));
  }
}

// A failing check must end the search at once with its own text, neither wrapped nor taken as a
// free name.
TEST(CopiedProjectName, CheckErrorIsReturned) {
  auto got = getCopiedProjectName("Plan", [](const std::string&) -> ::tools::platform::Result<bool> {
    return ::tools::platform::fail("count failed");
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "count failed");
}

}  // namespace
}  // namespace dashboard::internal::use_cases::project_use_case
