#pragma once
// The manager's embedded JavaScript runner. With make_v8_runner every call gets a fresh engine instance (its
// own heap) and a fresh global context; the caller's body runs scripts in it under given names and reads
// values back as JSON text; everything is disposed of when the body returns, whichever way it returns. A heap
// cap and a time bound per call make one runaway script fail its own call, never the process.
//
//   auto runner = make_v8_runner(timers, {.heap_bytes = 256 << 20, .time_bound = std::chrono::seconds(30)});
//   std::string json;
//   Status st = runner->call(ctx, [&](Session& s) -> Status {
//     KV_CHECK(s.run("table.js", engine_source));
//     KV_CHECK(s.run("main.js", program));
//     json = KV_TRY(s.json("value.js", "result"));
//     return {};
//   });
//
// make_v8_pool keeps ready contexts instead: each an instance of its own in which a prelude of scripts (a
// library, the functions a caller calls) has already run. A call borrows one, runs its body there and gives it
// back; the globals the call added are removed on the way back. Data reach the scripts as typed arrays and
// string lists (set_global_numbers, set_global_bytes, set_global_strings) and come back the same way (int32s,
// strings), with no JSON text in between:
//
//   auto pool = make_v8_pool(timers, limits, {.prelude = {{"table.js", engine_source}}, .max_idle = 2});
//   Status st = pool->call(ctx, [&](Session& s) -> Status {
//     KV_CHECK(s.set_global_numbers("input", values));
//     sums = KV_TRY(s.int32s("main.js", "sumsOf(input)"));
//     return {};
//   });
//
// The engine itself (V8) stays inside v8_runner.cpp; this header is light.

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace manager::internal::tools::js_runner {

struct Limits {
  // Cap of the engine's heap per call. A call that needs more fails with JsFailure::Kind::HeapLimit.
  std::size_t heap_bytes = std::size_t{512} << 20;
  // Bound of one call's run time, from the start of the call (set-up included).
  std::chrono::milliseconds time_bound{30'000};
};

// Why a call failed; carried as the payload of the call's error.
struct JsFailure : ::tools::platform::ErrorPayload {
  enum class Kind {
    Exception,        // the script threw (a syntax error included)
    NotSerializable,  // the value has no JSON form (undefined, a function, a cycle, ...)
    HeapLimit,        // the call reached the heap cap
    TimeLimit,        // the call ran past the time bound
    Canceled,         // the caller's context ended (cancelled or its deadline passed)
    Setup,            // the engine could not make an instance or a context
  };
  Kind kind = Kind::Exception;
  std::string script;   // name of the script that failed ("" when none)
  std::string message;  // the engine's message (for an exception: the message and its location)

  std::string text() const override;
};

// One engine instance and context (fresh, or a pooled ready one). Valid only inside the body given to
// JsRunner::call, on the calling thread. After a heap, time or cancel failure every further step fails the same
// way.
class Session {
 public:
  virtual ~Session() = default;
  // Compiles and runs a script under the given name (the name appears in error locations).
  virtual ::tools::platform::Status run(std::string_view name, std::string_view source) = 0;
  // Runs a script and returns its completion value as JSON text (the engine's JSON stringify).
  virtual ::tools::platform::Result<std::string> json(std::string_view name, std::string_view source) = 0;
  // Defines a global string variable, so data can reach a script without being spliced into code.
  virtual ::tools::platform::Status set_global_string(std::string_view name, std::string_view value) = 0;
  // Defines a global Float64Array, Uint8Array or array of strings (UTF-8, invalid sequences replaced) holding
  // a copy of the values.
  virtual ::tools::platform::Status set_global_numbers(std::string_view name, std::span<const double> values) = 0;
  virtual ::tools::platform::Status set_global_bytes(std::string_view name, std::span<const std::uint8_t> values) = 0;
  virtual ::tools::platform::Status set_global_strings(std::string_view name,
                                                       std::span<const std::string_view> values) = 0;
  // Runs a script whose completion value is an Int32Array, or an array of strings, and returns a copy of it
  // (strings as UTF-8). Any other value fails with JsFailure::Kind::NotSerializable.
  virtual ::tools::platform::Result<std::vector<std::int32_t>> int32s(std::string_view name,
                                                                      std::string_view source) = 0;
  virtual ::tools::platform::Result<std::vector<std::string>> strings(std::string_view name,
                                                                      std::string_view source) = 0;
};

// Measures of one call (filled on success and on failure).
struct CallStats {
  std::chrono::nanoseconds setup{0};  // making (or borrowing) the instance and its context, the prelude included
  bool reused = false;                // a pooled call that found a ready context
  std::chrono::nanoseconds total{0};  // the whole call, disposal included
  std::size_t heap_used_peak = 0;     // largest used heap seen (before every collection and at the end)
  std::size_t heap_committed_peak = 0;
  std::size_t malloced_peak = 0;  // memory the engine took outside its heap (parser, compiler)
};

class JsRunner {
 public:
  using Body = std::function<::tools::platform::Status(Session&)>;
  virtual ~JsRunner() = default;
  // Runs body in an instance and context of its own: a fresh one, disposed of afterwards, or a pooled one.
  // Safe to call from many threads at once: no two calls share an instance at the same time. The call ends
  // early when ctx ends or its limits are hit.
  virtual ::tools::platform::Status call(const ::tools::platform::Ctx& ctx, const Body& body,
                                         CallStats* stats = nullptr) = 0;
  virtual const Limits& limits() const = 0;
};

// The runner over V8. The engine's process-wide platform is set up on first use and kept for the life of
// the process. The time bounds run on timers, which must outlive the runner.
std::unique_ptr<JsRunner> make_v8_runner(::tools::platform::TimerService& timers, Limits limits = {});

struct PoolOptions {
  // Scripts run, in order, in every new context before its first call (name, source). A failure fails the
  // call that made the context.
  std::vector<std::pair<std::string, std::string>> prelude;
  // Ready contexts kept between calls. A call that finds none makes a new one, so concurrent calls never wait
  // for each other; a context given back while max_idle are kept is disposed of.
  std::size_t max_idle = 2;
  // A context whose engine heap holds more than this after its call is disposed of instead of kept: an idle
  // context keeps the heap its last call grew (the engine gives it back only in later collections), so a
  // large call would otherwise hold its memory while the pool waits. About twice what a call over 30,000
  // grouped rows leaves.
  std::size_t max_idle_heap_bytes = std::size_t{96} << 20;
};

// The runner over a pool of ready V8 contexts, each in its own instance (used by one call at a time, under the
// engine's lock, from whichever thread calls). The limits hold per call as in make_v8_runner; the heap cap is
// the instance's, whose earlier calls leave nothing reachable behind. A context is given back only after a
// call whose body succeeded and which nothing stopped, and only once the globals the call added are removed:
// a failed, stopped or timed-out call, or one that left a global that cannot be removed (a top-level `var`
// of its own scripts), has its instance disposed of. Scripts run in a pooled call declare no top-level
// let, const or class (those outlive the call unseen; use a function scope or a plain assignment), and leave
// the prelude's objects as they found them.
std::unique_ptr<JsRunner> make_v8_pool(::tools::platform::TimerService& timers, Limits limits, PoolOptions pool);

// The engine's version text.
std::string engine_version();

}  // namespace manager::internal::tools::js_runner
