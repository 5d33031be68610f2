#pragma once
// One start-up for every service: the command line, the configuration, the log, the runtime, the
// migrations and the schema check, the run with its ordered shut-down, and the exit status.
//
//   int main(int argc, char** argv) {
//     tools::service_kit::Spec<Config> spec;
//     spec.cli = {.description = "Logkeeper 1.1.0", .app_name = "logkeeper", ...};
//     spec.env_prefix = config::kEnvPrefix;
//     spec.make_log = [](Config& c) { return SetupServiceLog(c); };          // local outputs only
//     spec.database = {...};                                                 // services with a schema
//     spec.build = [](Config& c, Runtime& rt, const Invocation& inv) { return App::Build(c, rt); };
//     return tools::service_kit::ServiceMain(argc, argv, spec);
//   }
//
// Order: the command line is parsed; for `run` SIGINT/SIGTERM are blocked before any thread starts (a
// signal during the start-up waits for the run, which then ends in order); the configuration is loaded (a value that
// does not convert ends the process with status 1); `echo` prints the settings; the log is made;
// `migrate` migrates; `run` builds the composition root, migrates first with --migrate, checks the
// schema, then serves until a signal or a failing task and shuts down in order. A step that fails
// leaves a fatal line and exit status 1 unless the spec says otherwise; a start or a task that failed
// always ends with a status other than 0. A signal at any moment of the start-up is an orderly stop
// (status 0).
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/service-kit/command_line.hpp"
#include "common/backend/tools/service-kit/lifecycle.hpp"
#include "common/backend/tools/service-kit/migration_check.hpp"
#include "common/backend/tools/service-kit/runtime.hpp"
#include "common/backend/tools/service-kit/serve.hpp"

namespace tools::service_kit {

using tools::platform::Error;
using tools::platform::Result;

// What `run` serves: a composition root that hands its tasks and hooks to the run.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status Start(Run& run) = 0;
};

enum class CheckPolicy { Refuse, WarnOnly };

template <class Config>
struct Database {
  // `migrate` and `run --migrate` (inv.command tells which); the error is logged as the fatal line.
  std::function<Status(Config&, Runtime&, const Invocation&, Service* root)> migrate;
  // The schema check at the build version (Runner::check() on the service's database).
  std::function<Result<::migrations::Fulfilment>(Config&, Runtime&, Service* root)> check;
  std::string app_name = "app";  // "... restart <app_name> in standard mode"
  CheckPolicy policy = CheckPolicy::Refuse;
  // The fatal line of a refused start and of a failing check.
  std::function<Error(const std::string& reason)> refused = [](const std::string& r) { return Error(r); };
  // A failing check (opening, building or reading): the exit status, after the service's line.
  std::function<int(tools::logging::Logger&, const Error&)> check_failed = [](tools::logging::Logger& l,
                                                                              const Error& e) {
    l.log(tools::logging::Level::Fatal, e.what());
    return 1;
  };
  // A failing migration (`migrate` and `run --migrate`): the exit status, after the service's line.
  std::function<int(tools::logging::Logger&, const Error&)> migrate_failed = [](tools::logging::Logger& l,
                                                                                const Error& e) {
    l.log(tools::logging::Level::Fatal, e.what());
    return 1;
  };
};

template <class Config>
struct Spec {
  CommandLine cli;
  std::string env_prefix;
  tools::config::ConfigEmbedding::Options config_options;
  // The process log with its local outputs (standard error, files).
  std::function<std::shared_ptr<tools::logging::Logger>(Config&)> make_log;
  bool echo_before_log = false;
  // `echo`: by default "ENV prefix: ... \nDefault config path: ...\n" and the settings on standard output.
  std::function<int(Config&, const Invocation&)> echo;
  // Before the composition root is built for `run` ("Running with 4 CPUs" and checks of the settings);
  // a value other than nullopt ends the process with it.
  std::function<std::optional<int>(Config&, Runtime&, const Invocation&)> before_run;
  std::optional<Database<Config>> database;
  // Commands of the service's own, by name (and `migrate` for a service without a schema).
  std::map<std::string, std::function<int(Config&, Runtime&, const Invocation&)>> commands;
  // The composition root of `run`; a failure is the fatal line.
  std::function<Result<std::unique_ptr<Service>>(Config&, Runtime&, const Invocation&)> build;
  std::function<void(Runtime&, int signal)> on_signal;
  // The exit status of a run that ended (default: 0 when everything succeeded, else 1 after a fatal line
  // with the first error). A failed start or task ends with 1 even when this gives 0.
  std::function<int(Runtime&, const StopReport&)> exit_status;
};

int DefaultExitStatus(Runtime& rt, const StopReport& r);
// An `exit_status` for a service whose hooks log their own failures: 0 when the start and the tasks
// succeeded, else 1 after a fatal line with the first of their errors.
int StartAndTasksExitStatus(Runtime& rt, const StopReport& r);
void PrintCpus();

// A check of the settings before `run`: nullopt when it passed, else status 1 after its fatal line.
std::optional<int> RefuseUnless(Runtime& rt, const Status& check);

// The usual `before_run` of a service whose settings are checked first: the check (RefuseUnless), then
// "Running with N CPUs" on standard output.
template <class Config, Status (*Check)(const Config&)>
std::optional<int> CheckThenPrintCpus(Config& cfg, Runtime& rt, const Invocation&) {
  if (auto refused = RefuseUnless(rt, Check(cfg))) return refused;
  PrintCpus();
  return std::nullopt;
}

