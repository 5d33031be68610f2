/*
 * Drives the runner and the pool through their public interface with real scripts, and checks
 * values, failure kinds and reuse of contexts. The simpler tests go through eval, which runs a
 * list of scripts in one call and hands back JSON text; the others write their own call body to
 * set globals, read typed results or collect CallStats. Failed calls are inspected through
 * failure_of, which digs the JsFailure payload out of the error. Each test makes its TimerService
 * before the runner, so the timers are destroyed after it.
 */
#include "manager/backend/internal/tools/js-runner/js_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace manager::internal::tools::js_runner {
namespace {

using ::tools::platform::Ctx;
using ::tools::platform::Status;
using Kind = JsFailure::Kind;

// Runs the scripts in one call and returns the JSON of the last one.
::tools::platform::Result<std::string> eval(JsRunner& r, std::vector<std::pair<std::string, std::string>> scripts,
                                            const Ctx& ctx = Ctx()) {
  // The list must hold at least one script, since back() on an empty vector is undefined. Writing
  // the bound as i + 1 < size keeps the unsigned arithmetic from wrapping. Scripts before the last
  // are run for their effects, and the first failure ends the body.
  std::string out;
  Status st = r.call(ctx, [&](Session& s) -> Status {
    for (std::size_t i = 0; i + 1 < scripts.size(); ++i) KV_CHECK(s.run(scripts[i].first, scripts[i].second));
    out = KV_TRY(s.json(scripts.back().first, scripts.back().second));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

const JsFailure& failure_of(const ::tools::platform::Error& e) {
  // A static fallback lets the function return a reference even when the payload is absent: the
  // EXPECT records the failure and the caller's comparisons go on without a null dereference. In
  // the normal case the result is reached through the error, so the caller keeps that error alive
  // while using it.
  static const JsFailure none;
  const JsFailure* f = e.find<JsFailure>();
  EXPECT_NE(f, nullptr) << e.what();
  return f != nullptr ? *f : none;
}

TEST(JsRunner, RunsNamedScriptsInOneContextAndEveryCallStartsFresh) {
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers);
  auto v = eval(*r, {{"table.js", "var lib = {sq: function (x) { return x * x; }};"},
                     {"main.js", "const result = {list: [1, 2, 3].map(lib.sq), s: 'h\\u00e9', hole: [1, , 3]};"},
                     {"value.js", "result"}});
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ(*v, R"({"list":[1,4,9],"s":"hé","hole":[1,null,3]})");

  // Nothing of the previous call survives.
  auto fresh = eval(*r, {{"value.js", "[typeof lib, typeof result]"}});
  // typeof on an undeclared name gives "undefined" instead of throwing, so a leaked variable would
  // show up as a wrong value and not as a script error.
  ASSERT_TRUE(fresh) << fresh.error().what();
  EXPECT_EQ(*fresh, R"(["undefined","undefined"])");
}

TEST(JsRunner, GlobalStringsCarryDataWithoutSplicing) {
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers);
  std::string out;
  // Quotes, a line separator and a closing script tag: all harmless as data.
  std::string data = "{\"q\":\"a \\\"quoted\\\" </script> \u2028 text\",\"n\":[1,2]}";
  // The text is already in the form stringify produces, with no spaces between tokens and U+2028
  // left unescaped, so parsing and serializing it again must give back the same bytes.
  Status st = r->call(Ctx(), [&](Session& s) -> Status {
    KV_CHECK(s.set_global_string("input", data));
    out = KV_TRY(s.json("value.js", "JSON.parse(input)"));
    return {};
  });
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(out, data);
}

TEST(JsRunner, ScriptFailuresNameTheScriptAndKind) {
  // An empty message_part accepts any message, because find of an empty string returns position 0.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> scripts;
    Kind kind;
    std::string script;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"syntax error", {{"table.js", "var x = ;"}, {"value.js", "1"}}, Kind::Exception, "table.js", "SyntaxError"},
      {"throw with location",
       {{"main.js", "\nnull.x;"}, {"value.js", "1"}},
       Kind::Exception,
       "main.js",
       "(at main.js:2:"},
      {"thrown non-error",
       {{"value.js", "throw {toString: function () { throw 1; }}"}},
       Kind::Exception,
       "value.js",
       "without text"},
      {"undefined value", {{"value.js", "undefined"}}, Kind::NotSerializable, "value.js", ""},
      {"function value", {{"value.js", "(function () {})"}}, Kind::NotSerializable, "value.js", ""},
      {"cyclic value", {{"value.js", "var a = {}; a.a = a; a"}}, Kind::NotSerializable, "value.js", "circular"},
      {"toJSON gives undefined", {{"value.js", "({toJSON: function () {}})"}}, Kind::NotSerializable, "value.js", ""},
  };
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers);
  // One runner serves all the cases, so a failed call must also leave it fit for the next one.
  for (const auto& c : cases) {
    auto v = eval(*r, c.scripts);
    ASSERT_FALSE(v) << c.name << " gave " << *v;
    const JsFailure& f = failure_of(v.error());
    EXPECT_EQ(f.kind, c.kind) << c.name << ": " << v.error().what();
    EXPECT_EQ(f.script, c.script) << c.name;
    EXPECT_NE(f.message.find(c.message_part), std::string::npos) << c.name << ": " << f.message;
  }
}

