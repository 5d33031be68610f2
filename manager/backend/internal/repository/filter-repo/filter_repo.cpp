/*
 * Stores filters in PostgreSQL and reads them back with the records they refer to. Each public
 * method takes its handle from the extractor with the caller's context. written turns a model into
 * column names and values for Create and Update, and scan_all turns rows back into models. preload
 * and load_owners then fill in datasets, columns and owners with one look-up for each kind instead
 * of one for each row. LockName holds its lock until the transaction ends, so a caller can check a
 * name with AlreadyExists and save it under that lock.
 */
#include "manager/backend/internal/repository/filter-repo/filter_repo.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/db-connector/row_mapping.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"

namespace manager::internal::repository::filter_repo {

namespace se = ::tools::server_errors;
using ::tools::db::Params;
using ::tools::db::Value;
using ::tools::platform::fail_wrap;

// The names List accepts for sorting. The list is built once and lives as long as the program, so
// references and views into it stay valid.
const std::vector<std::string_view>& ListColumns() {
  static const std::vector<std::string_view> cols = {"id",
                                                     "create_date",
                                                     "update_date",
                                                     "owner_id",
                                                     "name",
                                                     "key",
                                                     "position",
                                                     "type",
                                                     "sub_type",
                                                     "action",
                                                     "default_value",
                                                     "has_default_value",
                                                     "dataset_id",
                                                     "view_column_id",
                                                     "key_column_id",
                                                     "order_by",
                                                     "order_direction",
                                                     "filters",
                                                     "custom_select",
                                                     "author"};
  return cols;
}

namespace {

// Shared by the reads and by the RETURNING of Delete, so each name must exist both in the filter
// table and in view_filter. List adds author itself, as that is read from the view.
constexpr const char* kFilterColumns =
    "id, create_date, update_date, owner_id, name, key, position, type, sub_type, action, default_value,"
    " has_default_value, dataset_id, view_column_id, key_column_id, order_by, order_direction, filters,"
    " custom_select";

// Bound as a signed 64-bit number, so an id keeps its value up to 2^63 - 1.
Value id_value(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

// failed("List", "Count") gives "filter_repo repo List Count failed".
std::string failed(const char* method, const char* step) {
  return fmt::format("filter_repo repo {} {} failed", method, step);
}

template <class T>
Result<std::vector<T>> scan_all(const ::tools::db::QueryResult& rs) {
  std::vector<T> out;
  out.reserve(rs.size());
  // The first row that cannot be read ends the call with its error, so no partial list is
  // returned.
  for (const auto& row : rs.rows) out.push_back(KV_TRY(::db_connector::scan_row<T>(row)));
  return out;
}

// The written columns of a filter in the order of kFilterColumns without id and the dates.
struct Written {
  // names[i] belongs to values[i]; the two must grow together, because the statements pair them by
  // position.
  std::vector<std::string> names;
  Params values;
};
Result<Written> written(const models::Filter& f) {
  ::db_connector::row_detail::Writer w;
  ::db_connector::row_detail::walk(const_cast<models::Filter&>(f), w);
  // The status must be checked before the names and values are used, as a failed walk may have
  // left them incomplete.
  KV_CHECK(w.status);
  Written out;
  for (std::size_t i = 0; i < w.names.size(); ++i) {
    const auto& n = w.names[i];
    // These three are handled by the statements themselves: Create gets them from the database,
    // and Update sets the dates and matches the id on its own.
    if (n == "id" || n == "create_date" || n == "update_date") continue;
    // The record keeps 0 for a dataset or view column not given; the table keeps NULL.
    if ((n == "dataset_id" || n == "view_column_id") && w.values[i].as_uint64().value_or(1) == 0) w.values[i] = Value();
    out.names.push_back(n);
    out.values.push_back(std::move(w.values[i]));
  }
  return out;
}

// Quoting keeps a column name such as "key" or "position" from being read as part of the SQL
// syntax.
std::string ident(const std::string& name) { return ::tools::db::quote_ident(::tools::db::Dialect::Postgres, name); }

class repo final : public Repository {
 public:
  repo(std::shared_ptr<::db_connector::tx::Extractor> e, std::shared_ptr<users_repo::Repository> users)
      : ex_(::tools::di::NotNil(std::move(e))), users_(::tools::di::NotNil(std::move(users))) {}

  Result<models::Filter> GetWithPreloads(const Ctx& ctx, std::uint64_t id) override {
    auto h = ex_->ExtractDB(ctx);
    auto rs = h.query(ctx, fmt::format("SELECT {} FROM filter WHERE id = ? LIMIT 1", kFilterColumns), {id_value(id)});
    if (!rs) return fail_wrap(rs.error(), failed("GetWithPreloads", "First"));
    // Returned without a step text, so the 404 service error reaches the caller as it is.
    if (rs->empty()) return std::unexpected(se::ServiceError(se::kNotFound, "", "", 404).error());
    auto f = ::db_connector::scan_row<models::Filter>(rs->rows[0]);
    if (!f) return fail_wrap(f.error(), failed("GetWithPreloads", "First"));
    // preload takes a list of pointers, so the single filter is passed as a list of one and filled
    // in place inside f.
    std::vector<models::Filter*> one = {&*f};
    if (auto st = preload(ctx, h, one); !st) return fail_wrap(st.error(), failed("GetWithPreloads", "Preload"));
    return f;
  }

  // The count and the page are built from the same conditions, so total covers the search and the
  // id limit but not Limit and Offset.
  Result<ListPage> List(const Ctx& ctx, const ListParams& p) override {
    ::db_connector::Query q = p.SubQuery ? p.SubQuery->table("view_filter") : ::db_connector::Query("view_filter");
    // An empty list means no limit by id, not an empty result.
    if (!p.IncludeIds.empty()) {
      std::vector<Value> ids;
      for (auto id : p.IncludeIds) ids.push_back(id_value(id));
      q = q.where("id IN (?)", {ids});
    }
    q = ::db_connector::ILikeByKey(q, "name", p.Search);

    auto h = ex_->ExtractDB(ctx);
    ListPage page;
    // Built before order, limit and offset are added to q, so the count covers all matching rows.
    auto counting = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto count = h.query_row(ctx, counting.text, counting.params);
    if (!count) return fail_wrap(count.error(), failed("List", "Count"));
    auto total = count->get<std::int64_t>("count");
    if (!total) return fail_wrap(total.error(), failed("List", "Count"));
    page.total = *total;

    // Only a listed column name enters the statement; anything else keeps the default order.
    const auto& cols = ListColumns();
    auto listed = std::find(cols.begin(), cols.end(), p.OrderBy);
    // The direction must be exactly ASC, DESC or empty. With "asc" even a listed column is dropped
    // and the default order is used.
    if (p.OrderBy.empty() || listed == cols.end() ||
        (!p.OrderDirection.empty() && p.OrderDirection != "ASC" && p.OrderDirection != "DESC")) {
      q = q.order("create_date DESC");
    } else {
      // The name is taken from the list and quoted, not copied from the request.
      q = q.order(p.OrderDirection.empty() ? ident(std::string(*listed))
                                           : ident(std::string(*listed)) + " " + p.OrderDirection);
    }
    // The id comes last as a tie-break, so rows with equal sort values keep one order from page to
    // page. Sorting by name ASC gives ORDER BY "name" ASC, id DESC.
    auto sql = q.select(std::string(kFilterColumns) + ", author")
                   .order("id DESC")
                   .limit(p.Limit)
                   .offset(p.Offset)
                   .to_sql(::tools::db::Dialect::Postgres);
    auto rs = h.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), failed("List", "Find"));
    auto rows = scan_all<models::ViewFilter>(*rs);
    if (!rows) return fail_wrap(rows.error(), failed("List", "Find"));
    page.rows = std::move(*rows);

    // Datasets and columns are loaded only when ids were asked for; owners are loaded for every
    // list. The pointers refer into page.rows, which must not grow or move while preload runs.
    if (!p.IncludeIds.empty()) {
      std::vector<models::Filter*> filters;
      for (auto& r : page.rows) filters.push_back(&r.Filter);
      if (auto st = preload(ctx, h, filters); !st) return fail_wrap(st.error(), failed("List", "Preload"));
    }
    if (auto st = load_owners(ctx, page.rows); !st) return fail_wrap(st.error(), failed("List", "Owner"));
    return page;
  }

