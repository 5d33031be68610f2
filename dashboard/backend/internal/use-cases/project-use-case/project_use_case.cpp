/*
 * Carries out the project operations for a caller: copy, create, delete, read, list, update and
 * reordering of layers, plus access to a project's filters and their datasets. Most methods first
 * check the caller's role or right on the project, then work through the services and
 * repositories, and add the name of the failing step to errors. Copy, create, delete and update
 * group their writes in one transaction, whose calls must use the context made inside it. Audit
 * records are written after that transaction has succeeded. The object holds only its
 * dependencies, so calls share no changing state here.
 */
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/copied_name.hpp"

namespace dashboard::internal::use_cases::project_use_case {

namespace {

namespace ar = services::access_rights_service;
namespace rm = services::role_model_service;
using ::tools::logging::user_logger::AuditParam;
using ::tools::platform::fail;

// For example, "Delete" and "List" give "project_use_case useCase Delete List failed".
std::string step(std::string_view op, std::string_view what) {
  return fmt::format("project_use_case useCase {} {} failed", op, what);
}

// The audit record of a project, after the commit: "id" and "name".
void audit(const UserContext& ctx, const char* action, const models::Project& project) {
  // A context without a user logger simply gets no record; the change itself is already done and
  // is not affected.
  if (const auto* logger = ctx.TryGetUserLogger())
    logger->WithContext(ctx).Log(action, {{"id", std::to_string(project.id)}, {"name", project.name}});
}

// "already exists" on the field name.
::tools::platform::Error name_taken() {
  namespace se = ::tools::server_errors;
  // Describes the conflict twice, as JSON in Errors and as a typed entry in ValidationErrors, so a
  // change to one belongs in the other as well.
  se::ServiceError e(se::kValidationError, "Validation request error", "already exists", 400);
  e.Errors = nlohmann::json::object({{"name", {{"key", "exists"}, {"condition", ""}}}});
  e.ValidationErrors["name"] = se::ValidationErrorField{"name", "exists", ""};
  return e.error();
}

// The service members hold project and layer logic, while the repositories are used directly where
// a plain query or row change is enough.
class useCase final : public Interface {
 public:
  // Each dependency passes through NotNil here, so the methods use the members without null
  // checks.
  explicit useCase(Dependencies d)
      : roles_(::tools::di::NotNil(std::move(d.roles))),
        rights_(::tools::di::NotNil(std::move(d.rights))),
        projects_(::tools::di::NotNil(std::move(d.projects))),
        layers_(::tools::di::NotNil(std::move(d.layers))),
        project_repo_(::tools::di::NotNil(std::move(d.project_repo))),
        filters_(::tools::di::NotNil(std::move(d.filters))),
        manager_(::tools::di::NotNil(std::move(d.manager))),
        rights_repo_(::tools::di::NotNil(std::move(d.rights_repo))),
        injector_(::tools::di::NotNil(std::move(d.injector))),
        log_(::tools::di::NotNil(std::move(d.log))) {}

  // Needs the edit right on the source, not just read. The copy belongs to the caller and takes
  // over the layers, but not the source's list of users and groups.
  Result<models::Project> CopyProject(const UserContext& ctx, std::uint64_t id) override {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessEdit}),
        step("CopyProject", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden("not enough access rights"));
    auto source = KV_TRY_WRAP(project_repo_->Get(ctx, id), step("CopyProject", "Get"));
    // Fills the layers into source, which CopyLayersToNewProject later receives.
    KV_CHECK_WRAP(projects_->LoadAssociatedLayers(ctx, source), step("CopyProject", "LoadAssociatedLayers"));
    // The callback tells whether a candidate name is in use. It passes 0 as the project id, where
    // Update passes its own, because the copy has no id yet.
    auto name = KV_TRY_WRAP(
        getCopiedProjectName(
            source.name, [&](const std::string& candidate) { return project_repo_->AlreadyExists(ctx, 0, candidate); }),
        step("CopyProject", "getCopiedProjectName"));
    // Built field by field rather than copied whole, so the source's id and owner do not slip into
    // the new project.
    models::Project copy;
    copy.name = std::move(name);
    copy.description = source.description;
    copy.icon = source.icon;
    copy.theme = source.theme;
    if (const auto* me = ctx.CurrentUserInfo()) copy.owner_id = me->user_id;
    // The project and its layers are written together: if copying the layers fails, the new
    // project is not kept either.
    auto st = injector_->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> ::tools::platform::Status {
      // Joins the transaction's context with the caller's user data. A call made with the outer
      // ctx in here would not take part in the transaction.
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // Must come first, as the layers are attached to the new project. The two empty lists mean
      // that no users or groups are given rights.
      KV_CHECK_WRAP(projects_->Create(uc, copy, {}, {}), step("CopyProject", "Create"));
      KV_CHECK_WRAP(layers_->CopyLayersToNewProject(uc, source, copy), step("CopyProject", "CopyLayersToNewProject"));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    audit(ctx, "ProjectCreate", copy);
    // The layers are dropped from the answer.
    copy.layers.reset();
    return copy;
  }

