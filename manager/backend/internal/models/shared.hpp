#pragma once
// Share links (table shared, with the link's datasets in shared_datasets) and the share type stored in
// shared.type. JSON under the field names; rows through columns().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/db/value.hpp"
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
  std::uint64_t SourceId = 0;
  std::string Hash;
  SharedType Type;
  std::string PasswordHash;  // never written to JSON
  std::string TimeLimitType;
  std::uint64_t TimeLimitNumber = 0;
  std::optional<UTCTime> SharedUntil;
  std::optional<::app_types::type_module::UserAccessInfo> UserAccessInfo;
  std::string ModuleName;
  // The datasets of the shared object (rows of shared_datasets); written with the link, read by nobody.
  std::vector<std::uint64_t> DatasetIds;

  // The owner's snapshot is stored as its JSON text in a bytea column.
  struct AccessColumn {
    std::optional<::app_types::type_module::UserAccessInfo>& ref;
    ::tools::db::Value to_db() const {
      return ref ? ::tools::db::Value::bytes(ref->marshal_json()) : ::tools::db::Value();
    }
    Status from_db(const ::tools::db::Value& v) {
      if (v.is_null()) {
        ref.reset();
        return {};
      }
      ::app_types::type_module::UserAccessInfo u;
      KV_CHECK(u.from_db(v));
      ref = std::move(u);
      return {};
    }
  };

  static constexpr const char* kTable = "shared";
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("owner_id", OwnerId);
    v("module_name", ModuleName);
    v("space", Space);
    v("source_id", SourceId);
    v("hash", Hash);
    v("type", Type.Value);
    v("password_hash", PasswordHash);
    v("time_limit_type", TimeLimitType);
    v("time_limit_number", TimeLimitNumber);
    v("shared_until", SharedUntil);
    v("user_access_info", AccessColumn{UserAccessInfo});
  }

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
