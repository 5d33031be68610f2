// The JavaScript runner over V8: the only file that sees the engine's headers.
//
// The platform is set up once per process. Every call makes its own isolate (with the heap cap in its
// resource constraints) and one context, and disposes of both on every way out. Three things can stop a
// running script from outside its own code, all through TerminateExecution:
//   - the near-heap-limit callback, which also lends the isolate some room so that V8 can unwind instead of
//     aborting the process;
//   - a one-shot timer at the end of the time bound (or at the caller's deadline when that comes first);
//   - the caller's stop token.
// The reason is kept in a small shared guard, which the timer and the stop callback reach only while the
// isolate is alive.

#include <libplatform/libplatform.h>
#include <v8.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "common/backend/tools/platform/timer_service.hpp"
#include "manager/backend/internal/tools/js-runner/js_runner.hpp"

namespace manager::internal::tools::js_runner {
namespace {

namespace platform = ::tools::platform;
using platform::Error;
using platform::Result;
using platform::Status;
using Kind = JsFailure::Kind;
using Clock = std::chrono::steady_clock;

struct Process {
  std::unique_ptr<v8::Platform> platform;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
};

// The engine's process-wide state; never torn down (the process ends with it).
Process& process() {
  static Process* p = [] {
    auto* proc = new Process;
    proc->platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(proc->platform.get());
    v8::V8::Initialize();
    proc->allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    return proc;
  }();
  return *p;
}

Error failure(Kind kind, std::string script, std::string message) {
  JsFailure f;
  f.kind = kind;
  f.script = std::move(script);
  f.message = std::move(message);
  return Error::of(std::move(f));
}

std::string to_std(v8::Isolate* iso, v8::Local<v8::String> s) {
  int len = s->Utf8Length(iso);
  std::string out(static_cast<std::size_t>(len), '\0');
  s->WriteUtf8(iso, out.data(), len, nullptr, v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

// Shared by the call, its timer and its stop callback.
struct Guard {
  std::mutex m;
  v8::Isolate* isolate = nullptr;  // null once the call is past its isolate
  std::atomic<int> reason{-1};     // the Kind that stopped the call, -1 while none did
  int heap_extensions = 0;
  CallStats stats;

  void stop(Kind k) {
    std::lock_guard lock(m);
    if (isolate == nullptr) return;
    int none = -1;
    reason.compare_exchange_strong(none, static_cast<int>(k));
    isolate->TerminateExecution();
  }
  void detach() {
    std::lock_guard lock(m);
    isolate = nullptr;
  }
  std::optional<Kind> stopped() const {
    int r = reason.load();
    if (r < 0) return std::nullopt;
    return static_cast<Kind>(r);
  }

  void sample(v8::Isolate* iso) {
    v8::HeapStatistics hs;
    iso->GetHeapStatistics(&hs);
    stats.heap_used_peak = std::max(stats.heap_used_peak, hs.used_heap_size());
    stats.heap_committed_peak = std::max(stats.heap_committed_peak, hs.total_heap_size());
    stats.malloced_peak = std::max(stats.malloced_peak, hs.peak_malloced_memory());
  }
};

constexpr int kMaxHeapExtensions = 2;

// Called by V8 on the isolate's thread when the heap is about to reach its limit.
std::size_t near_heap_limit(void* data, std::size_t current_limit, std::size_t initial_limit) {
  auto* g = static_cast<Guard*>(data);
  int none = -1;
  g->reason.compare_exchange_strong(none, static_cast<int>(Kind::HeapLimit));
  v8::Isolate::GetCurrent()->TerminateExecution();
  // Room to unwind: the script is terminated at its next interrupt check, which needs a little more heap.
  // One extension must hold the largest single allocation a builtin may still make before the termination is
  // seen (a string or array doubling inside JSON, join, sort ...), so it is as large as the cap itself. Two
  // at most keep the call within three times its cap.
  if (g->heap_extensions >= kMaxHeapExtensions) return current_limit;
  ++g->heap_extensions;
  return current_limit + std::max<std::size_t>(initial_limit, std::size_t{32} << 20);
}

void before_gc(v8::Isolate* iso, v8::GCType, v8::GCCallbackFlags, void* data) {
  static_cast<Guard*>(data)->sample(iso);
}

std::string stop_message(Kind k, const Limits& limits) {
  switch (k) {
    case Kind::HeapLimit: return fmt::format("the call needs more than {} MiB of heap", limits.heap_bytes >> 20);
    case Kind::TimeLimit: return fmt::format("the call ran longer than {} ms", limits.time_bound.count());
    default: return "the caller's context ended";
  }
}

class V8Session final : public Session {
 public:
  V8Session(v8::Isolate* iso, v8::Local<v8::Context> ctx, Guard& guard, const Limits& limits)
      : iso_(iso), ctx_(ctx), guard_(guard), limits_(limits) {}

  Status run(std::string_view name, std::string_view source) override {
    KV_CHECK(usable(name));
    v8::HandleScope hs(iso_);
    v8::TryCatch tc(iso_);
    v8::Local<v8::Value> v;
    if (!execute(name, source).ToLocal(&v)) return std::unexpected(caught(name, tc));
    return {};
  }

  Result<std::string> json(std::string_view name, std::string_view source) override {
    KV_CHECK(usable(name));
    v8::HandleScope hs(iso_);
    v8::TryCatch tc(iso_);
    v8::Local<v8::Value> v;
    if (!execute(name, source).ToLocal(&v)) return std::unexpected(caught(name, tc));
    if (v->IsUndefined() || v->IsFunction() || v->IsSymbol()) {
      return std::unexpected(failure(Kind::NotSerializable, std::string(name), "the value is not data"));
    }
    v8::Local<v8::String> text;
    if (!v8::JSON::Stringify(ctx_, v).ToLocal(&text)) {
      Error e = caught(name, tc);
      if (auto* f = e.find<JsFailure>(); f != nullptr && f->kind == Kind::Exception) {
        return std::unexpected(failure(Kind::NotSerializable, f->script, f->message));
      }
      return std::unexpected(e);
    }
    std::string out = to_std(iso_, text);
    if (out == "undefined") {  // an object whose toJSON gives undefined
      return std::unexpected(failure(Kind::NotSerializable, std::string(name), "the value is not data"));
    }
    return out;
  }

  Status set_global_string(std::string_view name, std::string_view value) override {
    KV_CHECK(usable(name));
    v8::HandleScope hs(iso_);
    v8::TryCatch tc(iso_);
    v8::Local<v8::String> key, val;
    if (!make_string(name).ToLocal(&key) || !make_string(value).ToLocal(&val)) {
      return std::unexpected(caught(name, tc, "the text is too long for a script string"));
    }
    if (ctx_->Global()->Set(ctx_, key, val).IsNothing()) return std::unexpected(caught(name, tc));
    return {};
  }

 private:
  v8::MaybeLocal<v8::String> make_string(std::string_view s) {
    if (s.size() > static_cast<std::size_t>(INT_MAX)) return {};
    return v8::String::NewFromUtf8(iso_, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()));
  }

  v8::MaybeLocal<v8::Value> execute(std::string_view name, std::string_view source) {
    v8::Local<v8::String> src, resource;
    if (!make_string(source).ToLocal(&src) || !make_string(name).ToLocal(&resource)) return {};
    v8::ScriptOrigin origin(iso_, resource);
    v8::Local<v8::Script> script;
    if (!v8::Script::Compile(ctx_, src, &origin).ToLocal(&script)) return {};
    return script->Run(ctx_);
  }

  // Once stopped (heap, time, cancel), the session refuses further steps with the same error.
  Status usable(std::string_view name) {
    if (auto k = guard_.stopped()) return std::unexpected(failure(*k, std::string(name), stop_message(*k, limits_)));
    return {};
  }

  Error caught(std::string_view name, v8::TryCatch& tc, std::string_view fallback = "") {
    if (auto k = guard_.stopped()) return failure(*k, std::string(name), stop_message(*k, limits_));
    if (tc.HasTerminated() || !tc.HasCaught()) {
      if (tc.HasTerminated()) return failure(Kind::Canceled, std::string(name), "execution was terminated");
      return failure(Kind::Exception, std::string(name),
                     fallback.empty() ? "the engine refused the script" : std::string(fallback));
    }
    std::string text;
    {
      v8::TryCatch inner(iso_);  // the exception's own toString may throw too
      v8::Local<v8::String> s;
      text = tc.Exception()->ToString(ctx_).ToLocal(&s) ? to_std(iso_, s) : "(an exception without text)";
    }
    v8::Local<v8::Message> msg = tc.Message();
    if (!msg.IsEmpty()) {
      int line = msg->GetLineNumber(ctx_).FromMaybe(0);
      int column = msg->GetStartColumn(ctx_).FromMaybe(-1) + 1;
      text += fmt::format(" (at {}:{}:{})", name, line, column);
    }
    if (auto k = guard_.stopped()) return failure(*k, std::string(name), stop_message(*k, limits_));
    return failure(Kind::Exception, std::string(name), std::move(text));
  }

  v8::Isolate* iso_;
  v8::Local<v8::Context> ctx_;
  Guard& guard_;
  const Limits& limits_;
};

class V8Runner final : public JsRunner {
 public:
  V8Runner(platform::TimerService& timers, Limits limits) : timers_(timers), limits_(limits) { process(); }

  const Limits& limits() const override { return limits_; }

  Status call(const platform::Ctx& ctx, const Body& body, CallStats* stats) override {
    const auto t0 = Clock::now();
    if (auto e = ctx.err()) return std::unexpected(failure(Kind::Canceled, "", e->what()));

    // The call stops at the time bound, or at the caller's deadline when that comes first.
    auto bound = std::chrono::duration_cast<Clock::duration>(limits_.time_bound);
    Kind at_bound = Kind::TimeLimit;
    if (auto left = ctx.remaining(); left && *left < bound) {
      bound = *left;
      at_bound = Kind::Canceled;
    }

    auto guard = std::make_shared<Guard>();
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = process().allocator.get();
    params.constraints.ConfigureDefaultsFromHeapSize(0, limits_.heap_bytes);
    v8::Isolate* iso = v8::Isolate::New(params);
    if (iso == nullptr) return std::unexpected(failure(Kind::Setup, "", "no engine instance"));
    {
      std::lock_guard lock(guard->m);
      guard->isolate = iso;
    }

    auto timer = timers_.after(bound, [guard, at_bound] { guard->stop(at_bound); });
    Status result;
    {
      std::stop_callback on_stop(ctx.stop_token(), [guard] { guard->stop(Kind::Canceled); });
      result = run_body(iso, *guard, body, t0);
      // No outside stop may reach the isolate from here on.
      guard->detach();
    }
    timers_.cancel(timer);
    iso->Dispose();
    if (stats != nullptr) {
      *stats = guard->stats;
      stats->total = Clock::now() - t0;
    }
    return result;
  }

 private:
  Status run_body(v8::Isolate* iso, Guard& guard, const Body& body, Clock::time_point t0) {
    v8::Isolate::Scope isolate_scope(iso);
    v8::HandleScope hs(iso);
    iso->AddNearHeapLimitCallback(near_heap_limit, &guard);
    iso->AddGCPrologueCallback(before_gc, &guard);
    Status result;
    v8::Local<v8::Context> context = v8::Context::New(iso);
    if (context.IsEmpty()) {
      result = std::unexpected(failure(guard.stopped().value_or(Kind::Setup), "", "no context"));
    } else {
      v8::Context::Scope context_scope(context);
      guard.stats.setup = Clock::now() - t0;
      V8Session session(iso, context, guard, limits_);
      try {
        result = body(session);
      } catch (const std::exception& e) {
        result = platform::fail(fmt::format("js_runner V8Runner call body threw: {}", e.what()));
      } catch (...) {
        result = platform::fail("js_runner V8Runner call body threw");
      }
    }
    guard.sample(iso);
    iso->RemoveGCPrologueCallback(before_gc, &guard);
    iso->RemoveNearHeapLimitCallback(near_heap_limit, 0);
    return result;
  }

  platform::TimerService& timers_;
  Limits limits_;
};

}  // namespace

std::unique_ptr<JsRunner> make_v8_runner(platform::TimerService& timers, Limits limits) {
  return std::make_unique<V8Runner>(timers, limits);
}

std::string engine_version() { return v8::V8::GetVersion(); }

}  // namespace manager::internal::tools::js_runner