TEST(JsRunner, HeapCapHitInsideBuiltinsFailsTheCallWithoutAbortingTheProcess) {
  // Growth through engine builtins (no interrupt checks inside them) must unwind as cleanly as a script loop.
  const std::vector<std::pair<const char*, const char*>> scripts = {
      {"object map", "var m = new Map(); for (var i = 0; ; i++) m.set('k' + i, {i: i});"},
      {"string doubling", "var s = 'x'; for (;;) s = (s + s).split('').join('');"},
      {"json round trip", "var a = []; for (;;) { a.push(JSON.parse(JSON.stringify(new Array(1e5).fill({v: 1})))); }"},
      {"array sort copies", "var a = Array.from({length: 4e6}, function (_, i) { return 'v' + i; }); a.sort();"},
  };
  ::tools::platform::TimerService timers;
  // The 60 second bound is far above what filling 48 MiB should take, so the heap cap is what ends
  // these scripts and not the clock.
  auto r = make_v8_runner(timers, {.heap_bytes = std::size_t{48} << 20, .time_bound = std::chrono::seconds(60)});
  // The first three scripts loop forever, but the sort script is finite: its 4e6 strings have to
  // reach the cap, or the call would succeed and the assertion below would fail.
  for (const auto& [name, code] : scripts) {
    auto v = eval(*r, {{"main.js", code}, {"value.js", "1"}});
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(failure_of(v.error()).kind, Kind::HeapLimit) << name << ": " << v.error().what();
  }
  // Getting here shows the process survived; a small script then shows the runner still serves
  // calls.
  auto v = eval(*r, {{"value.js", "'ok'"}});
  ASSERT_TRUE(v) << v.error().what();
}

TEST(JsRunner, HeapCapFailsTheCallAndTheNextCallWorks) {
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers, {.heap_bytes = std::size_t{48} << 20, .time_bound = std::chrono::seconds(60)});
  std::vector<std::string> steps;
  CallStats stats;
  Status st = r->call(
      Ctx(),
      [&](Session& s) -> Status {
        // The failure is kept as text instead of being returned at once, so the body can go on and
        // try a second step in the stopped session.
        auto grow = s.run("main.js", "var keep = []; for (;;) keep.push(new Array(10000).fill('x' + keep.length));");
        steps.push_back(grow ? "ok" : grow.error().what());
        // A session that hit its cap refuses every later step the same way.
        auto after = s.json("value.js", "1");
        steps.push_back(after ? "ok" : after.error().what());
        // Passing the second step's error on gives the call a JsFailure payload, whose kind is
        // checked after the call.
        return after ? Status{} : Status(std::unexpected(after.error()));
      },
      &stats);
  ASSERT_FALSE(st);
  EXPECT_EQ(failure_of(st.error()).kind, Kind::HeapLimit) << st.error().what();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[0].find("heap cap reached in main.js"), std::string::npos) << steps[0];
  EXPECT_NE(steps[1].find("heap cap reached in value.js"), std::string::npos) << steps[1];
  // The peak is reported for a failed call too, and must lie near the 48 MiB cap: more than 40
  // MiB.
  EXPECT_GT(stats.heap_used_peak, std::size_t{40} << 20);

  for (int i = 0; i < 3; ++i) {
    auto v = eval(*r, {{"value.js", "[1, 2].length"}});
    ASSERT_TRUE(v) << v.error().what();
    EXPECT_EQ(*v, "2");
  }
}

