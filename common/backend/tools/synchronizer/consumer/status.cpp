/*
 * Keeps a consumer's place in the event sequence as one Redis integer: 0 or no key means not
 * synchronized, -1 means synchronized with any next epoch accepted, and another value is the last
 * accepted epoch.
 */
#include "common/backend/tools/synchronizer/consumer/status.hpp"

#include <charconv>

namespace tools::synchronizer::consumer {

using tools::platform::fail;

Result<int64_t> RedisCache::Read(const Ctx& ctx) const {
  auto ex = redis_->exists(ctx, key_);
  if (!ex || !*ex) return 0;
  auto v = redis_->get(ctx, key_);
  if (!v || !*v) return 0;
  const std::string& s = **v;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first non-digit, so the end check is what rejects "12x".
  if (ec != std::errc() || p != s.data() + s.size())
    return fail("strconv.ParseInt: parsing \"" + s + "\": invalid syntax");
  return n;
}

Result<bool> RedisCache::GetSyncStatus(const Ctx& ctx) const {
  auto n = Read(ctx);
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

Status RedisCache::SetSyncStatus(const Ctx& ctx, bool synchronized) const {
  return redis_->set(ctx, key_, synchronized ? "-1" : "0");
}

Status RedisCache::DropSyncStatus(const Ctx& ctx) const {
  auto r = redis_->del(ctx, {key_});
  if (!r) return fail(r.error());
  return {};
}

Result<bool> RedisCache::SynchronizedEpochCheck(const Ctx& ctx, int64_t epoch) const {
  auto p = Read(ctx);
  if (!p) return std::unexpected(p.error());
  // With 41 stored only 42 passes; a gap or repeat returns false and leaves the stored position
  // unchanged.
  if (*p != -1 && epoch != *p + 1) return false;
  if (auto s = redis_->set(ctx, key_, std::to_string(epoch)); !s) return std::unexpected(s.error());
  return true;
}

}  // namespace tools::synchronizer::consumer
