/*
 * Holds the rules of share links: drawing a hash, working out the end time and the time left,
 * checking a password link's token, and narrowing stored access to what the owner still has. The
 * service keeps just a key and a clock; records come in as arguments, and changed ones are
 * returned for the caller to store.
 */
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <limits>
#include <set>

#include "common/backend/tools/di/not_nil.hpp"

#include <openssl/crypto.h>

#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::internal::services::shared_auth_service {

namespace pf = ::tools::platform;
using ::app_types::type_module::UserAccessInfo;

Service::Service(std::string secret_key, std::shared_ptr<const pf::Clock> clock)
    : key_(std::move(secret_key)), clock_(std::move(clock)) {
  ::tools::di::NotNil(clock_);
}

models::Shared Service::GenerateNewUrl(models::Shared s) const {
  uuid_t u;
  uuid_generate_random(u);
  // The text form takes 36 characters plus the closing null.
  char text[37];
  uuid_unparse_lower(u, text);
  s.Hash = text;
  return s;
}

Result<models::Shared> Service::UpdateSharedUntil(models::Shared s) const {
  // Other link types keep whatever SharedUntil they came with.
  if (s.Type.Value != "timeLimit") return s;
  std::int64_t unit = 0;
  if (s.TimeLimitType == "days") unit = 86400;
  else if (s.TimeLimitType == "hours") unit = 3600;
  else if (s.TimeLimitType == "minutes") unit = 60;
  else return pf::fail("invalid enum");
  // The end time must stay a signed 64-bit count of nanoseconds (and a time the database can hold).
  constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
  const auto now = clock_->now();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The largest count whose nanoseconds still fit, tested before the cast and the multiplication
  // so that neither can overflow. For days it is 106751.
  const std::int64_t max_units = kMaxNs / (unit * 1'000'000'000LL);
  if (s.TimeLimitNumber > static_cast<std::uint64_t>(max_units)) return pf::fail("time limit out of range");
  const std::int64_t span_ns = static_cast<std::int64_t>(s.TimeLimitNumber) * unit * 1'000'000'000LL;
  // The span fits by itself, but now plus the span may not. Subtracting avoids overflow in the
  // test, and for a clock before 1970 the sum cannot pass the maximum.
  if (now_ns > 0 && span_ns > kMaxNs - now_ns) return pf::fail("time limit out of range");
  const auto until = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(now_ns + span_ns));
  ::tools::types::UTCTime t(until);
  if (!t.time_point()) return pf::fail("time limit out of range");
  s.SharedUntil = t;
  return s;
}

std::optional<std::int64_t> Service::GetRemainTime(const models::Shared& s) const {
  if (!s.SharedUntil) return std::nullopt;
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock_->now()).time_since_epoch().count();
  const std::int64_t end = s.SharedUntil->unix_seconds();
  // With now at 100.9 s and the end at 101.2 s, the whole seconds are 100 and 101, so 1 is left.
  // An end equal to now gives 0.
  return now < end ? end - now : 0;
}

bool Service::CheckAuth(const ::tools::http::Context& c, const models::Shared& s) const {
  if (s.Type.Value != "password") return true;
  // An empty key or a missing password hash refuses the request before a token is even read.
  if (s.PasswordHash.empty() || key_.empty()) return false;
  auto hash = ::manager::internal::tools::jwt_service::JWTExtractSharedTokenHash(c, key_);
  if (!hash) return false;
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both; its
  // run time does not depend on where they differ.
  return hash->size() == s.Hash.size() && !s.Hash.empty() &&
         CRYPTO_memcmp(hash->data(), s.Hash.data(), s.Hash.size()) == 0;
}

std::shared_ptr<Service> NewService(std::string secret_key, std::shared_ptr<const pf::Clock> clock) {
  return std::make_shared<Service>(std::move(secret_key), std::move(clock));
}

// Stored codes {1, 2, 3} and current codes {2, 3, 4} give {2, 3}, in the stored order. Rights
// gained since the snapshot are not added.
UserAccessInfo NarrowSnapshot(const UserAccessInfo& stored, const UserAccessInfo& current) {
  UserAccessInfo out;
  out.user_id = current.user_id;
  out.is_super_user = stored.is_super_user && current.is_super_user;
  if (stored.has_access_codes) {
    std::vector<std::int64_t> codes;
    // An owner without a code list counts as having none, so the result is an empty list, not an
    // absent one.
    const auto& now = current.has_access_codes ? *current.has_access_codes : std::vector<std::int64_t>{};
    for (auto code : *stored.has_access_codes) {
      if (std::find(now.begin(), now.end(), code) != now.end()) codes.push_back(code);
    }
    out.has_access_codes = std::move(codes);
  }
  std::vector<std::uint64_t> groups;
  if (stored.groups_id && current.groups_id) {
    for (auto g : *stored.groups_id) {
      if (std::find(current.groups_id->begin(), current.groups_id->end(), g) != current.groups_id->end()) {
        groups.push_back(g);
      }
    }
  }
  // Set even when empty: if either side lacks groups, the result is an empty list.
  out.groups_id = std::move(groups);
  return out;
}

}  // namespace manager::internal::services::shared_auth_service
