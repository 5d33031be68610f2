#pragma once
// Stand-in for the temporary-file store the plug-in use cases need before its own subsystem exists, behind
// the interface of plugin_use_cases.hpp: files under the temporary area with random names (mode 0600), each
// deleted when its time to live has passed (checked every second; a file outliving a restart of the manager
// is left to the daily cleaner of the area).

#include <memory>
#include <string>

#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/use-cases/plugin-use-cases/plugin_use_cases.hpp"

namespace manager::internal::use_cases::plugin_use_cases {

std::shared_ptr<TmpFileRepo> NewTmpFileRepo(std::string root);

}  // namespace manager::internal::use_cases::plugin_use_cases
