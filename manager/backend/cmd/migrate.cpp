// migrate: brings the metadata schema to the build's version, or with --downgrade back to an older one.
// The migration sequence (executeMigrations) is shared with `run --migrate`; the schema check (checkDB)
// is called by `run` before it serves.
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/backend/db-connector/connect.hpp"
#include "manager/backend/cmd/commands.hpp"
#include "manager/backend/cmd/plugins.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/migrations/schema_check.hpp"

namespace manager::cmd {

namespace mm = manager::internal::migrations;
using fs_iter = std::filesystem::directory_iterator;
using ::tools::platform::fail_wrap;
using ::tools::platform::Status;

namespace {

// Log lines until the manager's loggers are set up in the entry point: info and warnings of the system
// log on standard output, errors and fatal lines on standard error.
void log_line(std::FILE* to, const char* level, const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  fmt::print(to, "time=\"{}\" level={} msg=\"{}\"\n", stamp, level, text);
  std::fflush(to);
}

// The runner writes its lines to the system log at info level.
void runner_log(const std::string& line) {
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

// One connection of the metadata database for a whole run: the run lock and every migration live on it.
struct MetadataConn {
  std::shared_ptr<db_connector::DB> db;
  ::tools::db::PooledConn conn;
  ::tools::db::Conn& operator*() const { return *conn; }
};

::tools::platform::Result<MetadataConn> open_db(const State& state) {
  auto db = open_metadata_db(state);
  if (!db) return std::unexpected(db.error());
  auto conn = (*db)->pool()->acquire(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!conn) return fail_wrap(conn.error(), "cmd - provideDb ConnectDB failed");
  return MetadataConn{std::move(*db), std::move(*conn)};
}

// The runner constructor of the container: a target version to a runner on the metadata database.
::tools::platform::Result<std::unique_ptr<::migrations::Runner>> new_runner(State& state, ::tools::db::Conn& conn,
                                                                            std::string_view target) {
  return mm::new_runner(conn, target, mm::data::field_encryption_deps(*state.cfg), runner_log);
}

}  // namespace

// Registers every plug-in executable of plugins_path: starts it, reads its description, creates or
// updates its registry row, and stops it again (its status reads false until `run` starts it).
Status init_plugins(State& state) {
  namespace pr = internal::repository::plugins_repo;
  namespace pm = internal::services::ms_manager_service;
  const auto& cfg = *state.cfg;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs_iter it(cfg.plugins_path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec)
    return ::tools::platform::fail_wrap(::tools::platform::Error(ec.message()), "cmd - initPlugins ReadDir failed");
  std::sort(names.begin(), names.end());

  auto db = open_metadata_db(state);
  if (!db) return fail_wrap(db.error(), "cmd - initPlugins Invoke failed");
  auto repo = pr::NewPluginRepo(::db_connector::tx::NewDBExtractor(*db));
  auto settings = plugin_host_settings(cfg);
  settings.info = [](const std::string& s) { log_line(stdout, "info", s); };
  settings.warn = [](const std::string& s) { log_line(stdout, "warning", s); };
  settings.error = [](const std::string& s) { log_line(stderr, "error", s); };
  auto plugins = pm::NewService(repo, nullptr, settings);
  // Every plug-in started here is stopped when the step ends, however it ends.
  struct StopAll {
    std::shared_ptr<pm::Interface> pm;
    ~StopAll() { pm->Shutdown(); }
  } stop_all{plugins};

  for (const auto& name : names) {
    if (auto p = plugins->Get(name); !p)
      log_line(stderr, "error", "[initPlugins] Plugin loading error" + name + p.error().what());
  }
  const ::tools::platform::Ctx ctx;
  for (const auto& name : names) {
    auto point = plugins->Get(name);
    if (!point) {
      log_line(stderr, "error", "Plugin run info handler error" + name + point.error().what());
      continue;
    }
    auto info = (*point)->Info(ctx);
    if (!info) {
      log_line(stderr, "error", "Plugin run info handler error" + name + info.error().what());
      continue;
    }
    auto row = repo->GetByFilename(ctx, name);
    if (!row) return fail_wrap(row.error(), "cmd - initPlugins GetByFilename failed");
    if (*row) {
      if (auto st = repo->UpdateVersion(ctx, **row, info->Version, true); !st) {
        return fail_wrap(st.error(), "cmd - initPlugins UpdateVersion failed");
      }
      continue;
    }
    pr::PluginRef ref;
    ref.version = info->Version;
    ref.name = name;
    for (std::size_t i = 0; i < info->Type.size(); ++i) ref.types += (i ? "," : "") + std::to_string(info->Type[i]);
    for (std::size_t i = 0; i < info->Name.size(); ++i) ref.names += (i ? ", " : "") + info->Name[i].Value;
    ref.status = true;
    if (auto st = repo->Create(ctx, ref); !st) return fail_wrap(st.error(), "cmd - initPlugins Create failed");
  }
  return {};
}

void fatal_line(const std::string& text) { log_line(stderr, "fatal", text); }

::tools::platform::Result<std::shared_ptr<db_connector::DB>> open_metadata_db(const State& state) {
  auto db = db_connector::OpenDB("postgres", state.cfg->struct_db_dsn);
  if (!db) return fail_wrap(db.error(), "cmd - provideDb ConnectDB failed");
  return db;
}

Status execute_migrations(State& state) {
  auto conn = open_db(state);
  if (!conn) return fail_wrap(conn.error(), "cmd - executeMigrations Invoke failed");
  auto runner = new_runner(state, **conn, manager::config::kBuildVersion);
  if (!runner) {
    return fail_wrap(runner.error().wrap("cmd - executeMigrations constructor failed"),
                     "cmd - executeMigrations Invoke failed");
  }
  // Held until the default user and the plug-ins are done too, so runs of several processes on one
  // database follow one another; the later ones find nothing left to do.
  auto lock = (*runner)->lock(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout));
  if (!lock) return fail_wrap(lock.error(), "cmd - executeMigrations Invoke failed");
  if (auto done = (*runner)->migrate(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !done)
    return fail_wrap(done.error(), "cmd - executeMigrations Invoke failed");

  // The default super user and the plug-in registration follow every successful migration; their
  // failures are logged and the migration still counts as done.
  if (auto done = set_default_user(state, **conn); !done) {
    log_line(stderr, "error", "cmd - executeMigrations setDefaultUser failed: " + done.error().what());
  }
  if (auto done = init_plugins(state); !done) {
    log_line(stderr, "error", "cmd - executeMigrations initPlugins failed: " + done.error().what());
  }
  return {};
}

Status check_db(State& state, bool force) {
  auto conn = open_db(state);
  if (!conn) return fail_wrap(conn.error(), "cmd - checkDB migratorConstructor failed");
  auto runner = new_runner(state, **conn, manager::config::kBuildVersion);
  if (!runner) return fail_wrap(runner.error(), "cmd - checkDB migratorConstructor failed");
  return mm::check_schema(**runner, force, [](const std::string& w) { log_line(stdout, "warning", w); });
}

Status migrate(State& state, const std::string& downgrade) {
  if (downgrade.empty()) {
    if (auto done = execute_migrations(state); !done)
      return fail_wrap(done.error(), "cmd - Migrate executeMigrations failed");
    return {};
  }
  // A downgrade is not followed by the default user or the plug-in steps.
  auto run_downgrade = [&]() -> Status {
    auto conn = open_db(state);
    if (!conn) return std::unexpected(conn.error());
    auto runner = new_runner(state, **conn, downgrade);
    if (!runner) return fail_wrap(runner.error(), "cmd - Downgrade constructor failed");
    if (auto done = (*runner)->downgrade(::tools::platform::Ctx().with_timeout(::migrations::kRunTimeout)); !done)
      return fail_wrap(done.error(), "cmd - Downgrade Downgrade failed");
    return {};
  };
  if (auto done = run_downgrade(); !done) return fail_wrap(done.error(), "cmd - Downgrade Invoke failed");
  return {};
}

}  // namespace manager::cmd
