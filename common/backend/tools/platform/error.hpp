#pragma once
// Errors are values. An Error holds this level's message and, optionally, the error it wraps and a typed
// payload (a ServiceError, a RemoteError, a marker such as "record not found"). what() reads as the
// message, ": " and the cause's text, all the way down the chain; find<P>() walks the chain for a payload.
//
//   Result<User> r = repo.get(ctx, id);
//   if (!r) return fail_wrap(r.error(), "users_repo userRepo GetById First failed");
//   if (auto* se = r.error().find<ServiceError>()) ...

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tools::platform {

// Base of every typed payload an Error may carry.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  // The text the payload contributes when it is the innermost error of a chain.
  virtual std::string text() const = 0;
};

class Error {
 public:
  Error() : msg_("unknown error") {}
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(std::string message, std::shared_ptr<const ErrorPayload> payload)
      : msg_(std::move(message)), payload_(std::move(payload)) {}

  // An error whose text is the payload's own text.
  template <class P>
  static Error of(P payload) {
    auto p = std::make_shared<const P>(std::move(payload));
    std::string t = p->text();
    return Error(std::move(t), std::move(p));
  }

  // A new error "context: <this>" that keeps this one as its cause.
  Error wrap(std::string context) const {
    Error e(std::move(context));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }
  // Same, keeping a payload on the new level too.
  Error wrap(std::string context, std::shared_ptr<const ErrorPayload> payload) const {
    Error e = wrap(std::move(context));
    e.payload_ = std::move(payload);
    return e;
  }

  // The full text of the chain.
  std::string what() const {
    if (!cause_) return msg_;
    std::string s = msg_;
    s += ": ";
    s += cause_->what();
    return s;
  }
  // This level's own message, without the cause.
  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorPayload* payload() const { return payload_.get(); }
  const std::shared_ptr<const ErrorPayload>& payload_ptr() const { return payload_; }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

  // The first payload of type P found walking from this level to the root.
  template <class P>
  const P* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* p = dynamic_cast<const P*>(e->payload_.get())) return p;
    }
    return nullptr;
  }
  template <class P>
  std::shared_ptr<const P> find_shared() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto p = std::dynamic_pointer_cast<const P>(e->payload_)) return p;
    }
    return nullptr;
  }
  template <class P>
  bool is() const {
    return find<P>() != nullptr;
  }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorPayload> payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_wrap(const Error& cause, std::string context) {
  return std::unexpected(cause.wrap(std::move(context)));
}
template <class P>
std::unexpected<Error> fail_with(P payload) {
  return std::unexpected(Error::of(std::move(payload)));
}

inline Status ok() { return {}; }

}  // namespace tools::platform

// KV_TRY(expr): evaluates a Result; returns its error from the enclosing function, else yields the value.
// KV_TRY_WRAP(expr, "context"): the same, wrapping the error with the context text.
// KV_CHECK(expr) / KV_CHECK_WRAP(expr, "context"): for Status (no value).
#define KV_TRY(expr)                                                      \
  ({                                                                      \
    auto&& kv_try_r_ = (expr);                                            \
    if (!kv_try_r_) return std::unexpected(std::move(kv_try_r_).error()); \
    std::move(*kv_try_r_);                                                \
  })
#define KV_TRY_WRAP(expr, context)                                           \
  ({                                                                         \
    auto&& kv_try_r_ = (expr);                                               \
    if (!kv_try_r_) return std::unexpected(kv_try_r_.error().wrap(context)); \
    std::move(*kv_try_r_);                                                   \
  })
#define KV_CHECK(expr)                                                    \
  do {                                                                    \
    auto&& kv_chk_r_ = (expr);                                            \
    if (!kv_chk_r_) return std::unexpected(std::move(kv_chk_r_).error()); \
  } while (0)
#define KV_CHECK_WRAP(expr, context)                                         \
  do {                                                                       \
    auto&& kv_chk_r_ = (expr);                                               \
    if (!kv_chk_r_) return std::unexpected(kv_chk_r_.error().wrap(context)); \
  } while (0)
