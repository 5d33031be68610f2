/*
 * Answers which saved filters a project uses and which datasets those filters reach; it writes
 * nothing. A project uses a filter when one of its layers has an item of type filter whose payload
 * names the filter's id. used_filters builds that rule as a subquery, and the three methods embed
 * it as an id IN condition on filter_read_only. The subquery brings one placeholder of its own, so
 * a caller must pass the project id at the position where the subquery's text lands.
 */
#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/db/rows.hpp"

namespace dashboard::internal::repository::db {

namespace {

constexpr const char* kImpl = "filterRepo";

// A payload value read as a bigint only when it is a JSON whole number that fits: a filter item holding
// text (or anything else) there is left out instead of failing the whole read.
std::string json_bigint(std::string_view path) {
  // The path becomes part of the SQL text, so it must be a constant of the code and never user
  // input. The doubled braces come out single, giving the pattern ^[0-9]{1,18}$. Eighteen digits
  // always fit a bigint, whose largest value has nineteen. CASE keeps the cast behind the test, so
  // 12.5, -3 and the text "7" all give NULL. The row must be aliased s.
  return fmt::format(
      "CASE WHEN jsonb_typeof(s.payload #> '{0}') = 'number' AND s.payload #>> '{0}' ~ '^[0-9]{{1,18}}$' "
      "THEN (s.payload #>> '{0}')::bigint END",
      path);
}

// The saved filters a project uses: the payload id of its filter items. One parameter, the project.
std::string used_filters() {
  // One filter may come out several times, and an item without a usable id gives NULL. Neither
  // disturbs an IN condition, but a NULL in the list would make NOT IN match nothing.
  return fmt::format(
      "SELECT {} FROM project p JOIN layer l ON l.project_id = p.id JOIN settings_item s ON s.layer_id = l.id "
      "WHERE p.id = ? AND s.type = 'filter'",
      json_bigint("{id}"));
}

// The columns a caller may sort by in ListIfInProject. A new column of filter_read_only has to be
// added here before it can be used for ordering.
const std::vector<std::string_view> kFilterColumns = {
    "id",         "create_date",    "update_date",      "name",     "key",
    "position",   "type",           "sub_type",         "action",   "default_value",
    "dataset_id", "view_column_id", "key_column_id",    "order_by", "order_direction",
    "filters",    "custom_select",  "has_default_value"};

class filterRepo final : public FilterRepo {
 public:
  explicit filterRepo(ExtractorPtr db) : db_(::tools::di::NotNil(std::move(db))) {}

  Result<std::optional<models::Filter>> GetInProject(const UserContext& ctx, std::uint64_t project_id,
                                                     std::uint64_t filter_id) override {
    // The parameters follow the placeholders in the text: the filter id comes first, then the
    // project id that the subquery takes.
    auto rs = db_->ExtractDB(ctx).query(
        ctx, fmt::format("SELECT * FROM filter_read_only WHERE id = ? AND id IN ({}) LIMIT 1", used_filters()),
        {filter_id, project_id});
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "GetInProject", "Find"));
    // A filter that does not exist and one that the project does not use give the same empty
    // answer.
    if (rs->rows.empty()) return std::optional<models::Filter>();
    models::Filter f;
    FilterCols cols{f};
    KV_CHECK_WRAP(::db_connector::scan_row(rs->rows.front(), cols), wrap_text(kImpl, "GetInProject", "Find"));
    return std::optional<models::Filter>(std::move(f));
  }

  Result<bool> HasDatasetAccess(const UserContext& ctx, std::uint64_t project_id, std::uint64_t filter_id,
                                std::uint64_t dataset_id) override {
    // A dataset is reachable in two ways: as the saved filter's own dataset, if the project uses
    // the filter, or as the one selected in the payload of a linked item in the project. If filter
    // 7 has dataset 12 and a linked item selects 15, both 12 and 15 give true. The filter and
    // project ids are bound twice, once for each half of the union, and a NULL dataset matches
    // nothing.
    auto row = KV_TRY(db_->ExtractDB(ctx).query_row(
        ctx,
        fmt::format("SELECT EXISTS (SELECT 1 FROM ("
                    "SELECT dataset_id AS ds FROM filter_read_only WHERE id = ? AND id IN ({}) "
                    "UNION SELECT {} FROM entity_settings_item e "
                    "JOIN settings_item s ON s.id = e.settings_item_id JOIN layer l ON l.id = s.layer_id "
                    "WHERE e.entity_type = 'filter' AND e.entity_id = ? AND l.project_id = ?"
                    ") u WHERE u.ds = ?) AS found",
                    used_filters(), json_bigint("{dataset_select,dataset_id}")),
        {filter_id, project_id, filter_id, project_id, dataset_id}));
    return row.get<bool>("found");
  }

  Result<std::pair<std::vector<models::Filter>, std::int64_t>> ListIfInProject(const UserContext& ctx,
                                                                               std::uint64_t project_id,
                                                                               const FilterSearchParams& p) override {
    // The project id is bound together with the subquery's text, so the conditions added later can
    // bring their own parameters without shifting it.
    Query q = Query("filter_read_only").where(fmt::format("id IN ({})", used_filters()), {project_id});
    if (!p.IncludeIds.empty()) q = q.where_in("id", values_of(p.IncludeIds));
    q = ::db_connector::ILikeByKey(q, "name", p.Search);
    // The order field is checked against the table's columns before anything runs.
    Query ordered = KV_TRY(::db_connector::OrderByColumn(q, p.OrderBy, p.OrderDirection, kFilterColumns));
    DB db = db_->ExtractDB(ctx);
    // Counts on q, which has no order or page, so the total covers all matches and not just the
    // rows returned.
    auto total = count(ctx, db, q);
    if (!total) return std::unexpected(wrap(total.error(), kImpl, "ListIfInProject", "Count"));
    auto rs = find(ctx, db, ordered.offset(p.Offset).limit(p.Limit));
    if (!rs) return std::unexpected(wrap(rs.error(), kImpl, "ListIfInProject", "Find"));
    auto filters =
        KV_TRY_WRAP((scan_cols<models::Filter, FilterCols>(*rs)), wrap_text(kImpl, "ListIfInProject", "Find"));
    return std::make_pair(std::move(filters), *total);
  }

 private:
  ExtractorPtr db_;
};

}  // namespace

std::shared_ptr<FilterRepo> NewFilterRepository(ExtractorPtr db) { return std::make_shared<filterRepo>(std::move(db)); }

}  // namespace dashboard::internal::repository::db
