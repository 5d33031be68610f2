/*
 * Serves the layer operations of a project by testing the caller's rights first and then handing
 * the work to the layer repository and the layer service. CopyLayer, Create and Delete run in a
 * transaction that locks the project's row before reading anything, and carry their result out of
 * the lambda for the audit record. Create and Update also test what the request newly places,
 * through check_placed and the free functions at the end of the file. Those functions read filter
 * and dataset ids out of settings items and ask the manager about the datasets.
 */
#include "dashboard/backend/internal/use-cases/layer-use-case/layer_use_case.hpp"

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/settings-item/settings_item.hpp"

namespace dashboard::internal::use_cases::layer_use_case {

namespace {

namespace ar = services::access_rights_service;
namespace rm = services::role_model_service;
using ::tools::platform::Ctx;
using ::tools::platform::fail;
using ::tools::platform::Status;

// Builds the text that wrapped errors carry: step("Delete", "List") gives "layer_use_case useCase
// Delete List failed".
std::string step(std::string_view op, std::string_view what) {
  return fmt::format("layer_use_case useCase {} {} failed", op, what);
}

// Writes nothing when the context carries no user logger. Callers reach it after their change has
// succeeded, so a failed or rolled back operation leaves no record.
void audit(const UserContext& ctx, const char* action, std::uint64_t id, const std::string& name) {
  if (const auto* logger = ctx.TryGetUserLogger())
    logger->WithContext(ctx).Log(action, {{"id", std::to_string(id)}, {"name", name}});
}

class useCase final : public UseCase {
 public:
  explicit useCase(Dependencies d)
      : injector_(::tools::di::NotNil(std::move(d.injector))),
        project_repo_(::tools::di::NotNil(std::move(d.project_repo))),
        layer_repo_(::tools::di::NotNil(std::move(d.layer_repo))),
        roles_(::tools::di::NotNil(std::move(d.roles))),
        rights_(::tools::di::NotNil(std::move(d.rights))),
        layers_(::tools::di::NotNil(std::move(d.layers))),
        manager_(::tools::di::NotNil(std::move(d.manager))),
        log_(::tools::di::NotNil(std::move(d.log))) {}

  Result<CreateResponse> CopyLayer(const UserContext& ctx, const std::string& language, std::uint64_t project_id,
                                   std::uint64_t layer_id) override {
    KV_CHECK(check(ctx, "CopyLayer", project_id, ar::kAccessEdit, ""));
    CreateResponse out;
    models::Project project;
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      // The user context is rebuilt over tx so that the calls below go through the transaction's
      // context, with the caller's context as its parent. Using ctx inside the lambda would bypass
      // that.
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // Taken before the reads, so that what they return stays valid against other requests that
      // lock the same project. A failed lock and a failed read of the project give the same step
      // text.
      KV_CHECK_WRAP(layer_repo_->LockProject(uc, project_id), step("CopyLayer", "projectRepo.Get"));
      project = KV_TRY_WRAP(project_repo_->Get(uc, project_id), step("CopyLayer", "projectRepo.Get"));
      auto layer = KV_TRY_WRAP(own_layer(uc, project_id, layer_id), step("CopyLayer", "layerRepo.Get"));
      out.Layer = KV_TRY_WRAP(layers_->Copy(uc, layer, project, language), step("CopyLayer", "Copy"));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    out.Bindings = bindings_of(out.Layer);
    // A copy is recorded as an edit of the project, with the project's id and name and not the
    // layer's. That is why project is declared outside the lambda.
    audit(ctx, "ProjectEdit", project.id, project.name);
    return out;
  }

  Result<CreateResponse> Create(const UserContext& ctx, std::uint64_t project_id, const SaveRequest& request) override {
    KV_CHECK(check(ctx, "Create", project_id, ar::kAccessEdit, "not enough access rights"));
    // A new layer holds nothing yet, so every widget, filter and dataset the request names is
    // tested. This runs before the transaction, which keeps the manager's remote calls out of the
    // time the project's row is locked.
    KV_CHECK(check_placed(ctx, "Create", request, {}));
    CreateResponse out;
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK_WRAP(layer_repo_->LockProject(uc, project_id), step("Create", "Get"));
      auto project = KV_TRY_WRAP(project_repo_->Get(uc, project_id), step("Create", "Get"));
      project.layers.reset();
      out.Layer = KV_TRY_WRAP(layers_->Create(uc, project, request), step("Create", "Create"));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    out.Bindings = bindings_of(out.Layer);
    audit(ctx, "LayerCreate", out.Layer.id, out.Layer.name);
    return out;
  }

