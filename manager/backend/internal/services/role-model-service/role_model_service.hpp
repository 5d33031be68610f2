#pragma once
// The manager's role model (the right codes a role can hold in module "manager", with their labels and
// presets), the test of a caller's codes against a mask, and the per-module summary of a role's rows.
// Stateless: one instance is shared by every request.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/remote/gateway-client/records.hpp"
#include "manager/backend/internal/models/records.hpp"

namespace manager::internal::services::role_model_service {

using ::app_types::type_module::UserAccessInfo;
using RoleModel = ::tools::remote::gateway_client::RoleModel;

// The manager's right codes.
enum Code : std::int64_t {
  kViewDatasources = 1,
  kFullDatasources = 2,
  kViewDatasets = 4,
  kFullDatasets = 8,
  kRoles = 16,
  kUsers = 32,
  kGroups = 64,
  kSystemInfo = 128,
  kPlugins = 256,
  kModules = 512,
  kLogging = 1024,
  kFilters = 2048,
};

// "administrator", "analyst" or "user".
using PresetRole = std::string;

struct RoleModuleAggregate {
  std::string ModuleName;
  std::vector<std::int64_t> Rights;
  bool ModuleAccess = false;
  template <class V>
  void visit(V& v) {
    v("module_name", ModuleName);
    v("rights", Rights);
    v("module_access", ModuleAccess);
  }
  bool operator==(const RoleModuleAggregate&) const = default;
};
using ::tools::json::from_json;
using ::tools::json::to_json;

class Service {
 public:
  virtual ~Service() = default;
  // One summary per module: an access row gives {no codes, open unless disabled}; the codes of the right
  // rows are appended in order (a module without an access row counts as open). Order of modules unspecified.
  virtual std::vector<RoleModuleAggregate> AggregateRoleModuleRights(
      const std::vector<models::RoleModuleAccess>& access,
      const std::vector<models::RoleModuleRight>& rights) const = 0;
  // The codes of a preset (exact spelling); other texts give none.
  virtual std::vector<std::int64_t> GetPresetRightCodes(const PresetRole& preset) const = 0;
  virtual RoleModel GetRoleModel() const = 0;
  // A super user always passes; otherwise the OR of the held codes must share a bit with the mask.
  virtual bool HasRoleAccess(const UserAccessInfo* info, std::int64_t mask) const = 0;
};

std::shared_ptr<Service> NewRoleModelService();

// The role model's JSON: the manager's model has no label of its own, so "name" is null.
nlohmann::ordered_json RoleModelJson(const RoleModel& m);

}  // namespace manager::internal::services::role_model_service
