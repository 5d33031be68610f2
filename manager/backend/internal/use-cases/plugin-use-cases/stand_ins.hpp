#pragma once
// Stand-ins for two neighbours the plug-in use cases need before their own subsystems exist, behind the
// interfaces of plugin_use_cases.hpp:
// - the temporary-file store: files under the temporary area with random names (mode 0600), each deleted
//   when its time to live has passed (checked every second; a file outliving a restart of the manager is
//   left to the daily cleaner of the area);
// - entity access rights from the tables owners, users_rights and groups_rights: a super user, the
//   entity's owner, or a user or one of the user's groups holding at least the level.

#include <memory>
#include <string>

#include "manager/backend/internal/repository/db/injector.hpp"
#include "manager/backend/internal/use-cases/plugin-use-cases/plugin_use_cases.hpp"

namespace manager::internal::use_cases::plugin_use_cases {

std::shared_ptr<TmpFileRepo> NewTmpFileRepo(std::string root);
std::shared_ptr<AccessRights> NewAccessRights(std::shared_ptr<repository::db::Extractor> extractor);

}  // namespace manager::internal::use_cases::plugin_use_cases
