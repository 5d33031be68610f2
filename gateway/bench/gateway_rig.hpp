#pragma once
// The gateway of a benchmark, in the benchmark's own process: a fresh database with the gateway's migrations,
// the application built from the configuration (changed first by `adjust`), registered and serving on a port
// of its own; its log discards everything below errors. Shut down when it goes.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/backend/migrations/runner.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "gateway/internal/di/di.hpp"
#include "gateway/internal/migrations/migrations.hpp"

namespace gateway::bench {

struct GatewayRig {
  explicit GatewayRig(const std::function<void(gateway::config::Config&)>& adjust = {}) {
    {
      auto conn = pg.connect();
      ::migrations::Runner r(*conn, *::migrations::Version::parse(gateway::config::kBuildVersion),
                             [](const std::string&) {});
      for (auto& m : gateway::internal::migrations::List()) (void)r.register_migration(std::move(m));
      (void)r.migrate(::tools::testing::test_ctx());
    }
    cfg.database.dsn = pg.dsn();
    cfg.http.port = 0;
    cfg.shared_secret_key = "bench-module-token";
    if (adjust) adjust(cfg);
    log->set_output(std::make_shared<::tools::logging::DiscardWriter>());
    log->set_level(::tools::logging::Level::Error);
    auto built = gateway::internal::di::App::Build(cfg, log, timers);
    if (!built) throw std::runtime_error(built.error().what());
    app = std::move(*built);
    (void)app->RegisterSelf();
    if (auto st = app->StartServer(::tools::platform::Ctx()); !st) throw std::runtime_error(st.error().what());
  }
  ~GatewayRig() { app->Shutdown(std::chrono::seconds(10)); }
  GatewayRig(const GatewayRig&) = delete;
  GatewayRig& operator=(const GatewayRig&) = delete;

  // Registers a back end under the name, as a service registers itself; true when the gateway answers 200.
  bool add(const std::string& name, const std::string& back) {
    ::tools::http_client::Client c;
    auto r = c.send_json(::tools::platform::Ctx(), "POST", url("/proxy/gateway/api/v1/discovery"),
                         {{"name", name}, {"back_url", back}}, {{"Module-Token", cfg.shared_secret_key}});
    return r && r->status == 200;
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", app->server->port(), path);
  }

  ::tools::testing::PgDatabase pg;
  gateway::config::Config cfg;
  std::shared_ptr<::tools::logging::Logger> log = ::tools::logging::new_logger();
  ::tools::platform::TimerService timers;
  std::unique_ptr<gateway::internal::di::App> app;
};

}  // namespace gateway::bench
