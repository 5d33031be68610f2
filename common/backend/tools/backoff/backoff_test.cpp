#include <gtest/gtest.h>

#include <vector>

#include "common/backend/tools/backoff/backoff.hpp"

using tools::backoff::SigmoidBackoff;

namespace {
std::vector<long long> delays(double max, int n) {
  SigmoidBackoff b(max);
  b.print = [](const std::string&) {};
  b.sleep = [](const tools::platform::Ctx&, std::chrono::seconds) { return true; };
  std::vector<long long> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(b.next_delay().count());
    EXPECT_TRUE(b.BackoffRetry(tools::platform::Ctx()));
  }
  return out;
}
}  // namespace

TEST(SigmoidBackoff, DelaySequences) {
  std::vector<long long> max15(10, 1);
  for (long long v : {2, 2, 3, 5, 6, 8, 10, 11, 13, 14, 14, 15, 15}) max15.push_back(v);
  EXPECT_EQ(delays(15, static_cast<int>(max15.size())), max15);

  std::vector<long long> max5(13, 1);
  for (long long v : {2, 2, 3, 4, 4, 5, 5}) max5.push_back(v);
  EXPECT_EQ(delays(5, static_cast<int>(max5.size())), max5);

  std::vector<long long> max60(7, 1);
  for (long long v : {2, 2, 3, 5, 8, 11, 17, 23, 31, 38, 44, 50, 53, 56, 58, 59, 59, 60, 60}) max60.push_back(v);
  EXPECT_EQ(delays(60, static_cast<int>(max60.size())), max60);
}

TEST(SigmoidBackoff, EndedContextReturnsItsErrorAfterPrinting) {
  SigmoidBackoff b(15);
  std::vector<std::string> lines;
  b.print = [&](const std::string& l) { lines.push_back(l); };
  auto [ctx, cancel] = tools::platform::Ctx().with_cancel();
  cancel();
  auto r = b.BackoffRetry(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "context canceled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Retrying in 1s");
}
