/*
 * Checks the smaller building blocks one by one: error wrapping, duration text, context
 * cancellation, the blocking queue, the task group and the timer service. Most concurrent cases
 * are arranged so that the expected order follows from blocking or cancellation, with short sleeps
 * only giving other threads time to act.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/task_group.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

using namespace tools::platform;
using namespace std::chrono_literals;

namespace {
// A typed payload: its text ends the message chain, and find<Marker>() gets the object back
// through the wraps.
struct Marker : ErrorPayload {
  int code = 7;
  std::string text() const override { return "marker"; }
};

Result<int> leaf(bool good) {
  if (!good) return fail_with(Marker{});
  return 5;
}
Result<int> middle(bool good) {
  // On failure this returns from middle() with the text put in front of the error; on success it
  // yields the value, so leaf's 5 becomes 6.
  int v = KV_TRY_WRAP(leaf(good), "pkg type Method leaf failed");
  return v + 1;
}
}  // namespace

TEST(Error, WrapChainTextAndPayloadLookup) {
  auto r = middle(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "pkg type Method leaf failed: marker");
  Error outer = r.error().wrap("outer failed");
  EXPECT_EQ(outer.what(), "outer failed: pkg type Method leaf failed: marker");
  ASSERT_NE(outer.find<Marker>(), nullptr);
  EXPECT_EQ(outer.find<Marker>()->code, 7);
  EXPECT_EQ(outer.root().message(), "marker");
  EXPECT_EQ(*middle(true), 6);
  EXPECT_EQ(Error("plain").find<Marker>(), nullptr);
}

TEST(Duration, GoTextForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},         {1500ms, "1.5s"},
      {15200us, "15.2ms"}, {850us, "850\xC2\xB5s"},
      {999ns, "999ns"},    {1h + 2min + 3s, "1h2m3s"},
      {60s, "1m0s"},       {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},  {10s, "10s"},
  };
  // Each row is checked in both directions. Below a minute the largest fitting unit is used with a
  // fraction (15200us is "15.2ms"); from a minute up, zero parts are written out, as in "1h0m0s".
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.text);
    auto back = parse_duration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  // A number without a unit, an unknown unit and empty text are all errors.
  EXPECT_FALSE(parse_duration("12"));
  EXPECT_FALSE(parse_duration("1.5x"));
  EXPECT_FALSE(parse_duration(""));
}

TEST(Ctx, CancelPropagatesToChildrenNotParents) {
  Ctx root;
  auto [parent, cancel_parent] = root.with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  // The first child is already done, so a fresh one is needed to show that the parent's cancel
  // reaches its children.
  auto [child2, c2] = parent.with_cancel();
  cancel_parent();
  EXPECT_TRUE(child2.done());
  EXPECT_EQ(child2.err()->what(), "context canceled");
  EXPECT_TRUE(child2.err()->is<ContextCanceled>());
}

TEST(Ctx, DeadlineAndValues) {
  Ctx c = Ctx().with_timeout(20ms);
  EXPECT_FALSE(c.done());
  EXPECT_FALSE(c.sleep_for(5s));  // wakes at the deadline
  EXPECT_EQ(c.err()->what(), "context deadline exceeded");
  Ctx v = Ctx().with_value(std::make_shared<int>(42));
  ASSERT_NE(v.value<int>(), nullptr);
  EXPECT_EQ(*v.value<int>(), 42);
  EXPECT_EQ(Ctx().value<int>(), nullptr);
  EXPECT_EQ(v.without_value<int>().value<int>(), nullptr);
}

TEST(Ctx, OutsideStopTokenCancels) {
  std::stop_source src;
  Ctx c = Ctx().with_stop_token(src.get_token());
  EXPECT_FALSE(c.done());
  src.request_stop();
  EXPECT_TRUE(c.done());
}

TEST(Ctx, ChildOfATemporaryStillHearsTheOutsideToken) {
  std::stop_source src;
  // The context holding the outside token is a temporary that is gone after this statement, so the
  // link to the token must not depend on it.
  auto [child, cancel] = Ctx().with_stop_token(src.get_token()).with_cancel();
  // The one-hour timeout cannot expire during the test, which leaves the token as the only cause.
  auto [grandchild, c2] = child.with_timeout(1h).with_cancel();
  EXPECT_FALSE(grandchild.done());
  src.request_stop();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
}

TEST(BlockingQueue, BoundedPushBlocksAndCloseDrains) {
  BlockingQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  std::atomic<bool> pushed{false};
  std::jthread t([&] {
    q.push(3);
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(*q.pop(), 1);
  // Joining before close() guarantees that 3 is in the queue. Closing then refuses new items but
  // still hands out 2 and 3 before pop() comes back empty.
  t.join();
  EXPECT_TRUE(pushed);
  q.close();
  EXPECT_EQ(*q.pop(), 2);
  EXPECT_EQ(*q.pop(), 3);
  EXPECT_FALSE(q.pop());
  EXPECT_FALSE(q.push(4));
  std::stop_source s;
  BlockingQueue<int> empty(1);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    s.request_stop();
  });
  // This queue is never closed, so only the stop token can end the wait.
  EXPECT_FALSE(empty.pop(s.get_token()));
}

TEST(TaskGroup, FirstErrorCancelsTheRest) {
  TaskGroup g;
  // Returns only once the group is cancelled, so "first" is always the earlier error, and the
  // later "second" must not replace it.
  g.go([](const Ctx& c) -> Status {
    while (!c.done()) std::this_thread::sleep_for(1ms);
    return fail("second");
  });
  g.go([](const Ctx&) -> Status { return fail("first"); });
  auto r = g.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "first");
}

TEST(TimerService, AfterEveryAndCancel) {
  TimerService ts;
  std::atomic<int> once{0}, many{0}, never{0};
  ts.after(5ms, [&] { once++; });
  auto id = ts.every(2ms, [&] { many++; });
  auto gone = ts.after(10ms, [&] { never++; });
  ts.cancel(gone);
  for (int i = 0; i < 500 && (once == 0 || many < 3); ++i) std::this_thread::sleep_for(2ms);
  ts.cancel(id);
  EXPECT_EQ(once, 1);
  EXPECT_GE(many, 3);
  // Waits well past the cancelled timer's 10ms, so it would have fired by now if cancel() had not
  // worked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(never, 0);
}
