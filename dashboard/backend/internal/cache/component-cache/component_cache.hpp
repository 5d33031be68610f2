#pragma once
// The client's file names of uploaded component packages, kept in Redis under the package's temporary
// name (no prefix) for as long as the parked file lives.
//
//   KV_CHECK(cache->SetTmpOriginalFilename(ctx, tmp_name, "bar-chart.zip", kTmpFileLifetime));
//   auto name = cache->GetTmpOriginalFilename(ctx, tmp_name);   // an error when missing or expired

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace dashboard::internal::cache::component_cache {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

class Cache {
 public:
  virtual ~Cache() = default;
  // An empty key fails with "empty tmp filename"; nothing is written for it.
  virtual Status SetTmpOriginalFilename(const Ctx& ctx, const std::string& key, const std::string& name,
                                        std::chrono::milliseconds lifetime) = 0;
  // A missing or expired key and any Redis failure are errors.
  virtual Result<std::string> GetTmpOriginalFilename(const Ctx& ctx, const std::string& key) = 0;
};

// Stops with "is nil!" without a client.
std::shared_ptr<Cache> NewCache(std::shared_ptr<::tools::redis::Client> redis);

}  // namespace dashboard::internal::cache::component_cache
