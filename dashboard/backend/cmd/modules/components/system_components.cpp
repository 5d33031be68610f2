/*
 * Builds the component use case from a configuration, with its own database handle, service
 * clients, Redis cache and small background executor. Construction runs in dependency order and
 * gives back an error if the database or the temporary-file store can't be opened. The finished
 * set is then used in two ways: packed into a bundle of objects and callbacks for the migrations,
 * or driven directly to restore one default component. Both rest on the same use case, whose
 * background work gets a bounded wait before the executor is stopped at destruction.
 */
#include "dashboard/backend/cmd/modules/components/system_components.hpp"

#include <cstdlib>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "dashboard/backend/internal/cache/component-cache/component_cache.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/component-service/component_service.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/migration_components.hpp"

namespace dashboard::cmd::modules {

namespace cu = internal::use_cases::component_use_case;
namespace cs = internal::services::component_service;
namespace ars = internal::services::access_rights_service;
using ::tools::platform::Ctx;
using ::tools::platform::fail_wrap;
using ::tools::platform::Status;

// Members are destroyed in reverse order, so the use case goes before the executor, storage,
// repositories and database it was built from. Keep a new member below whatever it depends on.
struct SystemComponents::Parts {
  // A reference, not a copy: migration_deps reads it long after New has returned, so the caller's
  // configuration must outlive this object.
  const config::Config& cfg;
  std::shared_ptr<::tools::logging::Logger> log;
  ::tools::platform::TimerService timers;
  std::shared_ptr<db_connector::DB> db;
  std::shared_ptr<db_connector::tx::Extractor> extractor;
  std::shared_ptr<db_connector::tx::Injector> injector;
  internal::repository::db::Repositories repos;
  ::tools::remote::gateway_client::InterfacePtr gateway;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage;
  std::shared_ptr<::tools::platform::Executor> background;
  std::shared_ptr<cu::Interface> uc;
};

SystemComponents::SystemComponents(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

SystemComponents::~SystemComponents() {
  // Gives queued background work up to five seconds to finish while the executor still runs. The
  // outcome is dropped, since a destructor has no one to report it to.
  if (p_ && p_->uc) (void)p_->uc->WaitBackground(std::chrono::seconds(5));
  // Gives up this object's share of the use case before its executor stops; another holder of the
  // shared pointer can still keep the use case alive.
  if (p_) p_->uc.reset();
  if (p_ && p_->background) p_->background->stop();
}

::tools::platform::Result<std::unique_ptr<SystemComponents>> SystemComponents::New(
    const config::Config& cfg, std::shared_ptr<::tools::logging::Logger> log) {
  // Only the configuration and the logger are set here; the other members start empty and are
  // filled in below. On an early return this pointer frees whatever was built so far, and the
  // SystemComponents destructor doesn't run because no such object exists yet.
  auto p = std::unique_ptr<Parts>(new Parts{.cfg = cfg, .log = log});
  // The callback adjusts the connection settings before use: database log entries go to the
  // application log at error level. The logger is captured by value, so the writer keeps it alive.
  auto db = db_connector::OpenDB(cfg.database.type, cfg.database.dsn, {[log](db_connector::Config& c) -> Status {
                                   c.log_writer = [log](std::string_view entry) { log->error(std::string(entry)); };
                                   return {};
                                 }});
  if (!db) return fail_wrap(db.error(), "cmd systemComponents ConnectDB failed");
  p->db = *db;
  // Extractor and injector come from the same handle, so the repositories and the transactions of
  // the service and use case work on one database.
  p->extractor = db_connector::tx::NewDBExtractor(p->db);
  p->injector = db_connector::tx::NewDBInjector(p->db);
  p->repos = internal::repository::db::NewRepositories(p->extractor, log);
  auto http = ::tools::remote::NewHTTPClientService();
  ::tools::remote::gateway_client::Config gcfg;
  gcfg.Name = config::kServiceName;
  gcfg.DiscoveryAddress = cfg.discovery.url;
  gcfg.Version = config::kBuildVersion;
  // The same service name and shared secret are given to the gateway, manager and storage clients;
  // change them together.
  gcfg.ModuleToken = cfg.http.shared_secret_key;
  p->gateway = ::tools::remote::gateway_client::NewClient(http, gcfg, log);
  auto manager = ::tools::remote::manager_client::NewManagerHTTPClient(http, p->gateway, config::kServiceName,
                                                                       cfg.http.shared_secret_key, {.log = log});
  p->storage = ::tools::remote::cloud_storage::NewStorageClient(
      p->gateway, {.module_name = config::kServiceName, .module_secret = cfg.http.shared_secret_key, .log = log});
  ::tools::redis::Options ro;
  ro.host = cfg.redis.host;
  // The port is configured as text: "6379" becomes 6379, while text that doesn't start with a
  // number becomes 0 without an error at this point.
  ro.port = std::atoi(cfg.redis.port.c_str());
  ro.username = cfg.redis.username;
  ro.password = cfg.redis.password;
  ro.db = static_cast<int>(cfg.redis.db);
  // The last argument is a callback that does nothing with the string it receives.
  auto tmp = internal::repository::NewFileSystemRepo(cfg.path.tmp_storage, p->timers, log, [](const std::string&) {});
  if (!tmp) return std::unexpected(tmp.error());
  // Kept in Parts as well as given to the use case, because the destructor has to stop it.
  p->background = std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{
      .name = "components", .threads = 1, .max_threads = 2, .queue_capacity = 256});
  // One access-rights repository serves both the component service and the access-rights service
  // below.
  auto rights_repo = ars::NewAccessRightsRepo(p->extractor);
  auto service = cs::NewComponentService({.injector = p->injector,
                                          .components = p->repos.components,
                                          .widgets = p->repos.widgets,
                                          .storage = p->storage,
                                          .rights = rights_repo,
                                          .manager = manager,
                                          .log = log});
  // The size limit falls back to the default when the configured value is zero or less: 0 gives
  // kDefaultMaxConfigBytes, 1000 gives 1000. The test comes before the cast because a negative
  // number cast to size_t would become an enormous limit.
  p->uc =
      cu::NewUseCase({.rights = ars::NewAccessRightsService(rights_repo, manager, log),
                      .roles = internal::services::role_model_service::NewRoleModelService(),
                      .components = p->repos.components,
                      .tmp = *tmp,
                      .injector = p->injector,
                      .service = service,
                      .cache = internal::cache::component_cache::NewCache(::tools::redis::Client::create(ro)),
                      .background = p->background,
                      .log = log,
                      .settings = {.system_components = cfg.path.system_components,
                                   .max_config_bytes = cfg.component_config_max_bytes > 0
                                                           ? static_cast<std::size_t>(cfg.component_config_max_bytes)
                                                           : cs::kDefaultMaxConfigBytes}});
  // The constructor is private, so std::make_unique can't reach it and the object is created with
  // new.
  return std::unique_ptr<SystemComponents>(new SystemComponents(std::move(p)));
}

// The result shares ownership of the storage, gateway and logger through its callbacks, but the
// use case's executor is stopped by this object's destructor, so use the result while this object
// lives. With no packages, wait_for_manager is left unset.
internal::migrations::Deps SystemComponents::migration_deps() {
  internal::migrations::Deps d;
  d.components = cu::NewMigrationComponents(p_->uc, p_->repos.components, p_->injector);
  d.log = p_->log;
  // An empty folder setting means no packages, and the folder isn't read at all.
  if (!p_->cfg.path.system_components.empty()) {
    auto packages = cs::GetDefaultComponentsRepoPaths(p_->cfg.path.system_components);
    if (packages) {
      d.packages = std::move(*packages);
    } else {
      // An unreadable folder isn't fatal: the error is printed, the package list stays empty and
      // the bundle is returned as if there were nothing to install.
      internal::migrations::print_dated_line("NewComponentMigration ReadDir config SystemComponentsPath error: " +
                                             packages.error().what());
    }
  }
  d.cleanup = std::make_shared<internal::migrations::StorageCleanup>(
      [storage = p_->storage](const Ctx& ctx, const std::string& path) -> Status {
        // The storage call takes a list, so the single path is wrapped in one; its status goes
        // back to the caller unchanged.
        return storage->Delete(ctx, {.paths = {path}});
      });
  // Without packages there is nothing to install or update, and no reason to wait for the manager.
  if (d.packages.empty()) return d;
  // Gateway and logger are captured by value, so the callback needs nothing from this object when
  // it is called later.
  d.wait_for_manager = [gateway = p_->gateway, log = p_->log](const Ctx& ctx) -> Status {
    return internal::migrations::wait_for_manager(
        ctx, [&gateway](const Ctx& c) { return gateway->HealthCheck(c, "manager"); }, *log);
  };
  return d;
}

// The returned status is that of the restore alone. With the default wait, a call can block five
// seconds here, and the destructor can add up to five more, so about ten in total after the
// restore itself.
Status SystemComponents::Restore(const Ctx& ctx, const std::string& key, std::uint64_t id,
                                 std::chrono::milliseconds wait) {
  const auto uc = ::tools::user_context::UserContext::New(ctx, {::tools::user_context::AsSystemContext()});
  auto st = p_->uc->RestoreDefaultComponent(uc, key, id);
  // The wait takes place even if the restore failed, and running out of time is logged without
  // changing the result.
  if (!p_->uc->WaitBackground(wait)) {
    p_->log->errorf("restore-default-component: storage deletions still running after {} ms", wait.count());
  }
  return st;
}

}  // namespace dashboard::cmd::modules
