#pragma once
// The share-link rules: the link's hash, its end time, the time left, and whether a request may use it.
//
//   Service links(secret_key, clock);
//   s = links.GenerateNewUrl(std::move(s));          // a fresh random hash
//   s = KV_TRY(links.UpdateSharedUntil(std::move(s)));
//   if (auto left = links.GetRemainTime(s); left && *left == 0) ... expired
//   if (!links.CheckAuth(c, s)) ... a password link without a share token of its hash
//
// The hash is the only credential of "unlimited" and "timeLimit" links, so it is a random version-4 UUID
// (its canonical 36-character text), drawn anew at every creation and renewal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/models/shared.hpp"

namespace manager::internal::services::shared_auth_service {

using ::tools::platform::Result;
namespace models = ::manager::internal::models;

class Service {
 public:
  // secret_key signs the share tokens CheckAuth accepts; the clock is the composition root's (a test's manual
  // clock). Without a clock the process stops with "is nil!".
  Service(std::string secret_key, std::shared_ptr<const ::tools::platform::Clock> clock);

  // The record with a new random hash.
  models::Shared GenerateNewUrl(models::Shared s) const;
  // For a "timeLimit" link: SharedUntil = now + TimeLimitNumber units ("days", "hours", "minutes";
  // anything else "invalid enum"; a span beyond the time range "time limit out of range"). Other links
  // come back unchanged.
  Result<models::Shared> UpdateSharedUntil(models::Shared s) const;
  // Whole seconds from now to SharedUntil (each truncated to the second), 0 once passed; nullopt without
  // SharedUntil.
  std::optional<std::int64_t> GetRemainTime(const models::Shared& s) const;
  // A link that is not "password" passes; a "password" link passes only with a stored password hash and a
  // share token (Shared-Authorization header or "shared-access-token" cookie) whose hash equals the
  // link's.
  bool CheckAuth(const ::tools::http::Context& c, const models::Shared& s) const;

  const std::string& secret_key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<const ::tools::platform::Clock> clock_;
};

std::shared_ptr<Service> NewService(std::string secret_key, std::shared_ptr<const ::tools::platform::Clock> clock);

// What a link may do now: the snapshot stored with it, narrowed to what the owner holds today (codes and
// groups in both; super user only while both say so; the owner's own id).
::app_types::type_module::UserAccessInfo NarrowSnapshot(const ::app_types::type_module::UserAccessInfo& stored,
                                                        const ::app_types::type_module::UserAccessInfo& current);

}  // namespace manager::internal::services::shared_auth_service
