/*
 * Runs the in-memory store against a real timer service, first for its lifetimes and then for its
 * bounds. Expiry is awaited by polling, so a slow machine delays a test rather than failing it at
 * the first look.
 */
#include "dashboard/backend/internal/repository/renderer_repo.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dashboard::internal::repository {
namespace {

using namespace std::chrono_literals;

template <class F>
bool poll(F&& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, for a condition that came true during the final sleep.
  return f();
}

TEST(RendererRepo, ServedOnceExpiredUnreadFirstTimerWins) {
  ::tools::platform::TimerService timers;
  auto repo = NewRendererRepository(timers, 300ms);
  ASSERT_TRUE(repo->SavePayload("once", R"({"a":1})"));
  EXPECT_EQ(repo->GetPayload("once").value_or(""), R"({"a":1})");
  EXPECT_EQ(repo->TakePayload("once").value_or(""), R"({"a":1})");
  EXPECT_FALSE(repo->TakePayload("once"));

  ASSERT_TRUE(repo->SavePayload("unread", "1"));
  // Polled with GetPayload, since a take would itself remove the payload and prove nothing about
  // the timer.
  EXPECT_TRUE(poll([&] { return !repo->GetPayload("unread"); }));

  // Saved twice: the first save's timer removes it, well before the second's lifetime has passed.
  auto slow = NewRendererRepository(timers, 1s);
  ASSERT_TRUE(slow->SavePayload("twice", "1"));
  // The first timer is due 1 s after the first save, so about 400 ms remain when the second save
  // comes.
  std::this_thread::sleep_for(600ms);
  auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow->SavePayload("twice", "2"));
  ASSERT_TRUE(poll([&] { return !slow->GetPayload("twice"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);

  repo->DropPayload("never saved");
}

TEST(RendererRepo, BoundedInEntriesAndBytes) {
  ::tools::platform::TimerService timers;
  auto repo = NewRendererRepository(timers, 300s, {.max_entries = 2, .max_bytes = 10});
  ASSERT_TRUE(repo->SavePayload("a", "12345"));
  ASSERT_TRUE(repo->SavePayload("b", "1234"));
  // One byte would still fit (5 + 4 + 1 = 10); it is the third entry against a maximum of two that
  // is refused.
  auto third = repo->SavePayload("c", "1");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().what(), RendererRepo::kFull);
  EXPECT_FALSE(repo->GetPayload("c"));
  EXPECT_FALSE(repo->SavePayload("b", "1234567"));  // replacing within the count, beyond the bytes
  EXPECT_EQ(repo->GetPayload("b").value_or(""), "1234");
  ASSERT_TRUE(repo->SavePayload("b", "12345"));  // exactly at the bound
  // Frees one entry and 5 bytes, so the 5 bytes of c bring the store back to exactly two entries
  // and 10 bytes.
  repo->DropPayload("a");
  EXPECT_TRUE(repo->SavePayload("c", "12345"));
}

}  // namespace
}  // namespace dashboard::internal::repository
