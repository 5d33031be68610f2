#pragma once
// The manager's composition root: builds every component once, in order, owns them, hands references
// on, and hands its tasks and ordered shut-down hooks to the service kit's run (App::Start). The runtime
// pieces (application log, clock, timer service, executors) come from the kit's Runtime, the system log from
// the entry point; nothing here reaches for a process-wide instance.

#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"
#include "manager/backend/cmd/commands.hpp"

namespace manager::cmd {

class App : public ::tools::service_kit::Service {
 public:
  // Builds the components (connections first); a failing connection ends the process with its fatal line.
  // The runtime outlives the App.
  static std::unique_ptr<App> Build(State& state, ::tools::service_kit::Runtime& rt);
  ~App() override;

  // The start-up steps after the schema check: tasks and hooks go to the run, which serves until a
  // signal or a failing task and then shuts down in order.
  ::tools::platform::Status Start(::tools::service_kit::Run& run) override;

  // run --migrate: the migration sequence; a failure ends the process with the system log's fatal line.
  void migrate();
  // The schema check of `run`; a refusal ends the process with the system log's fatal line.
  void check_db(bool force);
  // The system log's line for a stop signal.
  void signal_line(int signal);

  struct Parts;

 private:
  explicit App(State& state);
  State& state_;
  std::unique_ptr<Parts> p_;
};

}  // namespace manager::cmd