  Result<models::ProjectWithRights> Create(const UserContext& ctx, const std::string& language,
                                           const CreateRequest& request) override {
    // Asks for the full role alone, unlike the other role checks here; there is no project yet
    // whose rights could be checked.
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    // Copies, because the request is constant and the filters change the lists in place.
    auto users = request.Users;
    auto groups = request.Groups;
    // Runs before the transaction, so a failure here leaves nothing written.
    KV_CHECK_WRAP(tools::WaitFirstError(ctx, {rights_->FilterUsers(ctx, &users), rights_->FilterGroups(ctx, &groups)}),
                  step("Create", "FilterUsers/Groups"));
    models::Project project;
    project.name = request.Name;
    project.description = request.Description;
    project.icon = request.Icon;
    project.theme = request.Theme;
    project.theme_id = request.ThemeID;
    if (const auto* me = ctx.CurrentUserInfo()) project.owner_id = me->user_id;
    // A new project gets its first layer in the same transaction, so one without a layer is never
    // committed by this method.
    auto st = injector_->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> ::tools::platform::Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK_WRAP(projects_->Create(uc, project, users, groups), step("Create", "projectService.Create"));
      // Makes the optional list present but empty before the layer service sees the project.
      project.layers.emplace();
      auto layer = layers_->Create(uc, project, {.Language = language});
      // The created layer itself is not needed, so only its error is examined and wrapped by hand.
      if (!layer) return std::unexpected(layer.error().wrap(step("Create", "layerService.Create")));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    audit(ctx, "ProjectCreate", project);
    // Reads the project back so that the answer has the caller's access level and the loaded
    // details. The project is committed by now, and an error from this step does not undo it.
    return KV_TRY_WRAP(Get(ctx, project.id), step("Create", "Get"));
  }

