#pragma once
// The dashboard's metadata repositories. Each runs its statements on the handle the context carries (the
// caller's transaction, else the service's database) and never begins or ends a transaction itself.
//
// Shared rules:
// - Get of a missing row answers not_found() (404, empty title and message); other failures are wrapped
//   "repository <impl> <operation> <step> failed".
// - Lists: an absent identifier list (nullopt) adds no condition, an empty one selects nothing. Text
//   filters match case-insensitively with % and _ taken literally. Order fields reach here only from
//   callers that checked them against a fixed list of columns; no field orders newest first.
// - Update/Save write an existing row only: a row that is gone answers not_found() and nothing is
//   inserted under the identifier.
// - A list with nothing to do runs no statement.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/db-connector/tx/cursor.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "dashboard/backend/internal/models/columns.hpp"
#include "dashboard/backend/internal/models/records.hpp"
#include "dashboard/backend/internal/repository/db/common.hpp"

namespace dashboard::internal::repository::db {

using OptIds = std::optional<Ids>;
using OptInt = std::optional<std::int64_t>;

struct ProjectListParams {
  std::string OrderBy;
  std::string OrderDirection;
  std::string Search;
  std::string Name;
  std::string Description;
  std::optional<Query> query;  // the caller's visibility condition, on table project
  OptIds Owners;
  OptIds IncludeIDs;
};

struct LayerListParams {
  std::uint64_t ProjectID = 0;  // 0: any project
  std::string OrderBy;
  std::string OrderDirection;
  std::string Name;
  std::string Search;
};

// A page of records and the number of records the list selects without its limit and offset.
template <class T>
struct Page {
  std::vector<T> rows;
  std::int64_t total = 0;
};

class ProjectRepo {
 public:
  virtual ~ProjectRepo() = default;
  // Another project (id other than skip_id; 0 skips none) has exactly this name. A failing count is an error.
  virtual Result<bool> AlreadyExists(const UserContext& ctx, std::uint64_t skip_id, const std::string& name) = 0;
  virtual Result<std::int64_t> Count(const UserContext& ctx, const ProjectListParams& p) = 0;
  virtual Status Create(const UserContext& ctx, models::Project& project) = 0;
  virtual Status Delete(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<models::Project> Get(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetBySvgId(const Ctx& ctx, std::uint64_t svg_id) = 0;
  virtual Result<std::vector<EntityInfo>> GetByThemeId(const Ctx& ctx, std::uint64_t theme_id) = 0;
  virtual Result<std::vector<EntityInfo>> GetByWidgetId(const Ctx& ctx, std::uint64_t widget_id) = 0;
  virtual Result<std::vector<EntityInfo>> GetFlatTables(const Ctx& ctx, std::uint64_t project_id) = 0;
  // Names "<layer>/HTMLEditor<n>", n the editor's rank in the project by creation time.
  virtual Result<std::vector<EntityInfo>> GetHTMLEditors(const Ctx& ctx, std::uint64_t project_id) = 0;
  virtual Result<std::vector<EntityInfo>> GetPivotTables(const Ctx& ctx, std::uint64_t project_id) = 0;
  // No row: "" and no error.
  virtual Result<std::string> GetProjectName(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<models::Project>> List(const UserContext& ctx, const ProjectListParams& p, OptInt limit,
                                                    OptInt offset) = 0;
  // A page of List and the Count of the same list, read in one statement.
  virtual Result<Page<models::Project>> ListPage(const UserContext& ctx, const ProjectListParams& p, OptInt limit,
                                                 OptInt offset) = 0;
  virtual Status Update(const UserContext& ctx, std::uint64_t id, models::Project& project) = 0;
};

class LayerRepo {
 public:
  virtual ~LayerRepo() = default;
  virtual Result<bool> AlreadyExists(const UserContext& ctx, std::uint64_t skip_id, std::uint64_t project_id,
                                     const std::string& name) = 0;
  virtual Result<std::int64_t> Count(const UserContext& ctx, const LayerListParams& p) = 0;
  // The layer with its items (each with its bindings) and display bindings (with dependencies), and the
  // filter links of its filter items.
  virtual Status Create(const UserContext& ctx, models::Layer& layer) = 0;
  virtual Status CreateBindings(const UserContext& ctx, std::vector<models::SettingsDisplayBinding>& bindings) = 0;
  virtual Status Delete(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<models::Layer> Get(const UserContext& ctx, std::uint64_t id) = 0;
  // No row: 0 and no error.
  virtual Result<std::uint64_t> GetProjectID(const UserContext& ctx, std::uint64_t layer_id) = 0;
  // Each layer with its items and their bindings (no display bindings).
  virtual Result<std::vector<models::Layer>> List(const UserContext& ctx, const LayerListParams& p, OptInt limit,
                                                  OptInt offset) = 0;
  // Holds the project's row until ctx's transaction ends, so that writes of its layer list run one after
  // another; a project that does not exist answers not_found().
  virtual Status LockProject(const UserContext& ctx, std::uint64_t project_id) = 0;
  // The item's filter links as its payload now names them (none unless it is a filter item).
  virtual Status ReplaceFilterLinks(const UserContext& ctx, const models::SettingsItem& item) = 0;
  // The dataset of each saved filter the mirror holds, by filter id (filters it does not hold are left out).
  virtual Result<std::map<std::uint64_t, std::uint64_t>> FilterDatasets(const UserContext& ctx,
                                                                        const Ids& filter_ids) = 0;
  // Replaces the layer's row and children and writes the filter links of its filter items. An item id that
  // is not one of this layer's items fails the update. Atomic when ctx carries a transaction.
  virtual Status Update(const UserContext& ctx, std::uint64_t id, models::Layer& layer) = 0;
  // Writes the layer row's order and update time only; a layer that is gone answers not_found().
  virtual Status UpdateOrder(const UserContext& ctx, std::uint64_t id, std::int64_t order) = 0;
};

// The two callbacks of the saved-filter mirror, of the replication consumer's function types
// (tools/synchronizer/consumer/params.hpp OnEventDeleteFunc, OnEventUpdateFunc): they run on the
// connection of the mirror change's transaction; the update's second value is not used.
using FilterDeleteCallback = std::function<Status(const Ctx&, ::tools::db::Conn&, std::uint64_t)>;
using FilterUpdateCallback =
    std::function<Status(const Ctx&, ::tools::db::Conn&, const nlohmann::json&, const nlohmann::json&)>;

class SettingsItemRepo {
 public:
  virtual ~SettingsItemRepo() = default;
  // The item with its layer record (the layer without children).
  virtual Result<std::pair<models::SettingsItem, models::Layer>> Get(const UserContext& ctx, std::uint64_t id) = 0;
  // Deletes every item linked to the saved filter.
  virtual FilterDeleteCallback SynchronizerDeleteFilter() = 0;
  // Merges the saved filter (without create_date and update_date) into the payload of every linked item
  // whose dont_override is "false".
  virtual FilterUpdateCallback SynchronizerUpdateFilter() = 0;
  virtual Status Update(const UserContext& ctx, std::uint64_t id, models::SettingsItem& item) = 0;
};

class SettingsBindingRepo {
 public:
  virtual ~SettingsBindingRepo() = default;
  // Inserts bindings without id, overwrites existing rows of the others.
  virtual Status Create(const UserContext& ctx, std::vector<models::SettingsBinding>& bindings) = 0;
};

class SettingsItemColumnRepo {
 public:
  virtual ~SettingsItemColumnRepo() = default;
  virtual Status Create(const UserContext& ctx, const std::vector<models::SettingsItemColumn>& rows) = 0;
  virtual Status Delete(const UserContext& ctx, const Ids& settings_item_ids) = 0;
  virtual Status DeleteByColumnId(const UserContext& ctx, std::uint64_t column_id) = 0;
  virtual Status DeleteByTableIdColumnId(const UserContext& ctx, std::uint64_t settings_item_id,
                                         std::uint64_t column_id) = 0;
  virtual Result<Ids> GetTableIdsByColumnId(const UserContext& ctx, std::uint64_t column_id) = 0;
};

// Reads rows one by one; Close (also run by the destructor) ends the read, also after an error.
template <class T>
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual Status Close() = 0;
  virtual bool Next() = 0;
  virtual Result<T> Value() = 0;
};

struct WidgetListParams {
  std::string OrderBy;
  std::string OrderDirection;
  std::string Search;
  std::string Name;
  std::string Description;
  std::optional<Query> query;  // a condition of the caller
  OptIds IncludeIDs;
};

struct UpdateWidgetData {
  std::string Name;
  std::string Description;
  std::string NameAlignment;
  std::string DescriptionAlignment;
  std::optional<std::vector<models::DataOption>> DataOptions;
  ::tools::types::RawJSON ViewOptions;
  std::optional<std::uint64_t> ComponentID;
  bool ComponentChanged = false;
};

class WidgetRepo {
 public:
  virtual ~WidgetRepo() = default;
  // A failing count is an error.
  virtual Result<bool> AlreadyExists(const UserContext& ctx, std::uint64_t skip_id, const std::string& name) = 0;
  virtual Result<std::int64_t> Count(const UserContext& ctx, const WidgetListParams& p) = 0;
  virtual Status Create(const UserContext& ctx, models::Widget& widget) = 0;
  virtual Status Delete(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<models::Widget> Get(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<EntityInfo>> GetByComponentId(const Ctx& ctx, std::uint64_t component_id) = 0;
  // The widgets placed on the project's layers, once per placement, streamed in pages.
  virtual Result<std::unique_ptr<Iterator<models::Widget>>> IterateByProject(const UserContext& ctx,
                                                                             std::uint64_t project_id) = 0;
  virtual Result<std::vector<models::Widget>> List(const UserContext& ctx, const WidgetListParams& p, OptInt limit,
                                                   OptInt offset) = 0;
  // The condition "placed on this layer", for WidgetListParams::query.
  virtual Query QueryWidgetsByLayer(const UserContext& ctx, std::uint64_t layer_id) = 0;
  // nullptr or id 0: the 500 "invalid widget model" with no statement run.
  virtual Status Update(const UserContext& ctx, const models::Widget* widget, const UpdateWidgetData& data) = 0;
  virtual Status UpdateComponentChanged(const UserContext& ctx, std::uint64_t component_id) = 0;
};

struct ComponentListParams {
  OptIds IncludeIDs;
  std::string Search;
  std::string OrderBy;
  std::string OrderDirection;
  std::optional<Query> SubQuery;
};

class ComponentRepo {
 public:
  virtual ~ComponentRepo() = default;
  // A failing count is an error.
  virtual Result<bool> AlreadyExists(const UserContext& ctx, const std::string& name, std::uint64_t skip_id) = 0;
  virtual Result<bool> ContainsDefaultComponent(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<std::int64_t> Count(const UserContext& ctx, const ComponentListParams& p) = 0;
  virtual Status CreateDefaultComponentRef(const UserContext& ctx, const std::string& key) = 0;
  virtual Status Delete(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<models::Component> GetByID(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<std::optional<models::Component>> GetBySystemKey(const UserContext& ctx, const std::string& key) = 0;
  // Takes the transaction-scoped lock of a component name (the context must carry the transaction), so
  // that a name check and the write after it run one at a time per name.
  virtual Status LockName(const UserContext& ctx, const std::string& name) = 0;
  // Unrestricted for a super user, else only system components.
  virtual Query GetDefaultComponentQuery(const UserContext& ctx) = 0;
  virtual Result<std::vector<models::Component>> List(const UserContext& ctx, const ComponentListParams& p,
                                                      OptInt limit, OptInt offset) = 0;
  // A page of List and the Count of the same list, read in one statement.
  virtual Result<Page<models::Component>> ListPage(const UserContext& ctx, const ComponentListParams& p, OptInt limit,
                                                   OptInt offset) = 0;
  // Inserts a record without id, else rewrites that existing row.
  virtual Status Save(const UserContext& ctx, models::Component& component) = 0;
};

struct ThemeListParams {
  OptIds IncludeIDs;
  std::string Search;
  std::string OrderBy;
  std::string OrderDirection;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

class ThemeRepo {
 public:
  virtual ~ThemeRepo() = default;
  virtual Result<std::int64_t> Count(const UserContext& ctx, const ThemeListParams& p) = 0;
  virtual Status Create(const UserContext& ctx, models::Theme& theme) = 0;
  virtual Result<std::vector<models::Theme>> Delete(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<models::Theme> Get(const UserContext& ctx, std::uint64_t id) = 0;
  // Without css and js.
  virtual Result<std::vector<models::Theme>> List(const UserContext& ctx, const ThemeListParams& p) = 0;
  virtual Status Update(const UserContext& ctx, models::Theme& theme) = 0;
};

struct SvgListParams {
  std::string OrderBy;  // a column of view_svg, author included
  std::string OrderDirection;
  std::optional<Query> query;  // not applied
  std::string Search;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  OptIds IncludeIds;
};

class SvgRepo {
 public:
  virtual ~SvgRepo() = default;
  virtual Result<std::int64_t> Count(const UserContext& ctx, const SvgListParams& p) = 0;
  virtual Status Create(const UserContext& ctx, models::Svg& svg) = 0;
  virtual Result<std::vector<models::Svg>> Delete(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<models::Svg> Get(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<models::Svg>> List(const UserContext& ctx, const SvgListParams& p) = 0;
  virtual Status Update(const UserContext& ctx, models::Svg svg) = 0;
};

struct FilterSearchParams {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string Search;
  std::string OrderBy;  // a column of filter_read_only, else refused (400) before any statement
  std::string OrderDirection;
  Ids IncludeIds;  // empty: no condition
};

class FilterRepo {
 public:
  virtual ~FilterRepo() = default;
  virtual Result<std::optional<models::Filter>> GetInProject(const UserContext& ctx, std::uint64_t project_id,
                                                             std::uint64_t filter_id) = 0;
  virtual Result<bool> HasDatasetAccess(const UserContext& ctx, std::uint64_t project_id, std::uint64_t filter_id,
                                        std::uint64_t dataset_id) = 0;
  virtual Result<std::pair<std::vector<models::Filter>, std::int64_t>> ListIfInProject(const UserContext& ctx,
                                                                                       std::uint64_t project_id,
                                                                                       const FilterSearchParams& p) = 0;
};

class WidgetColumnRepo {
 public:
  virtual ~WidgetColumnRepo() = default;
  virtual Status Create(const UserContext& ctx, const std::vector<models::WidgetColumn>& rows) = 0;
  virtual Status Delete(const UserContext& ctx, const Ids& widget_ids) = 0;
  virtual Status DeleteByWidgetIdColumnId(const UserContext& ctx, std::uint64_t widget_id, std::uint64_t column_id) = 0;
  virtual Result<Ids> GetWidgetIdsByColumnId(const UserContext& ctx, std::uint64_t column_id) = 0;
};

using ExtractorPtr = std::shared_ptr<Extractor>;

std::shared_ptr<ProjectRepo> NewProjectRepository(ExtractorPtr db);
// log takes the warnings of payloads that do not decode.
std::shared_ptr<LayerRepo> NewLayerRepository(ExtractorPtr db, std::shared_ptr<const ::tools::logging::Logger> log);
std::shared_ptr<SettingsItemRepo> NewSettingsItemRepository(ExtractorPtr db);
std::shared_ptr<SettingsBindingRepo> NewSettingsBindingRepository(ExtractorPtr db);
std::shared_ptr<SettingsItemColumnRepo> NewSettingsItemColumnRepo(ExtractorPtr db);
std::shared_ptr<WidgetRepo> NewWidgetRepo(ExtractorPtr db);
std::shared_ptr<ComponentRepo> NewComponentRepo(ExtractorPtr db);
std::shared_ptr<ThemeRepo> NewThemeRepo(ExtractorPtr db);
std::shared_ptr<SvgRepo> NewSvgRepo(ExtractorPtr db);
std::shared_ptr<FilterRepo> NewFilterRepository(ExtractorPtr db);
std::shared_ptr<WidgetColumnRepo> NewWidgetColumnRepo(ExtractorPtr db);

// Every metadata repository, built once by the composition root.
struct Repositories {
  std::shared_ptr<ProjectRepo> projects;
  std::shared_ptr<LayerRepo> layers;
  std::shared_ptr<SettingsItemRepo> settings_items;
  std::shared_ptr<SettingsBindingRepo> settings_bindings;
  std::shared_ptr<SettingsItemColumnRepo> settings_item_columns;
  std::shared_ptr<WidgetRepo> widgets;
  std::shared_ptr<ComponentRepo> components;
  std::shared_ptr<ThemeRepo> themes;
  std::shared_ptr<SvgRepo> svgs;
  std::shared_ptr<FilterRepo> filters;
  std::shared_ptr<WidgetColumnRepo> widget_columns;
};
Repositories NewRepositories(const ExtractorPtr& db, std::shared_ptr<const ::tools::logging::Logger> log);

}  // namespace dashboard::internal::repository::db
