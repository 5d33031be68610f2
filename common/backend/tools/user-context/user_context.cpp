/*
 * Attaches caller data to a Ctx as typed values and finds it again. New fills one shared record
 * from the options and stores it both on the context and in the UserContext; lookups then walk the
 * parent links from that record, nearest first.
 */
#include "common/backend/tools/user-context/user_context.hpp"

namespace tools::user_context {

Ctx WithUserLogger(const Ctx& ctx, UserLogger logger) {
  return ctx.with_value(std::make_shared<UserLogger>(std::move(logger)));
}

const UserLogger* TryGetUserLogger(const Ctx& ctx) { return ctx.value<UserLogger>(); }

Option WithUserInfo(std::shared_ptr<const UserAccessInfo> info) {
  // Copies the pointer on each call, so one option can be applied more than once.
  return [info = std::move(info)](UserContextData& d) { d.user_info = info; };
}

Option WithParent(const UserContext& parent) {
  // Holds the parent's record, not the UserContext object, which may go away first.
  return [p = parent.data()](UserContextData& d) { d.parent = p; };
}

Option AsSystemContext() {
  return [](UserContextData& d) { d.system_context = true; };
}

// User data already on ctx is not linked in; inheritance needs WithParent.
UserContext UserContext::New(const Ctx& ctx, std::initializer_list<Option> options) {
  auto data = std::make_shared<UserContextData>();
  for (const auto& o : options) o(*data);
  return UserContext(ctx.with_value(std::shared_ptr<UserContextData>(data)), data);
}

std::optional<UserContext> UserContext::FromCtx(const Ctx& ctx) {
  auto data = ctx.value_shared<UserContextData>();
  if (!data) return std::nullopt;
  // Wraps the ctx passed in, so its own deadline and values stay in force.
  return UserContext(ctx, std::move(data));
}

std::shared_ptr<const UserAccessInfo> UserContext::CurrentUserInfoShared() const {
  for (const UserContextData* d = data_.get(); d != nullptr; d = d->parent.get())
    if (d->user_info) return d->user_info;
  return nullptr;
}

const UserAccessInfo* UserContext::CurrentUserInfo() const { return CurrentUserInfoShared().get(); }

bool UserContext::IsSystemContext() const {
  for (const UserContextData* d = data_.get(); d != nullptr; d = d->parent.get())
    if (d->system_context) return true;
  return false;
}

}  // namespace tools::user_context