TEST(JsRunner, TimeBoundAndCallerContextStopARunningScript) {
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers, {.heap_bytes = std::size_t{64} << 20, .time_bound = std::chrono::milliseconds(300)});
  const std::pair<std::string, std::string> spin{"main.js", "for (;;) {}"};

  auto t0 = std::chrono::steady_clock::now();
  auto timed = eval(*r, {spin});
  ASSERT_FALSE(timed);
  EXPECT_EQ(failure_of(timed.error()).kind, Kind::TimeLimit) << timed.error().what();
  // Ten seconds is a loose ceiling for a 300 ms bound, so a slow machine doesn't fail the test
  // while a script that never stops is still noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // A caller's deadline shorter than the bound stops the call as cancelled.
  auto deadline = eval(*r, {spin}, Ctx().with_timeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(deadline);
  EXPECT_EQ(failure_of(deadline.error()).kind, Kind::Canceled) << deadline.error().what();

  // Cancelling from another thread while the script runs.
  auto [ctx, cancel] = Ctx().with_cancel();
  // The init capture gives the thread its own copy of cancel. The 50 ms delay is well short of the
  // 300 ms bound, so the expected kind is Canceled and not TimeLimit.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto canceled = eval(*r, {spin}, ctx);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(failure_of(canceled.error()).kind, Kind::Canceled) << canceled.error().what();

  // Already cancelled: no instance is made at all.
  auto early = eval(*r, {{"value.js", "1"}}, ctx);
  // This relies on the context cancelled above: a cancelled context stays so, and even a trivial
  // script is refused.
  ASSERT_FALSE(early);
  EXPECT_EQ(failure_of(early.error()).kind, Kind::Canceled);

  auto v = eval(*r, {{"value.js", "'still serving'"}});
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ(*v, "\"still serving\"");
}

TEST(JsRunner, ConcurrentCallsEachHaveTheirOwnInstance) {
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers);
  std::atomic<int> good{0};
  {
    // The inner scope matters: destroying the vector joins the threads, so all of them are done
    // before the counter is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // Ids are unique because i stays below 100: thread 7 in round 4 uses 704. A call that
          // saw another's global would read back a different number.
          std::string id = std::to_string(t * 100 + i);
          auto v = eval(*r, {{"main.js", "var mine = " + id + ";"}, {"value.js", "mine"}});
          if (v && *v == id) ++good;
        }
      });
    }
  }
  // 8 threads with 5 calls each give 40; a failed call or a wrong value leaves the count short, so
  // the threads need no assertions of their own.
  EXPECT_EQ(good.load(), 40);
}