  Result<models::Filter> Create(const Ctx& ctx, models::Filter f) override {
    auto w = written(f);
    if (!w) return fail_wrap(w.error(), failed("Create", "Create"));
    // Each piece starts with a comma because it follows the two date columns: name and key give
    // (create_date, update_date, "name", "key") VALUES (now(), now(), ?, ?).
    std::string names, marks;
    for (std::size_t i = 0; i < w->names.size(); ++i) {
      names += ", " + ident(w->names[i]);
      marks += ", ?";
    }
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("INSERT INTO filter (create_date, update_date{}) VALUES (now(), now(){}) RETURNING id,"
                    " create_date, update_date",
                    names, marks),
        w->values);
    if (!rs) return fail_wrap(rs.error(), failed("Create", "Create"));
    if (rs->empty()) return fail_wrap(::tools::platform::Error("no row returned"), failed("Create", "Create"));
    // Copies the generated id and both dates into f, so the caller gets the record as stored.
    if (auto st = f.Base.scan_base(rs->rows[0]); !st) return fail_wrap(st.error(), failed("Create", "Create"));
    return f;
  }

  Result<models::Filter> Update(const Ctx& ctx, std::uint64_t id, models::Filter f) override {
    // The id argument wins over whatever id the record carries.
    f.Base.Id = id;
    auto w = written(f);
    if (!w) return fail_wrap(w.error(), failed("Update", "Save"));
    std::string sets;
    for (const auto& n : w->names) sets += ", " + ident(n) + " = ?";
    Params values = std::move(w->values);
    // The creation date is written back from the record, so the caller must pass one that holds
    // the stored date, or the row's date changes.
    auto created = f.Base.CreateDate.to_db();
    if (!created) return fail_wrap(created.error(), failed("Update", "Save"));
    // The values are bound by position: first the SET columns, then create_date, then the id for
    // WHERE.
    values.push_back(std::move(*created));
    values.push_back(id_value(id));
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        fmt::format("UPDATE filter SET update_date = now(){}, create_date = ? WHERE id = ? RETURNING update_date",
                    sets),
        values);
    if (!rs) return fail_wrap(rs.error(), failed("Update", "Save"));
    // An id with no row is not an error here: f goes back with the update date it came with.
    if (!rs->empty()) {
      if (auto st = f.Base.scan_base(rs->rows[0]); !st) return fail_wrap(st.error(), failed("Update", "Save"));
    }
    return f;
  }

  Result<std::vector<models::Filter>> Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    // No ids means nothing to delete, so no statement is sent.
    if (ids.empty()) return std::vector<models::Filter>{};
    std::vector<Value> values;
    for (auto id : ids) values.push_back(id_value(id));
    auto cond = ::db_connector::Query().where_in("id", values).where_sql(::tools::db::Dialect::Postgres);
    // RETURNING hands back the rows as they were when removed. Ids without a row are simply absent
    // from the result.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx, fmt::format("DELETE FROM filter WHERE {} RETURNING {}", cond.text, kFilterColumns), cond.params);
    if (!rs) return fail_wrap(rs.error(), failed("Delete", "Delete"));
    auto rows = scan_all<models::Filter>(*rs);
    if (!rows) return fail_wrap(rows.error(), failed("Delete", "Delete"));
    return rows;
  }

  Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) override {
    // The filter's own id is excluded, so saving it under its present name is no clash.
    auto rs =
        ex_->ExtractDB(ctx).query(ctx, "SELECT 1 FROM filter WHERE id <> ? AND name = ? LIMIT 1", {id_value(id), name});
    if (!rs) return fail_wrap(rs.error(), failed("AlreadyExists", "Count"));
    return !rs->empty();
  }

  Status LockName(const Ctx& ctx, const std::string& name) override {
    auto h = ex_->ExtractDB(ctx);
    // The lock lasts until commit or rollback. Outside a transaction it would end with the
    // statement and protect nothing.
    if (!h.is_transaction()) return ::tools::platform::fail("filter_repo repo LockName: no transaction");
    // Two keys: the first sets filter names apart from other uses, the second stands for the name.
    // Names with the same hash only wait for each other.
    auto rs = h.query(ctx, "SELECT pg_advisory_xact_lock(hashtext('filter'), hashtext(?))", {name});
    if (!rs) return fail_wrap(rs.error(), failed("LockName", "Lock"));
    return {};
  }

 private:
  // Dataset (without associations), view column and key column of each filter.
  Status preload(const Ctx& ctx, ::db_connector::tx::DB& h, const std::vector<models::Filter*>& filters) {
    std::vector<Value> datasets, columns;
    for (const auto* f : filters) {
      // An id of 0 means not given and is left out of the query.
      if (f->DatasetSelect.DatasetId) datasets.push_back(id_value(f->DatasetSelect.DatasetId));
      if (f->DatasetSelect.ViewColumnId) columns.push_back(id_value(f->DatasetSelect.ViewColumnId));
      if (f->DatasetSelect.KeyColumnId) columns.push_back(id_value(*f->DatasetSelect.KeyColumnId));
    }
    // Filters with the same dataset or column share one object, so a change made through one is
    // seen through the others.
    std::map<std::uint64_t, std::shared_ptr<models::Dataset>> by_dataset;
    std::map<std::uint64_t, std::shared_ptr<models::Column>> by_column;
    if (!datasets.empty()) {
      auto sql = ::db_connector::Query("dataset").where_in("id", datasets).to_sql(::tools::db::Dialect::Postgres);
      auto rs = KV_TRY(h.query(ctx, sql.text, sql.params));
      for (auto& d : KV_TRY(scan_all<models::Dataset>(rs)))
        by_dataset[d.Base.Id] = std::make_shared<models::Dataset>(std::move(d));
    }
    if (!columns.empty()) {
      // column is a reserved word in PostgreSQL, so the table name is quoted.
      auto sql = ::db_connector::Query("\"column\" c")
                     .select(column_repo::kColumnSelect)
                     .where_in("c.id", columns)
                     .to_sql(::tools::db::Dialect::Postgres);
      auto rs = KV_TRY(h.query(ctx, sql.text, sql.params));
      for (auto& c : KV_TRY(scan_all<models::Column>(rs)))
        by_column[c.Base.Id] = std::make_shared<models::Column>(std::move(c));
    }
    for (auto* f : filters) {
      auto& ds = f->DatasetSelect;
      // A referenced record that was not found is not an error; the pointer keeps the value it
      // had.
      if (auto it = by_dataset.find(ds.DatasetId); it != by_dataset.end()) ds.Dataset = it->second;
      if (auto it = by_column.find(ds.ViewColumnId); it != by_column.end()) ds.ViewColumn = it->second;
      if (ds.KeyColumnId)
        if (auto it = by_column.find(*ds.KeyColumnId); it != by_column.end()) ds.KeyColumn = it->second;
    }
    return {};
  }

  Status load_owners(const Ctx& ctx, std::vector<models::ViewFilter>& rows) {
    std::vector<std::uint64_t> ids;
    // Collects each owner once, so ten rows of one owner ask for a single id.
    for (const auto& r : rows)
      if (r.Filter.OwnerId && std::find(ids.begin(), ids.end(), *r.Filter.OwnerId) == ids.end())
        ids.push_back(*r.Filter.OwnerId);
    // Without owners the users repository is not called at all.
    if (ids.empty()) return {};
    auto users = KV_TRY(users_->GetByIds(ctx, &ids));
    std::map<std::uint64_t, std::shared_ptr<models::Users>> by_id;
    for (auto& u : users) by_id[u.Base.Id] = std::make_shared<models::Users>(std::move(u));
    // Rows of one owner share the same Users object, and a row whose owner was not found keeps its
    // Owner as it was.
    for (auto& r : rows)
      if (r.Filter.OwnerId)
        if (auto it = by_id.find(*r.Filter.OwnerId); it != by_id.end()) r.Filter.Owner = it->second;
    return {};
  }

  std::shared_ptr<::db_connector::tx::Extractor> ex_;
  std::shared_ptr<users_repo::Repository> users_;
};

}  // namespace

std::shared_ptr<Repository> NewFilterRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                          std::shared_ptr<users_repo::Repository> users) {
  return std::make_shared<repo>(std::move(extractor), std::move(users));
}

}  // namespace manager::internal::repository::filter_repo
