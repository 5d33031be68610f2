/*
 * Stores dataset columns, their calculated formulas and the variables of those formulas in
 * Postgres. Each operation asks the extractor for a handle with the caller's context, runs its SQL
 * there and wraps a database failure with the operation and step that failed. Reads select one
 * shared column list and scan it into models; LoadCalculate is the separate step that attaches
 * formulas and variables to columns already read. Updates write the row first and copy the new
 * values into the caller's model only after that succeeded.
 */
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::column_repo {

namespace se = ::tools::server_errors;
using ::tools::db::id_marks;
using ::tools::db::Params;
using ::tools::db::Value;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

const ::tools::platform::Error kMalformedRequest("malformed repository request");

// Needs the table under the alias c, as both FROM forms in use give it. A NULL formatter is read
// as the bytes of an empty JSON object, so scanning meets no NULL there. \"order\" is quoted
// because it is a reserved word in SQL.
const char* const kColumnSelect =
    "c.id, c.create_date, c.update_date, c.name, c.owner_id, c.field_type, c.base_type, c.path, c.source_path,"
    " c.has_index, c.\"order\", COALESCE(c.formatter, convert_to('{}', 'UTF8')) AS formatter, c.calculate_id";

namespace {

// Model ids are unsigned while the bound value is a signed 64-bit integer, hence the cast.
Value idv(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

// For example, where_failed("Get", "First") gives "column_repo repo Get First failed".
std::string where_failed(std::string_view op, std::string_view step) {
  return fmt::format("column_repo repo {} {} failed", op, step);
}

::tools::platform::Error invalid(const char* message) {
  return se::InternalServerError(message, kMalformedRequest).error();
}

// The column names List hands to OrderByColumn together with the caller's order_by choice.
const std::vector<std::string_view> kOrderColumns = {"name", "base_type", "field_type"};

// Used with a condition on dcr.dataset_id, which drops the columns the LEFT JOIN keeps without a
// reference. A column referenced by two datasets joins to two rows, and that condition picks the
// one wanted.
constexpr const char* kInDataset = "\"column\" c LEFT JOIN dataset_column_ref dcr ON c.id = dcr.column_id";

// calculate_column rows (formula stored as bytes).
struct CalculateRow {
  // Held by reference, so scan_row fills the caller's model directly; the model must outlive this
  // wrapper.
  models::CalculateColumn& c;
  template <class V>
  void columns(V& v) {
    v("id", c.Base.Id);
    v("create_date", c.Base.CreateDate);
    v("update_date", c.Base.UpdateDate);
    v("formula", c.Formula);
    v("save_result", c.SaveResult);
    v("error", c.Error);
  }
};

// Maps calculate_column_variable rows onto the model by column name; the names here must match
// those in LoadCalculate's SELECT.
struct VariableRow {
  models::CalculateColumnVariable& v_;
  template <class V>
  void columns(V& v) {
    v("id", v_.Base.Id);
    v("create_date", v_.Base.CreateDate);
    v("update_date", v_.Base.UpdateDate);
    v("name", v_.Name);
    v("calculate_column_id", v_.CalculateId);
    v("order", v_.Order);
    v("aggregation_func", v_.AggregationFunc);
    v("variable_column_id", v_.VariableColumnId);
  }
};

}  // namespace

// Fills Calculate on the columns that have a CalculateId, with at most two queries however many
// columns there are. The caller passes its own handle, so the reads run where the columns were
// read. Models are assigned last, so an error on the way leaves all of them as they were.
Status LoadCalculate(const Ctx& ctx, const ::db_connector::tx::DB& handle, const std::vector<models::Column*>& columns,
                     bool variables) {
  std::vector<std::uint64_t> ids;
  for (auto* c : columns)
    if (c->CalculateId) ids.push_back(*c->CalculateId);
  // Also guards the SQL: an IN list with nothing in it is a syntax error in Postgres.
  if (ids.empty()) return {};
  Params params;
  auto in = id_marks(ids, params);
  auto rs = KV_TRY(handle.query(
      ctx,
      "SELECT id, create_date, update_date, formula, save_result, COALESCE(error, '') AS error FROM calculate_column"
      " WHERE id IN (" +
          in + ")",
      params));
  std::unordered_map<std::uint64_t, models::CalculateColumn> by_id;
  for (const auto& row : rs.rows) {
    models::CalculateColumn cc;
    CalculateRow r{cc};
    KV_CHECK(::db_connector::scan_row(row, r));
    // Keyed by id so that the variables, and later the columns, find their formula whatever order
    // the rows came in.
    by_id[cc.Base.Id] = std::move(cc);
  }
  if (variables && !by_id.empty()) {
    Params vp;
    auto vin = id_marks(ids, vp);
    // One query fetches the variables of all formulas. Since the loop appends in row order, the
    // sort fixes the order inside each Variables list: rows (formula 3, order 1), (formula 4,
    // order 1), (formula 3, order 2) give formula 3 its variables as 1, 2. The id settles equal
    // orders.
    auto vs = KV_TRY(handle.query(ctx,
                                  "SELECT id, create_date, update_date, name, calculate_column_id, \"order\","
                                  " aggregation_func, variable_column_id FROM calculate_column_variable"
                                  " WHERE calculate_column_id IN (" +
                                      vin + ") ORDER BY \"order\" ASC, id ASC",
                                  vp));
    for (const auto& row : vs.rows) {
      models::CalculateColumnVariable var;
      VariableRow r{var};
      KV_CHECK(::db_connector::scan_row(row, r));
      if (auto it = by_id.find(var.CalculateId); it != by_id.end()) it->second.Variables.push_back(std::move(var));
    }
  }
  // The formula is copied, not moved, because two columns may carry the same CalculateId. A column
  // whose formula row was not found keeps the Calculate it had.
  for (auto* c : columns)
    if (c->CalculateId)
      if (auto it = by_id.find(*c->CalculateId); it != by_id.end()) c->Calculate = it->second;
  return {};
}

namespace {

class repo final : public Repository {
 public:
  // The extractor is checked at construction, so a missing one shows up at wiring time and not at
  // the first query.
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  // The dates come from this process's clock, as insert_row writes them from the model, whereas
  // the calculate inserts use the database's now(). They are set on c before the insert and stay
  // set if it fails; the id is assigned only on success.
  Status Create(const Ctx& ctx, models::Column& c) override {
    const auto now = ::tools::types::UTCTime::now();
    c.Base.CreateDate = c.Base.UpdateDate = now;
    // KV_TRY returns from the lambda, not from Create, so an insert error arrives in st and is
    // wrapped below.
    auto st = ex_->ExtractDB(ctx).with_conn(ctx, [&](::tools::db::Conn& conn) -> Status {
      c.Base.Id = KV_TRY(::db_connector::insert_row(ctx, conn, "\"column\"", c));
      return {};
    });
    if (!st) return fail_wrap(st.error(), where_failed("Create", "Create"));
    return {};
  }

  // Writes the formula row alone; cc.Variables is not stored here. RETURNING brings back the id
  // and dates, which scan_base puts into cc, and that id is what the variables need as their
  // CalculateId.
  Status CreateCalculate(const Ctx& ctx, models::CalculateColumn& cc) override {
    auto row = ex_->ExtractDB(ctx).query_row(ctx,
                                             "INSERT INTO calculate_column (create_date, update_date, formula,"
                                             " save_result, error) VALUES (now(), now(), ?, ?, ?)"
                                             " RETURNING id, create_date, update_date",
                                             {Value::bytes(cc.Formula.Text), cc.SaveResult, cc.Error});
    if (!row) return fail_wrap(row.error(), where_failed("CreateCalculate", "Create"));
    if (auto st = cc.Base.scan_base(*row); !st) return fail_wrap(st.error(), where_failed("CreateCalculate", "Create"));
    return {};
  }

  // A CalculateId of 0 means no formula and is stored as NULL, not as a reference to id 0.
  Status CreateCalculateVariable(const Ctx& ctx, models::CalculateColumnVariable& v) override {
    auto row = ex_->ExtractDB(ctx).query_row(
        ctx,
        "INSERT INTO calculate_column_variable (create_date, update_date, name, calculate_column_id, \"order\","
        " aggregation_func, variable_column_id) VALUES (now(), now(), ?, ?, ?, ?, ?)"
        " RETURNING id, create_date, update_date",
        {v.Name, v.CalculateId ? idv(v.CalculateId) : Value(), v.Order, v.AggregationFunc, Value(v.VariableColumnId)});
    if (!row) return fail_wrap(row.error(), where_failed("CreateCalculateVariable", "Create"));
    if (auto st = v.Base.scan_base(*row); !st)
      return fail_wrap(st.error(), where_failed("CreateCalculateVariable", "Create"));
    return {};
  }

  // The number of deleted rows is not looked at, so an id without a row is no error.
  Status Delete(const Ctx& ctx, std::uint64_t id) override {
    auto r = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM \"column\" WHERE id = ?", {idv(id)});
    if (!r) return fail_wrap(r.error(), where_failed("Delete", "Delete"));
    return {};
  }

  Status DeleteCalculateVariable(const Ctx& ctx, models::CalculateColumnVariable& v) override {
    auto r = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM calculate_column_variable WHERE id = ?", {idv(v.Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("DeleteCalculateVariable", "Delete"));
    return {};
  }

  // Looks the column up by id alone, in whichever dataset it is. CalculateId is filled but the
  // formula itself is not loaded; LoadCalculate does that.
  Result<models::Column> Get(const Ctx& ctx, std::uint64_t id) override {
    auto rs = ex_->ExtractDB(ctx).query(ctx, fmt::format("SELECT {} FROM \"column\" c WHERE c.id = ?", kColumnSelect),
                                        {idv(id)});
    if (!rs) return fail_wrap(rs.error(), where_failed("Get", "First"));
    // query rather than query_row keeps the two outcomes apart: no row is a "not found" service
    // error, a failed statement a wrapped database error.
    if (rs->rows.empty()) return fail(se::NotFound("column in dataset not found").error());
    auto c = ::db_connector::scan_row<models::Column>(rs->rows.front());
    if (!c) return fail_wrap(c.error(), where_failed("Get", "First"));
    return c;
  }

  // The dataset is read first so that an unknown one can be told from an unknown column. The LEFT
  // JOIN keeps a dataset without a local record, whose collection name is then empty.
  Result<ColumnInfo> GetColumnInfo(const Ctx& ctx, std::uint64_t dataset_id, std::uint64_t column_id) override {
    auto db = ex_->ExtractDB(ctx);
    auto ds = db.query(ctx,
                       "SELECT COALESCE(l.collection_name, '') AS collection_name FROM dataset d"
                       " LEFT JOIN dataset_local l ON l.id = d.local_id WHERE d.id = ?",
                       {idv(dataset_id)});
    if (!ds) return fail_wrap(ds.error(), where_failed("GetColumnInfo", "First"));
    if (ds->rows.empty()) return fail(se::NotFound("ColumnInfo not found").error());
    auto rs = db.query(ctx,
                       "SELECT c.id, c.path, c.field_type FROM \"column\" c JOIN dataset_column_ref dcr"
                       " ON dcr.column_id = c.id WHERE dcr.dataset_id = ? AND c.id = ?",
                       {idv(dataset_id), idv(column_id)});
    if (!rs) return fail_wrap(rs.error(), where_failed("GetColumnInfo", "First"));
    // A column outside the dataset is not an error here: the caller gets a default ColumnInfo and
    // has to check for it.
    if (rs->rows.empty()) return ColumnInfo{};
    const auto& row = rs->rows.front();
    ColumnInfo info;
    info.Id = column_id;
    // Name is taken from the column's path, not from its name. A NULL ends as an empty string
    // through the second value_or.
    info.Name = row.get_opt<std::string>("path").value_or(std::nullopt).value_or("");
    info.Type = row.get_opt<std::string>("field_type").value_or(std::nullopt).value_or("");
    info.CollectionName = ds->rows.front().get<std::string>("collection_name").value_or("");
    return info;
  }

  Result<models::Column> GetInDatasetByID(const Ctx& ctx, std::uint64_t dataset_id, std::uint64_t column_id) override {
    auto db = ex_->ExtractDB(ctx);
    auto rs = db.query(ctx,
                       fmt::format("SELECT {} FROM {} WHERE dcr.dataset_id = ? AND dcr.column_id = ? LIMIT 1",
                                   kColumnSelect, kInDataset),
                       {idv(dataset_id), idv(column_id)});
    if (!rs) return fail_wrap(rs.error(), where_failed("GetInDatasetByID", "First"));
    if (rs->rows.empty()) return fail(se::NotFound("column in dataset not found").error());
    auto c = ::db_connector::scan_row<models::Column>(rs->rows.front());
    if (!c) return fail_wrap(c.error(), where_failed("GetInDatasetByID", "First"));
    // The handle of the first query is reused, so the formula and its variables are read in the
    // same transaction, if there is one.
    if (auto st = LoadCalculate(ctx, db, {&*c}, true); !st)
      return fail_wrap(st.error(), where_failed("GetInDatasetByID", "First"));
    return c;
  }

  // An empty ids list means every column of the dataset, not none. The rows come in no defined
  // order, and their formulas are not loaded.
  Result<std::vector<models::Column>> GetInDatasetByIDs(const Ctx& ctx, std::uint64_t dataset_id,
                                                        const std::vector<std::uint64_t>& ids) override {
    // The dataset id has to go in first: placeholders are matched by position, and id_marks
    // appends the column ids after it.
    Params params{idv(dataset_id)};
    std::string sql = fmt::format("SELECT {} FROM {} WHERE dcr.dataset_id = ?", kColumnSelect, kInDataset);
    if (!ids.empty()) sql += " AND dcr.column_id IN (" + id_marks(ids, params) + ")";
    auto rs = ex_->ExtractDB(ctx).query(ctx, sql, params);
    if (!rs) return fail_wrap(rs.error(), where_failed("GetInDatasetByIDs", "Find"));
    // All or nothing: for ids {4, 5, 6} with two rows found the answer is "not found", not a
    // partial list. IN yields a row once even if its id is repeated, so the ids must be distinct.
    // With no ids given, a dataset without columns is "not found" too.
    if (rs->rows.empty() || (!ids.empty() && rs->rows.size() != ids.size()))
      return fail(se::NotFound("columns in dataset not found").error());
    std::vector<models::Column> out;
    for (const auto& row : rs->rows) {
      auto c = ::db_connector::scan_row<models::Column>(row);
      if (!c) return fail_wrap(c.error(), where_failed("GetInDatasetByIDs", "Find"));
      out.push_back(std::move(*c));
    }
    return out;
  }

  Result<ListPage> List(const Ctx& ctx, std::uint64_t dataset_id, const ListParams& p) override {
    auto q = ::db_connector::Query(kInDataset).select(kColumnSelect).where("dcr.dataset_id = ?", {idv(dataset_id)});
    auto ordered = ::db_connector::OrderByColumn(q, p.OrderBy, p.OrderDirection, kOrderColumns);
    // A refused ordering is returned unwrapped, before any SQL runs.
    if (!ordered) return std::unexpected(ordered.error());
    auto db = ex_->ExtractDB(ctx);
    // The count is built before offset and limit are applied, so Total covers the whole dataset:
    // with 25 columns and a limit of 10, Rows holds at most 10 and Total is 25.
    auto count_sql = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto crow = db.query_row(ctx, count_sql.text, count_sql.params);
    if (!crow) return fail_wrap(crow.error(), where_failed("List", "Count"));
    ListPage page;
    page.Total = crow->get<std::int64_t>("count").value_or(0);
    auto sql = ordered->offset(p.Offset).limit(p.Limit).to_sql(::tools::db::Dialect::Postgres);
    auto rs = db.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), where_failed("List", "Find"));
    for (const auto& row : rs->rows) {
      auto c = ::db_connector::scan_row<models::Column>(row);
      if (!c) return fail_wrap(c.error(), where_failed("List", "Find"));
      page.Rows.push_back(std::move(*c));
    }
    return page;
  }

  Status SetErrorCalculate(const Ctx& ctx, models::CalculateColumn* cc, const std::string& text) override {
    // Id 0 marks a model that has not been saved, so there is no row to update; it is refused
    // before the database is asked.
    if (cc == nullptr || cc->Base.Id == 0) return fail(invalid("invalid calculate column model"));
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE calculate_column SET error = ?, update_date = now() WHERE id = ?",
                                      {text, idv(cc->Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("SetErrorCalculate", "Update"));
    cc->Error = text;
    return {};
  }

  // Replaces all the listed fields, so the caller must pass the unchanged ones as well. The owner
  // and the link to the formula are not touched.
  Status Update(const Ctx& ctx, models::Column* c, const UpdateParams& p) override {
    if (c == nullptr || c->Base.Id == 0) return fail(invalid("invalid column model"));
    // Serialized before the statement, so settings that cannot be encoded stop the update with
    // nothing written.
    auto formatter = p.Formatter.to_db();
    if (!formatter) return fail_wrap(formatter.error(), where_failed("Update", "Updates"));
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        "UPDATE \"column\" SET name = ?, field_type = ?, base_type = ?, path = ?, source_path = ?, has_index = ?,"
        " \"order\" = ?, formatter = ?, update_date = now() WHERE id = ?",
        {p.Name, p.FieldType, static_cast<std::int64_t>(p.BaseType), p.Path, p.SourcePath,
         static_cast<std::int64_t>(p.HasIndex), p.Order, *formatter, idv(c->Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("Update", "Updates"));
    // Reached only after the write succeeded, so a failure leaves the model with its old values.
    // The new update_date is in the row alone; c->Base.UpdateDate keeps what was loaded.
    c->Name = p.Name;
    c->FieldType = p.FieldType;
    c->BaseType = p.BaseType;
    c->Path = p.Path;
    c->SourcePath = p.SourcePath;
    c->HasIndex = p.HasIndex;
    c->Order = p.Order;
    c->Formatter = p.Formatter;
    return {};
  }

  // Changes the formula and the save flag but not the stored error text, which SetErrorCalculate
  // handles, nor the variables, which have their own calls.
  Status UpdateCalculate(const Ctx& ctx, models::CalculateColumn* cc, const UpdateCalculateParams& p) override {
    if (cc == nullptr || cc->Base.Id == 0) return fail(invalid("invalid calculate column model"));
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE calculate_column SET formula = ?, save_result = ?, update_date = now() WHERE id = ?",
        {Value::bytes(p.Formula.Text), p.SaveResult, idv(cc->Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("UpdateCalculate", "Updates"));
    cc->Formula = p.Formula;
    cc->SaveResult = p.SaveResult;
    return {};
  }

  // Writes the formatter alone, so unlike Update it cannot overwrite the column's other fields
  // with stale values.
  Status UpdateFormatter(const Ctx& ctx, models::Column* c, const models::ColumnFormatSettings& f) override {
    if (c == nullptr || c->Base.Id == 0) return fail(invalid("invalid column model"));
    auto formatter = f.to_db();
    if (!formatter) return fail_wrap(formatter.error(), where_failed("UpdateFormatter", "Update"));
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE \"column\" SET formatter = ?, update_date = now() WHERE id = ?",
                                      {*formatter, idv(c->Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("UpdateFormatter", "Update"));
    c->Formatter = f;
    return {};
  }

 private:
  // Kept instead of a database handle because the right handle depends on each call's context,
  // which may carry a transaction.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewColumnRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::column_repo
