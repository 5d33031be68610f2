#pragma once
// The system components outside the HTTP service: what the migrations (`migrate`, `run --migrate`) and the
// restore-default-component command need of the component use case, on a database handle, storage client
// and Redis client of their own.
//
//   auto sys = KV_TRY(SystemComponents::New(cfg, log));
//   KV_CHECK(migrations::migrate(ctx, runner, conn, sys->migration_deps()));
//   KV_CHECK(sys->Restore(ctx, "bar-chart", 0));   // waits a few seconds for its storage deletions

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "dashboard/backend/config/config.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::cmd::modules {

class SystemComponents {
 public:
  static ::tools::platform::Result<std::unique_ptr<SystemComponents>> New(
      const config::Config& cfg, std::shared_ptr<::tools::logging::Logger> log);
  ~SystemComponents();

  // The component operations, the packages of the system components folder, the storage clean-up after the
  // commit and the wait for the manager.
  internal::migrations::Deps migration_deps();
  // RestoreDefaultComponent in a system context, then a bounded wait for its background storage deletions.
  ::tools::platform::Status Restore(const ::tools::platform::Ctx& ctx, const std::string& key, std::uint64_t id,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  struct Parts;
  explicit SystemComponents(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> p_;
};

}  // namespace dashboard::cmd::modules
