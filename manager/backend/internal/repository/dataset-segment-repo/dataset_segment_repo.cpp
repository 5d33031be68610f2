/*
 * Builds the SQL that stores and reads dataset segments and their column links, and turns rows and
 * database errors into models and answers. Each call asks the extractor for a handle by its
 * context. Create and Update write the segment row first and its links second, on one connection.
 * Get and List map rows with scan, then fill the columns with one further query. Errors pass
 * through check_constraint where a table rule can refuse the write, and are wrapped with the
 * method and step that failed.
 */
#include "manager/backend/internal/repository/dataset-segment-repo/dataset_segment_repo.hpp"

#include <map>

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/db-connector/row_mapping.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"

namespace manager::internal::repository::dataset_segment_repo {

namespace se = ::tools::server_errors;
using ::tools::db::Params;
using ::tools::db::Value;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

// The allow-list that List hands to OrderByColumn, so a name added here must be a real column of
// dataset_segment. The views point at string literals and stay valid for the whole run.
const std::vector<std::string_view>& ListColumns() {
  static const std::vector<std::string_view> cols = {"name", "description", "create_date", "update_date"};
  return cols;
}

namespace {

// Shared by Get and List and read by name in scan. A column dropped here raises no error there:
// its member just keeps the default.
constexpr const char* kSegmentColumns =
    "id, create_date, update_date, dataset_id, name, description, \"temporary\", sort, filters";

// PostgreSQL integers are signed, so ids are bound as signed 64-bit values and must not exceed
// 9223372036854775807.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

// failed("Get", "First") gives "dataset_segment_repo segmentRepo Get First failed".
std::string failed(const char* method, const char* step) {
  return fmt::format("dataset_segment_repo segmentRepo {} {} failed", method, step);
}

// The 400 answers of the table's own rules; any other error unchanged.
Error check_constraint(const Error& e) {
  const auto* db = e.find<::tools::db::DbError>();
  // Errors that did not come from the database, such as a failed value conversion, leave here as
  // they came.
  if (db == nullptr) return e;
  // Rules are told apart by constraint name, so renaming one in the schema without changing it
  // here turns its 400 into an ordinary failure.
  if (db->unique_violation() && db->constraint == "uk_dataset_segment_name") {
    // The field's error; the database's text stays with the source, for the log only.
    auto taken = se::ServiceError("dataset", "Dataset segment already exist", "Choose unique name", 400);
    taken.ValidationErrors = {{"name", se::ValidationErrorField{"name", "exists", ""}}};
    taken.Errors = {{"name", {{"key", "exists"}, {"condition", ""}}}};
    return taken.with_source(e);
  }
  if (db->foreign_key_violation() && db->constraint == "fk_dataset_segment_dataset")
    return se::ServiceError("dataset", "Dataset not exist", "Choose existed dataset", 400).with_source(e);
  if (db->foreign_key_violation() && db->constraint == "fk_dataset_segment_ref_column")
    return se::ServiceError("dataset", "Columns not exist", "Choose another columns", 400).with_source(e);
  return e;
}

// An empty list is stored as JSON null and read back empty.
template <class L>
Result<Value> list_value(const L& l) {
  // Cast with ?::jsonb, this text becomes JSON null, which is not SQL NULL: an IS NULL test on the
  // column is false for it.
  if (l.Items.empty()) return Value(std::string("null"));
  return l.to_db();
}

Result<models::DatasetSegment> scan(const ::tools::db::Row& row) {
  models::DatasetSegment s;
  KV_CHECK(s.Base.scan_base(row));
  auto read = [&](const char* col, auto& member) -> Status {
    const Value* v = row.find(col);
    // A missing column or SQL NULL leaves the member at its default instead of failing the whole
    // row.
    if (v == nullptr || v->is_null()) return {};
    return ::db_connector::row_detail::read_value(*v, member);
  };
  KV_CHECK(read("dataset_id", s.DatasetId));
  KV_CHECK(read("name", s.Name));
  KV_CHECK(read("description", s.Description));
  KV_CHECK(read("temporary", s.Temporary));
  KV_CHECK(read("sort", s.Sort));
  KV_CHECK(read("filters", s.Filters));
  return s;
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  // The row with the given id is left out, so a segment saved under its own name does not collide
  // with itself. The name is compared across all datasets. The answer holds only for the moment of
  // the query; the unique constraint decides on the write.
  Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) override {
    auto rs = ex_->ExtractDB(ctx).query(ctx, "SELECT 1 FROM dataset_segment WHERE id <> ? AND name = ? LIMIT 1",
                                        {id_value(id), name});
    if (!rs) return fail_wrap(rs.error(), failed("AlreadyExists", "Count"));
    return !rs->empty();
  }

