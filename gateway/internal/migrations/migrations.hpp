#pragma once
// The gateway's schema migrations (table `service`), in version order, for the toolkit's runner.

#include <vector>

#include "common/backend/migrations/migration.hpp"

namespace gateway::internal::migrations {

std::vector<::migrations::Migration> List();

}  // namespace gateway::internal::migrations