  Status Delete(const UserContext& ctx, std::uint64_t project_id, std::uint64_t layer_id) override {
    KV_CHECK(check(ctx, "Delete", project_id, ar::kAccessEdit, ""));
    // Filled before the row is removed, because the audit record needs the layer's name after the
    // commit.
    models::Layer deleted;
    auto st = injector_->Transaction(ctx, [&](const Ctx& tx) -> Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK_WRAP(layer_repo_->LockProject(uc, project_id), step("Delete", "Get"));
      // Comes before the count, so a layer of another project ends as not found and not as the
      // "last layer" refusal.
      deleted = KV_TRY_WRAP(own_layer(uc, project_id, layer_id), step("Delete", "Get"));
      auto all = KV_TRY_WRAP(layer_repo_->List(uc, {.ProjectID = project_id}, std::nullopt, std::nullopt),
                             step("Delete", "List"));
      // The layer was just found in this project, so a list of one can only be that layer. With
      // two layers and two concurrent deletes, the second waits for the project lock, then lists
      // one layer and is refused.
      if (all.size() == 1) return fail(::tools::server_errors::BadRequest("cannot delete last layer"));
      KV_CHECK_WRAP(layer_repo_->Delete(uc, layer_id), step("Delete", "Delete"));
      return {};
    });
    if (!st) return st;
    audit(ctx, "LayerDelete", deleted.id, deleted.name);
    return {};
  }

  Result<GetResponse> Get(const UserContext& ctx, std::uint64_t project_id, std::uint64_t layer_id) override {
    // Reading needs the level on the project alone; the role mask that check() tests for changes
    // is not asked for here. The level found is also returned to the caller.
    auto level = KV_TRY(level_on(ctx, "Get", project_id));
    GetResponse out;
    out.Layer = KV_TRY_WRAP(own_layer(ctx, project_id, layer_id), step("Get", "Get"));
    out.Bindings = bindings_of(out.Layer);
    out.AccessRight = level;
    return out;
  }

  Result<ListResponse> List(const UserContext& ctx, std::uint64_t project_id, ListRequest request) override {
    ListResponse out;
    out.AccessRight = KV_TRY(level_on(ctx, "List", project_id));
    auto& params = request.LayerListParams;
    // Overwrites whatever project the request's parameters carried, so the list and the count stay
    // within the project whose level was just tested.
    params.ProjectID = project_id;
    out.Layers = KV_TRY_WRAP(layer_repo_->List(ctx, params, request.Limit, request.Offset), step("List", "List"));
    // Gets the same filter as the list but no limit or offset: with 45 matching layers and a limit
    // of 30, the page has 30 and Total is 45.
    out.Total = KV_TRY_WRAP(layer_repo_->Count(ctx, params), step("List", "Count"));
    return out;
  }

  Result<CreateResponse> Update(const UserContext& ctx, std::uint64_t project_id, std::uint64_t layer_id,
                                const SaveRequest& request) override {
    KV_CHECK(check(ctx, "Update", project_id, ar::kAccessEdit, "not enough access rights"));
    auto project = KV_TRY_WRAP(project_repo_->Get(ctx, project_id), step("Update", "Get"));
    // Read before the change, both to refuse a layer of another project and to learn what the
    // layer already holds.
    auto held = KV_TRY_WRAP(own_layer(ctx, project_id, layer_id), step("Update", "Get"));
    // Items the layer already holds are not tested again, so a caller can save a layer that
    // contains a widget they cannot read themselves. A layer without settings counts as holding
    // nothing.
    KV_CHECK(
        check_placed(ctx, "Update", request, held.settings ? *held.settings : std::vector<models::SettingsItem>{}));
    CreateResponse out;
    out.Layer = KV_TRY_WRAP(layers_->Update(ctx, project, layer_id, request), step("Update", "Update"));
    out.Bindings = bindings_of(out.Layer);
    audit(ctx, "LayerEdit", out.Layer.id, out.Layer.name);
    return out;
  }

