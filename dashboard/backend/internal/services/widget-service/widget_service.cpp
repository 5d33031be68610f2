/*
 * Keeps a widget's row, its column rows and its rights rows in step. Create, Delete and Update do
 * their steps inside one injector transaction, through a context built from it, and stop at the
 * first error. Get assembles a widget from several repositories without a transaction of its own.
 * The Load methods do no work when called: they return a function that fills the caller's object
 * once it is run. Column rows are derived from the data options, so they are rebuilt on every
 * update.
 */
#include "dashboard/backend/internal/services/widget-service/widget_service.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::services::widget_service {
namespace {

namespace tar = ::tools::access_rights;
using access_rights_service::kEntityWidget;
using ::tools::platform::fail_wrap;

// Builds the text put around an error: step("Get", "GetUsers") gives "widget_service service Get
// GetUsers failed". The second word is a label and need not match the method called, as
// "SaveOwner" for CreateOwner shows.
std::string step(const char* op, const char* callee) {
  return fmt::format("widget_service service {} {} failed", op, callee);
}

class service final : public Service {
 public:
  // The checks read d_ and not d, which has been moved from by then.
  explicit service(Dependencies d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.manager);
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.widgets);
    ::tools::di::NotNil(d_.rights);
    ::tools::di::NotNil(d_.components);
    ::tools::di::NotNil(d_.widget_columns);
    ::tools::di::NotNil(d_.data_options);
    ::tools::di::NotNil(d_.log);
  }

  Status Create(const UserContext& ctx, Widget& widget) override {
    return d_.injector->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> Status {
      // The steps below must use uc and not ctx: uc is built on the transaction's context, with
      // the caller's context as its parent.
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // Comes first because the later steps read widget.id after it returns, so an id set by this
      // call reaches the column and rights rows.
      KV_CHECK_WRAP(d_.widgets->Create(uc, widget), step("Create", "Create"));
      KV_CHECK_WRAP(d_.widget_columns->Create(uc, column_rows(widget, widget.id)), step("Create", "Create"));
      KV_CHECK_WRAP(save_users(uc, widget.id, widget.users), step("Create", "SaveUsers"));
      KV_CHECK_WRAP(save_groups(uc, widget.id, widget.groups), step("Create", "SaveGroups"));
      // A widget without an owner gets no owner row.
      if (widget.owner_id)
        KV_CHECK_WRAP(d_.rights->CreateOwner(uc, kEntityWidget, widget.id, *widget.owner_id),
                      step("Create", "SaveOwner"));
      return {};
    });
  }

  Status Delete(const UserContext& ctx, const Ids& ids) override {
    // With nothing to delete, no transaction is opened.
    if (ids.empty()) return {};
    return d_.injector->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      KV_CHECK_WRAP(d_.widgets->Delete(uc, ids), step("Delete", "Delete"));
      // Column rows and rights are removed by explicit calls with the same ids; a new kind of row
      // tied to widgets needs its own step here.
      KV_CHECK_WRAP(d_.widget_columns->Delete(uc, ids), step("Delete", "Delete"));
      KV_CHECK_WRAP(d_.rights->DeleteUsers(uc, kEntityWidget, ids), step("Delete", "DeleteUsersRights"));
      KV_CHECK_WRAP(d_.rights->DeleteGroups(uc, kEntityWidget, ids), step("Delete", "DeleteGroupsRights"));
      KV_CHECK_WRAP(d_.rights->DeleteOwners(uc, kEntityWidget, ids), step("Delete", "DeleteOwner"));
      return {};
    });
  }

  Result<Widget> Get(const UserContext& ctx, std::uint64_t id) override {
    Widget w;
    // Assigns only the models::Widget part of w; users, groups and component belong to the larger
    // type and are filled by the lines below. The owner is not loaded here, that is the task of
    // LoadOwner.
    static_cast<models::Widget&>(w) = KV_TRY_WRAP(d_.widgets->Get(ctx, id), step("Get", "Get"));
    w.users = KV_TRY_WRAP(users_of(ctx, id), step("Get", "GetUsers"));
    w.groups = KV_TRY_WRAP(groups_of(ctx, id), step("Get", "GetGroups"));
    // Without a component_id the component stays as constructed, and no query is made.
    if (w.component_id) w.component = KV_TRY_WRAP(d_.components->GetByID(ctx, *w.component_id), step("Get", "GetByID"));
    return w;
  }

  std::vector<std::uint64_t> GetAssociatedDatasets(
      const std::optional<std::vector<DataOption>>& options) const override {
    // One id per option, in order and with repeats: options on datasets 4, 5, 4 give {4, 5, 4}.
    // Absent options give an empty list.
    std::vector<std::uint64_t> out;
    if (!options) return out;
    for (const auto& o : *options) out.push_back(o.dataset_id);
    return out;
  }

  tools::Awaitable LoadComponents(const UserContext& ctx, ComponentsMap* components,
                                  const std::vector<Widget>* widgets) override {
    // Copies ctx but holds this, components and widgets as plain pointers, so the service and both
    // objects must outlive the returned function. The widgets are read when it runs, not when
    // LoadComponents is called.
    return [this, ctx, components, widgets](const ::tools::platform::Ctx&) -> Status {
      Ids ids;
      for (const auto& w : *widgets)
        if (w.component_id) ids.push_back(*w.component_id);
      // Stops here so that List never gets an empty IncludeIDs filter.
      if (ids.empty()) return {};
      auto rows = d_.components->List(ctx, {.IncludeIDs = ids}, std::nullopt, std::nullopt);
      if (!rows) {
        // Logged here as well as returned, and passed on without a step text.
        d_.log->with_ctx(ctx).errorf("widget_service service LoadComponents List failed: {}", rows.error().what());
        return std::unexpected(rows.error());
      }
      // Adds to the caller's map, replacing an entry with the same id.
      for (auto& c : *rows) (*components)[c.id] = std::move(c);
      return {};
    };
  }

  tools::Awaitable LoadOwner(const UserContext& ctx, Widget* widget) override {
    return [this, ctx, widget](const ::tools::platform::Ctx&) -> Status {
      if (!widget->owner_id) {
        // Clears an owner left from earlier, so that owner never outlives owner_id.
        widget->owner.reset();
        return {};
      }
      // An owner already present is kept without comparing its id to owner_id; a caller that
      // changes owner_id has to reset owner first for a new load.
      if (widget->owner) return {};
      auto u = d_.manager->GetUser(ctx, *widget->owner_id);
      if (!u) {
        d_.log->with_ctx(ctx).errorf("widget_service service LoadOwner GetUser failed: {}", u.error().what());
        return std::unexpected(u.error());
      }
      widget->owner = std::move(*u);
      return {};
    };
  }

  tools::Awaitable LoadOwners(const UserContext& ctx, OwnersMap* owners, const std::vector<Widget>* widgets) override {
    return [this, ctx, owners, widgets](const ::tools::platform::Ctx&) -> Status {
      // Repeated owners are sent as they come; the map filled below holds one entry per user. A
      // user the manager does not return gets no entry.
      Ids ids;
      for (const auto& w : *widgets)
        if (w.owner_id) ids.push_back(*w.owner_id);
      if (ids.empty()) return {};
      auto users = d_.manager->LoadUsers(ctx, ids);
      if (!users) {
        d_.log->with_ctx(ctx).errorf("widget_service service LoadOwners LoadUsers failed: {}", users.error().what());
        return std::unexpected(users.error());
      }
      for (auto& u : *users) (*owners)[u.id] = std::move(u);
      return {};
    };
  }

  Status Update(const UserContext& ctx, const Widget& widget, std::uint64_t widget_id, const UpdateWidgetData& data,
                bool has_full_access) override {
    return d_.injector->Transaction(ctx, [&](const ::tools::platform::Ctx& tx) -> Status {
      auto uc = UserContext::New(tx, {::tools::user_context::WithParent(ctx)});
      // The old column rows go before the new ones are written further down, so columns the
      // options no longer name do not linger.
      KV_CHECK_WRAP(d_.widget_columns->Delete(uc, {widget_id}), step("Update", "Delete"));
      // A copy is needed because widget is const. It takes only the models::Widget part, and its
      // id is set from widget_id, so whatever id the caller's widget carries has no effect.
      models::Widget target = widget;
      target.id = widget_id;
      KV_CHECK_WRAP(d_.widgets->Update(uc, &target, data), step("Update", "Update"));
      // Built from widget.data_options whatever data contains, so the caller must pass a widget
      // that carries its options: absent options leave it without column rows.
      KV_CHECK_WRAP(d_.widget_columns->Create(uc, column_rows(widget, widget_id)), step("Update", "Create"));
      // Without full access the rights rows stay untouched, even when widget carries users or
      // groups.
      if (!has_full_access) return {};
      // Rights are replaced as a whole: after the two deletes, an absent or empty users or groups
      // list means that none of that kind remain. The owner row is not changed by an update.
      KV_CHECK_WRAP(d_.rights->DeleteUsers(uc, kEntityWidget, {widget_id}), step("Update", "DeleteUsersRights"));
      KV_CHECK_WRAP(d_.rights->DeleteGroups(uc, kEntityWidget, {widget_id}), step("Update", "DeleteGroupsRights"));
      KV_CHECK_WRAP(save_users(uc, widget_id, widget.users), step("Update", "SaveUsers"));
      KV_CHECK_WRAP(save_groups(uc, widget_id, widget.groups), step("Update", "SaveGroups"));
      return {};
    });
  }

 private:
  // createWidgetColumnModel: one row per (dataset, column) the data options name.
  std::vector<models::WidgetColumn> column_rows(const models::Widget& w, std::uint64_t id) const {
    std::vector<models::WidgetColumn> rows;
    if (!w.data_options) return rows;
    // Columns {10: {1, 2}, 11: {}} give two rows, (id, 10, 1) and (id, 10, 2); a dataset without
    // columns gives none. The sets rule out duplicate rows.
    for (const auto& [dataset, columns] : d_.data_options->ExtractDatasetColumnsFromDataOptions(*w.data_options))
      for (auto column : columns) rows.push_back({.widget_id = id, .dataset_id = dataset, .column_id = column});
    return rows;
  }

  Status save_users(const UserContext& ctx, std::uint64_t id,
                    const std::optional<std::vector<models::UsersRights>>& users) {
    // No list or an empty one counts as success without a call to the rights service.
    if (!users || users->empty()) return {};
    std::vector<tar::UserRow> rows;
    for (const auto& u : *users) rows.push_back({.UserId = u.user_id, .AccessRight = u.access_right});
    return d_.rights->CreateUsers(ctx, kEntityWidget, id, rows);
  }
  Status save_groups(const UserContext& ctx, std::uint64_t id,
                     const std::optional<std::vector<models::GroupsRights>>& groups) {
    if (!groups || groups->empty()) return {};
    std::vector<tar::GroupRow> rows;
    for (const auto& g : *groups) rows.push_back({.GroupId = g.group_id, .AccessRight = g.access_right});
    return d_.rights->CreateGroups(ctx, kEntityWidget, id, rows);
  }

  Result<std::vector<models::UsersRights>> users_of(const UserContext& ctx, std::uint64_t id) {
    // Asks by entity type as well as id, so only widget rights are wanted. An error goes up
    // unchanged and Get adds the step text.
    auto rows = KV_TRY(d_.rights->UserRows(ctx, {.EntityType = kEntityWidget, .EntityIds = Ids{id}}));
    std::vector<models::UsersRights> out;
    for (const auto& r : rows)
      out.push_back(
          {.entity_type = r.EntityType, .entity_id = r.EntityId, .user_id = r.UserId, .access_right = r.AccessRight});
    return out;
  }
  Result<std::vector<models::GroupsRights>> groups_of(const UserContext& ctx, std::uint64_t id) {
    auto rows = KV_TRY(d_.rights->GroupRows(ctx, {.EntityType = kEntityWidget, .EntityIds = Ids{id}}));
    std::vector<models::GroupsRights> out;
    for (const auto& r : rows)
      out.push_back(
          {.entity_type = r.EntityType, .entity_id = r.EntityId, .group_id = r.GroupId, .access_right = r.AccessRight});
    return out;
  }

  // Holds the collaborators for the life of the service; the methods read it and never reassign
  // it.
  Dependencies d_;
};

}  // namespace

// The null checks run inside this call, so a missing dependency shows at construction and not at
// the first request.
std::shared_ptr<Service> NewWidgetService(Dependencies deps) { return std::make_shared<service>(std::move(deps)); }

}  // namespace dashboard::internal::services::widget_service