  ::tools::platform::Status Delete(const UserContext& ctx, const std::vector<std::uint64_t>& ids) override {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    // One id without the full right refuses the whole request; nothing is deleted in part.
    auto all = KV_TRY_WRAP(
        rights_->HasAllAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityIDs = ids, .Right = ar::kAccessFull}),
        step("Delete", "HasAllAccessRights"));
    if (!all) return fail(::tools::server_errors::Forbidden("no access rights"));
    // Lives outside the transaction because the audit afterwards needs the names of projects that
    // no longer exist.
    std::vector<models::Project> found;
    auto st = injector_->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> ::tools::platform::Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // Must run before the delete, while the rows can still be read. Only the projects found are
      // passed on: for ids 4, 5 and 9 with 9 absent, 4 and 5 are deleted and audited.
      found =
          KV_TRY_WRAP(project_repo_->List(uc, {.IncludeIDs = ids}, std::nullopt, std::nullopt), step("Delete", "List"));
      std::vector<std::uint64_t> existing;
      for (const auto& p : found) existing.push_back(p.id);
      KV_CHECK_WRAP(projects_->Delete(uc, existing), step("Delete", "Delete"));
      return {};
    });
    if (!st) return st;
    // One record for each deleted project, and none when the transaction failed.
    for (const auto& p : found) audit(ctx, "ProjectDelete", p);
    return {};
  }

  // Checks only the read right on the project, not the role. Create also ends here.
  Result<models::ProjectWithRights> Get(const UserContext& ctx, std::uint64_t id) override {
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessRead}),
        step("Get", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden(""));
    // The loads below dereference the groups and users of this result, so the service must return
    // both lists present.
    auto project = KV_TRY_WRAP(projects_->Get(ctx, id), step("Get", "Get"));
    project.access_right = access.level;
    // Details are best-effort: each load leaves its list as it was when the manager fails.
    auto details =
        tools::WaitFirstError(ctx, {rights_->LoadGroups(ctx, &*project.groups),
                                    rights_->LoadUsers(ctx, &*project.users), projects_->LoadOwner(ctx, &project)});
    if (!details)
      log_->errorf("project_use_case useCase Get LoadUsers/Groups/Owners failed: {}", details.error().what());
    return project;
  }

  Result<::tools::remote::manager_client::GetDatasetResponse> GetEmbeddedFilterAssociatedDataset(
      const UserContext& ctx, std::uint64_t id, std::uint64_t filter_id, std::uint64_t dataset_id) override {
    // Three gates follow each other: read access to the project, a link from the filter to the
    // dataset, and the caller's own access to the dataset. The data is fetched only after all
    // three.
    auto access =
        KV_TRY(rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessRead}));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden("not enough access rights"));
    auto linked = KV_TRY_WRAP(filters_->HasDatasetAccess(ctx, id, filter_id, dataset_id),
                              step("GetEmbeddedFilterAssociatedDataset", "HasDatasetAccess"));
    // A dataset the filter does not link to is reported as not found rather than forbidden.
    if (!linked) return fail(repository::db::not_found());
    // The link comes from an item's payload, which names any dataset: the caller's own access decides.
    const auto* user = ctx.CurrentUserInfo();
    // Without a user there is nobody to check the dataset access for, so the answer is a refusal.
    if (!user) return fail(::tools::server_errors::Forbidden("no access to dataset"));
    auto readable = KV_TRY_WRAP(manager_->DatasetCheckAccess(ctx, dataset_id, *user),
                                step("GetEmbeddedFilterAssociatedDataset", "DatasetCheckAccess"));
    if (!readable.hasAccess) return fail(::tools::server_errors::Forbidden("no access to dataset"));
    return KV_TRY_WRAP(manager_->GetDataset(ctx, dataset_id), step("GetEmbeddedFilterAssociatedDataset", "GetDataset"));
  }

  Result<std::pair<std::vector<models::Filter>, std::int64_t>> GetFilters(
      const UserContext& ctx, std::uint64_t id, const repository::db::FilterSearchParams& params) override {
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessRead}),
        step("GetFilters", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden("not enough access rights"));
    // Errors from here go back unchanged, without a step text.
    return filters_->ListIfInProject(ctx, id, params);
  }

  // There is no refusal for missing rights: the query itself is limited to projects the caller may
  // read, so a caller without any gets a shorter or empty page.
  Result<ListResponse> List(const UserContext& ctx, ListParams params) override {
    auto& q = params.QueryParams;
    // Overwrites any query the parameters came with. params was taken by value, so the caller's
    // object is not touched.
    q.query = rights_->QueryAccessRights(ctx, {.Entity = ar::kEntityProject, .Right = ar::kAccessRead});
    ListResponse out;
    // The page and its count in one statement.
    auto page = KV_TRY_WRAP(project_repo_->ListPage(ctx, q, params.Limit, params.Offset), step("List", "ListPage"));
    out.Total = page.total;
    auto& rows = page.rows;
    // Levels are asked for the rows of this page only, in a single call instead of one per
    // project.
    std::vector<std::uint64_t> ids;
    ids.reserve(rows.size());
    for (const auto& p : rows) ids.push_back(p.id);
    auto levels = KV_TRY_WRAP(rights_->GetAccessRightsMap(ctx, {.Entity = ar::kEntityProject, .EntityIDs = ids}),
                              step("List", "GetAccessRightsMap"));
    for (auto& p : rows) {
      models::ProjectWithRights row;
      // Moves the base part out of p, so p must not be used afterwards; the lookup below reads
      // row.id for that reason.
      static_cast<models::Project&>(row) = std::move(p);
      auto level = levels.find(row.id);
      // A project missing from the map is shown with level 0 instead of failing the list.
      row.access_right = level == levels.end() ? 0 : level->second;
      out.Projects.push_back(std::move(row));
    }
    // Owners are extra detail: when they cannot be loaded, the error is logged and the page is
    // still returned.
    if (auto owners = tools::WaitFirstError(ctx, {projects_->LoadOwners(ctx, &out.Owners, &out.Projects)}); !owners)
      log_->errorf("project_use_case useCase List LoadOwners failed: {}", owners.error().what());
    return out;
  }

  // The edit right is enough to change the project's own fields; the lists of users and groups are
  // replaced only by a caller with the full right and are otherwise left alone.
  Result<models::ProjectWithRights> Update(const UserContext& ctx, std::uint64_t id,
                                           const UpdateRequest& request) override {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessEdit}),
        step("Update", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden(""));
    // The comparison relies on access levels being ordered, with higher values granting more.
    const bool full = access.level >= ar::kAccessFull;
    // The project's own id goes along so that saving it under its present name is not taken for a
    // conflict.
    auto taken = KV_TRY_WRAP(project_repo_->AlreadyExists(ctx, id, request.Name), step("Update", "AlreadyExists"));
    if (taken) return fail(name_taken());
    models::ProjectWithRights out;
    // Starts from the stored project, so fields the request does not carry, such as the owner,
    // keep their values.
    static_cast<models::Project&>(out) = KV_TRY_WRAP(project_repo_->Get(ctx, id), step("Update", "Get"));
    out.name = request.Name;
    out.description = request.Description;
    out.icon = request.Icon;
    out.theme = request.Theme;
    out.theme_id = request.ThemeID;
    out.layers.reset();
    // Only here do the lists get a value. For an edit-only caller they stay unset, and the later
    // steps take that as a sign to leave them out.
    if (full) {
      out.users = request.Users;
      out.groups = request.Groups;
      KV_CHECK_WRAP(tools::WaitFirstError(
                        ctx, {rights_->FilterUsers(ctx, &*out.users), rights_->FilterGroups(ctx, &*out.groups)}),
                    step("Update", "FilterUsers/Groups"));
    }
    auto st = injector_->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> ::tools::platform::Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK_WRAP(project_repo_->Update(uc, id, out), step("Update", "Update"));
      if (!full) return {};
      const std::vector<std::uint64_t> ids{id};
      // The rights are replaced, not merged. With users 3 and 4 stored and 4 and 5 requested, both
      // old rows go and 4 and 5 are inserted, so 3 loses access. The transaction keeps others from
      // being left with no rights if an insert fails.
      KV_CHECK_WRAP(rights_repo_->DeleteUsers(uc, ar::kEntityProject, ids), step("Update", "DeleteUsersRights"));
      KV_CHECK_WRAP(rights_repo_->DeleteGroups(uc, ar::kEntityProject, ids), step("Update", "DeleteGroupsRights"));
      std::vector<::tools::access_rights::UserRow> users;
      for (const auto& u : *out.users) users.push_back({.UserId = u.user_id, .AccessRight = u.access_right});
      KV_CHECK_WRAP(rights_repo_->CreateUsers(uc, ar::kEntityProject, id, users), step("Update", "SaveUsers"));
      std::vector<::tools::access_rights::GroupRow> groups;
      for (const auto& g : *out.groups) groups.push_back({.GroupId = g.group_id, .AccessRight = g.access_right});
      KV_CHECK_WRAP(rights_repo_->CreateGroups(uc, ar::kEntityProject, id, groups), step("Update", "SaveGroups"));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    // The set of loads depends on which lists are present, since dereferencing an unset one would
    // be undefined.
    std::vector<tools::Awaitable> loads{projects_->LoadOwner(ctx, &out)};
    if (out.groups) loads.push_back(rights_->LoadGroups(ctx, &*out.groups));
    if (out.users) loads.push_back(rights_->LoadUsers(ctx, &*out.users));
    if (auto details = tools::WaitFirstError(ctx, std::move(loads)); !details)
      log_->errorf("project_use_case useCase Update LoadUroups/Owners failed: {}", details.error().what());
    // Unlike the details above, a failure here is returned to the caller, although the update is
    // already committed.
    KV_CHECK_WRAP(projects_->LoadAssociatedLayers(ctx, out), step("Update", "LoadAssociatedLayers"));
    // This is the level found by the check at the start, even if the request changed the caller's
    // own entry.
    out.access_right = access.level;
    audit(ctx, "ProjectEdit", out);
    return out;
  }

  // The new order is handed to the project service as it came, including an absent list, and this
  // method opens no transaction of its own.
  Result<models::ProjectWithRights> ReorderLayers(const UserContext& ctx, std::uint64_t id,
                                                  const std::optional<std::vector<std::uint64_t>>& ids) override {
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessEdit}),
        step("ReorderLayers", "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden(""));
    auto project = KV_TRY_WRAP(projects_->ReorderLayers(ctx, id, ids), step("ReorderLayers", "ReorderLayers"));
    audit(ctx, "ProjectEdit", project);
    return project;
  }

 private:
  std::shared_ptr<rm::Interface> roles_;
  std::shared_ptr<ar::Service> rights_;
  std::shared_ptr<services::project_service::Service> projects_;
  std::shared_ptr<services::layer_service::Service> layers_;
  std::shared_ptr<repository::db::ProjectRepo> project_repo_;
  std::shared_ptr<repository::db::FilterRepo> filters_;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  // Used by Update alone, to swap the stored rows of rights; checks and filtering go through
  // rights_.
  std::shared_ptr<ar::AccessRightsRepo> rights_repo_;
  // Source of the transactions. Its callback's status decides the outcome: an error makes the
  // whole call fail.
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
};

}  // namespace

// The only way to get the implementation, which is otherwise hidden behind Interface.
std::shared_ptr<Interface> NewProjectUseCase(Dependencies deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::project_use_case
