/*
 * Runs the SQL for data sources and their field rows against PostgreSQL and turns the rows into
 * models. Most methods ask the extractor for a handle from the context on each call, so the
 * context decides which connection or transaction the statement runs on; IterateFields and
 * UpdateFieldValue take the handle from their caller instead. Failures come back as error values
 * wrapped with the method's name in most places, and a single-row lookup without a match answers a
 * NotFound error. Owners are not joined in SQL: GetByIDWitnOwner and ListView read their rows
 * first and then fill Owner through load_owners on the same handle.
 */
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"

#include <vector>

#include <map>
#include <set>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/db-connector/row_mapping.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::repository::datasource_repo {

using ::tools::db::id_values;

namespace pf = ::tools::platform;

namespace {

// Holds no state between calls other than the extractor. Ids are uint64 in the interface and
// signed 64-bit in the database, hence the casts wherever an id is bound or read.
class repo final : public Repository {
 public:
  // NotNil rejects a missing extractor here, so the methods can dereference extractor_ without a
  // check of their own.
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> extractor)
      : extractor_(::tools::di::NotNil(std::move(extractor))) {}

  // Run this inside a transaction on the handle: row locks taken by "for update" last until the
  // transaction ends, so outside of one they are gone before the callbacks run. The statement has
  // no ORDER BY, so callbacks must not rely on an order.
  Status IterateFields(const Ctx& ctx, const ::db_connector::tx::DB& handle, const FieldCallback& cb) override {
    // A default-constructed handle has no connection to query, so it is answered with an error
    // before the handle is used.
    if (handle.empty())
      return pf::fail(pf::Error("sql: database is closed").wrap("datasource_repo repo IterateFields DB failed"));
    // Reading everything first releases the result before the first callback, so an update of a row
    // never waits on the still-open reading statement.
    auto rs = handle.query(ctx, "select * from datasource_field for update");
    if (!rs) return std::unexpected(rs.error().wrap("datasource_repo repo IterateFields Query failed"));
    std::vector<models::DatasourceField> fields;
    fields.reserve(rs->size());
    // All rows are converted before any callback runs, so one unreadable row fails the call while
    // nothing has been changed yet.
    for (const auto& row : rs->rows) {
      auto f = models::DatasourceField::scan(row);
      if (!f) return std::unexpected(f.error().wrap("datasource_repo repo IterateFields ScanRows failed"));
      fields.push_back(std::move(*f));
    }
    // The converted copies are enough from here on; dropping the raw rows avoids holding the whole
    // table twice during the callbacks.
    rs->rows.clear();
    for (const auto& f : fields) {
      if (auto s = cb(f); !s)
        return std::unexpected(s.error().wrap("datasource_repo repo IterateFields callback failed"));
    }
    return {};
  }

  // The value is written exactly as given, so the caller passes the stored form. Only a failed
  // statement is reported; the number of rows touched is not looked at.
  Status UpdateFieldValue(const Ctx& ctx, const ::db_connector::tx::DB& handle, std::uint64_t field_id,
                          const std::string& value) override {
    auto r = handle.exec(ctx, "UPDATE datasource_field SET value = ? WHERE id = ?", {value, field_id});
    if (!r) return std::unexpected(r.error().wrap("datasource_repo repo UpdateFieldValue Update failed"));
    return {};
  }

  // COALESCE turns a NULL name, comment or plug-in into an empty string, so the plain string reads
  // below succeed. owner_id stays nullable, because "no owner" must remain distinguishable from an
  // id.
  Result<models::Datasource> GetByID(const Ctx& ctx, std::uint64_t id) override {
    auto rs = extractor_->ExtractDB(ctx).query(
        ctx,
        "SELECT id, create_date, update_date, COALESCE(name, '') AS name, COALESCE(comment, '') AS comment,"
        " COALESCE(plugin_name, '') AS plugin_name, owner_id FROM datasource WHERE id = ?",
        {static_cast<std::int64_t>(id)});
    if (!rs) return std::unexpected(rs.error().wrap("datasource_repo repo GetByID First failed"));
    if (rs->rows.empty()) {
      return pf::fail_with(::tools::server_errors::NotFound("datasource not found"));
    }
    const auto& row = rs->rows.front();
    models::Datasource d;
    auto rid = row.get<std::int64_t>("id");
    auto name = row.get<std::string>("name");
    auto comment = row.get<std::string>("comment");
    auto plugin = row.get<std::string>("plugin_name");
    // Two levels of result: the outer one fails when the column can't be read, the inner one is
    // empty when the column is NULL. The check below tests the outer level, so a source without an
    // owner passes it and simply leaves OwnerId unset.
    auto owner = row.get_opt<std::int64_t>("owner_id");
    if (!rid || !name || !comment || !plugin || !owner)
      return pf::fail("datasource_repo repo GetByID First failed: bad row");
    d.Base.Id = static_cast<std::uint64_t>(*rid);
    d.Name = *name;
    d.Comment = *comment;
    d.PluginName = *plugin;
    if (*owner) d.OwnerId = static_cast<std::uint64_t>(**owner);
    // create_date and update_date are in the select list for this call; no other line of the
    // method reads them.
    if (auto st = d.Base.scan_base(row); !st)
      return std::unexpected(st.error().wrap("datasource_repo repo GetByID First failed"));
    return d;
  }

