/*
 * Runs the project operations over the project, layer and rights repositories and fetches owners
 * through the manager client. Writes go through the injector's transaction, inside which each
 * repository call gets a context built on the transaction's own; Get uses the caller's context
 * directly. LoadOwner and LoadOwners do no work when called: they return a callable that asks the
 * manager once it is run. Repository errors go back wrapped with the step that failed, while
 * manager errors are logged and returned as they are. The service object holds only its
 * dependencies, so results travel through return values and the caller's objects.
 */
#include "dashboard/backend/internal/services/project-service/project_service.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::services::project_service {

namespace {

namespace ar = access_rights_service;
namespace se = ::tools::server_errors;
using ::tools::platform::Ctx;
using ::tools::platform::Error;

// Builds the text that goes with a wrapped error: step("Get", "List") gives "project_service
// service Get List failed". The second word is a label for the step and need not be the name of
// the function called.
std::string step(std::string_view op, std::string_view what) {
  return fmt::format("project_service service {} {} failed", op, what);
}

// "already exists" on the field name.
Error name_taken() {
  // The same fact is given twice, as the JSON object {"name": {"key": "exists", "condition": ""}}
  // and as a typed entry under "name"; change both together so that they agree.
  se::ServiceError e(se::kValidationError, "Validation request error", "already exists", 400);
  e.Errors = nlohmann::json::object({{"name", {{"key", "exists"}, {"condition", ""}}}});
  e.ValidationErrors["name"] = se::ValidationErrorField{"name", "exists", ""};
  return e.error();
}

class service final : public Service {
 public:
  // The initialisers follow the order in which the members are declared, because C++ initialises
  // them in that order whatever is written here. With several dependencies missing, the manager is
  // therefore checked first, although the injector leads the parameter list.
  service(std::shared_ptr<::db_connector::tx::Injector> injector, std::shared_ptr<repository::db::ProjectRepo> projects,
          ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
          std::shared_ptr<repository::db::LayerRepo> layers, std::shared_ptr<ar::AccessRightsRepo> rights,
          std::shared_ptr<const ::tools::logging::Logger> log)
      : manager_(::tools::di::NotNil(std::move(manager))),
        injector_(::tools::di::NotNil(std::move(injector))),
        projects_(::tools::di::NotNil(std::move(projects))),
        layers_(::tools::di::NotNil(std::move(layers))),
        rights_(::tools::di::NotNil(std::move(rights))),
        log_(::tools::di::NotNil(std::move(log))) {}