// The usual `before_run`: "Running with N CPUs" on standard output, then the start goes on.
template <class Config>
std::optional<int> PrintCpusFirst(Config&, Runtime&, const Invocation&) {
  PrintCpus();
  return std::nullopt;
}

// The usual `database` of a service whose migrations take its settings and log: `migrate` runs them (or
// `downgrade` to the version `migrate --downgrade` names), `check` reads the schema, and a refused start's
// fatal line is "<refused_context>: <reason>".
template <class Config>
Database<Config> MigratedDatabase(Status (*migrate)(const Config&, std::shared_ptr<tools::logging::Logger>),
                                  Status (*downgrade)(const Config&, const std::string& version,
                                                      std::shared_ptr<tools::logging::Logger>),
                                  Result<::migrations::Fulfilment> (*check)(const Config&,
                                                                            std::shared_ptr<tools::logging::Logger>),
                                  std::string refused_context) {
  Database<Config> db;
  db.migrate = [migrate, downgrade](Config& cfg, Runtime& rt, const Invocation& inv, Service*) {
    return inv.downgrade.empty() ? migrate(cfg, rt.log) : downgrade(cfg, inv.downgrade, rt.log);
  };
  db.check = [check](Config& cfg, Runtime& rt, Service*) { return check(cfg, rt.log); };
  db.refused = [context = std::move(refused_context)](const std::string& reason) {
    return Error(context + ": " + reason);
  };
  return db;
}

// The usual `on_signal`: "Got signal interrupt, stopping" (or "terminated") in the service's log.
void LogStopSignal(Runtime& rt, int sig);

// The usual `build`: a composition root whose static Build(cfg, rt) gives Result<std::unique_ptr<Root>>.
template <class Root, class Config>
Result<std::unique_ptr<Service>> BuildRoot(Config& cfg, Runtime& rt, const Invocation&) {
  auto root = Root::Build(cfg, rt);
  if (!root) return std::unexpected(root.error());
  return std::unique_ptr<Service>(std::move(*root));
}

// The usual lines of a shut-down in the service's log: "<prefix> <name>" at info as each hook starts, an
// overrun or a failure at error.
inline void LogHookSteps(ShutdownOptions& o, std::shared_ptr<tools::logging::Logger> log, std::string prefix) {
  o.before = [log, prefix = std::move(prefix)](const std::string& name) { log->infof("{} {}", prefix, name); };
  o.report = [log](const std::string& line) { log->error(line); };
}

template <class Config>
int ServiceMain(int argc, char** argv, const Spec<Config>& spec) {
  auto parsed = ParseCommandLine(spec.cli, argc, argv);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const Invocation& inv = std::get<Invocation>(parsed);
  // Before any thread starts (the log's, the runtime's), so every thread inherits the mask and the
  // terminator alone takes the signals; the other commands keep the default disposition.
  if (inv.command == "run") BlockStopSignals();

  auto cfg =
      tools::config::Load<Config>(inv.config_path, spec.cli.default_config_path, spec.env_prefix, spec.config_options);
  auto echo = [&] {
    if (spec.echo) return spec.echo(*cfg, inv);
    fmt::print("ENV prefix: {} \nDefault config path: {}\n", spec.env_prefix, spec.cli.default_config_path);
    fmt::print("{}\n", cfg->embedding.Marshal(inv.format));
    std::fflush(stdout);
    return 0;
  };
  if (inv.command == "echo" && spec.echo_before_log) return echo();
  auto log = spec.make_log(*cfg);
  if (!log) return 1;
  if (inv.command == "echo") return echo();

  Runtime rt(log);
  auto fatal = [&](const Error& e) {
    log->log(tools::logging::Level::Fatal, e.what());
    return 1;
  };
  if (auto it = spec.commands.find(inv.command); it != spec.commands.end()) return it->second(*cfg, rt, inv);
  if (inv.command == "migrate") {
    if (!spec.database) return 1;
    if (auto st = spec.database->migrate(*cfg, rt, inv, nullptr); !st)
      return spec.database->migrate_failed(*log, st.error());
    return 0;
  }
  if (inv.command != "run") return 1;

  if (spec.before_run)
    if (auto code = spec.before_run(*cfg, rt, inv)) return *code;
  auto root = spec.build(*cfg, rt, inv);
  if (!root) return fatal(root.error());
  if (spec.database) {
    const auto& db = *spec.database;
    if (inv.migrate)
      if (auto st = db.migrate(*cfg, rt, inv, root->get()); !st) return db.migrate_failed(*log, st.error());
    auto fulfilment = db.check(*cfg, rt, root->get());
    if (!fulfilment) return db.check_failed(*log, fulfilment.error());
    auto answer = JudgeFulfilment(*fulfilment, inv.force, *log, db.app_name);
    if (answer.verdict == Verdict::Refused && db.policy == CheckPolicy::Refuse) return fatal(db.refused(answer.reason));
  }
  ServeOptions so;
  if (spec.on_signal) so.on_signal = [&](int sig) { spec.on_signal(rt, sig); };
  auto report = Serve(
      rt, [&](Run& run) { return (*root)->Start(run); }, so);
  int status = spec.exit_status ? spec.exit_status(rt, report) : DefaultExitStatus(rt, report);
  // A start or a task that failed is never a success to whoever supervises the process, whatever the
  // service reports of its hooks.
  if (status == 0 && !(report.started && report.tasks)) status = 1;
  rt.release_log_copies();
  root->reset();
  return status;
}

}  // namespace tools::service_kit
