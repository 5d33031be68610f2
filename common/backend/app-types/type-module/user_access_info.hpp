#pragma once
// One user's access snapshot for one service.
//   JSON: has_access_codes, user_id, groups_id, is_super_user (in this order); an absent list and an
//         absent user_id are written as null.
//   database write: its JSON text; database read: text or bytes decoded as its JSON, any other value fails
//   with "failed to unmarshal UserAccessInfo".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace app_types::type_module {

struct UserAccessInfo {
  // The role right codes the user holds.
  std::optional<std::vector<int64_t>> has_access_codes;
  std::optional<uint64_t> user_id;
  // The user's groups.
  std::optional<std::vector<uint64_t>> groups_id;
  bool is_super_user = false;

  bool operator==(const UserAccessInfo&) const = default;

  std::string marshal_json() const;
  tools::platform::Status unmarshal_json(std::string_view text);
  tools::db::Value to_db() const;
  tools::platform::Status from_db(const tools::db::Value& v);
};

// The role test of an operation: super users pass; anyone else passes when the OR of the right codes
// they hold shares a bit with mask. No snapshot, or no codes, fails.
bool HasRoleAccess(const UserAccessInfo* info, std::int64_t mask);

void to_json(nlohmann::json& j, const UserAccessInfo& u);
void from_json(const nlohmann::json& j, UserAccessInfo& u);
void to_json(nlohmann::ordered_json& j, const UserAccessInfo& u);
void from_json(const nlohmann::ordered_json& j, UserAccessInfo& u);

}  // namespace app_types::type_module
