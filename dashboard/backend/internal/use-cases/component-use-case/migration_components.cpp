/*
 * Adapts the component use case to the interface used by migrations. Each call turns the
 * migration's transaction into a user context, passes it to the use case and, for an update,
 * converts the result to version strings and file paths. The object keeps no transaction between
 * calls.
 */
#include "dashboard/backend/internal/use-cases/component-use-case/migration_components.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::use_cases::component_use_case {

namespace {

class MigrationComponents final : public migrations::DefaultComponents {
 public:
  MigrationComponents(std::shared_ptr<Interface> uc, std::shared_ptr<repository::db::ComponentRepo> components,
                      std::shared_ptr<::db_connector::tx::Injector> injector)
      : uc_(::tools::di::NotNil(std::move(uc))),
        components_(::tools::di::NotNil(std::move(components))),
        injector_(::tools::di::NotNil(std::move(injector))) {}

  Status install(::migrations::Tx& tx, const std::string& path) override {
    return uc_->CreateDefaultComponent(system_context(tx), path);
  }

  Result<migrations::ComponentUpdate> update(::migrations::Tx& tx, const std::string& path, std::int64_t component_id,
                                             bool from_major_zero) override {
    const auto uc = system_context(tx);
    // The use case works on a loaded component, not on an id, so the row is read first, in the
    // same context as the update. A failed read ends the call before any upload.
    auto component = KV_TRY(components_->GetByID(uc, static_cast<std::uint64_t>(component_id)));
    auto result = KV_TRY(uc_->UpdateDefaultComponentKeepingFiles(uc, component, path, from_major_zero));
    // The replaced paths name files that still exist; removing them is left to the caller. Equal
    // version strings mean that nothing was updated.
    return migrations::ComponentUpdate{.old_version = result.OldVersion.String(),
                                       .new_version = result.NewVersion.String(),
                                       .replaced = std::move(result.Replaced)};
  }

 private:
  // Built anew for each call, since both the context and the connection belong to the tx passed
  // in.
  UserContext system_context(::migrations::Tx& tx) const {
    return UserContext::New(injector_->WithTX(tx.ctx(), ::db_connector::tx::DB::borrow(tx.conn())),
                            {::tools::user_context::AsSystemContext()});
  }

  std::shared_ptr<Interface> uc_;
  std::shared_ptr<repository::db::ComponentRepo> components_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
};

}  // namespace

std::shared_ptr<migrations::DefaultComponents> NewMigrationComponents(
    std::shared_ptr<Interface> use_case, std::shared_ptr<repository::db::ComponentRepo> components,
    std::shared_ptr<::db_connector::tx::Injector> injector) {
  return std::make_shared<MigrationComponents>(std::move(use_case), std::move(components), std::move(injector));
}

}  // namespace dashboard::internal::use_cases::component_use_case
