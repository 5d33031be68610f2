#pragma once
// The registry's record of one running service (table `service`) and the role model it registered.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace gateway::internal::models {

using tools::platform::Result;
using tools::types::UTCTime;

struct LanguageField {
  std::string region;
  std::string value;
  template <class V>
  void visit(V& v) {
    v("region", region);
    v("value", value);
  }
  bool operator==(const LanguageField&) const = default;
};

struct RoleModelRight {
  std::vector<LanguageField> name;
  std::int64_t code = 0;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("code", code);
  }
  bool operator==(const RoleModelRight&) const = default;
};

struct RoleModelGroup {
  std::vector<LanguageField> name;
  std::vector<RoleModelRight> rights;
  std::int64_t full_access_right_code = 0;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("rights", rights);
    v("full_access_right_code", full_access_right_code);
  }
  bool operator==(const RoleModelGroup&) const = default;
};

struct RoleModel {
  std::vector<RoleModelGroup> groups;
  std::vector<std::int64_t> default_administrator_codes;
  std::vector<std::int64_t> default_analytic_codes;
  std::vector<std::int64_t> default_user_codes;
  bool module_access = false;
  template <class V>
  void visit(V& v) {
    v("groups", groups);
    v("default_administrator_codes", default_administrator_codes);
    v("default_analytic_codes", default_analytic_codes);
    v("default_user_codes", default_user_codes);
    v("module_access", module_access);
  }
  bool operator==(const RoleModel&) const = default;

  // The stored form: the JSON text.
  std::string Value() const;
  // Reads the stored JSON text. An empty value (rows older than the role-model column) is the empty model.
  static Result<RoleModel> Scan(const tools::db::Value& v);
};

struct Service {
  std::uint64_t Id = 0;
  UTCTime CreateDate;
  UTCTime UpdateDate;
  std::string Version;
  std::string DisplayName;
  std::string FrontURL;
  std::string BackURL;
  std::string Name;
  std::int64_t Type = 0;
  bool Status = false;
  std::string LogFileRequestPath;
  RoleModel RoleModel_;
};

using tools::json::from_json;
using tools::json::to_json;
void to_json(nlohmann::ordered_json& j, const Service& v);

// A JSON time value: RFC 3339 in UTC, or null for the zero time.
nlohmann::ordered_json time_json(const UTCTime& t);

}  // namespace gateway::internal::models