 private:
  // The role mask 3 and the level on the project; refusal is the message of a failed level test.
  Status check(const UserContext& ctx, const char* op, std::uint64_t project_id, ar::AccessRight right,
               const std::string& refusal) {
    // The role is tested first: a caller without it gets this message whatever their level, and
    // the rights service is not asked.
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(::tools::server_errors::Forbidden("not enough role rights"));
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = project_id, .Right = right}),
        step(op, "HasAccessRights"));
    // A failed look-up has already returned above as a wrapped error; only a completed look-up
    // that says no becomes Forbidden.
    if (!access.allowed) return fail(::tools::server_errors::Forbidden(refusal));
    return {};
  }

  // The caller's level on the project, when it is at least read.
  Result<std::int64_t> level_on(const UserContext& ctx, const char* op, std::uint64_t project_id) {
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = project_id, .Right = ar::kAccessRead}),
        step(op, "HasAccessRights"));
    if (!access.allowed) return fail(::tools::server_errors::Forbidden("not enough access rights"));
    return static_cast<std::int64_t>(access.level);
  }

  // The layer when it belongs to the project; another project's layer is not found, as a missing one.
  Result<models::Layer> own_layer(const UserContext& ctx, std::uint64_t project_id, std::uint64_t layer_id) {
    // The error is passed on without a step text, since the callers wrap the result of own_layer
    // themselves.
    auto layer = KV_TRY(layer_repo_->Get(ctx, layer_id));
    if (layer.project_id != project_id) return fail(repository::db::not_found());
    return layer;
  }

  std::vector<SettingsBinding> bindings_of(const models::Layer& layer) const {
    return layers_->BindingSettingsIdToUid(layer.settings ? *layer.settings : std::vector<models::SettingsItem>{});
  }

  // What the request places that held does not: each widget needs the caller's read level, each saved
  // filter the manager's access for the caller to its dataset, and so does each dataset a filter item names
  // itself.
  Status check_placed(const UserContext& ctx, const char* op, const SaveRequest& request,
                      const std::vector<models::SettingsItem>& held) {
    // A request without settings places nothing, so there is nothing to test.
    if (!request.Settings) return {};
    std::set<std::uint64_t> held_widgets, held_filters, brought, held_datasets, named_datasets;
    for (const auto& s : held) {
      if (s.widget_id) held_widgets.insert(*s.widget_id);
      // Items that are not filters yield 0 here, so 0 may enter the held sets. It has no effect,
      // as the loop below skips 0 before looking there.
      held_filters.insert(FilterOfItem(s, log_.get()));
      held_datasets.insert(DatasetOfItem(s));
    }
    for (const auto& s : *request.Settings) {
      // With widget 5 held and a request placing 5, 7 and 7, only 7 is asked about, and once: the
      // insert below marks it as settled.
      if (s.widget_id && !held_widgets.contains(*s.widget_id)) {
        auto access =
            KV_TRY_WRAP(rights_->HasAccessRights(
                            ctx, {.Entity = ar::kEntityWidget, .EntityID = *s.widget_id, .Right = ar::kAccessRead}),
                        step(op, "HasAccessRights"));
        if (!access.allowed) return fail(::tools::server_errors::Forbidden("no access to widget"));
        held_widgets.insert(*s.widget_id);
      }
      auto filter = FilterOfItem(s, log_.get());
      // Filters and datasets are only collected here. The sets drop duplicates, and the manager is
      // asked after the loop, once all widgets have passed.
      if (filter != 0 && !held_filters.contains(filter)) brought.insert(filter);
      auto dataset = DatasetOfItem(s);
      if (dataset != 0 && !held_datasets.contains(dataset)) named_datasets.insert(dataset);
    }
    KV_CHECK(CheckFilterDatasets(ctx, op, *layer_repo_, *manager_, brought));
    return CheckDatasets(ctx, op, *manager_, named_datasets);
  }

  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::db::ProjectRepo> project_repo_;
  std::shared_ptr<repository::db::LayerRepo> layer_repo_;
  std::shared_ptr<rm::Interface> roles_;
  std::shared_ptr<ar::Service> rights_;
  std::shared_ptr<services::layer_service::Service> layers_;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::shared_ptr<const ::tools::logging::Logger> log_;
};

}  // namespace

