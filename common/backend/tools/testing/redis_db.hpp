#pragma once
// A Redis database index of its own for one test. The server started by scripts/servers.sh has 64
// databases; index 0 holds the lock keys ("kv:test:redis-db:<n>", set with NX and a one-hour expiry),
// so parallel test processes never share an index. scripts/run.sh holds the same keys for the databases
// of a running system, so a test never takes (and flushes) one of those. The database is flushed when
// taken and when given back. The keys' value is the process's own token: a test that hands its databases
// to scripts/run.sh passes it as KV_RUN_REDIS_LOCK_TOKEN.
//
//   tools::testing::RedisDb rdb;
//   auto client = rdb.client();        // tools::redis::Client on that index
//   int n = rdb.index();

#include <memory>
#include <string>

#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace tools::testing {

class RedisDb {
 public:
  RedisDb();
  ~RedisDb();
  RedisDb(const RedisDb&) = delete;
  RedisDb& operator=(const RedisDb&) = delete;

  int index() const { return index_; }
  std::string host() const { return kHost; }
  int port() const { return redis_port(); }
  // Options for a client of this index.
  redis::Options options() const;
  // The value of this process's lock keys.
  static const std::string& lock_token();
  // One shared client of this index.
  std::shared_ptr<redis::Client> client() const { return client_; }

 private:
  int index_ = -1;
  std::shared_ptr<redis::Client> lock_client_;
  std::shared_ptr<redis::Client> client_;
};

}  // namespace tools::testing
