#pragma once
// The component use case's implementation, shared by its user operations (component_use_case.cpp) and
// its system-component operations (default_component.cpp).

#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"

namespace dashboard::internal::use_cases::component_use_case {

class UseCaseImpl final : public Interface {
 public:
  explicit UseCaseImpl(Deps d);
  ~UseCaseImpl() override;

  Result<models::ComponentWithRights> Get(const UserContext& uc, std::uint64_t id) override;
  Result<ListResponse> List(const UserContext& uc, const ListParams& params) override;
  Result<ResponseUpload> Upload(const UserContext& uc, const RequestUpload& req) override;
  Result<models::ComponentWithRights> Create(const UserContext& uc, const RequestCreate& req) override;
  Result<models::ComponentWithRights> Update(const UserContext& uc, std::uint64_t id,
                                             const RequestUpdate& req) override;
  Status Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids) override;

  Status CreateDefaultComponent(const UserContext& uc, const std::string& path) override;
  Result<UpdateDefaultComponentResult> UpdateDefaultComponent(const UserContext& uc, models::Component& component,
                                                              const std::string& path) override;
  Result<UpdateDefaultComponentResult> UpdateDefaultComponentKeepingFiles(const UserContext& uc,
                                                                          models::Component& component,
                                                                          const std::string& path,
                                                                          bool from_major_zero) override;
  Status RestoreDefaultComponent(const UserContext& uc, const std::string& key, std::uint64_t id) override;
  bool WaitBackground(std::chrono::milliseconds bound) override;

 private:
  Status role_check(const UserContext& uc) const;
  static bool is_super(const UserContext& uc);
  Ctx fresh_ctx() const;
  void background(std::function<void()> task);
  void delete_files(std::vector<models::Component> components, std::string message);
  // The parked package's full path; a name climbing out of the temporary folder is "Cannot validate".
  Result<std::string> package_path(const std::string& relative) const;
  Result<services::component_service::ComponentConfig> check_package(const std::string& full_path) const;
  Status filter_rights(const UserContext& uc, std::vector<models::UsersRights>& users,
                       std::vector<models::GroupsRights>& groups);
  // The step that writes one audit record per row (nothing without an audit logger on the context).
  std::function<void()> audit(const UserContext& uc, const char* action, std::vector<models::Component> rows);
  Result<std::string> default_name(const UserContext& uc, const std::string& key,
                                   const services::component_service::ComponentConfig& config);
  // The versions compared go to out, also with an error; previous gets the replaced package's paths and
  // uploaded the new upload once it is stored (empty when nothing was stored).
  Status update_default(const UserContext& uc, models::Component& component, const std::string& path,
                        UpdateDefaultComponentResult& out, models::Component& previous,
                        std::optional<models::Component>& uploaded, bool from_major_zero = false);
  void clean_after_update(bool failed, const models::Component& previous, const models::Component& updated);

  std::shared_ptr<services::access_rights_service::Service> rights_;
  std::shared_ptr<services::role_model_service::Interface> roles_;
  std::shared_ptr<repository::db::ComponentRepo> components_;
  std::shared_ptr<::tools::tmp_files::TmpFileRepo> tmp_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<services::component_service::Service> service_;
  std::shared_ptr<cache::component_cache::Cache> cache_;
  std::shared_ptr<::tools::platform::Executor> background_;
  std::shared_ptr<::tools::logging::Logger> log_;
  Settings settings_;
  std::mutex pending_m_;
  std::condition_variable pending_cv_;
  std::size_t pending_ = 0;
};

}  // namespace dashboard::internal::use_cases::component_use_case
