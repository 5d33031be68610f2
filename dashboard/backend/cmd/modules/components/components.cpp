/*
 * Builds the component library from the shared Core and exposes it as named HTTP routes. The
 * constructor makes the Redis client, the storage client and an executor, joins them with Core's
 * repositories into a service, wraps that in a use case and puts the HTTP handler on top. A
 * request goes from a route lambda to the handler, which was given the use case. The destructor
 * takes this chain down from the top and stops the executor last.
 */
#include "dashboard/backend/cmd/modules/components/components.hpp"

#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "dashboard/backend/api/http/client-api/component/component.hpp"
#include "dashboard/backend/internal/cache/component-cache/component_cache.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "dashboard/backend/internal/services/component-service/component_service.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"

namespace dashboard::cmd::modules {

namespace cu = internal::use_cases::component_use_case;
namespace cs = internal::services::component_service;
namespace ars = internal::services::access_rights_service;

namespace {

::tools::redis::Options redis_options(const config::Config& cfg) {
  ::tools::redis::Options o;
  o.host = cfg.redis.host;
  o.port = std::atoi(cfg.redis.port.c_str());
  o.username = cfg.redis.username;
  o.password = cfg.redis.password;
  o.db = static_cast<int>(cfg.redis.db);
  return o;
}

}  // namespace

// The initialiser list makes what the body needs: the service takes storage_, and the use case
// takes redis_ (through its cache) and background_.
Components::Components(Core& core)
    : redis_(::tools::redis::Client::create(redis_options(core.cfg))),
      storage_(::tools::remote::cloud_storage::NewStorageClient(
          core.gateway,
          {.module_name = config::kServiceName, .module_secret = core.cfg.http.shared_secret_key, .log = core.log})),
      background_(std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{
          .name = "components", .threads = 1, .max_threads = 4, .queue_capacity = 1024})) {
  // One rights repository serves both the component service and the access rights service below.
  auto rights_repo = ars::NewAccessRightsRepo(core.extractor);
  auto service = cs::NewComponentService({.injector = core.injector,
                                          .components = core.repos.components,
                                          .widgets = core.repos.widgets,
                                          .storage = storage_,
                                          .rights = rights_repo,
                                          .manager = core.manager,
                                          .log = core.log});
  // A component_config_max_bytes above 0 becomes the limit, and 0 or less selects
  // kDefaultMaxConfigBytes. Testing the sign before the cast matters: -1 cast to size_t would be a
  // huge limit.
  uc_ = cu::NewUseCase(
      {.rights = ars::NewAccessRightsService(rights_repo, core.manager, core.log),
       .roles = core.role_model,
       .components = core.repos.components,
       .tmp = core.tmp_files,
       .injector = core.injector,
       .service = service,
       .cache = internal::cache::component_cache::NewCache(redis_),
       .background = background_,
       .log = core.log,
       .settings = {.system_components = core.cfg.path.system_components,
                    .max_config_bytes = core.cfg.component_config_max_bytes > 0
                                            ? static_cast<std::size_t>(core.cfg.component_config_max_bytes)
                                            : cs::kDefaultMaxConfigBytes}});
  handler_ = api::http::client_api::component::NewHandler(core.rest, uc_);
}

// The order is needed: the handler uses the use case, and the use case waits for its background
// tasks when it goes, so the executor must still be running then. Stopping it first could leave
// that wait without an end.
Components::~Components() {
  handler_.reset();
  uc_.reset();
  background_->stop();
}

// Each lambda keeps a raw pointer to the handler, so the routes in out may be called only while
// this Components object lives.
void Components::handlers(api::http::Handlers& out) {
  auto* h = handler_.get();
  out["component List"] = [h](::tools::http::Context& c) { h->List(c); };
  out["component Get"] = [h](::tools::http::Context& c) { h->Get(c); };
  out["component Upload"] = [h](::tools::http::Context& c) { h->Upload(c); };
  out["component Create"] = [h](::tools::http::Context& c) { h->Create(c); };
  out["component Edit"] = [h](::tools::http::Context& c) { h->Edit(c); };
  out["component Delete"] = [h](::tools::http::Context& c) { h->Delete(c); };
}

}  // namespace dashboard::cmd::modules