  Status Create(const UserContext& ctx, models::Project& project, const std::vector<models::UsersRights>& users,
                const std::vector<models::GroupsRights>& groups) override {
    auto taken = KV_TRY_WRAP(projects_->AlreadyExists(ctx, 0, project.name), step("Create", "AlreadyExists"));
    // A taken name ends the call with the field error before a transaction is opened.
    if (taken) return std::unexpected(name_taken());
    return injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      // uc joins the transaction's context with the caller's as parent. The writes below must take
      // uc; handing them ctx would leave the transaction's context out.
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // Has to come first: it fills in project.id, under which the rights rows below are written.
      KV_CHECK_WRAP(projects_->Create(uc, project), step("Create", "Create"));
      std::vector<::tools::access_rights::UserRow> user_rows;
      for (const auto& u : users) user_rows.push_back({.UserId = u.user_id, .AccessRight = u.access_right});
      KV_CHECK_WRAP(rights_->CreateUsers(uc, ar::kEntityProject, project.id, user_rows), step("Create", "SaveUsers"));
      std::vector<::tools::access_rights::GroupRow> group_rows;
      for (const auto& g : groups) group_rows.push_back({.GroupId = g.group_id, .AccessRight = g.access_right});
      KV_CHECK_WRAP(rights_->CreateGroups(uc, ar::kEntityProject, project.id, group_rows),
                    step("Create", "SaveGroups"));
      // The owner is optional; without an id no owner row is written.
      if (project.owner_id)
        KV_CHECK_WRAP(rights_->CreateOwner(uc, ar::kEntityProject, project.id, *project.owner_id),
                      step("Create", "SaveOwner"));
      return {};
    });
  }

  Status Delete(const UserContext& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return {};
    return injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // Rights rows belong to an entity type and an id together, so the three deletes after this
      // one name the project type beside the ids. An error in one of the four steps leaves the
      // lambda at once and fails the whole delete.
      KV_CHECK_WRAP(projects_->Delete(uc, ids), step("Delete", "Delete"));
      KV_CHECK_WRAP(rights_->DeleteUsers(uc, ar::kEntityProject, ids), step("Delete", "DeleteUsersRights"));
      KV_CHECK_WRAP(rights_->DeleteGroups(uc, ar::kEntityProject, ids), step("Delete", "DeleteGroupsRights"));
      KV_CHECK_WRAP(rights_->DeleteOwners(uc, ar::kEntityProject, ids), step("Delete", "DeleteOwner"));
      return {};
    });
  }

  Result<models::ProjectWithRights> Get(const UserContext& ctx, std::uint64_t id) override {
    models::ProjectWithRights out;
    // Only the base part of out is assigned, so users, groups and owner start absent.
    static_cast<models::Project&>(out) = KV_TRY_WRAP(projects_->Get(ctx, id), step("Get", "Get"));
    KV_CHECK_WRAP(LoadAssociatedLayers(ctx, out), step("Get", "List"));
    ::tools::access_rights::ListParams rows{.EntityType = ar::kEntityProject, .EntityIds = std::vector{id}};
    auto users = KV_TRY_WRAP(rights_->UserRows(ctx, rows), step("Get", "GetUsers"));
    auto groups = KV_TRY_WRAP(rights_->GroupRows(ctx, rows), step("Get", "GetGroups"));
    // Made present before it is filled: a project without rights rows answers with empty lists,
    // not absent ones.
    out.users.emplace();
    for (const auto& u : users)
      out.users->push_back({.entity_type = std::string(u.EntityType),
                            .entity_id = u.EntityId,
                            .user_id = u.UserId,
                            .access_right = u.AccessRight});
    out.groups.emplace();
    for (const auto& g : groups)
      out.groups->push_back({.entity_type = std::string(g.EntityType),
                             .entity_id = g.EntityId,
                             .group_id = g.GroupId,
                             .access_right = g.AccessRight});
    return out;
  }

  Status LoadAssociatedLayers(const UserContext& ctx, models::Project& project) override {
    if (project.layers) return {};
    auto layers = KV_TRY_WRAP(layers_->List(ctx, {.ProjectID = project.id, .OrderBy = "order", .OrderDirection = "ASC"},
                                            std::nullopt, std::nullopt),
                              step("LoadAssociatedLayers", "List"));
    project.layers = std::move(layers);
    return {};
  }

  // The callable keeps a copy of ctx but only pointers to the service and the project, so both
  // must live until it has run.
  tools::Awaitable LoadOwner(const UserContext& ctx, models::ProjectWithRights* project) override {
    return [this, ctx, project](const Ctx& task) -> Status {
      if (!project->owner_id) {
        // Without an owner id, an owner left in the record is dropped and the manager is not
        // asked.
        project->owner.reset();
        return {};
      }
      // An owner already loaded is kept, so running the callable again after a success sends no
      // request.
      if (project->owner) return {};
      auto user =
          manager_->GetUser(UserContext::New(task, {::tools::user_context::WithParent(ctx)}), *project->owner_id);
      if (!user) {
        log_->errorf("project_service service LoadOwner GetUser failed: {}", user.error().what());
        return std::unexpected(user.error());
      }
      project->owner = std::move(*user);
      return {};
    };
  }

  tools::Awaitable LoadOwners(const UserContext& ctx, Owners* owners,
                              const std::vector<models::ProjectWithRights>* projects) override {
    // The list is read and the map written only when the callable runs, so both must outlive that
    // run.
    return [this, ctx, owners, projects](const Ctx& task) -> Status {
      std::vector<std::uint64_t> ids;
      // Projects without an owner are passed over. An owner of two projects is listed twice here,
      // but the map below holds each user once.
      for (const auto& p : *projects)
        if (p.owner_id) ids.push_back(*p.owner_id);
      auto users = manager_->LoadUsers(UserContext::New(task, {::tools::user_context::WithParent(ctx)}), ids);
      if (!users) {
        log_->errorf("project_service service LoadOwners LoadUsers failed: {}", users.error().what());
        return std::unexpected(users.error());
      }
      // std::move(u) is only a cast, so u.id is still intact when it is read as the key. A user
      // already in the map is replaced.
      for (auto& u : *users) (*owners)[u.id] = std::move(u);
      return {};
    };
  }

  Result<models::ProjectWithRights> ReorderLayers(const UserContext& ctx, std::uint64_t id,
                                                  const std::optional<std::vector<std::uint64_t>>& ids) override {
    models::ProjectWithRights out;
    Status st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // Comes before both reads, so that the list renumbered below is the one read after the
      // project was locked.
      KV_CHECK_WRAP(layers_->LockProject(uc, id), step("ReorderLayers", "Get"));
      static_cast<models::Project&>(out) = KV_TRY_WRAP(projects_->Get(uc, id), step("ReorderLayers", "Get"));
      auto layers = KV_TRY_WRAP(
          layers_->List(uc, {.ProjectID = id, .OrderBy = "order", .OrderDirection = "ASC"}, std::nullopt, std::nullopt),
          step("ReorderLayers", "List"));
      // Absent ids turn the call into a read. An empty list goes on and renumbers the current
      // order, so orders 0, 2, 5 become 0, 1, 2.
      if (!ids) {
        out.layers = std::move(layers);
        return {};
      }
      // Positions: the listed layers of this project at their first mention, then the rest as they were.
      std::vector<models::Layer> ordered;
      std::set<std::uint64_t> placed;
      // With layers 11, 12, 13 and ids 13, 13, 99, 11: 13 goes first, its repeat and the unknown
      // 99 are skipped, 11 follows, and the unlisted 12 is added by the next loop. They get the
      // orders 0, 1, 2.
      for (auto wanted : *ids) {
        auto it = std::find_if(layers.begin(), layers.end(), [&](const auto& l) { return l.id == wanted; });
        if (it == layers.end() || !placed.insert(wanted).second) continue;
        // Copied, not moved, because layers is searched again for the next ids and walked once
        // more for the rest.
        ordered.push_back(*it);
      }
      for (const auto& l : layers)
        if (!placed.contains(l.id)) ordered.push_back(l);
      for (std::size_t i = 0; i < ordered.size(); ++i) {
        // The copy gets the same number as the row, so the answer matches storage without a second
        // read.
        ordered[i].order = static_cast<std::int64_t>(i);
        KV_CHECK_WRAP(layers_->UpdateOrder(uc, ordered[i].id, ordered[i].order), step("ReorderLayers", "Update"));
      }
      out.layers = std::move(ordered);
      return {};
    });
    // A failed step can leave out partly filled, so it is returned only after success.
    if (!st) return std::unexpected(st.error());
    return out;
  }

 private:
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::db::ProjectRepo> projects_;
  std::shared_ptr<repository::db::LayerRepo> layers_;
  std::shared_ptr<ar::AccessRightsRepo> rights_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
};

}  // namespace

std::shared_ptr<Service> NewProjectService(std::shared_ptr<::db_connector::tx::Injector> injector,
                                           std::shared_ptr<repository::db::ProjectRepo> projects,
                                           ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                                           std::shared_ptr<repository::db::LayerRepo> layers,
                                           std::shared_ptr<access_rights_service::AccessRightsRepo> rights,
                                           std::shared_ptr<const ::tools::logging::Logger> log) {
  // The class sits in the unnamed namespace, so other files can obtain it only here and only as
  // the interface.
  return std::make_shared<service>(std::move(injector), std::move(projects), std::move(manager), std::move(layers),
                                   std::move(rights), std::move(log));
}

}  // namespace dashboard::internal::services::project_service
