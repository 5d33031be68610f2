#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"

#include <fmt/format.h>

namespace tools::testing {

namespace {
constexpr int kDatabases = 64;
constexpr const char* kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
std::string lock_key(int i) { return fmt::format("kv:test:redis-db:{}", i); }
}  // namespace

redis::Options RedisDb::options() const {
  redis::Options o;
  o.host = kHost;
  o.port = redis_port();
  o.db = index_;
  return o;
}

const std::string& RedisDb::lock_token() {
  static const std::string token = unique_name("owner");
  return token;
}

RedisDb::RedisDb() {
  redis::Options o;
  o.host = kHost;
  o.port = redis_port();
  o.db = 0;
  o.pool_size = 1;
  lock_client_ = redis::Client::create(o);
  if (auto p = lock_client_->ping(::tools::testing::test_ctx()); !p)
    server_unavailable("Redis", "redis", o.port, p.error().what());
  for (int i = 1; i < kDatabases; ++i) {
    auto got = lock_client_->set_nx(::tools::testing::test_ctx(), lock_key(i), lock_token(), std::chrono::hours(1));
    if (!got) server_unavailable("Redis", "redis", o.port, got.error().what());
    if (*got) {
      index_ = i;
      break;
    }
  }
  if (index_ < 0) throw std::runtime_error("no free Redis database index (all 63 are locked in DB 0)");
  client_ = redis::Client::create(options());
  auto f = client_->command(::tools::testing::test_ctx(), {"FLUSHDB"});
  if (!f) {
    (void)lock_client_->command(::tools::testing::test_ctx(), {"EVAL", kRelease, "1", lock_key(index_), lock_token()});
    server_unavailable("Redis", "redis", o.port, f.error().what());
  }
}

RedisDb::~RedisDb() {
  if (index_ < 0) return;
  if (client_) (void)client_->command(::tools::testing::test_ctx(), {"FLUSHDB"});
  (void)lock_client_->command(::tools::testing::test_ctx(), {"EVAL", kRelease, "1", lock_key(index_), lock_token()});
}

}  // namespace tools::testing
