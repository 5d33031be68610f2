/*
 * Reads and writes the project table, finds the projects that use an svg, theme or widget, and
 * lists a project's tables and text editors. Count, List and ListPage share one filter builder, so
 * a total and its pages select the same rows. Create and Update recompute the search text which
 * that filter matches against. The object holds only the extractor and asks it for a handle on
 * each call.
 */
#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/db/rows.hpp"

namespace dashboard::internal::repository::db {

namespace {

constexpr const char* kImpl = "projectRepo";

// Name "Sales" with description "Q1 Report" gives "sales q1 report", so one search phrase can span
// the end of the name and the start of the description.
std::string project_search(const models::Project& p) { return ::db_connector::to_lower(p.name + " " + p.description); }

Query list_query(const ProjectListParams& p) {
  Query q = p.query ? *p.query : Query("project");
  // A caller's query may carry conditions without a table; a table already set is kept.
  if (q.table_name().empty()) q = q.table("project");
  q = ::db_connector::InByKey(q, "owner_id", p.Owners);
  q = ::db_connector::ILikeByKey(q, "name", p.Name);
  q = ::db_connector::ILikeByKey(q, "description", p.Description);
  q = ::db_connector::ILikeByKey(q, "search", p.Search);
  q = ::db_connector::InByKey(q, "id", p.IncludeIDs);
  return q;
}

Query page_query(const ProjectListParams& p, OptInt limit, OptInt offset) {
  Query q = ::db_connector::OrderBy(list_query(p), p.OrderBy, p.OrderDirection);
  // This tests presence, not value: a limit of 0 reaches the query as 0, and only an absent one
  // skips the call.
  if (limit) q = q.limit(*limit);
  if (offset) q = q.offset(*offset);
  return q;
}

Result<std::vector<EntityInfo>> entity_rows(const Ctx& ctx, const DB& db, std::string_view op, std::string_view sql,
                                            const ::tools::db::Params& params) {
  auto rs = db.query(ctx, sql, params);
  if (!rs) return std::unexpected(wrap(rs.error(), kImpl, op, "Scan"));
  return scan_all<EntityInfo>(*rs);
}

class projectRepo final : public ProjectRepo {
 public:
  explicit projectRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  Result<bool> AlreadyExists(const UserContext& ctx, std::uint64_t skip_id, const std::string& name) override {
    // The id condition lets a project keep its own name: with skip_id 7, row 7 is ignored. The
    // count locks nothing, so the answer describes only the moment it ran.
    auto n = count(ctx, db_->ExtractDB(ctx), Query("project").where("id <> ? AND name = ?", {skip_id, name}));
    if (!n) return std::unexpected(wrap(n.error(), kImpl, "AlreadyExists", "Count"));
    return *n > 0;
  }

  Result<std::int64_t> Count(const UserContext& ctx, const ProjectListParams& p) override {
    return KV_TRY_WRAP(count(ctx, db_->ExtractDB(ctx), list_query(p)), wrap_text(kImpl, "Count", "Count"));
  }

  Status Create(const UserContext& ctx, models::Project& project) override {
    // The search text and dates have to be in place before insert_one reads the columns. One now()
    // call serves both dates, so a new row starts with them equal.
    project.search = project_search(project);
    project.create_date = project.update_date = ::tools::types::UTCTime::now();
    ProjectCols cols{project};
    auto id = insert_one(ctx, db_->ExtractDB(ctx), "project", cols);
    if (!id) return std::unexpected(check_constraint(id.error()));
    project.id = *id;
    return {};
  }

  Status Delete(const UserContext& ctx, const Ids& ids) override {
    return delete_ids(ctx, db_->ExtractDB(ctx), "project", ids, kImpl);
  }

  Result<models::Project> Get(const UserContext& ctx, std::uint64_t id) override {
    return get_by_id<models::Project, ProjectCols>(ctx, db_->ExtractDB(ctx), "project", id, kImpl, "Get");
  }

  Result<std::vector<EntityInfo>> GetBySvgId(const Ctx& ctx, std::uint64_t svg_id) override {
    // Each item that uses the svg gives one joined row. GROUP BY folds them, so three items in two
    // layers of project 7 yield a single entry.
    return entity_rows(ctx, db_->ExtractDB(ctx), "GetBySvgId",
                       "SELECT p.id, p.name FROM project p JOIN layer l ON l.project_id = p.id "
                       "JOIN settings_item s ON s.layer_id = l.id WHERE s.svg_id = ? GROUP BY p.id, p.name",
                       {svg_id});
  }

  Result<std::vector<EntityInfo>> GetByThemeId(const Ctx& ctx, std::uint64_t theme_id) override {
    return entity_rows(ctx, db_->ExtractDB(ctx), "GetByThemeId", "SELECT id, name FROM project WHERE theme_id = ?",
                       {theme_id});
  }

