// The gateway's command line: run, migrate, echo.
#include "common/backend/migrations/runner.hpp"
#include "common/backend/migrations/version.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "gateway/config/config.hpp"
#include "gateway/internal/di/di.hpp"
#include "gateway/internal/logs/logs.hpp"
#include "gateway/internal/migrations/migrations.hpp"

namespace {

namespace kit = tools::service_kit;
using gateway::config::Config;
using gateway::internal::di::App;
using tools::platform::Error;
using tools::platform::fail_wrap;
using tools::platform::Result;
using tools::platform::Status;

// The migration runner for a target version over the given connection.
Result<std::unique_ptr<migrations::Runner>> runner_for(tools::db::Conn& conn, const std::string& target,
                                                       std::shared_ptr<tools::logging::Logger> log) {
  auto v = migrations::Version::parse(target);
  if (!v) return fail_wrap(v.error(), "NewDBMigrationManagerConstructor failed to create new migrations manager");
  auto r = std::make_unique<migrations::Runner>(conn, *v, [log](const std::string& line) { log->info(line); });
  for (auto& m : gateway::internal::migrations::List()) {
    auto st = r->register_migration(std::move(m));
    if (!st) return fail_wrap(st.error(), "NewDBMigrationManagerConstructor failed to create new migrations manager");
  }
  return r;
}

Status execute_migrations(App& app, const std::string& version, bool down) {
  auto conn = app.MigrationConn();
  if (!conn)
    return fail_wrap(conn.error().wrap("cmd - executeMigrations migrationManagerConstructor failed"),
                     "cmd - executeMigrations Invoke failed");
  auto r = runner_for(**conn, version.empty() ? gateway::config::kBuildVersion : version, app.log);
  if (!r)
    return fail_wrap(r.error().wrap("cmd - executeMigrations migrationManagerConstructor failed"),
                     "cmd - executeMigrations Invoke failed");
  const auto run_ctx = tools::platform::Ctx().with_timeout(migrations::kRunTimeout);
  auto st = down ? (*r)->downgrade(run_ctx) : (*r)->migrate(run_ctx);
  if (!st)
    return fail_wrap(
        st.error().wrap(down ? "cmd - executeMigrations Downgrade failed" : "cmd - executeMigrations Migrate failed"),
        "cmd - executeMigrations Invoke failed");
  return {};
}

Result<migrations::Fulfilment> check_db(App& app) {
  auto conn = app.MigrationConn();
  if (!conn)
    return fail_wrap(conn.error().wrap("cmd checkDB Invoke migrationManagerConstructor failed"),
                     "cmd - checkDB Invoke failed");
  auto r = runner_for(**conn, gateway::config::kBuildVersion, app.log);
  if (!r)
    return fail_wrap(r.error().wrap("cmd checkDB Invoke migrationManagerConstructor failed"),
                     "cmd - checkDB Invoke failed");
  auto f = (*r)->check(tools::platform::Ctx().with_timeout(migrations::kRunTimeout));
  if (!f) return fail_wrap(f.error().wrap("cmd checkDB Invoke CheckFulfillment failed"), "cmd - checkDB Invoke failed");
  return *f;
}

}  // namespace

int main(int argc, char** argv) {
  kit::Spec<Config> spec;
  spec.cli.description = "Platform gateway service";
  spec.cli.default_config_path = gateway::config::kDefaultConfigPath;
  spec.cli.require_command = true;
  spec.cli.config_on_commands = true;
  spec.cli.fallthrough = false;
  spec.cli.migrate_options = kit::MigrateOptions::DownVersion;
  spec.env_prefix = gateway::config::kEnvPrefix;
  spec.make_log = [](Config& cfg) { return gateway::internal::logs::Initialize(cfg.log); };

  kit::Database<Config> db;
  db.app_name = "app-api";
  db.migrate = [](Config& cfg, kit::Runtime& rt, const kit::Invocation& inv, kit::Service* root) -> Status {
    std::unique_ptr<App> own;
    App* app = static_cast<App*>(root);
    if (!app) {
      auto built = App::Build(cfg, rt);
      if (!built) return std::unexpected(built.error());
      own = std::move(*built);
      app = own.get();
    }
    bool migrate_command = inv.command == "migrate";
    if (auto st = execute_migrations(*app, migrate_command ? inv.version : "", migrate_command && inv.down); !st)
      return fail_wrap(st.error(), "cmd - Migrate executeMigrations failed");
    return {};
  };
  db.check = [](Config&, kit::Runtime&, kit::Service* root) { return check_db(*static_cast<App*>(root)); };
  db.refused = [](const std::string& reason) { return Error(reason).wrap("checkDB failed"); };
  spec.database = std::move(db);

  spec.build = [](Config& cfg, kit::Runtime& rt,
                  const kit::Invocation&) -> tools::platform::Result<std::unique_ptr<kit::Service>> {
    auto app = App::Build(cfg, rt);
    if (!app) return std::unexpected(app.error());
    KV_CHECK((*app)->AttachBroker(rt));
    return std::unique_ptr<kit::Service>(std::move(*app));
  };
  spec.on_signal = [](kit::Runtime& rt, int sig) { rt.log->infof("received signal {}", sig); };
  // A server that could not listen (or a task that failed) is the fatal line and status 1; a failing hook has
  // its own line and the run still ends with 0.
  spec.exit_status = kit::StartAndTasksExitStatus;
  return kit::ServiceMain(argc, argv, spec);
}
