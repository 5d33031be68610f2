// The JavaScript runner over V8: the only file that sees the engine's headers.
//
// The platform is set up once per process. An instance is an isolate (with the heap cap in its resource
// constraints) and one context. The plain runner makes one per call and disposes of both on every way out; the
// pool keeps up to max_idle ready instances (their prelude run) and lends one to each call, always under a
// v8::Locker, since successive calls come from different threads. Three things can stop a running script from
// outside its own code, all through TerminateExecution:
//   - the near-heap-limit callback, which also lends the isolate some room so that V8 can unwind instead of
//     aborting the process;
//   - a one-shot timer at the end of the time bound (or at the caller's deadline when that comes first);
//   - the caller's stop token.
// The reason is kept in a small shared guard, one per call, which the timer and the stop callback reach only
// while the call holds the isolate. A call with a reason (even one set after its body returned) leaves a
// termination behind in its isolate, so that isolate is never lent again.

#include <libplatform/libplatform.h>
#include <v8.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <mutex>
#include <cstring>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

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
  // Most texts are ASCII in a one-byte string: one copy, then a check.
  if (s->IsOneByte()) {
    std::string out(static_cast<std::size_t>(s->Length()), '\0');
    s->WriteOneByte(iso, reinterpret_cast<uint8_t*>(out.data()), 0, s->Length(), v8::String::NO_NULL_TERMINATION);
    if (std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return out;
  }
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
// Young generation of a pooled instance (three semi-spaces' worth: two of 16 MiB and the large objects').
constexpr std::size_t kPooledYoungGeneration = std::size_t{48} << 20;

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

  Status set_global_numbers(std::string_view name, std::span<const double> values) override {
    return set_typed<v8::Float64Array>(name, values.data(), values.size(), sizeof(double));
  }

  Status set_global_bytes(std::string_view name, std::span<const std::uint8_t> values) override {
    return set_typed<v8::Uint8Array>(name, values.data(), values.size(), 1);
  }

  Status set_global_strings(std::string_view name, std::span<const std::string_view> values) override {
    KV_CHECK(usable(name));
    v8::HandleScope hs(iso_);
    v8::TryCatch tc(iso_);
    if (values.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected(failure(Kind::Exception, std::string(name), "too many strings for a script array"));
    }
    std::vector<v8::Local<v8::Value>> items(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      v8::Local<v8::String> v;
      if (!make_string(values[i]).ToLocal(&v)) {
        return std::unexpected(caught(name, tc, "the text is too long for a script string"));
      }
      items[i] = v;
    }
    return set(name, v8::Array::New(iso_, items.data(), items.size()), tc);
  }

  Result<std::vector<std::int32_t>> int32s(std::string_view name, std::string_view source) override {
    KV_CHECK(usable(name));
    v8::HandleScope hs(iso_);
    v8::TryCatch tc(iso_);
    v8::Local<v8::Value> v;
    if (!execute(name, source).ToLocal(&v)) return std::unexpected(caught(name, tc));
    if (!v->IsInt32Array()) {
      return std::unexpected(failure(Kind::NotSerializable, std::string(name), "the value is not an Int32Array"));
    }
    auto array = v.As<v8::Int32Array>();
    std::vector<std::int32_t> out(array->Length());
    if (!out.empty()) array->CopyContents(out.data(), out.size() * sizeof(std::int32_t));
    return out;
  }

  Result<std::vector<std::string>> strings(std::string_view name, std::string_view source) override {
    KV_CHECK(usable(name));
    v8::HandleScope hs(iso_);
    v8::TryCatch tc(iso_);
    v8::Local<v8::Value> v;
    if (!execute(name, source).ToLocal(&v)) return std::unexpected(caught(name, tc));
    if (!v->IsArray()) {
      return std::unexpected(failure(Kind::NotSerializable, std::string(name), "the value is not a list of strings"));
    }
    auto array = v.As<v8::Array>();
    std::vector<std::string> out;
    out.reserve(array->Length());
    for (uint32_t i = 0; i < array->Length(); ++i) {
      v8::Local<v8::Value> e;
      if (!array->Get(ctx_, i).ToLocal(&e)) return std::unexpected(caught(name, tc));
      if (!e->IsString()) {
        return std::unexpected(failure(Kind::NotSerializable, std::string(name),
                                       fmt::format("element {} of the list is not a string", i)));
      }
      out.push_back(to_std(iso_, e.As<v8::String>()));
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
  template <class Typed>
  Status set_typed(std::string_view name, const void* data, std::size_t count, std::size_t width) {
    KV_CHECK(usable(name));
    // The copy lives outside the heap; it is held to the heap cap all the same.
    if (count > limits_.heap_bytes / width) {
      return std::unexpected(failure(Kind::HeapLimit, std::string(name),
                                     fmt::format("the values need more than {} MiB", limits_.heap_bytes >> 20)));
    }
    v8::HandleScope hs(iso_);
    v8::TryCatch tc(iso_);
    auto buffer = v8::ArrayBuffer::New(iso_, count * width);
    if (count > 0) std::memcpy(buffer->GetBackingStore()->Data(), data, count * width);
    return set(name, Typed::New(buffer, 0, count), tc);
  }

  Status set(std::string_view name, v8::Local<v8::Value> value, v8::TryCatch& tc) {
    v8::Local<v8::String> key;
    if (!make_string(name).ToLocal(&key)) return std::unexpected(caught(name, tc));
    if (ctx_->Global()->Set(ctx_, key, value).IsNothing()) return std::unexpected(caught(name, tc));
    return {};
  }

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

// One isolate and its context. Made, used and disposed of under the isolate's lock.
struct Instance {
  v8::Isolate* iso = nullptr;
  v8::Global<v8::Context> context;
  std::unordered_set<std::string> baseline;  // the global's own property names once the prelude has run
  std::size_t baseline_symbols = 0;

  ~Instance() {
    if (iso == nullptr) return;
    {
      v8::Locker lock(iso);
      context.Reset();
    }
    iso->Dispose();
  }
};

struct RunnerOptions {
  bool pooled = false;
  PoolOptions pool;
};

class V8Runner final : public JsRunner {
 public:
  V8Runner(platform::TimerService& timers, Limits limits, RunnerOptions options)
      : timers_(timers), limits_(limits), options_(std::move(options)) {
    process();
  }

  ~V8Runner() override {
    std::lock_guard lock(m_);
    idle_.clear();
  }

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

    std::unique_ptr<Instance> inst = borrow();
    const bool reused = inst != nullptr;
    if (!reused) {
      inst = std::make_unique<Instance>();
      v8::Isolate::CreateParams params;
      params.array_buffer_allocator = process().allocator.get();
      params.constraints.ConfigureDefaultsFromHeapSize(0, limits_.heap_bytes);
      if (options_.pooled) {
        // A pooled instance keeps its young generation from call to call; a larger one (within the cap) spares
        // the many collections in which most of a call's data survives.
        const std::size_t young = std::min(kPooledYoungGeneration, limits_.heap_bytes / 8);
        if (young > params.constraints.max_young_generation_size_in_bytes()) {
          params.constraints.set_max_young_generation_size_in_bytes(young);
          params.constraints.set_max_old_generation_size_in_bytes(limits_.heap_bytes - young);
        }
      }
      inst->iso = v8::Isolate::New(params);
      if (inst->iso == nullptr) return std::unexpected(failure(Kind::Setup, "", "no engine instance"));
    }
    v8::Isolate* iso = inst->iso;

    auto guard = std::make_shared<Guard>();
    guard->stats.reused = reused;
    {
      std::lock_guard lock(guard->m);
      guard->isolate = iso;
    }
    auto timer = timers_.after(bound, [guard, at_bound] { guard->stop(at_bound); });
    Status result;
    bool keep = false;
    {
      std::stop_callback on_stop(ctx.stop_token(), [guard] { guard->stop(Kind::Canceled); });
      {
        v8::Locker lock(iso);
        result = run_body(*inst, *guard, body, t0, keep);
      }
      // No outside stop may reach the isolate from here on.
      guard->detach();
    }
    timers_.cancel(timer);
    // A stop that came after the body left a termination pending in the isolate.
    if (keep && !guard->stopped()) give_back(std::move(inst));
    inst.reset();
    if (stats != nullptr) {
      *stats = guard->stats;
      stats->total = Clock::now() - t0;
    }
    return result;
  }

 private:
  std::unique_ptr<Instance> borrow() {
    if (!options_.pooled) return nullptr;
    std::lock_guard lock(m_);
    if (idle_.empty()) return nullptr;
    auto inst = std::move(idle_.back());
    idle_.pop_back();
    return inst;
  }

  void give_back(std::unique_ptr<Instance> inst) {
    {
      std::lock_guard lock(m_);
      if (idle_.size() >= options_.pool.max_idle) return;  // disposed of on return, outside the lock
      idle_.push_back(std::move(inst));
    }
  }

  // keep: whether the instance may go back to the pool (the body succeeded, nothing stopped it, its globals
  // are gone).
  Status run_body(Instance& inst, Guard& guard, const Body& body, Clock::time_point t0, bool& keep) {
    v8::Isolate* iso = inst.iso;
    v8::Isolate::Scope isolate_scope(iso);
    v8::HandleScope hs(iso);
    iso->AddNearHeapLimitCallback(near_heap_limit, &guard);
    iso->AddGCPrologueCallback(before_gc, &guard);
    Status result = run_in_context(inst, guard, body, t0);
    keep = options_.pooled && result.has_value() && !guard.stopped() && clean(inst);
    guard.sample(iso);
    if (keep) {
      v8::HeapStatistics heap;
      iso->GetHeapStatistics(&heap);
      keep = heap.total_heap_size() <= options_.pool.max_idle_heap_bytes;
    }
    iso->RemoveGCPrologueCallback(before_gc, &guard);
    iso->RemoveNearHeapLimitCallback(near_heap_limit, 0);
    return result;
  }

  Status run_in_context(Instance& inst, Guard& guard, const Body& body, Clock::time_point t0) {
    v8::Isolate* iso = inst.iso;
    const bool fresh = inst.context.IsEmpty();
    if (fresh) {
      v8::Local<v8::Context> made = v8::Context::New(iso);
      if (made.IsEmpty()) return std::unexpected(failure(guard.stopped().value_or(Kind::Setup), "", "no context"));
      inst.context.Reset(iso, made);
    }
    v8::Local<v8::Context> context = inst.context.Get(iso);
    v8::Context::Scope context_scope(context);
    V8Session session(iso, context, guard, limits_);
    if (fresh && options_.pooled) {
      for (const auto& [name, source] : options_.pool.prelude) KV_CHECK(session.run(name, source));
      KV_CHECK(take_baseline(inst, context));
    }
    guard.stats.setup = Clock::now() - t0;
    try {
      return body(session);
    } catch (const std::exception& e) {
      return platform::fail(fmt::format("js_runner V8Runner call body threw: {}", e.what()));
    } catch (...) {
      return platform::fail("js_runner V8Runner call body threw");
    }
  }

  static Status take_baseline(Instance& inst, v8::Local<v8::Context> context) {
    v8::Local<v8::Array> keys;
    if (!context->Global()->GetOwnPropertyNames(context, v8::ALL_PROPERTIES).ToLocal(&keys)) {
      return std::unexpected(failure(Kind::Setup, "", "the context's globals cannot be listed"));
    }
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> k;
      if (!keys->Get(context, i).ToLocal(&k)) return std::unexpected(failure(Kind::Setup, "", "no global name"));
      if (k->IsString()) {
        inst.baseline.insert(to_std(inst.iso, k.As<v8::String>()));
      } else {
        ++inst.baseline_symbols;
      }
    }
    return {};
  }

  // Removes the globals a call added; false when one stays (a declared variable) or the list fails.
  static bool clean(Instance& inst) {
    v8::Isolate* iso = inst.iso;
    v8::HandleScope hs(iso);
    v8::Local<v8::Context> context = inst.context.Get(iso);
    v8::Context::Scope context_scope(context);
    v8::TryCatch tc(iso);
    v8::Local<v8::Object> global = context->Global();
    v8::Local<v8::Array> keys;
    if (!global->GetOwnPropertyNames(context, v8::ALL_PROPERTIES).ToLocal(&keys)) return false;
    std::size_t symbols = 0;
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> k;
      if (!keys->Get(context, i).ToLocal(&k)) return false;
      if (!k->IsString()) {
        ++symbols;
        continue;
      }
      if (inst.baseline.contains(to_std(iso, k.As<v8::String>()))) continue;
      if (!global->Delete(context, k).FromMaybe(false)) return false;
    }
    return symbols == inst.baseline_symbols && !tc.HasCaught();
  }

  platform::TimerService& timers_;
  Limits limits_;
  RunnerOptions options_;
  std::mutex m_;
  std::vector<std::unique_ptr<Instance>> idle_;
};

}  // namespace

std::unique_ptr<JsRunner> make_v8_runner(platform::TimerService& timers, Limits limits) {
  return std::make_unique<V8Runner>(timers, limits, RunnerOptions{});
}

std::unique_ptr<JsRunner> make_v8_pool(platform::TimerService& timers, Limits limits, PoolOptions pool) {
  return std::make_unique<V8Runner>(timers, limits, RunnerOptions{.pooled = true, .pool = std::move(pool)});
}

std::string engine_version() { return v8::V8::GetVersion(); }

}  // namespace manager::internal::tools::js_runner
