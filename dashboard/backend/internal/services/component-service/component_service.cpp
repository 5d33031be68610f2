#include "dashboard/backend/internal/services/component-service/component_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"

namespace dashboard::internal::services::component_service {

namespace ar = ::tools::access_rights;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

models::ComponentConfig ToModel(const ComponentConfig& config) {
  nlohmann::json j;
  ::tools::json::to_json(j, config);
  models::ComponentConfig out;
  ::tools::json::from_json(j, out);
  if (!out.view_options.is_object()) out.view_options = nlohmann::json::object();
  return out;
}

namespace {

const ar::Entity& kEntity = access_rights_service::kEntityComponent;

std::vector<ar::UserRow> user_rows(const std::vector<models::UsersRights>& users) {
  std::vector<ar::UserRow> rows;
  rows.reserve(users.size());
  for (const auto& u : users) rows.push_back({.UserId = u.user_id, .AccessRight = u.access_right});
  return rows;
}

std::vector<ar::GroupRow> group_rows(const std::vector<models::GroupsRights>& groups) {
  std::vector<ar::GroupRow> rows;
  rows.reserve(groups.size());
  for (const auto& g : groups) rows.push_back({.GroupId = g.group_id, .AccessRight = g.access_right});
  return rows;
}

class componentService final : public Service {
 public:
  explicit componentService(Deps d)
      : injector_(::tools::di::NotNil(std::move(d.injector))),
        components_(::tools::di::NotNil(std::move(d.components))),
        widgets_(::tools::di::NotNil(std::move(d.widgets))),
        storage_(::tools::di::NotNil(std::move(d.storage))),
        rights_(::tools::di::NotNil(std::move(d.rights))),
        manager_(::tools::di::NotNil(std::move(d.manager))),
        log_(::tools::di::NotNil(std::move(d.log))) {}

  Status Create(const UserContext& ctx, models::Component& component, const std::vector<models::UsersRights>& users,
                const std::vector<models::GroupsRights>& groups) override {
    models::Component row = component;
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      const auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK(check_name(uc, row.name, row.id));
      if (auto s = components_->Save(uc, row); !s)
        return fail_wrap(s.error(), "component_service service Create Save failed");
      if (auto s = rights_->CreateUsers(uc, kEntity, row.id, user_rows(users)); !s)
        return fail_wrap(s.error(), "component_service service Create SaveUsers failed");
      if (auto s = rights_->CreateGroups(uc, kEntity, row.id, group_rows(groups)); !s)
        return fail_wrap(s.error(), "component_service service Create SaveGroups failed");
      if (row.owner_id) {
        if (auto s = rights_->CreateOwner(uc, kEntity, row.id, *row.owner_id); !s)
          return fail_wrap(s.error(), "component_service service Create SaveOwner failed");
      }
      return {};
    });
    if (!st) return st;
    component = std::move(row);
    return {};
  }

