/*
 * Builds the module's role model from fixed groups and default codes, and passes role checks on to
 * the shared type_module function. The object has no state, and the model is put together anew on
 * each call.
 */
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace dashboard::internal::services::role_model_service {

namespace {

namespace gw = ::tools::remote::gateway_client;

// Russian comes first, then English; the order carries over to the serialised form.
std::vector<gw::LabelLanguage> label(const char* ru, const char* en) { return {{"ru", ru}, {"en", en}}; }

class service final : public Interface {
 public:
  RoleModel GetRoleModel() const override {
    RoleModel m;
    m.groups = {
        {label("Библиотека компонентов", "Components library"),
         {{label("Доступ к компонентам", "Components access"), kComponents},
          {label("Доступ к темам", "Themes access"), kThemes},
          {label("Доступ к SVG объектам", "SVG access"), kSvg}},
         0},
        {label("Проекты", "Projects"),
         {{label("Просмотр проектов", "Projects view"), kProjectsView},
          {label("Полный доступ", "Full access"), kProjectsFull}},
         kProjectsFull},
        {label("Виджеты", "Widgets"),
         {{label("Просмотр виджетов", "Widgets view"), kWidgetsView},
          {label("Полный доступ", "Full access"), kWidgetsFull}},
         kWidgetsFull},
    };
    // Written as numbers, not as the constants above: a new right needs an entry in a group and in
    // each default list meant to grant it. Analysts get the four project and widget codes, users
    // only the project view.
    m.default_administrator_codes = {1, 2, 4, 8, 16, 32, 64};
    m.default_analytic_codes = {1, 2, 4, 8};
    m.default_user_codes = {1};
    m.module_access = true;
    return m;
  }

  bool HasRoleAccess(const UserAccessInfo* info, std::int64_t mask) const override {
    return ::app_types::type_module::HasRoleAccess(info, mask);
  }
};

}  // namespace

std::shared_ptr<Interface> NewRoleModelService() { return std::make_shared<service>(); }

}  // namespace dashboard::internal::services::role_model_service