// The type is tested before decoding, so other items cost no parse. A null acceptor, or one that
// is not a Filter, makes the cast null and gives 0.
std::uint64_t FilterOfItem(const models::SettingsItem& item, const ::tools::logging::Logger* log) {
  if (item.type != "filter") return 0;
  auto acceptor = settings_item::NewSchema(&item, log);
  const auto* filter = dynamic_cast<const settings_item::Filter*>(acceptor.get());
  return filter ? filter->id : 0;
}

std::uint64_t DatasetOfItem(const models::SettingsItem& item) {
  if (item.type != "filter") return 0;
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value, which
  // is not an object and so gives 0. A payload without bytes is read as null and ends the same
  // way.
  const auto payload = nlohmann::json::parse(item.payload.bytes().value_or("null"), nullptr, false);
  if (!payload.is_object()) return 0;
  const auto select = payload.find("dataset_select");
  if (select == payload.end() || !select->is_object()) return 0;
  const auto id = select->find("dataset_id");
  // {"dataset_select": {"dataset_id": 12}} gives 12, while "12", 12.0 and -1 give 0. A number
  // above the signed 64-bit range turns negative in the conversion and gives 0 too.
  if (id == select->end() || !id->is_number_integer() || id->get<std::int64_t>() < 0) return 0;
  return id->get<std::uint64_t>();
}

Status CheckDatasets(const UserContext& ctx, const char* op,
                     ::tools::remote::manager_client::ManagerHTTPClient& manager,
                     const std::set<std::uint64_t>& dataset_ids) {
  // An empty set passes even without a user on the context; with ids to test, a missing user is
  // refused.
  if (dataset_ids.empty()) return {};
  const auto* user = ctx.CurrentUserInfo();
  if (!user) return fail(::tools::server_errors::Forbidden("no access to dataset"));
  for (auto id : dataset_ids) {
    auto r = KV_TRY_WRAP(manager.DatasetCheckAccess(ctx, id, *user), step(op, "DatasetCheckAccess"));
    if (!r.hasAccess) return fail(::tools::server_errors::Forbidden("no access to dataset"));
  }
  return {};
}

// Resolves all filters to their datasets with one repository call, then asks the manager dataset
// by dataset and stops at the first refusal or error.
Status CheckFilterDatasets(const UserContext& ctx, const char* op, repository::db::LayerRepo& layers,
                           ::tools::remote::manager_client::ManagerHTTPClient& manager,
                           const std::set<std::uint64_t>& filter_ids) {
  if (filter_ids.empty()) return {};
  auto datasets =
      KV_TRY_WRAP(layers.FilterDatasets(ctx, {filter_ids.begin(), filter_ids.end()}), step(op, "FilterDatasets"));
  const auto* user = ctx.CurrentUserInfo();
  // Several filters may share a dataset: if filters 3 and 4 both use dataset 9, the manager is
  // asked about 9 once.
  std::set<std::uint64_t> asked;
  for (auto id : filter_ids) {
    // A saved filter the mirror does not hold has no dataset to check the access to.
    auto it = datasets.find(id);
    if (it == datasets.end() || !user) return fail(::tools::server_errors::Forbidden("no access to dataset"));
    if (!asked.insert(it->second).second) continue;
    auto r = KV_TRY_WRAP(manager.DatasetCheckAccess(ctx, it->second, *user), step(op, "DatasetCheckAccess"));
    if (!r.hasAccess) return fail(::tools::server_errors::Forbidden("no access to dataset"));
  }
  return {};
}

std::shared_ptr<UseCase> NewLayerUseCase(Dependencies deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::layer_use_case
