#pragma once
// The manager's composition root: builds every component once, in order, owns them, hands references
// on, and keeps the ordered shut-down hooks. `run` is App::Run; nothing here reaches for a process-wide
// instance besides the loggers the entry point set up.
//
// Members whose subsystems are not built yet are small stand-ins behind the interfaces those subsystems
// fix; each is replaced by its own issue without touching the order here.

#include <memory>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/cmd/commands.hpp"

namespace manager::cmd {

class App {
 public:
  // Builds the components (connections first); a failing connection ends the process with its fatal line.
  static std::unique_ptr<App> Build(State& state);
  ~App();

  // The service's life: start-up steps, serving, ordered shut-down. Returns the exit status.
  int Run(bool migrate, bool force);

  struct Parts;

 private:
  explicit App(State& state);
  State& state_;
  std::unique_ptr<Parts> p_;
};

}  // namespace manager::cmd