TEST(JsRunner, BodyFailuresAndExceptionsComeBackAsErrors) {
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers);
  // An error the body returns itself must come out with its text unchanged, with no prefix from
  // the runner.
  Status own = r->call(Ctx(), [](Session&) -> Status { return ::tools::platform::fail("caller's own error"); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().what(), "caller's own error");

  // An exception must not escape call: it is turned into an error whose text carries the
  // exception's message after a fixed prefix.
  Status thrown = r->call(Ctx(), [](Session&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().what(), "js_runner V8Runner call body threw: boom");

  CallStats stats;
  ASSERT_TRUE(r->call(
      Ctx(), [](Session& s) { return s.run("a.js", "1"); }, &stats));
  // The total covers the set-up, so it can't be the smaller of the two.
  EXPECT_GT(stats.setup.count(), 0);
  EXPECT_GE(stats.total, stats.setup);
  EXPECT_GT(stats.heap_used_peak, 0u);
}

TEST(JsRunner, TypedArraysAndStringListsCrossWithoutText) {
  ::tools::platform::TimerService timers;
  auto r = make_v8_runner(timers);
  const std::vector<double> numbers = {1.5, -0.0, 1e300, 3};
  const std::vector<std::uint8_t> bytes = {0, 7, 255};
  // The explicit length 3 keeps the text after the embedded NUL, which a plain literal would cut
  // to "a". The lone 0xff byte is not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
  const std::vector<std::string_view> texts = {"", "h\xc3\xa9", std::string_view("a\0b", 3), "\xff"};
  std::vector<std::int32_t> ints;
  std::vector<std::string> back;
  Status st = r->call(Ctx(), [&](Session& s) -> Status {
    KV_CHECK(s.set_global_numbers("n", numbers));
    KV_CHECK(s.set_global_bytes("b", bytes));
    KV_CHECK(s.set_global_strings("t", texts));
    ints =
        KV_TRY(s.int32s("a.js", "new Int32Array([n.length, 1 / n[1], n[2] > 1e299 ? 1 : 0, b[2], t[2].length, -5])"));
    back = KV_TRY(s.strings(
        "b.js", "t.concat([n instanceof Float64Array ? 'f64' : 'no', b instanceof Uint8Array ? 'u8' : 'no'])"));
    return {};
  });
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(ints, (std::vector<std::int32_t>{4, 0, 1, 255, 3, -5}));  // 1 / -0 is -Infinity, 0 as an Int32
  EXPECT_EQ(back, (std::vector<std::string>{"", "h\xc3\xa9", std::string("a\0b", 3), "\xef\xbf\xbd", "f64", "u8"}));

  // Values of another shape are refused as such.
  const std::vector<std::pair<const char*, const char*>> wrong = {
      {"a.js", "[1, 2]"}, {"a.js", "new Float64Array(2)"}, {"b.js", "['x', 1]"}, {"b.js", "'text'"}};
  // The script name picks the reader: a.js goes to int32s, b.js to strings. A plain number array,
  // another typed array, a list with one non-string element and a bare string must all be refused.
  for (const auto& [name, code] : wrong) {
    Status bad = r->call(Ctx(), [&](Session& s) -> Status {
      if (std::string_view(name) == "a.js") {
        // The reader's Result and the body's Status are different types, so the error is wrapped
        // anew to pass it on.
        if (auto v = s.int32s(name, code); !v) return std::unexpected(v.error());
        return {};
      }
      if (auto v = s.strings(name, code); !v) return std::unexpected(v.error());
      return {};
    });
    ASSERT_FALSE(bad) << code;
    EXPECT_EQ(failure_of(bad.error()).kind, Kind::NotSerializable) << code;
  }
}

TEST(JsRunner, PoolReusesReadyContextsAndLeavesNothingOfACallBehind) {
  ::tools::platform::TimerService timers;
  // With one idle slot and calls made one after another, whether a call finds a ready context
  // depends just on how the previous call ended, which makes stats.reused predictable at each
  // step.
  auto pool = make_v8_pool(timers, {.heap_bytes = std::size_t{64} << 20, .time_bound = std::chrono::seconds(5)},
                           {.prelude = {{"lib.js", "var lib = {runs: 0, sq: function (x) { return x * x; }};"}},
                            .max_idle = 1,
                            .max_idle_heap_bytes = std::size_t{24} << 20});
  struct Step {
    const char* name;
    std::string code;  // run after `input` is set; the call reads `probe` back
    bool ok;
    bool next_reused;   // whether the call after this one finds the context ready
    const char* probe;  // what the call reads back, when it succeeds ("" for no check)
  };
  // lib.runs lives in the prelude's object, so it counts the calls its context has served: 1 means
  // a new context, 2 a reused one. Plain assignments such as out = ... make removable globals,
  // while a top-level var does not, hence the discard in the third step. The large call reads 2
  // because "serving again" left its context ready, and 500 is the number of arrays it built.
  const std::vector<Step> steps = {
      {"first call", "lib.runs++; out = lib.sq(input[0]);", true, true, "[1,9]"},
      {"globals of a call are removed", "lib.runs++; out = typeof input + typeof out;", true, true,
       "[2,\"objectundefined\"]"},
      {"a declared variable discards the context", "lib.runs++; var mine = 1;", true, false, ""},
      {"fresh after the discard", "lib.runs++; out = typeof mine;", true, true, "[1,\"undefined\"]"},
      {"a throw discards the context", "lib.runs++; null.x;", false, false, ""},
      {"a time-out discards the context", "lib.runs++; for (;;) {}", false, false, ""},
      {"the heap cap discards the context", "(function () { var k = []; for (;;) k.push(new Array(1e4).fill(1)); })();",
       false, false, ""},
      {"serving again", "lib.runs++; out = lib.runs;", true, true, "[1,1]"},
      {"a heap grown past the kept bound discards the context",
       "lib.runs++; out = (function () { var k = []; for (var i = 0; i < 500; i++) k.push(new Array(1e4).fill(i));"
       " return k.length; })();",
       true, false, "[2,500]"},
      {"fresh after a large call", "lib.runs++; out = lib.runs;", true, true, "[1,1]"},
  };
  // The pool starts empty, so the first call has to make its context.
  bool expect_reused = false;
  for (const auto& step : steps) {
    std::string probe;
    CallStats stats;
    Status st = pool->call(
        Ctx(),
        [&](Session& s) -> Status {
          // The first step squares this value, giving the 9 in "[1,9]". The global must be set
          // before main.js, which reads input.
          const double input[] = {3};
          KV_CHECK(s.set_global_numbers("input", input));
          KV_CHECK(s.run("main.js", step.code));
          // The typeof test is needed because not every step assigns out, and reading an
          // undeclared name would throw and fail the call.
          probe = KV_TRY(s.json("value.js", "[lib.runs, typeof out === 'undefined' ? null : out]"));
          return {};
        },
        &stats);
    EXPECT_EQ(st.has_value(), step.ok) << step.name << ": " << (st ? probe : st.error().what());
    EXPECT_EQ(stats.reused, expect_reused) << step.name;
    // Carried into the next round, where it is compared with that call's reused flag; the order of
    // the steps is therefore part of the test, and inserting one may change what its neighbour
    // expects.
    expect_reused = step.next_reused;
    if (st && *step.probe != '\0') {
      EXPECT_EQ(probe, step.probe) << step.name;
    }
  }
}

TEST(JsRunner, PoolServesConcurrentCallsEachAlone) {
  ::tools::platform::TimerService timers;
  // Eight threads compete for at most two kept contexts, so both reuse and the making and disposal
  // of extra contexts can occur.
  auto pool = make_v8_pool(timers, {}, {.prelude = {{"lib.js", "var held = {busy: false};"}}, .max_idle = 2});
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const double id[] = {static_cast<double>(t * 100 + i)};
          std::vector<std::int32_t> out;
          Status st = pool->call(Ctx(), [&](Session& s) -> Status {
            // If another call entered this context midway, the script could find held.busy set and
            // throw, or return the wrong id. The loop to 1e5 widens the window for that. The
            // function scope keeps x and k off the global object, and busy is reset so the
            // prelude's object goes back as it was found.
            KV_CHECK(s.set_global_numbers("mine", id));
            // The context is the call's own while it runs: nobody else marks it busy or changes `mine`.
            out = KV_TRY(s.int32s("main.js",
                                  "(function () { if (held.busy) throw new Error('shared'); held.busy = true;"
                                  " var x = 0; for (var k = 0; k < 1e5; k++) x += k % 3;"
                                  " held.busy = false; return new Int32Array([mine[0]]); })()"));
            return {};
          });
          // The size test comes before out[0], which must not be read from an empty vector. All 8
          // times 20 calls have to match for the count to reach 160.
          if (st && out.size() == 1 && out[0] == t * 100 + i) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace manager::internal::tools::js_runner