  // An unknown data source gives an empty vector, not an error, since no row matches.
  Result<std::vector<models::DatasourceField>> GetFields(const Ctx& ctx, std::uint64_t datasource_id) override {
    auto rs =
        extractor_->ExtractDB(ctx).query(ctx, "SELECT * FROM datasource_field WHERE datasource_id = ? ORDER BY id",
                                         {static_cast<std::int64_t>(datasource_id)});
    if (!rs) return std::unexpected(rs.error().wrap("datasource_repo repo GetFields Find failed"));
    std::vector<models::DatasourceField> out;
    for (const auto& row : rs->rows) {
      auto f = models::DatasourceField::scan(row);
      if (!f) return std::unexpected(f.error().wrap("datasource_repo repo GetFields Find failed"));
      out.push_back(std::move(*f));
    }
    return out;
  }

  // Both dates come from the database clock, and any id or dates in the record are ignored.
  // RETURNING hands back the generated id in the same statement, so no second query is needed to
  // find the new row.
  Result<std::uint64_t> Create(const Ctx& ctx, const models::Datasource& ds) override {
    ::tools::db::Value owner;
    // Without an owner the default Value is bound, so no made-up id such as 0 reaches the column.
    if (ds.OwnerId) owner = ::tools::db::Value(static_cast<std::int64_t>(*ds.OwnerId));
    auto row = extractor_->ExtractDB(ctx).query_row(
        ctx,
        "INSERT INTO datasource (create_date, update_date, name, comment, plugin_name, owner_id)"
        " VALUES (now(), now(), ?, ?, ?, ?) RETURNING id",
        {ds.Name, ds.Comment, ds.PluginName, owner});
    if (!row) return std::unexpected(row.error().wrap("datasource_repo repo Create Create failed"));
    auto id = row->get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error().wrap("datasource_repo repo Create Create failed"));
    return static_cast<std::uint64_t>(*id);
  }

  // The datasource_id argument decides the parent; ID and DatasourceId inside each field are
  // ignored. Each field is a statement of its own and the loop stops at the first failure, so a
  // caller who needs all or nothing must pass a context that carries a transaction.
  Status CreateFields(const Ctx& ctx, std::uint64_t datasource_id,
                      const std::vector<models::DatasourceField>& fields) override {
    auto db = extractor_->ExtractDB(ctx);
    for (const auto& f : fields) {
      auto r = db.exec(ctx, "INSERT INTO datasource_field (datasource_id, name, value) VALUES (?, ?, ?)",
                       {static_cast<std::int64_t>(datasource_id), f.Name, f.EncryptedValue});
      if (!r) return std::unexpected(r.error().wrap("datasource_repo repo CreateFields Create failed"));
    }
    return {};
  }

  // Excluding the given id lets a source keep its own name on an update: with id 5 named "Sales",
  // asking for (5, "Sales") gives false, while (0, "Sales") gives true. The comparison is
  // case-sensitive.
  Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) override {
    auto row = extractor_->ExtractDB(ctx).query_row(
        ctx, "select exists(select id from datasource where id != ? and name = ?) AS found",
        {static_cast<std::int64_t>(id), name});
    if (!row) return std::unexpected(row.error().wrap("datasource_repo repo AlreadyExists Scan failed"));
    auto found = row->get<bool>("found");
    if (!found) return std::unexpected(found.error().wrap("datasource_repo repo AlreadyExists Scan failed"));
    return *found;
  }

  // Only the id of the record is used. Deleting an id that has no row is not reported as an error.
  Status Delete(const Ctx& ctx, const models::Datasource& ds) override {
    auto r = extractor_->ExtractDB(ctx).exec(ctx, "DELETE FROM datasource WHERE id = ?",
                                             {static_cast<std::int64_t>(ds.Base.Id)});
    if (!r) return std::unexpected(r.error().wrap("datasource_repo repo Delete Delete failed"));
    return {};
  }

  // Compares the number of matching rows with the number of ids given. For {3, 8} with both rows
  // present the count is 2 and the answer true; for {3, 3} the IN list matches one row, 1 differs
  // from 2, and the answer is false. Callers should therefore remove duplicates first.
  Result<bool> ExistsByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return true;
    auto q = ::db_connector::Query("datasource").where("id IN (?)", {id_values(ids)});
    auto sql = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto row = extractor_->ExtractDB(ctx).query_row(ctx, sql.text, sql.params);
    if (!row) return std::unexpected(row.error());
    auto n = first_int(*row);
    if (!n) return std::unexpected(n.error());
    return *n == static_cast<std::int64_t>(ids.size());
  }

  // The join gives one entry per matching groups_rights row, whatever right that row grants, and
  // in no fixed order. A group without rights gets an empty list.
  Result<std::vector<models::EntityInfo>> GetByGroupId(const Ctx& ctx, std::uint64_t group_id) override {
    constexpr const char* kContext = "datasource_repo repo GetByGroupId Scan failed";
    auto rs = extractor_->ExtractDB(ctx).query(
        ctx,
        "SELECT datasource.id, datasource.name FROM datasource JOIN groups_rights"
        " ON groups_rights.entity_type = 'datasource' AND groups_rights.entity_id = datasource.id"
        " WHERE groups_rights.group_id = ?",
        {static_cast<std::int64_t>(group_id)});
    if (!rs) return pf::fail_wrap(rs.error(), kContext);
    std::vector<models::EntityInfo> out;
    for (const auto& row : rs->rows) {
      models::EntityInfo e;
      if (auto st = ::db_connector::scan_row(row, e); !st) return pf::fail_wrap(st.error(), kContext);
      out.push_back(std::move(e));
    }
    return out;
  }

  // Uses the same handle for the source and its owner, so both reads belong to the same
  // transaction when the context carries one.
  Result<models::Datasource> GetByIDWitnOwner(const Ctx& ctx, std::uint64_t id) override {
    constexpr const char* kContext = "datasource_repo repo GetByIDWitnOwner First failed";
    auto db = extractor_->ExtractDB(ctx);
    auto rs = db.query(ctx, "SELECT * FROM datasource WHERE id = ?", {static_cast<std::int64_t>(id)});
    if (!rs) return pf::fail_wrap(rs.error(), kContext);
    if (rs->rows.empty()) return pf::fail_with(::tools::server_errors::NotFound("datasource not found"));
    models::Datasource d;
    if (auto st = ::db_connector::scan_row(rs->rows.front(), d); !st) return pf::fail_wrap(st.error(), kContext);
    // load_owners works on pointers to records, so a single record is passed as a list of one and
    // d is filled in place.
    std::vector<models::Datasource*> one{&d};
    if (auto st = load_owners(ctx, db, one); !st) return pf::fail_wrap(st.error(), kContext);
    return d;
  }

  // The result can't be matched to ids by position: rows come in id order, an unknown id leaves no
  // gap and a repeated id yields one row. For {9, 4, 9, 77} without a row 77 the answer holds 4
  // and 9.
  Result<std::vector<models::Datasource>> GetByIDs(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    constexpr const char* kContext = "datasource_repo repo GetByIds Find failed";
    std::vector<models::Datasource> out;
    if (ids.empty()) return out;
    auto sql = ::db_connector::Query("datasource")
                   .where("id IN (?)", {id_values(ids)})
                   .order("id")
                   .to_sql(::tools::db::Dialect::Postgres);
    auto rs = extractor_->ExtractDB(ctx).query(ctx, sql.text, sql.params);
    if (!rs) return pf::fail_wrap(rs.error(), kContext);
    for (const auto& row : rs->rows) {
      models::Datasource d;
      if (auto st = ::db_connector::scan_row(row, d); !st) return pf::fail_wrap(st.error(), kContext);
      out.push_back(std::move(d));
    }
    return out;
  }

  // Both ids must match, so a field of another source is answered just like one that doesn't
  // exist.
  Result<models::DatasourceField> GetFieldByID(const Ctx& ctx, std::uint64_t datasource_id,
                                               std::uint64_t field_id) override {
    auto rs = extractor_->ExtractDB(ctx).query(
        ctx, "SELECT * FROM datasource_field WHERE datasource_id = ? AND id = ?",
        {static_cast<std::int64_t>(datasource_id), static_cast<std::int64_t>(field_id)});
    if (!rs) return pf::fail_wrap(rs.error(), "datasource_repo repo GetFieldByID First failed");
    if (rs->rows.empty()) return pf::fail_with(::tools::server_errors::NotFound("datasource field not found"));
    auto f = models::DatasourceField::scan(rs->rows.front());
    if (!f) return pf::fail_wrap(f.error(), "datasource_repo repo GetFieldByID First failed");
    return f;
  }

  // Builds one filtered query and uses it twice: first for the total, then with order, offset and
  // limit for the page. Filters must be added before the count, otherwise Total and Rows would
  // describe different sets.
  Result<ListViewPage> ListView(const Ctx& ctx, const ListViewParams& p) override {
    ::db_connector::Query q = p.SubQuery ? *p.SubQuery : ::db_connector::Query();
    // Sets the table on the caller's restriction, so the conditions in SubQuery have to fit the
    // columns of view_datasource.
    q = q.table("view_datasource");
    // Tests whether the list is present, not whether it has entries: an absent list means no
    // plug-in filter, an empty one still adds the condition and matches nothing.
    if (p.IncludePlugins) q = ::db_connector::InByKey(q, "plugin_name", p.IncludePlugins);
    q = ::db_connector::ILikeByKey(q, "name", p.Name);
    auto db = extractor_->ExtractDB(ctx);
    auto count_sql = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto crow = db.query_row(ctx, count_sql.text, count_sql.params);
    if (!crow) return pf::fail_wrap(crow.error(), "datasource_repo repo ListView Count failed");
    auto total = first_int(*crow);
    if (!total) return pf::fail_wrap(total.error(), "datasource_repo repo ListView Count failed");
    ListViewPage page;
    page.Total = *total;
    // Offset and limit appear only here, so with 45 matches, offset 30 and limit 30 the page has
    // 15 rows while Total stays 45.
    auto sql = ::db_connector::OrderBy(q, p.OrderBy, p.OrderDirection)
                   .offset(p.Offset)
                   .limit(p.Limit)
                   .to_sql(::tools::db::Dialect::Postgres);
    auto rs = db.query(ctx, sql.text, sql.params);
    if (!rs) return pf::fail_wrap(rs.error(), "datasource_repo repo ListView Find failed");
    page.Rows.reserve(rs->rows.size());
    for (const auto& row : rs->rows) {
      models::ViewDatasource v;
      if (auto st = ::db_connector::scan_row(row, v); !st)
        return pf::fail_wrap(st.error(), "datasource_repo repo ListView Find failed");
      page.Rows.push_back(std::move(v));
    }
    // Pointers are taken only after Rows is complete, because a push_back that reallocates would
    // leave earlier pointers dangling.
    std::vector<models::Datasource*> records;
    for (auto& r : page.Rows) records.push_back(&r.Record);
    if (auto st = load_owners(ctx, db, records); !st)
      return pf::fail_wrap(st.error(), "datasource_repo repo ListView Find failed");
    return page;
  }

  // Sends all fields as one VALUES list, which a single statement both updates from and inserts
  // from, so either all of it takes effect or none. Example for source 1: {id 5, "host"} owned by
  // 1 is updated, {id 0, "port"} is inserted, and {id 9, "password"} owned by source 2 matches
  // neither branch and changes nothing, without an error.
  Status SaveFields(const Ctx& ctx, const std::vector<models::DatasourceField>& fields) override {
    // An empty list would leave VALUES without a row, which is not valid SQL.
    if (fields.empty()) return {};
    // New rows are inserted; a known id is updated only where it belongs to the named data source.
    std::string sql = "WITH input(id, datasource_id, name, value) AS (VALUES ";
    ::tools::db::Params params;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The casts are needed because PostgreSQL otherwise takes bare parameters in a VALUES list
      // as text, and text does not compare with the bigint ids. The four values pushed below must
      // keep the order of the input column list.
      sql += i ? ", (?::bigint, ?::bigint, ?::text, ?::text)" : "(?::bigint, ?::bigint, ?::text, ?::text)";
      params.emplace_back(static_cast<std::int64_t>(fields[i].ID));
      params.emplace_back(static_cast<std::int64_t>(fields[i].DatasourceId));
      params.emplace_back(fields[i].Name);
      params.emplace_back(fields[i].EncryptedValue);
    }
    // PostgreSQL runs a data-modifying WITH branch even when the main statement never reads from
    // it, so the update happens although the INSERT selects from input alone.
    sql +=
        "), updated AS (UPDATE datasource_field AS f SET name = input.name, value = input.value FROM input"
        " WHERE input.id <> 0 AND f.id = input.id AND f.datasource_id = input.datasource_id RETURNING f.id)"
        " INSERT INTO datasource_field (datasource_id, name, value)"
        " SELECT datasource_id, name, value FROM input WHERE id = 0";
    auto r = extractor_->ExtractDB(ctx).exec(ctx, sql, params);
    if (!r) return pf::fail_wrap(r.error(), "datasource_repo repo SaveFields Save failed");
    return {};
  }

  // Overwrites the whole row, so pass a record that was loaded before and then changed: a field
  // left empty is stored empty, an unset owner replaces the present one, and create_date is taken
  // from the record.
  Status UpdateAll(const Ctx& ctx, const models::Datasource& ds) override {
    ::tools::db::Value owner;
    if (ds.OwnerId) owner = ::tools::db::Value(static_cast<std::int64_t>(*ds.OwnerId));
    // The stored creation date must convert to a database value; if it can't, the call ends before
    // anything is written.
    auto created = ds.Base.CreateDate.to_db();
    if (!created) return pf::fail_wrap(created.error(), "datasource_repo repo UpdateAll Save failed");
    auto r = extractor_->ExtractDB(ctx).exec(
        ctx,
        "UPDATE datasource SET create_date = ?, update_date = now(), name = ?, comment = ?, plugin_name = ?,"
        " owner_id = ? WHERE id = ?",
        {*created, ds.Name, ds.Comment, ds.PluginName, owner, static_cast<std::int64_t>(ds.Base.Id)});
    if (!r) return pf::fail_wrap(r.error(), "datasource_repo repo UpdateAll Save failed");
    return {};
  }

 private:
  // Reads the count by position, so it does not depend on the column name that to_count_sql
  // chooses.
  static Result<std::int64_t> first_int(const ::tools::db::Row& row) {
    if (row.size() == 0) return pf::fail("no count column");
    return row[0].as_int64();
  }

  // Sets Owner of each record from the live users (one statement for all).
  static Status load_owners(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& db,
                            const std::vector<models::Datasource*>& records) {
    // The set folds repeated owners: records owned by 4, 4 and 7 lead to one query for two ids.
    // Records without an owner add nothing, and if none has one the query is skipped.
    std::set<std::uint64_t> ids;
    for (const auto* r : records) {
      if (r->OwnerId) ids.insert(*r->OwnerId);
    }
    if (ids.empty()) return {};
    auto sql = ::db_connector::Query("view_alive_user")
                   .where("id IN (?)", {id_values(std::vector<std::uint64_t>(ids.begin(), ids.end()))})
                   .to_sql(::tools::db::Dialect::Postgres);
    auto rs = db.query(ctx, sql.text, sql.params);
    if (!rs) return std::unexpected(rs.error());
    std::map<std::uint64_t, models::Users> users;
    for (const auto& row : rs->rows) {
      models::Users u;
      KV_CHECK(::db_connector::scan_row(row, u));
      users.emplace(u.Base.Id, std::move(u));
    }
    for (auto* r : records) {
      if (!r->OwnerId) continue;
      // An owner missing from view_alive_user has no entry in the map, so Owner is left as it was.
      // The user is copied rather than moved because several records can share one owner.
      if (auto it = users.find(*r->OwnerId); it != users.end()) r->Owner = it->second;
    }
    return {};
  }

 public:
 private:
  // Shared with whoever created the repository and, after the constructor, never null.
  std::shared_ptr<::db_connector::tx::Extractor> extractor_;
};

}  // namespace

// The one way to obtain a repo from outside, since the class is local to this source file.
std::shared_ptr<Repository> NewDatasourceRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::datasource_repo
