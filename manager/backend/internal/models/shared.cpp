#include "manager/backend/internal/models/shared.hpp"

#include "manager/backend/internal/models/json_helpers.hpp"

namespace manager::internal::models {

namespace pf = ::tools::platform;

Result<SharedType> SharedType::Validate() const {
  if (Value.empty()) return SharedType{"unlimited"};
  if (Value == "password" || Value == "timeLimit" || Value == "unlimited") return *this;
  return pf::fail("SharedType invalid enum");
}

void to_json(nlohmann::ordered_json& j, const Shared& s) {
  j = nlohmann::ordered_json::object();
  j["Id"] = s.Base.Id;
  j["CreateDate"] = s.Base.CreateDate;
  j["UpdateDate"] = s.Base.UpdateDate;
  json_helpers::put_opt(j, "OwnerId", s.OwnerId);
  j["Space"] = s.Space;
  j["SourceId"] = s.SourceId;
  j["Hash"] = s.Hash;
  j["Type"] = s.Type.Value;
  j["TimeLimitType"] = s.TimeLimitType;
  j["TimeLimitNumber"] = s.TimeLimitNumber;
  json_helpers::put_opt(j, "SharedUntil", s.SharedUntil);
  json_helpers::put_opt(j, "UserAccessInfo", s.UserAccessInfo);
  j["ModuleName"] = s.ModuleName;
}

}  // namespace manager::internal::models
