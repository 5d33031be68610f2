/*
 * Implements cancellation, deadlines and waiting for contexts that are copied rather than changed.
 * Each derivation copies the context and replaces one part; cancellation scopes form a chain in
 * which a stop request travels from parent to child through stop callbacks. Deadlines have no
 * timer: they are compared with the clock when asked, and they cap the waits.
 */
#include "common/backend/tools/platform/ctx.hpp"

#include <algorithm>

namespace tools::platform {

// One cancellation scope: its own stop source, linked to the parent's token.
// The scope keeps its parent scope alive: a child derived from a temporary context must still hear the
// parent's (and the parent's outside token's) stop.
struct Ctx::Cancel {
  std::shared_ptr<Cancel> parent;
  std::stop_source source;
  // Declared after source so that it is destroyed first: the callback is unregistered before the
  // source it uses goes.
  std::optional<std::stop_callback<std::function<void()>>> link;

  explicit Cancel(std::shared_ptr<Cancel> p) : parent(std::move(p)) {
    // If the parent has already stopped, the callback runs right here and the child starts out
    // cancelled.
    if (parent) link.emplace(parent->source.get_token(), [this] { source.request_stop(); });
  }
  virtual ~Cancel() = default;
};

Ctx::Ctx() = default;

std::stop_token Ctx::stop_token() const { return cancel_ ? cancel_->source.get_token() : std::stop_token{}; }

std::pair<Ctx, std::function<void()>> Ctx::with_cancel() const {
  Ctx c = *this;
  c.cancel_ = std::make_shared<Cancel>(cancel_);
  // Weak, so holding the cancel function does not keep the scope alive; once the scope is gone,
  // calling it does nothing.
  std::weak_ptr<Cancel> w = c.cancel_;
  return {c, [w] {
            if (auto s = w.lock()) s->source.request_stop();
          }};
}

Ctx Ctx::with_stop_token(std::stop_token token) const {
  // Either the parent or the outside token stops this scope.
  struct Both : Cancel {
    using Cancel::Cancel;
    std::optional<std::stop_callback<std::function<void()>>> outside;
  };
  Ctx c = *this;
  auto both = std::make_shared<Both>(cancel_);
  if (token.stop_possible()) {
    // A shared pointer here would form a cycle, with the scope owning a callback that owns the
    // scope.
    both->outside.emplace(token, [raw = both.get()] { raw->source.request_stop(); });
  }
  c.cancel_ = std::move(both);
  return c;
}

Ctx Ctx::with_deadline(Clock::time_point deadline) const {
  Ctx c = *this;
  // A child can shorten the deadline but not extend it: 10 s asked under a parent with 5 s left
  // stays at 5 s.
  c.deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
  return c;
}

Ctx Ctx::without_cancel() const {
  Ctx c;
  c.values_ = values_;
  return c;
}

bool Ctx::done() const { return err().has_value(); }

std::optional<Error> Ctx::err() const {
  // Cancellation is tested first, so it is the error reported when the deadline has passed as
  // well.
  if (cancel_ && cancel_->source.stop_requested()) return Error::of(ContextCanceled{});
  if (deadline_ && Clock::now() >= *deadline_) return Error::of(DeadlineExceeded{});
  return std::nullopt;
}

std::optional<Ctx::Clock::duration> Ctx::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Ctx::sleep_for(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so only the time limit or a stop request ends this wait.
  wait_for(lock, cv, d, [] { return false; });
  return !done();
}

bool Ctx::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Clock::duration d,
                   const std::function<bool()>& pred) const {
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  if (cancel_) {
    std::stop_token tok = cancel_->source.get_token();
    return cv.wait_until(lock, tok, until, pred);
  }
  return cv.wait_until(lock, until, pred);
}

}  // namespace tools::platform
