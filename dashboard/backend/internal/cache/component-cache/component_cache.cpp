/*
 * Keeps a package's original file name in Redis with a lifetime, behind the Cache interface. The
 * class stays private to this source, and callers get it through NewCache, sharing ownership of
 * the client. Redis errors are wrapped with the name of the failing method.
 */
#include "dashboard/backend/internal/cache/component-cache/component_cache.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::cache::component_cache {

using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

namespace {

class RedisCache final : public Cache {
 public:
  explicit RedisCache(std::shared_ptr<::tools::redis::Client> redis) : redis_(::tools::di::NotNil(std::move(redis))) {}

  Status SetTmpOriginalFilename(const Ctx& ctx, const std::string& key, const std::string& name,
                                std::chrono::milliseconds lifetime) override {
    // Refused before Redis is contacted, and returned without the wrapping text.
    if (key.empty()) return std::unexpected(Error("empty tmp filename"));
    if (auto st = redis_->set(ctx, key, name, lifetime); !st) {
      return fail_wrap(st.error(), "component_cache Cache SetTmpOriginalFilename Set failed");
    }
    return {};
  }

  Result<std::string> GetTmpOriginalFilename(const Ctx& ctx, const std::string& key) override {
    auto v = redis_->get(ctx, key);
    if (!v) return fail_wrap(v.error(), "component_cache Cache GetTmpOriginalFilename Get failed");
    // The outer value says whether the request worked, the inner one whether the key held
    // anything; an absent key becomes an error here.
    if (!*v) return fail_wrap(Error("redis: nil"), "component_cache Cache GetTmpOriginalFilename Get failed");
    return **v;
  }

 private:
  std::shared_ptr<::tools::redis::Client> redis_;
};

}  // namespace

std::shared_ptr<Cache> NewCache(std::shared_ptr<::tools::redis::Client> redis) {
  return std::make_shared<RedisCache>(std::move(redis));
}

}  // namespace dashboard::internal::cache::component_cache
