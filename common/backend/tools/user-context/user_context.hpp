#pragma once
// UserContext: the context handlers pass to use cases. It is a Ctx (cancellation, deadline, values) that
// also answers who the caller is: the caller's access snapshot (its own, else its parent's), whether the
// work is done on behalf of the system, and the request's audit logger.
//
//   UserContext uc = UserContext::New(request_ctx, {WithUserInfo(helpers::MustGetUserAccessInfo(c))});
//   use_case->Create(uc, record);                  // uc converts to the Ctx it wraps
//   if (const UserAccessInfo* u = uc.CurrentUserInfo()) ...
//
// The user data rides on the wrapped Ctx as a typed value, so code that only holds a Ctx derived from it
// (a transaction's context, say) gets it back with FromCtx.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace tools::user_context {

using ::tools::platform::Ctx;
using UserAccessInfo = ::app_types::type_module::UserAccessInfo;

using UserLogger = ::tools::logging::user_logger::UserLogger;

// The request's audit logger (the authorization step leaves it under the request key "user_logger"): a
// handler puts it on the context it hands a use case, which writes its audit records through it.
Ctx WithUserLogger(const Ctx& ctx, UserLogger logger);
// The audit logger ctx carries, or nullptr.
const UserLogger* TryGetUserLogger(const Ctx& ctx);

// What a user context adds to its Ctx.
struct UserContextData {
  std::shared_ptr<const UserContextData> parent;
  std::shared_ptr<const UserAccessInfo> user_info;
  bool system_context = false;
};

using Option = std::function<void(UserContextData&)>;
// The caller's access snapshot.
Option WithUserInfo(std::shared_ptr<const UserAccessInfo> info);
// An enclosing user context whose snapshot and system flag this one inherits.
Option WithParent(const class UserContext& parent);
// Work done on behalf of the system (migrations, command-line tasks).
Option AsSystemContext();

class UserContext {
 public:
  // Wraps ctx and applies the options in order.
  static UserContext New(const Ctx& ctx, std::initializer_list<Option> options = {});
  // The user context ctx carries (it or one of its ancestors was made by New), if any.
  static std::optional<UserContext> FromCtx(const Ctx& ctx);

  // The context's own snapshot, else its parent's (recursively); nullptr when none has one.
  const UserAccessInfo* CurrentUserInfo() const;
  std::shared_ptr<const UserAccessInfo> CurrentUserInfoShared() const;
  // True when this context or any ancestor is marked as a system context.
  bool IsSystemContext() const;
  // The audit logger stored on the wrapped context, or nullptr.
  const UserLogger* TryGetUserLogger() const { return ::tools::user_context::TryGetUserLogger(ctx_); }

  // The wrapped context: deadline, cancellation and values pass straight to it.
  const Ctx& ctx() const { return ctx_; }
  operator const Ctx&() const { return ctx_; }
  const std::shared_ptr<const UserContextData>& data() const { return data_; }

 private:
  UserContext(Ctx ctx, std::shared_ptr<const UserContextData> data) : ctx_(std::move(ctx)), data_(std::move(data)) {}
  Ctx ctx_;
  std::shared_ptr<const UserContextData> data_;
};

}  // namespace tools::user_context
