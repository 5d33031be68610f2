// The wait for the manager before the component migrations: the delays it waits between the gateway's
// answers, what it logs, and how a cancelled run ends it. No test here sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/backend/tools/logging/writers.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::internal::migrations {
namespace {

using ::tools::platform::Ctx;

struct Recorded {
  std::vector<long long> waits;
  std::vector<std::string> printed;
};

// The wait's back-off with its waits and "Retrying in" lines recorded instead of done.
::tools::backoff::SigmoidBackoff recording(Recorded& r) {
  auto b = manager_wait_backoff();
  b.print = [&r](const std::string& line) { r.printed.push_back(line); };
  b.sleep = [&r](const Ctx&, std::chrono::seconds d) {
    r.waits.push_back(d.count());
    return true;
  };
  return b;
}

std::shared_ptr<::tools::logging::Logger> logger(std::shared_ptr<::tools::logging::MemoryWriter> out) {
  auto l = ::tools::logging::new_logger();
  l->set_output(std::move(out));
  return l;
}

TEST(WaitForManager, BacksOffBySigmoidOfAtMostFiveSeconds) {
  // Attempt n waits floor(5 / (1 + e^(-0.5 (n - 15))) + 1) seconds.
  std::vector<long long> want(13, 1);
  for (long long s : {2, 2, 3, 4, 4, 5, 5, 5, 5, 5, 5}) want.push_back(s);
  Recorded r;
  auto b = recording(r);
  std::vector<long long> delays;
  for (std::size_t n = 0; n < want.size(); ++n) {
    delays.push_back(b.next_delay().count());
    ASSERT_TRUE(b.BackoffRetry(Ctx()));
  }
  EXPECT_EQ(delays, want);
  for (int n = 0; n < 40; ++n) ASSERT_TRUE(b.BackoffRetry(Ctx()));  // no limit on attempts
  EXPECT_EQ(r.waits.back(), 5);
}

TEST(WaitForManager, LogsAndWaitsAfterEachRefusalUntilTheManagerIsAlive) {
  Recorded r;
  auto out = std::make_shared<::tools::logging::MemoryWriter>();
  int asked = 0;
  const int refusals = 20;
  auto st = wait_for_manager(
      Ctx(), [&](const Ctx&) { return ++asked > refusals; }, *logger(out), recording(r));
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(asked, refusals + 1);
  std::vector<long long> want(13, 1);
  for (long long s : {2, 2, 3, 4, 4, 5, 5}) want.push_back(s);
  EXPECT_EQ(r.waits, want);
  ASSERT_EQ(r.printed.size(), static_cast<std::size_t>(refusals));
  EXPECT_EQ(r.printed.front(), "Retrying in 1s");
  EXPECT_EQ(r.printed.back(), "Retrying in 5s");
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(refusals));
  for (const auto& l : lines) {
    EXPECT_NE(l.find("Manager is not alive, waiting..."), std::string::npos) << l;
    EXPECT_NE(l.find("info"), std::string::npos) << l;
  }

  // An alive manager: no log line and no wait.
  Recorded none;
  out->clear();
  ASSERT_TRUE(wait_for_manager(
      Ctx(), [](const Ctx&) { return true; }, *logger(out), recording(none)));
  EXPECT_TRUE(none.waits.empty());
  EXPECT_TRUE(out->lines().empty());
}

TEST(WaitForManager, EndedContextEndsTheWaitWithItsError) {
  auto [ctx, cancel] = Ctx().with_cancel();
  auto out = std::make_shared<::tools::logging::MemoryWriter>();
  Recorded r;
  int asked = 0;
  auto st = wait_for_manager(
      ctx,
      [&, cancel = cancel](const Ctx&) {
        if (++asked == 3) cancel();
        return false;
      },
      *logger(out), recording(r));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "context canceled");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(r.waits.size(), 2u);
}

}  // namespace
}  // namespace dashboard::internal::migrations