  Result<std::vector<EntityInfo>> GetByWidgetId(const Ctx& ctx, std::uint64_t widget_id) override {
    return entity_rows(ctx, db_->ExtractDB(ctx), "GetByWidgetId",
                       "SELECT p.id, p.name FROM project p JOIN layer l ON l.project_id = p.id "
                       "JOIN settings_item s ON s.layer_id = l.id WHERE s.widget_id = ? GROUP BY p.id, p.name",
                       {widget_id});
  }

  Result<std::vector<EntityInfo>> GetFlatTables(const Ctx& ctx, std::uint64_t project_id) override {
    return tables(ctx, "GetFlatTables", project_id, "table");
  }

  Result<std::vector<EntityInfo>> GetPivotTables(const Ctx& ctx, std::uint64_t project_id) override {
    return tables(ctx, "GetPivotTables", project_id, "aggregate");
  }

  Result<std::vector<EntityInfo>> GetHTMLEditors(const Ctx& ctx, std::uint64_t project_id) override {
    // The window has no PARTITION BY, so numbers run across all layers: editors made in layers A,
    // B, A become A/HTMLEditor1, B/HTMLEditor2, A/HTMLEditor3. WHERE applies first, so other items
    // take no number, and removing an editor shifts the later ones down. s.id settles equal dates.
    // COALESCE is needed because || with a NULL layer name would make the whole name NULL.
    return entity_rows(ctx, db_->ExtractDB(ctx), "GetHTMLEditors",
                       "SELECT s.id, COALESCE(l.name, '') || '/HTMLEditor' || "
                       "row_number() OVER (ORDER BY s.create_date, s.id) AS name "
                       "FROM layer l JOIN settings_item s ON s.layer_id = l.id "
                       "WHERE l.project_id = ? AND s.type = 'text' AND s.payload->>'editorType' = '1'",
                       {project_id});
  }

  Result<std::string> GetProjectName(const UserContext& ctx, std::uint64_t id) override {
    auto rs = db_->ExtractDB(ctx).query(ctx, "SELECT name FROM project WHERE id = ?", {id});
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "GetProjectName", "Pluck"));
    if (rs->rows.empty()) return std::string();
    auto name = KV_TRY(rs->rows.front().get_opt<std::string>("name"));
    return name.value_or("");
  }

  Result<std::vector<models::Project>> List(const UserContext& ctx, const ProjectListParams& p, OptInt limit,
                                            OptInt offset) override {
    auto rs = find(ctx, db_->ExtractDB(ctx), page_query(p, limit, offset));
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "List", "Find"));
    // The inner parentheses keep the comma in the template argument list from splitting the
    // macro's argument in two.
    return KV_TRY_WRAP((scan_cols<models::Project, ProjectCols>(*rs)), wrap_text(kImpl, "List", "Find"));
  }

  Result<Page<models::Project>> ListPage(const UserContext& ctx, const ProjectListParams& p, OptInt limit,
                                         OptInt offset) override {
    auto rs = find_page(ctx, db_->ExtractDB(ctx), page_query(p, limit, offset));
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "ListPage", "Find"));
    // The total is not the size of rows: 45 matching projects read with limit 20 give 20 rows and
    // total 45.
    Page<models::Project> out{.total = rs->total};
    out.rows = KV_TRY_WRAP((scan_cols<models::Project, ProjectCols>(rs->rows)), wrap_text(kImpl, "ListPage", "Find"));
    return out;
  }

  Status Update(const UserContext& ctx, std::uint64_t id, models::Project& project) override {
    project.id = id;
    project.search = project_search(project);
    project.update_date = ::tools::types::UTCTime::now();
    ProjectCols cols{project};
    auto n = update_one(ctx, db_->ExtractDB(ctx), "project", cols, id);
    if (!n) return std::unexpected(wrap(check_constraint(n.error()), kImpl, "Update", "Save"));
    // An update that matches no row is not an SQL error, so only the zero count reveals a missing
    // project.
    if (*n == 0) return std::unexpected(not_found());
    return {};
  }

 private:
  Result<std::vector<EntityInfo>> tables(const Ctx& ctx, std::string_view op, std::uint64_t project_id,
                                         const char* method) {
    // The #>> operator reads the nested key as text. A payload without dataOption.method gives
    // NULL, which equals nothing, so that item appears in neither the flat nor the pivot list. A
    // table without a name stays listed, with an empty one.
    return entity_rows(ctx, db_->ExtractDB(ctx), op,
                       "SELECT s.id, COALESCE(s.payload->>'name', '') AS name FROM layer l "
                       "JOIN settings_item s ON s.layer_id = l.id WHERE l.project_id = ? AND s.type = 'table' "
                       "AND s.payload#>>'{dataOption,method}' = ?",
                       {project_id, method});
  }

  ExtractorPtr db_;
};

}  // namespace

std::shared_ptr<ProjectRepo> NewProjectRepository(ExtractorPtr db) {
  return std::make_shared<projectRepo>(std::move(db));
}

}  // namespace dashboard::internal::repository::db
