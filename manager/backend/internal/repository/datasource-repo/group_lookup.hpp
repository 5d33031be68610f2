#pragma once
// The data sources a group has rights on, for the entity-dependency look-ups: (id, name) pairs of
// datasource joined with groups_rights (entity_type 'datasource').

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/backend/db-connector/tx/db_handle.hpp"

namespace manager::internal::repository::datasource_repo {

::tools::platform::Result<std::vector<std::pair<std::uint64_t, std::string>>> GetByGroupId(
    const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& handle, std::uint64_t group_id);

}  // namespace manager::internal::repository::datasource_repo
