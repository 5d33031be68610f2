/*
 * Supplies the manager's fixed rights catalogue and the small computations on it. The labelled
 * groups, the preset lists and the default codes in the model are built from constants, with the
 * presets and defaults sharing the same two lists so they cannot drift apart. Access rows and
 * right rows are folded into one summary per module through a map. The service holds no data, and
 * the access test is passed on to a shared function.
 */
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

#include <map>

namespace manager::internal::services::role_model_service {

namespace gw = ::tools::remote::gateway_client;

namespace {

std::vector<gw::LabelLanguage> label(const char* ru, const char* en) { return {{"ru", ru}, {"en", en}}; }

// The default full = 0 marks a group that has no full-access right.
gw::RoleModelGroup group(const char* ru, const char* en, std::vector<gw::RoleModelRight> rights,
                         std::int64_t full = 0) {
  return {label(ru, en), std::move(rights), full};
}

gw::RoleModelRight right(std::int64_t code, const char* ru, const char* en) { return {label(ru, en), code}; }

// Holds the same twelve codes as the groups in GetRoleModel. A new code has to go into both
// places, because the test compares them.
const std::vector<std::int64_t>& administrator_codes() {
  static const std::vector<std::int64_t> codes = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
  return codes;
}
const std::vector<std::int64_t>& analytic_codes() {
  static const std::vector<std::int64_t> codes = {4, 8, 2048};
  return codes;
}

class service final : public Service {
 public:
  std::vector<RoleModuleAggregate> AggregateRoleModuleRights(
      const std::vector<models::RoleModuleAccess>& access,
      const std::vector<models::RoleModuleRight>& rights) const override {
    std::map<std::string, RoleModuleAggregate> by_module;
    // Assignment makes the last access row of a module win: a disabled row for "manager" followed
    // by an enabled one leaves it open. Access rows go in first, so that the right rows below find
    // the module's flag already set.
    for (const auto& a : access) by_module[a.ModuleName] = {a.ModuleName, {}, !a.Disabled};
    for (const auto& r : rights) {
      auto it = by_module.find(r.ModuleName);
      if (it == by_module.end()) {
        // Creates the module with its first code; further codes take the other branch. Repeated
        // codes are kept, so two rows with code 4 give {4, 4}.
        by_module[r.ModuleName] = {r.ModuleName, {r.RightCode}, true};
      } else {
        it->second.Rights.push_back(r.RightCode);
      }
    }
    std::vector<RoleModuleAggregate> out;
    out.reserve(by_module.size());
    // Moves the summaries out of the map, which is discarded afterwards.
    for (auto& [_, a] : by_module) out.push_back(std::move(a));
    return out;
  }

  std::vector<std::int64_t> GetPresetRightCodes(const PresetRole& preset) const override {
    if (preset == "administrator") return administrator_codes();
    if (preset == "analyst") return analytic_codes();
    // "user" ends up here together with unknown names, which matches the empty default_user_codes
    // below.
    return {};
  }

  RoleModel GetRoleModel() const override {
    RoleModel m;
    // The order is part of the output: the test expects datasets first and data sources second.
    m.groups = {
        group("Датасеты", "Datasets",
              {right(kViewDatasets, "Просмотр датасетов", "View datasets"),
               right(kFullDatasets, "Полный доступ", "Full access")},
              kFullDatasets),
        group("Источники", "Data sources",
              {right(kViewDatasources, "Просмотр источников", "View data sources"),
               right(kFullDatasources, "Полный доступ", "Full access")},
              kFullDatasources),
        group("Фильтры", "Filters", {right(kFilters, "Доступ к фильтрам", "Access filters")}),
        group("Группы", "Groups", {right(kGroups, "Доступ к группам", "Access groups")}),
        group("Пользователи", "Users", {right(kUsers, "Доступ к пользователям", "Access users")}),
        group("Роли", "Roles", {right(kRoles, "Доступ к ролям", "Access roles")}),
        group("Системная информация", "System information",
              {right(kSystemInfo, "Просмотр системной информации", "View system information")}),
        group("Плагины", "Plugins", {right(kPlugins, "Доступ к подключенным плагинам", "View system plugins")}),
        group("Модули", "Modules", {right(kModules, "Доступ к подключенным модулям", "View system modules")}),
        group("Логирование", "Logging",
              {right(kLogging, "Доступ к логированию действий", "View system log information")}),
    };
    m.default_administrator_codes = administrator_codes();
    m.default_analytic_codes = analytic_codes();
    m.default_user_codes = {};
    m.module_access = true;
    return m;
  }

  bool HasRoleAccess(const UserAccessInfo* info, std::int64_t mask) const override {
    // The full qualification matters: the bare name would find this member and call itself
    // forever.
    return ::app_types::type_module::HasRoleAccess(info, mask);
  }
};

}  // namespace

std::shared_ptr<Service> NewRoleModelService() { return std::make_shared<service>(); }

// The return statement converts m to JSON implicitly, through the to_json function found for its
// type.
nlohmann::ordered_json RoleModelJson(const RoleModel& m) { return m; }

}  // namespace manager::internal::services::role_model_service