  Result<std::int64_t> Count(const Ctx& ctx, const SegmentListParams& p) override {
    // IncludeTmp plays no part here. With 5 lasting and 2 temporary segments Count gives 7, while
    // List without IncludeTmp reports a total of 5.
    auto q = ::db_connector::ILikeByKey(base(p), "name", p.Search);
    auto sql = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto row = ex_->ExtractDB(ctx).query_row(ctx, sql.text, sql.params);
    if (!row) return fail_wrap(row.error(), failed("Count", "Count"));
    auto n = row->get<std::int64_t>("count");
    if (!n) return fail_wrap(n.error(), failed("Count", "Count"));
    return *n;
  }

  Status Create(const Ctx& ctx, models::DatasetSegment& s) override {
    // KV_TRY and KV_CHECK inside the lambda return from the lambda only, so every failed step ends
    // up in st and is translated and wrapped once below.
    auto st = ex_->ExtractDB(ctx).with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      auto sort = KV_TRY(list_value(s.Sort));
      auto filters = KV_TRY(list_value(s.Filters));
      auto row = KV_TRY(c.query_row(ctx,
                                    "INSERT INTO dataset_segment (create_date, update_date, dataset_id, name,"
                                    " description, \"temporary\", sort, filters) VALUES (now(), now(), ?, ?, ?, ?,"
                                    " ?::jsonb, ?::jsonb) RETURNING id, create_date, update_date",
                                    {id_value(s.DatasetId), s.Name, s.Description, s.Temporary, sort, filters}));
      // Must come before link, which takes the segment id from s.Base.
      KV_CHECK(s.Base.scan_base(row));
      return link(ctx, c, s);
    });
    if (!st) return fail_wrap(check_constraint(st.error()), failed("Create", "Create"));
    return {};
  }

  Status Delete(const Ctx& ctx, std::optional<std::uint64_t> dataset_id,
                const std::vector<std::uint64_t>& ids) override {
    // Ends before a condition is built, so the DELETE below is not sent without ids to narrow it.
    if (ids.empty()) return {};
    std::vector<Value> values;
    for (auto id : ids) values.push_back(id_value(id));
    ::db_connector::Query q = ::db_connector::Query().where_in("id", values);
    // Ids that belong to another dataset are passed over without an error.
    if (dataset_id) q = q.where("dataset_id = ?", {id_value(*dataset_id)});
    auto cond = q.where_sql(::tools::db::Dialect::Postgres);
    auto n = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM dataset_segment WHERE " + cond.text, cond.params);
    if (!n) return fail_wrap(n.error(), failed("Delete", "Delete"));
    return {};
  }

  // The comparison is strict: with a lifetime of 3600, a segment created at 10:00:00 goes once the
  // time is past 11:00:00, not at that very moment.
  Status DeleteExpiredSegments(const Ctx& ctx, std::int64_t lifetime) override {
    auto n = ex_->ExtractDB(ctx).exec(
        ctx,
        "DELETE FROM dataset_segment WHERE \"temporary\" = true AND now() - create_date > make_interval(secs => ?)",
        {lifetime});
    if (!n) return fail_wrap(n.error(), failed("DeleteExpiredSegments", "Delete"));
    return {};
  }

  // The age is cut to whole seconds, so the wait is rounded up and does not end early: at a
  // lifetime of 3600, an age of 3599.8 counts as 3599 and gives a wait of 1. An age of 4000 gives
  // -400, already due. Equal ages go to the lowest id.
  Result<Closest> FindClosestEntityToDelete(const Ctx& ctx, std::int64_t lifetime) override {
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "SELECT id, trunc(EXTRACT(epoch FROM (now() - create_date)))::bigint AS max_age FROM dataset_segment"
        " WHERE \"temporary\" = true ORDER BY max_age DESC, id LIMIT 1");
    if (!rs) return fail_wrap(rs.error(), failed("FindClosestEntityToDelete", "Scan"));
    // Having none left is an answer, not a failure, so the 404 goes out without the wrapper.
    if (rs->empty()) return std::unexpected(se::NotFound("no temporary segments left").error());
    auto id = rs->rows[0].get<std::uint64_t>("id");
    auto age = rs->rows[0].get<std::int64_t>("max_age");
    if (!id || !age) return fail_wrap(!id ? id.error() : age.error(), failed("FindClosestEntityToDelete", "Scan"));
    return Closest{*id, lifetime - *age};
  }

  Result<models::DatasetSegment> Get(const Ctx& ctx, std::uint64_t dataset_id, std::uint64_t id) override {
    // One handle serves both queries, so the columns are read in the same transaction as the
    // segment when the context carries one.
    auto h = ex_->ExtractDB(ctx);
    auto rs = h.query(
        ctx, fmt::format("SELECT {} FROM dataset_segment WHERE dataset_id = ? AND id = ? LIMIT 1", kSegmentColumns),
        {id_value(dataset_id), id_value(id)});
    if (!rs) return fail_wrap(rs.error(), failed("Get", "First"));
    if (rs->empty()) return std::unexpected(se::NotFound("segment not found").error());
    auto s = scan(rs->rows[0]);
    if (!s) return fail_wrap(s.error(), failed("Get", "First"));
    std::vector<models::DatasetSegment*> one = {&*s};
    if (auto st = load_columns(ctx, h, one); !st) return fail_wrap(st.error(), failed("Get", "First"));
    return s;
  }

  Result<ListPage> List(const Ctx& ctx, const SegmentListParams& p, std::optional<std::int64_t> limit,
                        std::optional<std::int64_t> offset, bool with_columns) override {
    auto q = base(p);
    if (!p.IncludeTmp) q = q.where("\"temporary\" = false");
    q = ::db_connector::ILikeByKey(q, "name", p.Search);
    auto h = ex_->ExtractDB(ctx);
    ListPage page;
    // Counted before order, limit and offset are added. With 45 matches, limit 20 and offset 40,
    // the total is 45 and the page has 5 rows.
    auto counting = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto count = h.query_row(ctx, counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), failed("List", "Count"));
    auto total = count->get<std::int64_t>("count");
    if (!total) return fail_wrap(total.error(), failed("List", "Count"));
    page.total = *total;

    // A name outside ListColumns() is refused here instead of reaching the SQL text.
    auto ordered = ::db_connector::OrderByColumn(q.select(kSegmentColumns), p.OrderBy, p.OrderDirection, ListColumns());
    if (!ordered) return fail_wrap(ordered.error(), failed("List", "Find"));
    // Breaks ties, so rows with equal sort values keep one order from page to page: of two equal
    // dates, id 7 comes before id 4.
    auto paged = ordered->order("id DESC");
    if (limit) paged = paged.limit(*limit);
    if (offset) paged = paged.offset(*offset);
    auto sql = paged.to_sql(::tools::db::Dialect::Postgres);
    auto rs = h.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), failed("List", "Find"));
    for (const auto& row : rs->rows) {
      auto s = scan(row);
      if (!s) return fail_wrap(s.error(), failed("List", "Find"));
      page.rows.push_back(std::move(*s));
    }
    if (with_columns) {
      std::vector<models::DatasetSegment*> all;
      // Pointers are taken only after the loop above has filled page.rows, as push_back may move
      // the elements.
      for (auto& s : page.rows) all.push_back(&s);
      if (auto st = load_columns(ctx, h, all); !st) return fail_wrap(st.error(), failed("List", "Find"));
    }
    return page;
  }

  Status Update(const Ctx& ctx, std::uint64_t id, models::DatasetSegment& s) override {
    auto st = ex_->ExtractDB(ctx).with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      auto sort = KV_TRY(list_value(s.Sort));
      auto filters = KV_TRY(list_value(s.Filters));
      // dataset_id and the temporary flag are not among the columns set: the stored ones stay,
      // whatever s holds.
      auto updated =
          c.exec(ctx,
                 "UPDATE dataset_segment SET update_date = now(), name = ?, description = ?, sort = ?::jsonb,"
                 " filters = ?::jsonb WHERE id = ?",
                 {s.Name, s.Description, sort, filters, id_value(id)});
      if (!updated) return fail_wrap(check_constraint(updated.error()), failed("Update", "Updates"));
      // The old links go first because link only adds: without this, columns taken out of the
      // segment would stay linked. An empty column list thus clears them all.
      auto removed = c.exec(ctx, "DELETE FROM dataset_segment_column_ref WHERE dataset_segment_id = ?", {id_value(id)});
      if (!removed) return fail_wrap(removed.error(), failed("Update", "Replace"));
      // link reads the id from the record, so the id argument replaces whatever the caller left
      // there.
      s.Base.Id = id;
      if (auto linked = link(ctx, c, s); !linked)
        return fail_wrap(check_constraint(linked.error()), failed("Update", "Replace"));
      return {};
    });
    // The steps inside have already wrapped their errors with their own names, so no wrapper is
    // added here.
    return st;
  }

 private:
  // The base query on the table: the access-narrowed one when given.
  static ::db_connector::Query base(const SegmentListParams& p) {
    return p.SubQuery ? p.SubQuery->table("dataset_segment") : ::db_connector::Query("dataset_segment");
  }

  // Writes all links in one INSERT. Segment 9 with columns 3 and 4 gives "(?, ?), (?, ?)" and the
  // values 9, 3, 9, 4. Conflicts are ignored, so a column listed twice raises no unique violation.
  // Errors return unwrapped for the callers' check_constraint.
  static Status link(const Ctx& ctx, ::tools::db::Conn& c, const models::DatasetSegment& s) {
    // VALUES without a row is not valid SQL, so a segment without columns must stop here.
    if (s.Columns.empty()) return {};
    std::string marks;
    Params values;
    for (const auto& col : s.Columns) {
      marks += marks.empty() ? "(?, ?)" : ", (?, ?)";
      values.push_back(id_value(s.Base.Id));
      values.push_back(id_value(col.Base.Id));
    }
    auto n = c.exec(ctx,
                    "INSERT INTO dataset_segment_column_ref (dataset_segment_id, column_id) VALUES " + marks +
                        " ON CONFLICT DO NOTHING",
                    values);
    if (!n) return std::unexpected(n.error());
    return {};
  }

  // Loads the columns of all given segments with one query and hands each row to its segment
  // through by_id. Columns are appended, so pass freshly scanned segments, or they would show
  // twice. They come in order of column id, not in the order they were saved.
  static Status load_columns(const Ctx& ctx, ::db_connector::tx::DB& h,
                             const std::vector<models::DatasetSegment*>& segments) {
    if (segments.empty()) return {};
    std::vector<Value> ids;
    std::map<std::uint64_t, models::DatasetSegment*> by_id;
    for (auto* s : segments) {
      ids.push_back(id_value(s->Base.Id));
      by_id[s->Base.Id] = s;
    }
    auto cond = ::db_connector::Query().where_in("r.dataset_segment_id", ids).where_sql(::tools::db::Dialect::Postgres);
    auto rs = KV_TRY(h.query(ctx,
                             fmt::format("SELECT r.dataset_segment_id AS segment_id, {} FROM dataset_segment_column_ref"
                                         " r JOIN \"column\" c ON c.id = r.column_id WHERE {} ORDER BY c.id",
                                         column_repo::kColumnSelect, cond.text),
                             cond.params));
    for (const auto& row : rs.rows) {
      auto sid = KV_TRY(row.get<std::uint64_t>("segment_id"));
      auto col = KV_TRY(::db_connector::scan_row<models::Column>(row));
      if (auto it = by_id.find(sid); it != by_id.end()) it->second->Columns.push_back(std::move(col));
    }
    return {};
  }

  // Holds no handle between calls: each method extracts one from its context, so the same
  // repository works inside and outside a transaction.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewDatasetSegmentRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::dataset_segment_repo
