#pragma once
// The daemon program (daemon.py beside this file), built into the service.
#include <string_view>

namespace services::datashaper::py_script_client {

std::string_view DaemonProgram();

}  // namespace services::datashaper::py_script_client
