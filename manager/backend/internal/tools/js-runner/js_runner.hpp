#pragma once
// The manager's embedded JavaScript runner. Every call gets a fresh engine instance (its own heap) and a
// fresh global context; the caller's body runs scripts in it under given names and reads values back as
// JSON text; everything is disposed of when the body returns, whichever way it returns. A heap cap and a
// time bound per call make one runaway script fail its own call, never the process.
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
// The engine itself (V8) stays inside v8_runner.cpp; this header is light.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// One fresh engine instance and context. Valid only inside the body given to JsRunner::call, on the
// calling thread. After a heap, time or cancel failure every further step fails the same way.
class Session {
 public:
  virtual ~Session() = default;
  // Compiles and runs a script under the given name (the name appears in error locations).
  virtual ::tools::platform::Status run(std::string_view name, std::string_view source) = 0;
  // Runs a script and returns its completion value as JSON text (the engine's JSON stringify).
  virtual ::tools::platform::Result<std::string> json(std::string_view name, std::string_view source) = 0;
  // Defines a global string variable, so data can reach a script without being spliced into code.
  virtual ::tools::platform::Status set_global_string(std::string_view name, std::string_view value) = 0;
};

// Measures of one call (filled on success and on failure).
struct CallStats {
  std::chrono::nanoseconds setup{0};  // making the instance and its context
  std::chrono::nanoseconds total{0};  // the whole call, disposal included
  std::size_t heap_used_peak = 0;     // largest used heap seen (before every collection and at the end)
  std::size_t heap_committed_peak = 0;
  std::size_t malloced_peak = 0;  // memory the engine took outside its heap (parser, compiler)
};

class JsRunner {
 public:
  using Body = std::function<::tools::platform::Status(Session&)>;
  virtual ~JsRunner() = default;
  // Makes a fresh instance and context, runs body in it, disposes of both. Safe to call from many threads
  // at once: every call has its own instance. The call ends early when ctx ends or its limits are hit.
  virtual ::tools::platform::Status call(const ::tools::platform::Ctx& ctx, const Body& body,
                                         CallStats* stats = nullptr) = 0;
  virtual const Limits& limits() const = 0;
};

// The runner over V8. The engine's process-wide platform is set up on first use and kept for the life of
// the process. The time bounds run on timers, which must outlive the runner.
std::unique_ptr<JsRunner> make_v8_runner(::tools::platform::TimerService& timers, Limits limits = {});

// The engine's version text.
std::string engine_version();

}  // namespace manager::internal::tools::js_runner
