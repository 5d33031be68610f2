/*
 * Puts the built-in daemon program's text into a new Config and checks, before a run, two settings
 * that it cannot start with.
 */
#include "services/datashaper/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "services/datashaper/internal/py-script-client/daemon_program.hpp"

namespace services::datashaper::config {

Config::Config() : PythonDaemonCode(py_script_client::DaemonProgram()) {}

tools::platform::Status CheckRun(const Config& cfg) {
  KV_CHECK(tools::config::check_back_url("module.back_url", cfg.module.back_url));
  const std::string& python = cfg.py_script.python_path;
  struct stat st {};
  // stat follows links, so a venv's symlink to its interpreter passes. The regular-file test is
  // needed because a directory can have execute bits too.
  if (::stat(python.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(python.c_str(), X_OK) != 0) {
    return tools::platform::fail(
        fmt::format("config py_script.python_path {:?} is no executable file: set it to an interpreter with Flask "
                    "and RestrictedPython (scripts/install.sh makes build/third/datashaper-venv)",
                    python));
  }
  return {};
}

}  // namespace services::datashaper::config
