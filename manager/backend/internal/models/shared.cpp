#include "manager/backend/internal/models/shared.hpp"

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
  if (s.OwnerId)
    j["OwnerId"] = *s.OwnerId;
  else
    j["OwnerId"] = nullptr;
  j["Space"] = s.Space;
  j["SourceId"] = s.SourceId;
  j["Hash"] = s.Hash;
  j["Type"] = s.Type.Value;
  j["TimeLimitType"] = s.TimeLimitType;
  j["TimeLimitNumber"] = s.TimeLimitNumber;
  if (s.SharedUntil)
    j["SharedUntil"] = *s.SharedUntil;
  else
    j["SharedUntil"] = nullptr;
  if (s.UserAccessInfo)
    j["UserAccessInfo"] = *s.UserAccessInfo;
  else
    j["UserAccessInfo"] = nullptr;
  j["ModuleName"] = s.ModuleName;
}

}  // namespace manager::internal::models
