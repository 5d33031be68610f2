#pragma once
// Share links (table shared) and the share type stored in shared.type. Written in JSON under the field
// names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::internal::models {

// "unlimited", "password" or "timeLimit".
struct SharedType {
  std::string Value;
  // The type to store: the empty text gives "unlimited"; the three types are kept; anything else (a
  // different letter case included) is "SharedType invalid enum".
  Result<SharedType> Validate() const;
  bool operator==(const SharedType&) const = default;
};

struct Shared {
  BaseModel Base;
  std::optional<std::uint64_t> OwnerId;
  std::int64_t Space = 0;
  std::int64_t SourceId = 0;
  std::string Hash;
  SharedType Type;
  std::string PasswordHash;  // never written to JSON
  std::string TimeLimitType;
  std::int64_t TimeLimitNumber = 0;
  std::optional<UTCTime> SharedUntil;
  std::optional<::app_types::type_module::UserAccessInfo> UserAccessInfo;
  std::string ModuleName;
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("Id", Base.Id);
    v("CreateDate", Base.CreateDate);
    v("UpdateDate", Base.UpdateDate);
    v("OwnerId", OwnerId);
    v("Space", Space);
    v("SourceId", SourceId);
    v("Hash", Hash);
    v("Type", Type.Value);
    v("TimeLimitType", TimeLimitType);
    v("TimeLimitNumber", TimeLimitNumber);
    v("SharedUntil", SharedUntil);
    v("UserAccessInfo", UserAccessInfo);
    v("ModuleName", ModuleName);
  }
};


}  // namespace manager::internal::models