  Status Delete(const UserContext& ctx, const std::vector<models::Component>& components) override {
    if (components.empty()) return {};
    repository::db::Ids ids;
    for (const auto& c : components) ids.push_back(c.id);
    return injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      const auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      if (auto s = components_->Delete(uc, ids); !s)
        return fail_wrap(s.error(), "component_service service Delete Delete failed");
      if (auto s = rights_->DeleteUsers(uc, kEntity, ids); !s)
        return fail_wrap(s.error(), "component_service service Delete DeleteUsersRights failed");
      if (auto s = rights_->DeleteGroups(uc, kEntity, ids); !s)
        return fail_wrap(s.error(), "component_service service Delete DeleteGroupsRights failed");
      return {};
    });
  }

  Status DeleteFromCloud(const Ctx& ctx, const std::vector<models::Component>& components) override {
    ::tools::remote::cloud_storage::RequestDelete req;
    for (const auto& c : components) {
      req.paths.push_back(c.path);
      req.paths.push_back(c.zip_path);
    }
    if (auto s = storage_->Delete(ctx, req); !s)
      return fail_wrap(s.error(), "component_service service DeleteFromCloud Delete failed");
    return {};
  }

  Result<models::ComponentWithRights> Get(const UserContext& ctx, std::uint64_t id) override {
    auto c = components_->GetByID(ctx, id);
    if (!c) {
      if (c.error().find<::tools::server_errors::ServiceError>()) return std::unexpected(c.error());
      return fail_wrap(c.error(), "component_service service Get GetByID failed");
    }
    models::ComponentWithRights out;
    static_cast<models::Component&>(out) = std::move(*c);
    auto users = rights_->UserRows(ctx, {.EntityType = kEntity, .EntityIds = std::vector<std::uint64_t>{id}});
    if (!users) return fail_wrap(users.error(), "component_service service Get GetUsers failed");
    auto groups = rights_->GroupRows(ctx, {.EntityType = kEntity, .EntityIds = std::vector<std::uint64_t>{id}});
    if (!groups) return fail_wrap(groups.error(), "component_service service Get GetGroups failed");
    out.users.emplace();
    for (const auto& u : *users) {
      out.users->push_back(
          {.entity_type = kEntity, .entity_id = id, .user_id = u.UserId, .access_right = u.AccessRight});
    }
    out.groups.emplace();
    for (const auto& g : *groups) {
      out.groups->push_back(
          {.entity_type = kEntity, .entity_id = id, .group_id = g.GroupId, .access_right = g.AccessRight});
    }
    return out;
  }

  Result<std::optional<UserResponse>> LoadOwner(const UserContext& ctx, const models::Component& component) override {
    if (!component.owner_id) return std::optional<UserResponse>();
    auto u = manager_->GetUser(ctx, *component.owner_id);
    if (!u) return fail_wrap(u.error(), "component_service service LoadOwner GetUser failed");
    return std::optional<UserResponse>(std::move(*u));
  }

  Status LoadOwners(const UserContext& ctx, std::map<std::uint64_t, UserResponse>& owners,
                    const std::vector<models::ComponentWithRights>& components) override {
    std::vector<std::uint64_t> ids;
    for (const auto& c : components) {
      if (c.owner_id) ids.push_back(*c.owner_id);
    }
    auto users = manager_->LoadUsers(ctx, ids);
    if (!users) return fail_wrap(users.error(), "component_service service LoadOwners LoadUsers failed");
    for (auto& u : *users) owners[u.id] = std::move(u);
    return {};
  }

  Status Update(const UserContext& ctx, models::Component& component, bool full_access,
                const UpdateData& data) override {
    models::Component row = component;
    row.name = data.Name;
    row.path = data.Path;
    row.zip_path = data.ZipPath;
    row.config = data.Config;
    row.is_default_component = data.IsDefaultComponent;
    row.default_component_ref = data.DefaultComponentRef;
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      const auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK(check_name(uc, row.name, row.id));
      if (auto s = components_->Save(uc, row); !s) {
        if (s.error().find<::tools::server_errors::ServiceError>()) return s;
        return fail_wrap(s.error(), "component_service service Update Save failed");
      }
      if (full_access) {
        const std::vector<std::uint64_t> ids{row.id};
        if (auto s = rights_->DeleteUsers(uc, kEntity, ids); !s)
          return fail_wrap(s.error(), "component_service service Update DeleteUsersRights failed");
        if (auto s = rights_->DeleteGroups(uc, kEntity, ids); !s)
          return fail_wrap(s.error(), "component_service service Update DeleteGroupsRights failed");
        if (auto s = rights_->CreateUsers(uc, kEntity, row.id, user_rows(data.Users)); !s)
          return fail_wrap(s.error(), "component_service service Update SaveUsers failed");
        if (auto s = rights_->CreateGroups(uc, kEntity, row.id, group_rows(data.Groups)); !s)
          return fail_wrap(s.error(), "component_service service Update SaveGroups failed");
      }
      if (auto s = widgets_->UpdateComponentChanged(uc, row.id); !s)
        return fail_wrap(s.error(), "component_service service Update UpdateComponentChanged failed");
      return {};
    });
    if (!st) return st;
    component = std::move(row);
    return {};
  }

  Result<UploadFromStorageResult> UploadToCloud(const Ctx& ctx, const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_wrap(Error(std::strerror(errno)), "component_service service UploadToCloud Open failed");
    auto stored =
        storage_->UploadStatic(ctx, {.Path = path, .Filename = path, .Namespace = "component", .Unzip = true});
    if (::close(fd) != 0)
      log_->errorf("component_service service UploadToCloud file.Close failed: {}", std::strerror(errno));
    if (!stored) return fail_wrap(stored.error(), "component_service service UploadToCloud UploadStatic failed");
    return UploadFromStorageResult{.UploadedPath = stored->row, .UploadedZipPath = stored->zip};
  }

 private:
  // Under the name's lock in the writing transaction: a component other than skip_id with this name
  // answers "already exists".
  Status check_name(const UserContext& tx, const std::string& name, std::uint64_t skip_id) {
    KV_CHECK(components_->LockName(tx, name));
    auto exists = KV_TRY(components_->AlreadyExists(tx, name, skip_id));
    if (exists) return std::unexpected(repository::db::name_exists(Error("component name already exists")));
    return {};
  }

  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::db::ComponentRepo> components_;
  std::shared_ptr<repository::db::WidgetRepo> widgets_;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage_;
  std::shared_ptr<::tools::access_rights::Store> rights_;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::shared_ptr<::tools::logging::Logger> log_;
};

}  // namespace

std::shared_ptr<Service> NewComponentService(Deps deps) { return std::make_shared<componentService>(std::move(deps)); }

}  // namespace dashboard::internal::services::component_service
