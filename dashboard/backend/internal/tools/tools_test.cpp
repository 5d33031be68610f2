/*
 * Exercises the helpers with plain lambdas and in-memory sets, without a database or server. The
 * expected texts pin exact error messages and byte-exact shortened names, so a change of wording
 * or of the cutting rule shows up here.
 */
#include "dashboard/backend/internal/tools/tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace dashboard::internal::tools {
namespace {

using namespace std::chrono_literals;

TEST(WaitFirstError, FirstErrorAfterEveryTaskEnded) {
  EXPECT_TRUE(WaitFirstError(Ctx(), {}));

  // The slow task writes into the caller's record after the first error: the wait returns only after it.
  std::vector<int> written;
  std::mutex m;
  auto st = WaitFirstError(Ctx(), {
                                      [&](const Ctx&) -> Status { return ::tools::platform::fail("first"); },
                                      [&](const Ctx&) -> Status {
                                        // The sleep lets the failing task finish first, so a wait
                                        // that returned at the first error would find the vector
                                        // still empty.
                                        std::this_thread::sleep_for(50ms);
                                        std::lock_guard l(m);
                                        written.push_back(1);
                                        return {};
                                      },
                                  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "first");
  // Read without the mutex, because both tasks have ended by the time the wait returns.
  EXPECT_EQ(written.size(), 1u);

  // A task that succeeds early does not end the wait.
  std::atomic<int> ended{0};
  EXPECT_TRUE(WaitFirstError(Ctx(), {[&](const Ctx&) -> Status { return ++ended, Status{}; },
                                     [&](const Ctx&) -> Status {
                                       std::this_thread::sleep_for(20ms);
                                       return ++ended, Status{};
                                     }}));
  EXPECT_EQ(ended.load(), 2);
}

TEST(GetUniqueName, SuffixesAndLimits) {
  std::set<std::string> taken{"Map", "Map (1)"};
  int checks = 0;
  // The set is captured by reference, so assigning a new one to taken below changes what this
  // check answers.
  auto check = [&](const std::string& n) -> Result<bool> {
    ++checks;
    return !taken.contains(n);
  };
  auto paren = [](int k) { return " (" + std::to_string(k) + ")"; };
  EXPECT_EQ(GetUniqueName("Map", check, paren).value(), "Map (2)");
  // One call each for "Map", "Map (1)" and "Map (2)".
  EXPECT_EQ(checks, 3);

  taken = {"abcdefghij"};
  EXPECT_EQ(GetUniqueName("abcdefghij", check, paren, 12).value(), "abcdef.. (1)");
  // The 14-byte candidate is 9 over the limit, and 9 + 1 reaches the base's 10 bytes, so nothing
  // of the base could be kept.
  EXPECT_FALSE(GetUniqueName("abcdefghij", check, paren, 5));
  // A cut inside a two-byte character keeps the whole character out.
  taken = {"жжжжж"};
  // Five letters are 10 bytes and the suffix makes 14, so d = 3 and keep = 5. Byte 5 is the second
  // half of the third letter, so the cut moves back to 4 and the name ends at 10 bytes, one under
  // the limit.
  auto cut = GetUniqueName("жжжжж", check, paren, 11).value();
  EXPECT_EQ(cut, "жж.. (1)");

  auto broken = GetUniqueName(
      "x", [](const std::string&) -> Result<bool> { return ::tools::platform::fail("db"); }, paren);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "tools GetUniqueName isNameUnique failed: db");
}

TEST(GetVersionAndLanguage, Table) {
  struct {
    const char* text;
    const char* want;  // nullptr: parse fails
  } cases[] = {
      {"1.7.0.5", "1.7.0"}, {"  2.10.3-beta ", "2.10.3"}, {"v1.2.3", "1.2.3"}, {"1.7", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    auto v = GetVersion(c.text);
    if (!c.want) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().what(), "version parse failed");
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->String(), c.want);
    }
  }
  EXPECT_TRUE(GetVersion("1.2.3")->Equals(*GetVersion("x1.2.3")));
  EXPECT_EQ(GetLanguage("en"), "en");
  // The match is on the whole text, so a region tag is enough to get "ru".
  EXPECT_EQ(GetLanguage("en-US"), "ru");
  EXPECT_EQ(GetLanguage(""), "ru");
}

}  // namespace
}  // namespace dashboard::internal::tools
