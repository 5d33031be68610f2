#pragma once
// Small stand-ins for neighbours whose subsystems are not built yet, each behind the interface its
// subsystem fixes; the composition root holds one of each until the real component replaces it.

#include <memory>
#include <string>

#include "common/backend/service/handlers.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/gateway-client/records.hpp"

namespace manager::cmd {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The cache engine's drop of a cache table. Only the SQLite cache is served here.
class CacheEngine {
 public:
  virtual ~CacheEngine() = default;
  // Drops the table if it exists; a missing table is no error.
  virtual Status Drop(const std::string& table) = 0;
};
// cache_type "sqlite" with the file cache_dsn; any other type answers every drop with an error.
std::unique_ptr<CacheEngine> NewCacheEngine(const std::string& cache_type, const std::string& cache_dsn);

// The plug-in process manager: the endpoint of a running plug-in. Plug-ins cannot be started yet, so
// every Get fails.
class PluginProcessManager {
 public:
  virtual ~PluginProcessManager() = default;
  virtual Status Get(const Ctx& ctx, const std::string& name) = 0;
};
std::unique_ptr<PluginProcessManager> NewPluginProcessManager();

// The push handlers of the plug-in RPC server: every push is refused until the plug-in host exists.
std::shared_ptr<::service::CoreHandlers> NewRefusingPushHandlers();

// Removes a socket file that no server answers on any more (left by a killed run).
void RemoveStaleSocket(const std::string& path);

// The scheduler's consumer: waits for the end of the process's run.
Status SchedulerListen(const Ctx& ctx);

}  // namespace manager::cmd
