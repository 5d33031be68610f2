#include "services/datashaper/config/config.hpp"

#include "services/datashaper/internal/py-script-client/daemon_program.hpp"

namespace services::datashaper::config {

Config::Config() : PythonDaemonCode(py_script_client::DaemonProgram()) {}

}  // namespace services::datashaper::config
