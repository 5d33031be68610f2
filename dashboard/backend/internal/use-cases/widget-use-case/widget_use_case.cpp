/*
 * Carries out the widget operations by joining the rights, widget, manager and repository services
 * passed in as dependencies. A user's call is first tested against roles, rights on the entity or
 * both, then reads or writes through the widget service or repository; successful writes end with
 * an audit record. Failures of the calls an answer depends on are wrapped with the operation and
 * callee names, while failed lookups of owners, groups or similar extras leave the answer
 * standing. The column-deletion callback stands apart: it tests no rights and works inside the
 * transaction handed to it.
 */
#include "dashboard/backend/internal/use-cases/widget-use-case/widget_use_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::use_cases::widget_use_case {
namespace {

namespace ars = services::access_rights_service;
namespace roles = services::role_model_service;
namespace se = ::tools::server_errors;
using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using Ids = std::vector<std::uint64_t>;
using services::widget_service::UpdateWidgetData;

// The text put before a callee's error, so a log line shows where it passed: step("Delete",
// "List") gives "widget_use_case useCase Delete List failed".
std::string step(const char* op, const char* callee) {
  return fmt::format("widget_use_case useCase {} {} failed", op, callee);
}
// Returns the bare unexpected value, which converts to Status and to any Result<T>, so every
// method can refuse with the same call.
std::unexpected<Error> forbidden(const std::string& message) { return fail(se::Forbidden(message).error()); }

// The members a PATCH body may change; every other key (id, owner, dates, marks) has no effect.
const std::set<std::string, std::less<>> kUpdateFields = {
    "name",         "description", "name_alignment", "description_alignment", "data_options", "view_options",
    "component_id", "users",       "groups"};

// Copies the complete set of editable values, not only the changed ones, so w must already hold
// the merged or stored state before this is called.
UpdateWidgetData update_data(const models::Widget& w) {
  return {.Name = w.name,
          .Description = w.description,
          .NameAlignment = w.name_alignment,
          .DescriptionAlignment = w.description_alignment,
          .DataOptions = w.data_options,
          .ViewOptions = w.view_options,
          .ComponentID = w.component_id,
          .ComponentChanged = false};
}

// Keeps no state between calls: whatever a request needs travels in its context, its arguments and
// local variables.
class useCase final : public Interface {
 public:
  // The checks look at d_ because d has already been moved from and its pointers are empty by
  // then.
  explicit useCase(Dependencies d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.manager);
    ::tools::di::NotNil(d_.roles);
    ::tools::di::NotNil(d_.rights);
    ::tools::di::NotNil(d_.widget_service);
    ::tools::di::NotNil(d_.data_options);
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.widgets);
    ::tools::di::NotNil(d_.widget_columns);
    ::tools::di::NotNil(d_.layers);
    ::tools::di::NotNil(d_.components);
    ::tools::di::NotNil(d_.log);
  }

  Result<Widget> Create(const UserContext& ctx, const CreateRequest& r) override {
    if (!role(ctx, roles::kWidgetsFull)) return forbidden("not enough role rights");
    // A refused component answers 403 with an empty message here; Update passes a text of its own.
    KV_CHECK(check_component(ctx, "Create", r.ComponentID, ""));
    // A new widget has no datasets of its own yet, so the known list is empty and every dataset
    // named in the options is checked.
    KV_CHECK(check_datasets(ctx, "Create", r.DataOptions, {}));
    Widget w;
    w.users = r.Users;
    w.groups = r.Groups;
    // Runs before the write, so users and groups the manager does not know are never stored with
    // the widget.
    KV_CHECK_WRAP(filter_rights(ctx, w), step("Create", "FilterUsers/Groups"));
    w.name = r.Name;
    w.description = r.Description;
    w.name_alignment = r.NameAlignment;
    w.description_alignment = r.DescriptionAlignment;
    w.data_options = r.DataOptions;
    w.view_options = r.ViewOptions;
    w.component_id = r.ComponentID;
    w.component_changed = false;
    // Without a user or a user id in the context the owner stays unset.
    if (const auto* u = ctx.CurrentUserInfo(); u && u->user_id) w.owner_id = *u->user_id;
    KV_CHECK_WRAP(d_.widget_service->Create(ctx, w), step("Create", "Create"));
    // The write needs only the component's id; the full component is read afterwards to complete
    // the answer.
    w.component = KV_TRY_WRAP(d_.components->GetByID(ctx, r.ComponentID), step("Create", "GetByID"));
    audit(ctx, "WidgetCreate", w);
    return w;
  }

  Status Delete(const UserContext& ctx, const std::vector<std::uint64_t>& ids) override {
    if (!role(ctx, roles::kWidgetsView | roles::kWidgetsFull)) return forbidden("not enough role rights");
    // An empty list succeeds without touching rights or storage, but only after the role test.
    if (ids.empty()) return {};
    auto ok = KV_TRY_WRAP(
        d_.rights->HasAllAccessRights(ctx, {.Entity = ars::kEntityWidget, .EntityIDs = ids, .Right = ars::kAccessEdit}),
        step("Delete", "HasAllAccessRights"));
    // All or nothing: one id without the edit right refuses the whole call and no widget is
    // deleted.
    if (!ok) return forbidden("");
    // The rows are read before the deletion because the audit records need their names, which are
    // gone afterwards. No limit or offset is given, so the result is not paged.
    auto found =
        KV_TRY_WRAP(d_.widgets->List(ctx, {.IncludeIDs = ids}, std::nullopt, std::nullopt), step("Delete", "List"));
    // Ids without a row drop out here: for ids 3 and 9 with only 3 stored, just 3 is deleted and
    // audited.
    Ids existing;
    for (const auto& w : found) existing.push_back(w.id);
    KV_CHECK_WRAP(d_.widget_service->Delete(ctx, existing), step("Delete", "Delete"));
    for (const auto& w : found) audit(ctx, "WidgetDelete", w);
    return {};
  }

  Result<Widget> Get(const UserContext& ctx, const WidgetRequest& r) override {
    // No role test comes before this one; rights on the widget, or on the project of the given
    // layer, decide alone.
    if (!KV_TRY(check_widget_access(ctx, "Get", r.ID, r.LayerID))) return forbidden("");
    auto w = KV_TRY_WRAP(d_.widget_service->Get(ctx, r.ID), step("Get", "Get"));
    w.access_right = KV_TRY_WRAP(d_.rights->GetAccessRight(ctx, {.Entity = ars::kEntityWidget, .EntityID = r.ID}),
                                 step("Get", "GetAccessRight"));
    // The loaders fill w in place through pointers, so w must not be moved or returned before the
    // wait ends. ensure turns an absent list into an empty one first, since an empty optional has
    // no vector to point to.
    auto loaded = tools::WaitFirstError(
        ctx, {d_.rights->LoadGroups(ctx, &*ensure(w.groups)), d_.rights->LoadUsers(ctx, &*ensure(w.users)),
              d_.widget_service->LoadOwner(ctx, &w)});
    // Names and owner are extras: a failed load is logged and the widget is returned with what it
    // holds.
    if (!loaded)
      d_.log->with_ctx(ctx).errorf("widget_use_case useCase Get LoadUsers/Groups/Owners failed: {}",
                                   loaded.error().what());
    return w;
  }

  Result<GetDatasetResponse> GetDataset(const UserContext& ctx, std::uint64_t widget_id,
                                        std::uint64_t dataset_id) override {
    if (!role(ctx, roles::kWidgetsView | roles::kWidgetsFull)) return forbidden("not enough role rights");
    // Layer id 0 means that access through a project does not count here.
    if (!KV_TRY(check_widget_access(ctx, "GetDataset", widget_id, 0))) return forbidden("");
    auto w = KV_TRY_WRAP(d_.widgets->Get(ctx, widget_id), step("GetDataset", "Get"));
    auto own = d_.widget_service->GetAssociatedDatasets(w.data_options);
    // A dataset the widget itself uses is covered by access to the widget. With datasets 5 and 7
    // in the options, 7 is fetched directly, while 9 needs the user's own access in the manager.
    if (std::find(own.begin(), own.end(), dataset_id) == own.end())
      KV_CHECK(dataset_access(ctx, "GetDataset", dataset_id));
    return KV_TRY_WRAP(d_.manager->GetDataset(ctx, dataset_id), step("GetDataset", "GetDataset"));
  }

  Result<InfoResponse> GetInfo(const UserContext& ctx, const WidgetRequest& r) override {
    if (!role(ctx, roles::kProjectsView | roles::kProjectsFull | roles::kWidgetsView | roles::kWidgetsFull))
      return forbidden("not enough role rights");
    if (!KV_TRY(check_widget_access(ctx, "GetInfo", r.ID, r.LayerID))) return forbidden("");
    InfoResponse out;
    // The repository returns the base model, so only that part of the widget is assigned; the
    // members Widget adds keep their defaults, and no access level is loaded.
    static_cast<models::Widget&>(out.widget) = KV_TRY_WRAP(d_.widgets->Get(ctx, r.ID), step("GetInfo", "Get"));
    auto datasets = d_.widget_service->GetAssociatedDatasets(out.widget.data_options);
    // A widget without datasets needs no call to the manager and answers with an empty list.
    if (!datasets.empty()) {
      const auto* u = ctx.CurrentUserInfo();
      // A context without a user id asks with id 0.
      out.Datasets = KV_TRY_WRAP(d_.manager->ListDatasetsWithRights(ctx, u && u->user_id ? *u->user_id : 0, datasets),
                                 step("GetInfo", "ListDatasetsWithRights"));
    }
    if (out.widget.owner_id) {
      // A failed owner lookup is dropped without a log entry and leaves Owner empty.
      if (auto owner = d_.manager->GetUser(ctx, *out.widget.owner_id)) out.Owner = std::move(*owner);
    }
    return out;
  }

  Result<std::pair<ListResponse, std::int64_t>> List(const UserContext& ctx, ListRequest r) override {
    // Instead of refusing, the list narrows the query to what the caller may read, so Count and
    // List below apply the same filter.
    auto access = d_.rights->QueryAccessRights(ctx, {.Entity = ars::kEntityWidget, .Right = ars::kAccessRead});
    if (auto layer = query_widgets_by_layer(ctx, r.LayerID)) {
      // With access conditions present, a widget is listed if either its own rights or its place
      // on the layer admits it. The access query goes in as one operand, so the OR applies to it
      // as a whole. Without access conditions the layer becomes the only filter.
      access = access.conditions().empty() ? *layer : ::db_connector::Query("widget").where(access).or_where(*layer);
    }
    // A query without conditions is passed as no filter at all.
    r.QueryParams.query = access.conditions().empty() ? std::nullopt : std::optional(access);
    // Counts without limit and offset: 45 matching widgets read 30 at a time give a total of 45 on
    // both pages.
    auto total = KV_TRY_WRAP(d_.widgets->Count(ctx, r.QueryParams), step("List", "Count"));
    auto rows = KV_TRY_WRAP(d_.widgets->List(ctx, r.QueryParams, r.Limit, r.Offset), step("List", "List"));
    ListResponse out;
    Ids ids;
    for (auto& w : rows) {
      ids.push_back(w.id);
      Widget x;
      static_cast<models::Widget&>(x) = std::move(w);
      out.Widgets.push_back(std::move(x));
    }
    // An empty page skips the rights, owner and component lookups.
    if (!ids.empty()) {
      auto levels = KV_TRY_WRAP(d_.rights->GetAccessRightsMap(ctx, {.Entity = ars::kEntityWidget, .EntityIDs = ids}),
                                step("List", "GetAccessRightsMap"));
      for (auto& w : out.Widgets) {
        auto it = levels.find(w.id);
        // A widget missing from the map gets level 0 rather than failing the list.
        w.access_right = it == levels.end() ? 0 : it->second;
      }
      // Both loaders read the widgets through a pointer to out.Widgets, so the vector must be
      // complete before they start and unchanged until the wait ends.
      auto loaded = tools::WaitFirstError(ctx, {d_.widget_service->LoadOwners(ctx, &out.Owners, &out.Widgets),
                                                d_.widget_service->LoadComponents(ctx, &out.Components, &out.Widgets)});
      if (!loaded)
        d_.log->with_ctx(ctx).errorf("widget_use_case useCase List LoadComponents/Owners failed: {}",
                                     loaded.error().what());
    }
    return std::pair{std::move(out), total};
  }

  OnEventDeleteFunc SynchronizerDeleteColumns() override {
    // Captures a copy of the dependencies instead of this, so the shared pointers keep the
    // services alive even if the callback outlives the use case.
    return [d = d_](const Ctx& ctx, ::tools::db::Conn& tx, std::uint64_t column_id) -> Status {
      // Puts the caller's transaction into the context; the calls below must use uc, not ctx, to
      // take part in it. The transaction is borrowed, and nothing here commits it.
      auto uc = UserContext::New(d.injector->WithTX(ctx, ::db_connector::tx::DB::borrow(tx)));
      auto ids = KV_TRY_WRAP(d.widget_columns->GetWidgetIdsByColumnId(uc, column_id),
                             step("SynchronizerDeleteColumns", "GetWidgetIdsByColumnId"));
      for (auto id : ids) {
        Widget w;
        static_cast<models::Widget&>(w) = KV_TRY_WRAP(d.widgets->Get(uc, id), step("SynchronizerDeleteColumns", "Get"));
        // A widget without options has nothing to strip, but it still passes through the update
        // and loses its index entry below.
        if (w.data_options)
          w.data_options = d.data_options->RecreateDataOptionsWithoutColumn(std::move(*w.data_options), column_id);
        // The last argument is false where Update passes whether the writer has full access, since
        // no user is behind this change.
        KV_CHECK_WRAP(d.widget_service->Update(uc, w, id, update_data(w), false),
                      step("SynchronizerDeleteColumns", "Update"));
        KV_CHECK_WRAP(d.widget_columns->DeleteByWidgetIdColumnId(uc, id, column_id),
                      step("SynchronizerDeleteColumns", "DeleteByWidgetIdColumnId"));
        d.log->with_ctx(ctx).infof("SynchronizerDeleteColumns remove column with id {}, update widget by id {}",
                                   column_id, id);
      }
      return {};
    };
  }

  // Merges the body over the stored widget, checks only the references the body touches, then
  // writes the full set of values. Nothing is written until every check has passed.
  Status Update(const UserContext& ctx, std::uint64_t widget_id, const nlohmann::json& fields) override {
    if (!role(ctx, roles::kWidgetsView | roles::kWidgetsFull)) return forbidden("not enough role rights");
    auto access =
        KV_TRY_WRAP(d_.rights->HasAccessRights(
                        ctx, {.Entity = ars::kEntityWidget, .EntityID = widget_id, .Right = ars::kAccessEdit}),
                    step("Update", "HasAccessRights"));
    if (!access.allowed) return forbidden("no access to widget");
    auto stored = KV_TRY_WRAP(d_.widget_service->Get(ctx, widget_id), step("Update", "Get"));
    // stored stays unchanged, because the dataset check below compares the new options with the
    // old ones.
    Widget w = stored;
    KV_CHECK_WRAP(copy_new_fields(w, fields), step("Update", "copyNewFields"));
    // Checked only when the body names the component, so an edit of other fields does not need
    // access to the current one. A null clears the id and leaves nothing to check.
    if (fields.is_object() && fields.contains("component_id") && w.component_id)
      KV_CHECK(check_component(ctx, "Update", *w.component_id, "no access to component"));
    // Datasets the stored widget already names pass as known, so an editor without access to them
    // can still change the rest of the options.
    if (fields.is_object() && fields.contains("data_options"))
      KV_CHECK(
          check_datasets(ctx, "Update", w.data_options, d_.widget_service->GetAssociatedDatasets(stored.data_options)));
    // HasAccessRights gives the level along with the decision; only a writer at the full level has
    // the user and group lists filtered, and the service is told the same flag.
    const bool full = access.level == ars::kAccessFull;
    if (full) KV_CHECK_WRAP(filter_rights(ctx, w), step("Update", "FilterUsers/Groups"));
    KV_CHECK_WRAP(d_.widget_service->Update(ctx, w, widget_id, update_data(w), full), step("Update", "Update"));
    // Set for the audit record, which takes the id from w.
    w.id = widget_id;
    audit(ctx, "WidgetEdit", w);
    return {};
  }

 private:
  // Returns the same optional by reference, now holding a value, so callers can dereference it and
  // point into the widget itself.
  template <class T>
  static std::optional<std::vector<T>>& ensure(std::optional<std::vector<T>>& list) {
    if (!list) list.emplace();
    return list;
  }

  // Only the users and groups the manager knows; an absent or empty list asks nothing.
  Status filter_rights(const UserContext& ctx, Widget& w) {
    // The tasks shorten the lists in place through pointers into w, so w must outlive the wait.
    // With both lists absent or empty the task list is empty too.
    std::vector<tools::Awaitable> tasks;
    if (w.users && !w.users->empty()) tasks.push_back(d_.rights->FilterUsers(ctx, &*w.users));
    if (w.groups && !w.groups->empty()) tasks.push_back(d_.rights->FilterGroups(ctx, &*w.groups));
    return tools::WaitFirstError(ctx, std::move(tasks));
  }

  bool role(const UserContext& ctx, std::int64_t mask) const {
    return d_.roles->HasRoleAccess(ctx.CurrentUserInfo(), mask);
  }

  // Read (1) on the component unless it is a default one.
  Status check_component(const UserContext& ctx, const char* op, std::uint64_t component_id,
                         const std::string& refusal) {
    auto is_default =
        KV_TRY_WRAP(d_.components->ContainsDefaultComponent(ctx, {component_id}), step(op, "ContainsDefaultComponent"));
    // A default component is open to every writer, so the rights service is not asked.
    if (is_default) return {};
    auto access =
        KV_TRY_WRAP(d_.rights->HasAccessRights(
                        ctx, {.Entity = ars::kEntityComponent, .EntityID = component_id, .Right = ars::kAccessRead}),
                    step(op, "HasAccessRights"));
    if (!access.allowed) return forbidden(refusal);
    return {};
  }

  Status dataset_access(const UserContext& ctx, const char* op, std::uint64_t dataset_id) {
    const auto* u = ctx.CurrentUserInfo();
    // Without a user there is nobody to ask the manager about, so the answer is a refusal. A
    // failed manager call, in contrast, returns its own wrapped error.
    if (!u) return forbidden("no access to dataset");
    auto r = KV_TRY_WRAP(d_.manager->DatasetCheckAccess(ctx, dataset_id, *u), step(op, "DatasetCheckAccess"));
    if (!r.hasAccess) return forbidden("no access to dataset");
    return {};
  }

  // The manager's read access for the writer on every dataset of the options that known does not hold.
  Status check_datasets(const UserContext& ctx, const char* op, const std::optional<std::vector<DataOption>>& options,
                        const Ids& known) {
    // One set does two jobs: seeded with the known ids, it skips those and also repeated ones.
    // With 4 known and options naming 4, 8 and 8, the manager is asked once, for 8.
    std::set<std::uint64_t> asked(known.begin(), known.end());
    for (auto id : d_.widget_service->GetAssociatedDatasets(options)) {
      if (!asked.insert(id).second) continue;
      KV_CHECK(dataset_access(ctx, op, id));
    }
    return {};
  }

  // Rights on the widget, or on the project of a layer that places it.
  Result<bool> check_widget_access(const UserContext& ctx, const char* op, std::uint64_t widget_id,
                                   std::uint64_t layer_id) {
    // The widget itself is always the first candidate; access through any single candidate is
    // enough.
    std::vector<ars::VerifyAnyParams> candidates{{.Entity = ars::kEntityWidget, .EntityID = widget_id}};
    if (layer_id != 0) {
      auto layer = d_.layers->Get(ctx, layer_id);
      if (!layer) {
        // An unreadable layer does not fail the call; the right on the widget itself still
        // decides.
        d_.log->with_ctx(ctx).errorf("widget_use_case useCase checkWidgetAccess Get failed: {}", layer.error().what());
      } else if (layer->settings) {
        for (const auto& item : *layer->settings) {
          // The project counts only if this layer really places the widget. Without the match,
          // naming a layer of any readable project would open unrelated widgets. One match is
          // enough, hence the break.
          if (item.widget_id && *item.widget_id == widget_id) {
            candidates.push_back({.Entity = ars::kEntityProject, .EntityID = layer->project_id});
            break;
          }
        }
      }
    }
    return KV_TRY_WRAP(d_.rights->HasAnyAccessRights(ctx, candidates), step(op, "checkWidgetAccess"));
  }

  // "Placed on this layer" when the caller may read the layer's project.
  std::optional<::db_connector::Query> query_widgets_by_layer(const UserContext& ctx, std::uint64_t layer_id) {
    // Each nullopt in this method, including those for a failed lookup or a refused right, means
    // the layer adds nothing and List goes on with the access query alone.
    if (layer_id == 0) return std::nullopt;
    auto project = d_.layers->GetProjectID(ctx, layer_id);
    if (!project) return std::nullopt;
    auto access = d_.rights->HasAccessRights(
        ctx, {.Entity = ars::kEntityProject, .EntityID = *project, .Right = ars::kAccessRead});
    if (!access || !access->allowed) return std::nullopt;
    return d_.widgets->QueryWidgetsByLayer(ctx, layer_id);
  }

  // The body's update members over the widget: a null leaves a text as it is and clears any other member.
  static Status copy_new_fields(Widget& w, const nlohmann::json& fields) {
    // Refuses arrays, texts and null, so the code in Update after this call deals with an object.
    if (!fields.is_object()) return fail("widget_use_case copyNewFields Unmarshal failed");
    nlohmann::json current;
    try {
      // The cast selects the base model's JSON conversion, leaving out the members Widget adds.
      current = static_cast<const models::Widget&>(w);
    } catch (const std::exception& e) {
      return fail(Error(e.what()).wrap("widget_use_case copyNewFields Marshal failed"));
    }
    for (const auto& [key, value] : fields.items()) {
      if (!kUpdateFields.contains(key)) continue;
      // With {"name": null} a stored name survives, while {"users": null} falls through to the
      // assignment and clears the list.
      if (value.is_null() && current[key].is_string()) continue;
      current[key] = value;
    }
    try {
      // A value of the wrong type throws here, before w is assigned, so a bad body leaves w as it
      // was.
      auto merged = current.get<models::Widget>();
      // These three are carried over from w directly and so do not depend on the trip through
      // JSON.
      merged.id = w.id;
      merged.owner = w.owner;
      merged.access_right = w.access_right;
      static_cast<models::Widget&>(w) = std::move(merged);
    } catch (const std::exception& e) {
      return fail(Error(e.what()).wrap("widget_use_case copyNewFields Unmarshal failed"));
    }
    return {};
  }

  // Called after the write has succeeded. A context without a user logger records nothing, and the
  // operation still succeeds.
  void audit(const UserContext& ctx, const char* action, const models::Widget& w) const {
    if (const auto* logger = ctx.TryGetUserLogger())
      logger->WithContext(ctx).Log(action,
                                   {{.Name = "id", .Value = std::to_string(w.id)}, {.Name = "name", .Value = w.name}});
  }

  Dependencies d_;
};

}  // namespace

// The class is local to this source, so this is the way to obtain one, and callers see only
// Interface.
std::shared_ptr<Interface> NewWidgetUseCase(Dependencies deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::widget_use_case
