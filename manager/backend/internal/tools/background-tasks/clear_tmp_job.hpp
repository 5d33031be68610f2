#pragma once
// The daily cleaner of the temporary upload area: at 02:00 UTC of the next UTC day, and daily after
// that, it removes every file modified more than 24 hours earlier and every folder under the root that
// is or becomes empty. The root itself is never removed (a missing root is re-created). Symbolic links
// are never followed: a link is removed like a file (by its own time), its target is never touched, and
// every entry is reached relative to its open parent folder, so a pass cannot leave the root.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace manager::internal::tools::background_tasks {

using ::tools::platform::Ctx;

class ClearTmpJob {
 public:
  struct Logs {
    std::function<void(const std::string&)> info, warn, error;
  };

  // The clock is the composition root's (a test's manual clock); missing, the process stops with "is nil!".
  ClearTmpJob(std::string root, std::shared_ptr<::tools::platform::Clock> clock, Logs logs);

  // Runs a pass at every trigger until the context ends ("ClearTmpJob stopped").
  void Start(const Ctx& ctx);
  // One pass; returns how many files and folders it removed.
  std::size_t Do(const Ctx& ctx);

  // Time from now until the next run: the start of now's UTC day plus 26 hours.
  static std::chrono::system_clock::duration NextRunDelay(std::chrono::system_clock::time_point now);

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::shared_ptr<::tools::platform::Clock> clock_;
  Logs logs_;
};

}  // namespace manager::internal::tools::background_tasks
