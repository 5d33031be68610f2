/*
 * Stores datasets with the records that hang on them (local row, fields, joins, join columns,
 * columns, locks) and reads them back. Reads work in two stages: a statement fetches the dataset
 * rows, then load fetches the associations chosen in Preloads for all those datasets together and
 * attaches them by id. Whole records are written through write_carried, which writes a parent
 * before its children because they store its generated id. Loading is tracked in dataset.state and
 * the collection names of dataset_local: StartLoading claims a dataset, UpdateState records the
 * outcome, and the reject methods end loads that will not finish. Restriction calls are forwarded
 * to a second repository built on the same extractor.
 */
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::internal::repository::dataset_repo {

namespace se = ::tools::server_errors;
using ::tools::db::id_marks;
using ::tools::db::Params;
using ::tools::db::Value;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using users_repo::QueryEntityInfo;

// Handed to OrderByColumn as the sort columns for list, so a new sortable column of the dataset
// table has to be added here.
const std::vector<std::string_view> kDatasetOrderColumns = {
    "id",           "create_date",   "update_date",   "last_update_data",       "name",     "comment",
    "state",        "error_message", "datasource_id", "column_index",           "owner_id", "count",
    "dataset_type", "local_id",      "internal",      "data_access_restriction"};

// Sort columns for ListView. The last three, datasource_name, datasource_type and author, are not
// in the dataset list above, so the two lists cannot stand in for each other.
const std::vector<std::string_view> kViewOrderColumns = {"id",
                                                         "create_date",
                                                         "update_date",
                                                         "last_update_data",
                                                         "name",
                                                         "comment",
                                                         "state",
                                                         "error_message",
                                                         "datasource_id",
                                                         "column_index",
                                                         "owner_id",
                                                         "count",
                                                         "dataset_type",
                                                         "local_id",
                                                         "internal",
                                                         "data_access_restriction",
                                                         "datasource_name",
                                                         "datasource_type",
                                                         "author"};

namespace {

// Page size of RejectPluginTasks, which also takes a page shorter than this as the sign that it
// has reached the end.
constexpr std::size_t kRejectBatch = 100;

// Builds the common error text: ListView and Count give "dataset_repo datasetRepo ListView Count
// failed".
std::string where_failed(std::string_view op, std::string_view step) {
  return fmt::format("dataset_repo datasetRepo {} {} failed", op, step);
}

// The models hold ids as unsigned numbers, while they are bound as signed 64-bit integers.
Value idv(std::uint64_t id) { return Value(static_cast<std::int64_t>(id)); }

// "?, ?" for the ids (NULL for none, which matches no row), appended to params.
Result<std::uint64_t> insert(const Ctx& ctx, const ::db_connector::tx::DB& handle, std::string_view table,
                             const auto& record) {
  std::uint64_t id = 0;
  // The lambda can return only a Status, so the generated id leaves it through the captured
  // variable.
  KV_CHECK(handle.with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
    id = KV_TRY(::db_connector::insert_row(ctx, c, table, record));
    return {};
  }));
  return id;
}

// UPDATE of every listed column but id (and those in skip) of the row with the id.
Status save_row(const Ctx& ctx, const ::db_connector::tx::DB& handle, std::string_view table, const auto& record,
                std::uint64_t id, std::initializer_list<std::string_view> skip = {}) {
  ::db_connector::row_detail::Writer w;
  // The id identifies the row in the WHERE clause, so it stays out of the SET list.
  w.skip = "id";
  ::db_connector::row_detail::walk(const_cast<std::remove_cvref_t<decltype(record)>&>(record), w);
  // The walk collects column names and values side by side in w and keeps an error in w.status, so
  // this test has to come before the lists are used.
  KV_CHECK(w.status);
  std::string sql = fmt::format("UPDATE {} SET ", table);
  Params params;
  for (std::size_t i = 0; i < w.names.size(); ++i) {
    // Leaves the stored value of a column untouched. The callers here name create_date, so that a
    // full save does not replace the creation time.
    if (std::find(skip.begin(), skip.end(), w.names[i]) != skip.end()) continue;
    // Whether params is still empty decides about the comma, and not i: if the first name is
    // skipped, a test on i would put a comma right after SET. With create_date skipped, name and
    // comment give "name" = ?, "comment" = ?.
    sql += (params.empty() ? "" : ", ") + ::tools::db::quote_ident(::tools::db::Dialect::Postgres, w.names[i]) + " = ?";
    params.push_back(w.values[i]);
  }
  sql += " WHERE id = ?";
  // The mark of the id is the last one in the text, so its value is pushed after those of the
  // columns.
  params.push_back(idv(id));
  KV_CHECK(handle.exec(ctx, sql, params));
  return {};
}

// Whether a written value is empty: null, "", 0 or false.
bool empty_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return !*v.get_if<bool>();
    case Value::Kind::Int: return *v.get_if<std::int64_t>() == 0;
    case Value::Kind::Uint: return *v.get_if<std::uint64_t>() == 0;
    case Value::Kind::Double: return *v.get_if<double>() == 0;
    case Value::Kind::Text: return v.get_if<std::string>()->empty();
    // Other kinds of value count as filled, so update_nonempty writes them.
    default: return false;
  }
}

// UPDATE of the non-empty listed columns (never id and the dates) with update_date set.
Status update_nonempty(const Ctx& ctx, const ::db_connector::tx::DB& handle, std::string_view table, const auto& record,
                       std::uint64_t id) {
  ::db_connector::row_detail::Writer w;
  w.skip = "id";
  ::db_connector::row_detail::walk(const_cast<std::remove_cvref_t<decltype(record)>&>(record), w);
  KV_CHECK(w.status);
  // Setting update_date first, without a parameter, lets each further column start with a comma
  // and keeps the statement valid even when the record has no filled column at all.
  std::string sql = fmt::format("UPDATE {} SET update_date = now()", table);
  Params params;
  for (std::size_t i = 0; i < w.names.size(); ++i) {
    // Since empty values are left out, this update cannot clear a column: a comment of "" or a
    // count of 0 leaves what is stored. save_row writes such values. The update_date of the record
    // is skipped because PostgreSQL refuses a column that is assigned twice in one UPDATE.
    if (w.names[i] == "create_date" || w.names[i] == "update_date" || empty_value(w.values[i])) continue;
    sql += ", " + ::tools::db::quote_ident(::tools::db::Dialect::Postgres, w.names[i]) + " = ?";
    params.push_back(w.values[i]);
  }
  sql += " WHERE id = ?";
  params.push_back(idv(id));
  KV_CHECK(handle.exec(ctx, sql, params));
  return {};
}

// The left join keeps datasets without a local row; their collection names come back as empty
// text, while local_id stays null.
constexpr const char* kTablesSelect =
    "SELECT dataset.id, dataset.local_id, COALESCE(dataset_local.collection_name, '') AS collection_name,"
    " COALESCE(dataset_local.pending_collection_name, '') AS pending_collection_name"
    " FROM dataset LEFT JOIN dataset_local ON dataset_local.id = dataset.local_id";

// Expects the columns of kTablesSelect; the callers append their own WHERE and ORDER BY to it.
Result<std::vector<DatasetTables>> read_tables(const Ctx& ctx, const ::db_connector::tx::DB& handle,
                                               const std::string& sql, const std::string& context) {
  auto rs = handle.query(ctx, sql);
  if (!rs) return fail_wrap(rs.error(), context);
  std::vector<DatasetTables> out;
  for (const auto& row : rs->rows) {
    DatasetTables t;
    auto id = row.get<std::int64_t>("id");
    // An optional read tells a null local_id, which is allowed, from a column that cannot be read,
    // which fails the whole call below.
    auto local = row.get_opt<std::int64_t>("local_id");
    auto cur = row.get<std::string>("collection_name");
    auto pending = row.get<std::string>("pending_collection_name");
    if (!id || !local || !cur || !pending) return fail(context + ": bad row");
    t.id = static_cast<std::uint64_t>(*id);
    if (*local) t.local_id = static_cast<std::uint64_t>(**local);
    t.collection_name = *cur;
    t.pending_collection_name = *pending;
    out.push_back(std::move(t));
  }
  return out;
}

// Uses the alias c, which read_columns gives to the column table. The id as last key fixes the
// order of columns that share an order number, and order is quoted because it is a reserved word.
const char* order_sql(ColumnOrder order) {
  return order == ColumnOrder::BaseType ? "c.base_type ASC, c.\"order\" ASC, c.id ASC" : "c.\"order\" ASC, c.id ASC";
}

// The named associations a preload list asks for.
struct Preloads {
  // The flags are nested the way load reads them: join_columns counts only inside join,
  // join_column_column only inside join_columns, and calculate only inside columns. A caller that
  // sets flags by hand must set the outer ones too.
  bool fields = false, local = false, join = false, join_columns = false, join_column_column = false, columns = false,
       calculate = false, variables = false, lock = false, owner = false, datasource = false;

  // A nested name switches on its parents as well: Join.JoinColumns.Column sets three flags. An
  // unknown name fails the whole list, so a misspelt association is reported and does not simply
  // come back empty.
  static Result<Preloads> parse(const std::vector<std::string>& names) {
    Preloads p;
    for (const auto& n : names) {
      if (n == "Fields") p.fields = true;
      else if (n == "Local") p.local = true;
      else if (n == "Join") p.join = true;
      else if (n == "Join.JoinColumns") p.join = p.join_columns = true;
      else if (n == "Join.JoinColumns.Column") p.join = p.join_columns = p.join_column_column = true;
      else if (n == "Columns") p.columns = true;
      else if (n == "Columns.Calculate") p.columns = p.calculate = true;
      else if (n == "Columns.Calculate.Variables") p.columns = p.calculate = p.variables = true;
      else if (n == "DatasetLock") p.lock = true;
      else if (n == "Owner") p.owner = true;
      else if (n == "Datasource") p.datasource = true;
      else return fail(fmt::format("unsupported relations: {}", n));
    }
    return p;
  }
  // Owner and datasource are not part of this set; they have to be asked for by name.
  static Preloads all() {
    Preloads p;
    p.fields = p.local = p.join = p.join_columns = p.join_column_column = p.columns = p.calculate = p.variables =
        p.lock = true;
    return p;
  }
};

// The columns of one dataset, or of several (dataset id -> columns in the given order).
Result<std::map<std::uint64_t, std::vector<models::Column>>> read_columns(const Ctx& ctx,
                                                                          const ::db_connector::tx::DB& handle,
                                                                          const std::vector<std::uint64_t>& ids,
                                                                          ColumnOrder order) {
  // A dataset without columns gets no entry, so callers must not expect every id as a key.
  std::map<std::uint64_t, std::vector<models::Column>> out;
  if (ids.empty()) return out;
  Params params;
  auto in = id_marks(ids, params);
  // The link's dataset id travels along as ref_dataset_id to sort the rows out afterwards. A
  // column linked to two of the datasets comes back as two rows, and each dataset gets its own
  // copy.
  auto rs = KV_TRY(handle.query(ctx,
                                fmt::format("SELECT dcr.dataset_id AS ref_dataset_id, {} FROM \"column\" c"
                                            " JOIN dataset_column_ref dcr ON dcr.column_id = c.id"
                                            " WHERE dcr.dataset_id IN ({}) ORDER BY {}",
                                            column_repo::kColumnSelect, in, order_sql(order)),
                                params));
  for (const auto& row : rs.rows) {
    models::Column c;
    KV_CHECK(::db_connector::scan_row(row, c));
    auto ds = KV_TRY(row.get<std::int64_t>("ref_dataset_id"));
    // The rows are sorted across all datasets, and appending them one by one keeps that order
    // within each list: rows for datasets 1, 2, 1 become two rows for 1, still in order, and one
    // for 2.
    out[static_cast<std::uint64_t>(ds)].push_back(std::move(c));
  }
  return out;
}

// Loads the associations into the datasets.
Status load(const Ctx& ctx, const ::db_connector::tx::DB& handle, const std::vector<models::Dataset*>& datasets,
            const Preloads& p, ColumnOrder order = ColumnOrder::Default) {
  if (datasets.empty()) return {};
  std::vector<std::uint64_t> ids;
  // Finds the dataset a child row belongs to. It keeps one pointer per id, so the datasets should
  // be distinct: with a repeated id the last one would receive the rows. The objects must also
  // stay where they are during the call.
  std::unordered_map<std::uint64_t, models::Dataset*> by_id;
  for (auto* d : datasets) {
    ids.push_back(d->Base.Id);
    by_id[d->Base.Id] = d;
  }
  if (p.local) {
    std::vector<std::uint64_t> locals;
    for (auto* d : datasets)
      if (d->LocalId) locals.push_back(*d->LocalId);
    if (!locals.empty()) {
      Params params;
      auto rs = KV_TRY(
          handle.query(ctx, "SELECT * FROM dataset_local WHERE id IN (" + id_marks(locals, params) + ")", params));
      std::unordered_map<std::uint64_t, models::DatasetLocal> found;
      for (const auto& row : rs.rows) {
        auto l = KV_TRY(::db_connector::scan_row<models::DatasetLocal>(row));
        found[l.Base.Id] = std::move(l);
      }
      // A dataset without a local id, or whose local row was not found, keeps Local as it was.
      for (auto* d : datasets)
        if (d->LocalId)
          if (auto it = found.find(*d->LocalId); it != found.end()) d->Local = it->second;
    }
  }
  if (p.lock) {
    Params params;
    auto rs = KV_TRY(handle.query(
        ctx, "SELECT owner_id, dataset_id FROM dataset_lock WHERE dataset_id IN (" + id_marks(ids, params) + ")",
        params));
    for (const auto& row : rs.rows) {
      auto l = KV_TRY(::db_connector::scan_row<models::DatasetLock>(row));
      // A dataset without a lock row keeps DatasetLock as it was.
      if (auto it = by_id.find(l.DatasetId); it != by_id.end()) it->second->DatasetLock = l;
    }
  }
  // Rows are appended to Fields, so a dataset that came with fields already filled would hold them
  // twice. The callers pass datasets just scanned from their rows.
  if (p.fields) {
    Params params;
    auto rs = KV_TRY(handle.query(
        ctx, "SELECT * FROM dataset_field WHERE dataset_id IN (" + id_marks(ids, params) + ") ORDER BY id", params));
    for (const auto& row : rs.rows) {
      auto f = KV_TRY(::db_connector::scan_row<models::DatasetField>(row));
      if (auto it = by_id.find(f.DatasetId); it != by_id.end()) it->second->Fields.push_back(std::move(f));
    }
  }
  if (p.join) {
    Params params;
    auto rs = KV_TRY(handle.query(
        ctx, "SELECT * FROM dataset_join WHERE dataset_id IN (" + id_marks(ids, params) + ") ORDER BY id", params));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> joins;  // join id, dataset id
    for (const auto& row : rs.rows) {
      auto j = KV_TRY(::db_connector::scan_row<models::DatasetJoin>(row));
      // The ids are noted before the next step moves j into its dataset.
      joins.emplace_back(j.Id, j.DatasetId);
      if (auto it = by_id.find(j.DatasetId); it != by_id.end()) it->second->Join.push_back(std::move(j));
    }
    if (p.join_columns && !joins.empty()) {
      std::vector<std::uint64_t> join_ids;
      for (auto& [jid, _] : joins) join_ids.push_back(jid);
      Params jp;
      auto cs = KV_TRY(handle.query(
          ctx,
          "SELECT * FROM dataset_join_column WHERE dataset_join_id IN (" + id_marks(join_ids, jp) + ") ORDER BY id",
          jp));
      // Pointers to the joins are taken only now that all of them are in place. Appending to
      // d->Join can move its elements, and a pointer taken earlier would then dangle.
      std::unordered_map<std::uint64_t, models::DatasetJoin*> join_by_id;
      for (auto* d : datasets)
        for (auto& j : d->Join) join_by_id[j.Id] = &j;
      for (const auto& row : cs.rows) {
        auto jc = KV_TRY(::db_connector::scan_row<models::DatasetJoinColumn>(row));
        if (auto it = join_by_id.find(jc.DatasetJoinId); it != join_by_id.end())
          it->second->Columns.push_back(std::move(jc));
      }
      // The same holds one level down: pointers to the join columns are collected after the last
      // one has been appended.
      std::vector<models::DatasetJoinColumn*> all;
      for (auto& [jid, j] : join_by_id)
        for (auto& jc : j->Columns) all.push_back(&jc);
      if (p.join_column_column && !all.empty()) {
        std::vector<std::uint64_t> col_ids;
        // A ColumnId of 0 is treated as no column; such a join column takes no part in the query.
        for (auto* jc : all)
          if (jc->ColumnId) col_ids.push_back(jc->ColumnId);
        if (!col_ids.empty()) {
          Params cp;
          auto rows = KV_TRY(handle.query(ctx,
                                          fmt::format("SELECT {} FROM \"column\" c WHERE c.id IN ({})",
                                                      column_repo::kColumnSelect, id_marks(col_ids, cp)),
                                          cp));
          // Several join columns can name the same column, so it is kept once here and copied into
          // each of them.
          std::unordered_map<std::uint64_t, models::Column> cols;
          for (const auto& row : rows.rows) {
            auto c = KV_TRY(::db_connector::scan_row<models::Column>(row));
            cols[c.Base.Id] = std::move(c);
          }
          for (auto* jc : all)
            if (auto it = cols.find(jc->ColumnId); it != cols.end()) jc->Column = it->second;
        }
      }
    }
  }
  if (p.columns) {
    auto cols = KV_TRY(read_columns(ctx, handle, ids, order));
    std::vector<models::Column*> all;
    for (auto& [id, list] : cols) {
      // This lookup cannot miss, because the keys of cols come from a query limited to the same
      // ids that fill by_id.
      auto* d = by_id.at(id);
      // The list moves into its dataset first and the pointers are taken from there, so
      // LoadCalculate fills the columns that the dataset owns.
      d->Columns = std::move(list);
      for (auto& c : d->Columns) all.push_back(&c);
    }
    // The columns of all datasets go into a single call, whatever the number of datasets.
    if (p.calculate) KV_CHECK(column_repo::LoadCalculate(ctx, handle, all, p.variables));
  }
  // Owners are read through view_alive_user. One that is missing from the view leaves Owner as it
  // was, while OwnerId keeps its value.
  if (p.owner) {
    std::vector<std::uint64_t> owners;
    for (auto* d : datasets)
      if (d->OwnerId) owners.push_back(*d->OwnerId);
    if (!owners.empty()) {
      Params params;
      auto rs = KV_TRY(
          handle.query(ctx, "SELECT * FROM view_alive_user WHERE id IN (" + id_marks(owners, params) + ")", params));
      std::unordered_map<std::uint64_t, models::Users> users;
      for (const auto& row : rs.rows) {
        auto u = KV_TRY(::db_connector::scan_row<models::Users>(row));
        users[u.Base.Id] = std::move(u);
      }
      // One user can own several of the datasets, so the record is copied and not moved out of the
      // map.
      for (auto* d : datasets)
        if (d->OwnerId)
          if (auto it = users.find(*d->OwnerId); it != users.end()) d->Owner = it->second;
    }
  }
  if (p.datasource) {
    // The data source record alone: its owner and connection fields are not part of a dataset's form.
    std::vector<std::uint64_t> sources;
    for (auto* d : datasets)
      if (d->DatasourceId) sources.push_back(*d->DatasourceId);
    if (!sources.empty()) {
      Params params;
      // Null texts are read as empty strings, while owner_id is passed on as stored, null
      // included.
      auto rs = KV_TRY(handle.query(ctx,
                                    "SELECT id, create_date, update_date, COALESCE(name, '') AS name,"
                                    " COALESCE(comment, '') AS comment, COALESCE(plugin_name, '') AS plugin_name,"
                                    " owner_id FROM datasource WHERE id IN (" +
                                        id_marks(sources, params) + ")",
                                    params));
      std::unordered_map<std::uint64_t, models::Datasource> found;
      for (const auto& row : rs.rows) {
        auto s = KV_TRY(::db_connector::scan_row<models::Datasource>(row));
        found[s.Base.Id] = std::move(s);
      }
      // Datasets can share a data source, so here too each gets a copy.
      for (auto* d : datasets)
        if (d->DatasourceId)
          if (auto it = found.find(*d->DatasourceId); it != found.end()) d->Datasource = it->second;
    }
  }
  return {};
}

// The first row that does not scan ends the call with its error, so the caller gets either all
// rows or none.
template <class T>
Result<std::vector<T>> scan_all(const ::tools::db::QueryResult& rs) {
  std::vector<T> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) out.push_back(KV_TRY(::db_connector::scan_row<T>(row)));
  return out;
}

// load and write_carried work on the handle their caller has taken from ex_ and do not fetch one
// of their own, so their statements run where the caller's do.
class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e)
      : ex_(::tools::di::NotNil(std::move(e))), restrictions_(NewDataRestrictionsDatasetRepo(ex_)) {}

  // ---- entity dependencies -------------------------------------------------------------------------
  Result<std::vector<EntityInfo>> GetLocalDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) override {
    return QueryEntityInfo(ctx, ex_->ExtractDB(ctx),
                           "SELECT id, name FROM dataset WHERE dataset_type = 'local' AND datasource_id = ?", id,
                           "dataset_repo datasetRepo GetLocalDatasetsFromDataSource Scan failed");
  }
  Result<std::vector<EntityInfo>> GetJoinedDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) override {
    return QueryEntityInfo(ctx, ex_->ExtractDB(ctx),
                           "SELECT id, name FROM dataset WHERE dataset_type = 'joined' AND datasource_id = ?", id,
                           "dataset_repo datasetRepo GetJoinedDatasetsFromDataSource Scan failed");
  }
  Result<std::vector<EntityInfo>> GetLocalDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) override {
    return by_group(ctx, id, "local", "dataset_repo datasetRepo GetLocalDatasetsByGroupId Scan failed");
  }
  Result<std::vector<EntityInfo>> GetJoinedDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) override {
    return by_group(ctx, id, "joined", "dataset_repo datasetRepo GetJoinedDatasetsByGroupId Scan failed");
  }

  // ---- start-up ------------------------------------------------------------------------------------
  Result<std::vector<DatasetTables>> GetUnfinishedLoadTasks(const Ctx& ctx) override {
    // State 0 is the value StartLoading writes, so these are the datasets whose load has no
    // recorded end.
    return read_tables(ctx, ex_->ExtractDB(ctx),
                       std::string(kTablesSelect) + " WHERE dataset.state = 0 ORDER BY dataset.id",
                       where_failed("GetUnfinishedLoadTasks", "Find"));
  }

  Status RejectUnfinishedLoadTasks(const Ctx& ctx, const std::string& message,
                                   const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return {};
    // The message goes in first, because its mark stands in SET, before the ids in the IN list.
    Params params{message};
    auto in = id_marks(ids, params);
    // The state is tested again in the update. A dataset from the caller's list that has left
    // state 0 in the meantime keeps its result.
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE dataset SET state = 2, error_message = ? WHERE state = 0 AND id IN (" + in + ")", params);
    if (!r) return fail_wrap(r.error(), where_failed("RejectUnfinishedLoadTasks", "Updates"));
    return {};
  }

  Result<std::vector<DatasetTables>> ListInternal(const Ctx& ctx) override {
    return read_tables(ctx, ex_->ExtractDB(ctx),
                       std::string(kTablesSelect) + " WHERE dataset.internal = true ORDER BY dataset.id",
                       where_failed("ListInternal", "Find"));
  }

  // ---- delete --------------------------------------------------------------------------------------
  Result<std::vector<models::Column>> Delete(const Ctx& ctx, const DatasetTables& t) override {
    // The other overload reads the columns itself and deletes by id, so a bare record with the id
    // is enough for it.
    models::Dataset d;
    d.Base.Id = t.id;
    d.LocalId = t.local_id;
    return Delete(ctx, d);
  }

  Result<std::vector<models::Column>> Delete(const Ctx& ctx, models::Dataset& d) override {
    auto db = ex_->ExtractDB(ctx);
    // The columns have to be read before the delete: afterwards their rows are gone, and the
    // statement returns nothing but ids.
    auto cols = read_columns(ctx, db, {d.Base.Id}, ColumnOrder::Default);
    if (!cols) return fail_wrap(cols.error(), where_failed("Delete", "Association"));
    // A dataset without columns has no key in the map; the index operator then creates an empty
    // list.
    d.Columns = (*cols)[d.Base.Id];
    // Bound three times: for the dataset to delete and twice to leave out its own links and joins.
    // All parts of the statement see the tables as they were before it, so the deleted dataset's
    // links are still visible and must not count as other use. If datasets 3 and 4 both link
    // column 11, deleting 3 keeps column 11.
    const auto id = idv(d.Base.Id);
    // One statement: the dataset row (its links, fields, joins and join columns go with it), its local
    // row, then those of its columns that no other dataset links and no other dataset's join names.
    auto rs = db.query(
        ctx,
        "WITH del_ds AS (DELETE FROM dataset WHERE id = ? RETURNING id, local_id),"
        " del_local AS (DELETE FROM dataset_local WHERE id IN (SELECT local_id FROM del_ds))"
        " DELETE FROM \"column\" c WHERE c.id IN (SELECT r.column_id FROM dataset_column_ref r"
        "   WHERE r.dataset_id IN (SELECT id FROM del_ds))"
        " AND NOT EXISTS (SELECT 1 FROM dataset_column_ref o WHERE o.column_id = c.id AND o.dataset_id <> ?)"
        " AND NOT EXISTS (SELECT 1 FROM dataset_join_column jc JOIN dataset_join j ON j.id = jc.dataset_join_id"
        "   WHERE jc.column_id = c.id AND j.dataset_id <> ?)"
        " RETURNING c.id",
        {id, id, id});
    if (!rs) return fail_wrap(rs.error(), where_failed("Delete", "Delete"));
    std::set<std::uint64_t> removed;
    for (const auto& row : rs->rows)
      if (auto v = row.get<std::int64_t>("id")) removed.insert(static_cast<std::uint64_t>(*v));
    std::vector<models::Column> out;
    // Returns the full records, in column order, of just the columns whose rows were deleted.
    // Those still used elsewhere are left out, although d.Columns holds them.
    for (const auto& c : d.Columns)
      if (removed.contains(c.Base.Id)) out.push_back(c);
    return out;
  }

  // ---- single reads --------------------------------------------------------------------------------
  Result<models::Dataset> GetByID(const Ctx& ctx, std::uint64_t id) override {
    // Joins, owner and data source are not loaded here; GetWithPreloads can add them.
    Preloads p;
    p.local = p.lock = p.fields = p.columns = p.calculate = p.variables = true;
    return get(ctx, id, p, "GetByID");
  }

  Result<models::Dataset> GetWithPreloads(const Ctx& ctx, std::uint64_t id,
                                          const std::vector<std::string>& names) override {
    // An empty list of names means the whole set of Preloads::all. In GetViewWithPreloads the same
    // empty list loads no association at all.
    auto p = names.empty() ? Preloads::all() : Preloads::parse(names);
    if (!p) return fail_wrap(p.error(), where_failed("GetWithPreloads", "First"));
    return get(ctx, id, *p, "GetWithPreloads");
  }

  Result<models::ViewDataset> GetViewWithPreloads(const Ctx& ctx, std::uint64_t id, ColumnOrder order,
                                                  const std::vector<std::string>& names) override {
    auto p = Preloads::parse(names);
    if (!p) return fail_wrap(p.error(), where_failed("GetViewWithPreloads", "First"));
    auto db = ex_->ExtractDB(ctx);
    auto rs = db.query(ctx, "SELECT * FROM view_dataset WHERE id = ?", {idv(id)});
    if (!rs) return fail_wrap(rs.error(), where_failed("GetViewWithPreloads", "First"));
    // The not-found error is returned as it is, without the operation text that the other failures
    // get.
    if (rs->rows.empty()) return fail(se::NotFound("dataset not found").error());
    auto v = ::db_connector::scan_row<models::ViewDataset>(rs->rows.front());
    if (!v) return fail_wrap(v.error(), where_failed("GetViewWithPreloads", "First"));
    // The view record contains a complete dataset, so load fills it in place through its address.
    if (auto st = load(ctx, db, {&v->Dataset}, *p, order); !st)
      return fail_wrap(st.error(), where_failed("GetViewWithPreloads", "First"));
    return v;
  }

  Result<models::DatasetLocal> GetLocal(const Ctx& ctx, std::uint64_t local_id) override {
    auto rs = ex_->ExtractDB(ctx).query(ctx, "SELECT * FROM dataset_local WHERE id = ?", {idv(local_id)});
    if (!rs) return fail_wrap(rs.error(), where_failed("GetLocal", "First"));
    if (rs->rows.empty()) return fail(se::NotFound("dataset local not found").error());
    auto l = ::db_connector::scan_row<models::DatasetLocal>(rs->rows.front());
    if (!l) return fail_wrap(l.error(), where_failed("GetLocal", "First"));
    return l;
  }

  // ---- lists ---------------------------------------------------------------------------------------
  Result<std::vector<models::Dataset>> ListLocal(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return std::vector<models::Dataset>{};
    auto db = ex_->ExtractDB(ctx);
    Params params;
    auto in = id_marks(ids, params);
    // Ids without a row are simply missing from the result, so it can be shorter than ids. It is
    // sorted by id and does not follow the order of the request.
    auto rs = db.query(ctx, "SELECT * FROM dataset WHERE id IN (" + in + ") ORDER BY id", params);
    if (!rs) return fail_wrap(rs.error(), where_failed("ListLocal", "Find"));
    auto out = scan_all<models::Dataset>(*rs);
    if (!out) return fail_wrap(out.error(), where_failed("ListLocal", "Find"));
    Preloads p;
    p.local = true;
    if (auto st = load(ctx, db, pointers(*out), p); !st)
      return fail_wrap(st.error(), where_failed("ListLocal", "Find"));
    return out;
  }

  Result<std::vector<models::DatasetJoin>> ListJoin(const Ctx& ctx, std::uint64_t dataset_id) override {
    auto rs = ex_->ExtractDB(ctx).query(ctx, "SELECT * FROM dataset_join WHERE dataset_id = ? ORDER BY id ASC",
                                        {idv(dataset_id)});
    if (!rs) return fail_wrap(rs.error(), where_failed("ListJoin", "Find"));
    auto out = scan_all<models::DatasetJoin>(*rs);
    if (!out) return fail_wrap(out.error(), where_failed("ListJoin", "Find"));
    return out;
  }

  Result<std::vector<models::DatasetJoinColumn>> ListDatasetJoinColumn(
      const Ctx& ctx, const std::vector<std::uint64_t>& join_ids) override {
    if (join_ids.empty()) return std::vector<models::DatasetJoinColumn>{};
    Params params;
    auto in = id_marks(join_ids, params);
    // The statement sets no order, so callers must not rely on one, even though load reads the
    // same table sorted by id.
    auto rs = ex_->ExtractDB(ctx).query(ctx, "SELECT * FROM dataset_join_column WHERE dataset_join_id IN (" + in + ")",
                                        params);
    if (!rs) return fail_wrap(rs.error(), where_failed("ListDatasetJoinColumn", "Find"));
    auto out = scan_all<models::DatasetJoinColumn>(*rs);
    if (!out) return fail_wrap(out.error(), where_failed("ListDatasetJoinColumn", "Find"));
    return out;
  }

  Result<Page<models::ViewDataset>> ListView(const Ctx& ctx, const ListViewParams& p) override {
    // A SubQuery from the caller is pointed at the view, and the filters below are added to it.
    auto q = p.SubQuery ? p.SubQuery->table("view_dataset") : ::db_connector::Query("view_dataset");
    if (!p.IncludeInternal) q = q.where("internal = ?", {false});
    // An empty list means no filter by id here, not an empty result.
    if (!p.IncludeIds.empty()) q = q.where("id IN (?)", {::db_connector::Arg(p.IncludeIds)});
    if (p.State) q = q.where("state = ?", {models::to_db(*p.State)});
    q = ::db_connector::ILikeByKey(q, "name", p.Name);
    q = ::db_connector::ILikeByKey(q, "search", p.Search);
    if (p.DatasetType) q = q.where("dataset_type = ?", {*p.DatasetType});
    // The ordered query is kept apart from q, because the count is built from q without order or
    // paging. An error from the sort column is returned before any statement has run.
    auto ordered = ::db_connector::OrderByColumn(q, p.OrderBy, p.OrderDirection, kViewOrderColumns);
    if (!ordered) return std::unexpected(ordered.error());
    auto db = ex_->ExtractDB(ctx);
    auto count_sql = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto crow = db.query_row(ctx, count_sql.text, count_sql.params);
    if (!crow) return fail_wrap(crow.error(), where_failed("ListView", "Count"));
    Page<models::ViewDataset> page;
    page.Total = crow->get<std::int64_t>("count").value_or(0);
    // Offset and limit apply to the rows only. With 45 matches, an Offset of 40 and a Limit of 20
    // the page holds 5 rows and Total is 45.
    auto sql = ordered->offset(p.Offset).limit(p.Limit).to_sql(::tools::db::Dialect::Postgres);
    auto rs = db.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), where_failed("ListView", "Find"));
    auto rows = scan_all<models::ViewDataset>(*rs);
    if (!rows) return fail_wrap(rows.error(), where_failed("ListView", "Find"));
    page.Rows = std::move(*rows);
    std::vector<models::Dataset*> ds;
    // The addresses are taken once page.Rows has its final content, and load writes through them
    // into the very rows that are returned.
    for (auto& v : page.Rows) ds.push_back(&v.Dataset);
    Preloads pre;
    pre.owner = pre.lock = pre.columns = true;
    if (auto st = load(ctx, db, ds, pre); !st) return fail_wrap(st.error(), where_failed("ListView", "Find"));
    return page;
  }

  Result<Page<models::Dataset>> List(const Ctx& ctx, const ListParams& p, std::optional<std::int64_t> limit,
                                     std::optional<std::int64_t> offset) override {
    // Differs from ListWithColumns only in leaving out the columns and in the name used for
    // errors.
    return list(ctx, p, limit, offset, false, "List");
  }
  Result<Page<models::Dataset>> ListWithColumns(const Ctx& ctx, const ListParams& p, std::optional<std::int64_t> limit,
                                                std::optional<std::int64_t> offset) override {
    return list(ctx, p, limit, offset, true, "ListWithColumns");
  }

  // ---- checks --------------------------------------------------------------------------------------
  Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) override {
    // An id of 0 stands for a dataset that is not stored yet: the first test is then true and any
    // row with the name counts. With id 5 the dataset's own row is left out, so keeping its name
    // during an edit is no clash. The id fills two marks and is therefore passed twice.
    auto row = ex_->ExtractDB(ctx).query_row(
        ctx, "SELECT count(*) AS count FROM dataset WHERE name = ? AND (? = 0 OR id <> ?)", {name, idv(id), idv(id)});
    if (!row) return fail_wrap(row.error(), where_failed("AlreadyExists", "Count"));
    auto n = row->get<std::int64_t>("count");
    if (!n) return fail_wrap(n.error(), where_failed("AlreadyExists", "Count"));
    return *n > 0;
  }

  Result<bool> ExistsByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) override {
    // With nothing to look for the answer is true.
    if (ids.empty()) return true;
    Params params;
    auto in = id_marks(ids, params);
    auto row =
        ex_->ExtractDB(ctx).query_row(ctx, "SELECT count(*) AS count FROM dataset WHERE id IN (" + in + ")", params);
    if (!row) return fail_wrap(row.error(), where_failed("ExistsByIds", "Count"));
    auto n = row->get<std::int64_t>("count");
    if (!n) return fail_wrap(n.error(), where_failed("ExistsByIds", "Count"));
    // Compares rows with list entries, so the ids must be distinct: the list 4, 4 finds one row
    // against a size of two and gives false.
    return *n == static_cast<std::int64_t>(ids.size());
  }

  // ---- whole records -------------------------------------------------------------------------------
  Status Create(const Ctx& ctx, models::Dataset& d) override {
    // write_carried issues several statements one after another. Unless ctx carries a transaction,
    // a failure in the middle leaves the earlier ones in place. The generated ids are written into
    // d and the records it carries.
    auto db = ex_->ExtractDB(ctx);
    if (auto st = write_carried(ctx, db, d, false, true); !st)
      return fail_wrap(st.error(), where_failed("Create", "Create"));
    return {};
  }

  Status SaveDataset(const Ctx& ctx, models::Dataset& d) override {
    auto db = ex_->ExtractDB(ctx);
    // A dataset with id 0 is inserted, as in Create. One with an id has its columns written in
    // full, empty values included, so d should be a complete record.
    if (auto st = write_carried(ctx, db, d, true, true); !st)
      return fail_wrap(st.error(), where_failed("SaveDataset", "Save"));
    return {};
  }

  // Takes the dataset by value: write_carried sets dates and ids in the record, and those changes
  // stay in this copy. Empty fields of the dataset are not written.
  Status Update(const Ctx& ctx, models::Dataset d) override {
    auto db = ex_->ExtractDB(ctx);
    if (auto st = write_carried(ctx, db, d, false, false); !st)
      return fail_wrap(st.error(), where_failed("Update", "Updates"));
    return {};
  }

  // Empty fields are skipped, so this call cannot set a number to 0 or a text to empty.
  // UpdateLocalSchedule and SaveLocal write such values as given.
  Status UpdateDatasetLocal(const Ctx& ctx, models::DatasetLocal l) override {
    if (auto st = update_nonempty(ctx, ex_->ExtractDB(ctx), "dataset_local", l, l.Base.Id); !st)
      return fail_wrap(st.error(), where_failed("UpdateDatasetLocal", "Updates"));
    return {};
  }

  Status UpdateDescription(const Ctx& ctx, const models::Dataset& d) override {
    // The three texts are written as they are, so a comment can be emptied here, which Update
    // cannot do.
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE dataset SET name = ?, comment = ?, search = ?, update_date = now() WHERE id = ?",
        {d.Name, d.Comment, d.Search, idv(d.Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("UpdateDescription", "Update"));
    return {};
  }

  Status UpdateLocalSchedule(const Ctx& ctx, std::uint64_t local_id, std::int64_t schedule_time,
                             const std::string& cron_string) override {
    // Both schedule columns are replaced together, 0 and empty text included, and update_date is
    // not touched.
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE dataset_local SET schedule_time = ?, cron_string = ? WHERE id = ?",
                                      {schedule_time, cron_string, idv(local_id)});
    if (!r) return fail_wrap(r.error(), where_failed("UpdateLocalSchedule", "Update"));
    return {};
  }

  Status UpdateDatasetField(const Ctx& ctx, models::DatasetField f) override {
    // Without an id there is no row to aim at, so this is reported as an error, before the check
    // for empty values.
    if (f.Id == 0)
      return fail_wrap(::tools::platform::Error("WHERE conditions required"),
                       where_failed("UpdateDatasetField", "Updates"));
    std::string sql = "UPDATE dataset_field SET ";
    Params params;
    // An empty name or value means that the stored one stays, so neither can be cleared through
    // this method.
    if (!f.Name.empty()) {
      sql += "name = ?";
      params.emplace_back(f.Name);
    }
    if (!f.Value.empty()) {
      // The comma is needed only if the name went in first: a value alone gives SET value = ?,
      // both give SET name = ?, value = ?.
      sql += params.empty() ? "value = ?" : ", value = ?";
      params.emplace_back(f.Value);
    }
    // With nothing to set, the text would be an UPDATE without columns, which is not valid SQL, so
    // the call ends as a success.
    if (params.empty()) return {};
    sql += " WHERE id = ?";
    params.push_back(idv(f.Id));
    auto r = ex_->ExtractDB(ctx).exec(ctx, sql, params);
    if (!r) return fail_wrap(r.error(), where_failed("UpdateDatasetField", "Updates"));
    return {};
  }

  // The advisory lock lasts until the transaction ends. ctx must therefore carry one if the lock
  // is to cover later statements; outside a transaction it is released as soon as this SELECT is
  // done. StartLoading takes a lock with the same two keys, and they must stay equal in both
  // places for the two to exclude each other.
  Status LockRowsWriter(const Ctx& ctx, std::uint64_t id) override {
    // The two-key form of the lock takes 32-bit integers, so the id is cut to that size. Ids that
    // differ by a multiple of 2^32 would share a lock, which can cost waiting time but does not
    // weaken the exclusion.
    auto r =
        ex_->ExtractDB(ctx).query(ctx, "SELECT pg_advisory_xact_lock(hashtext('dataset rows'), CAST(? AS integer))",
                                  {static_cast<std::int64_t>(static_cast<std::int32_t>(id))});
    if (!r) return fail_wrap(r.error(), where_failed("LockRowsWriter", "Lock"));
    return {};
  }

  Status UpdateLastUpdateData(const Ctx& ctx, models::Dataset& d) override {
    // Both dates are set by the database clock, and the record d is not changed.
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE dataset SET last_update_data = now(), update_date = now() WHERE id = ?", {idv(d.Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("UpdateLastUpdateData", "Update"));
    return {};
  }

  // ---- load path -----------------------------------------------------------------------------------
  Result<bool> UpdateState(const Ctx& ctx, std::uint64_t id, models::DatasetState state,
                           const std::string& message) override {
    // update_date stays: a state change is no edit of the dataset.
    std::string sql = "UPDATE dataset SET state = ?, error_message = ?";
    // The date of the data moves only when a load has succeeded; a failed load leaves the date of
    // the last good one.
    if (state == models::DatasetState::Loaded) sql += ", last_update_data = now()";
    sql += " WHERE id = ?";
    // A change to Loading takes effect only if the dataset is not in state 0 yet, so of two
    // callers that try at once one gets true. IS DISTINCT FROM also lets a null state through, for
    // which a plain <> would give null and match nothing.
    if (state == models::DatasetState::Loading) sql += " AND state IS DISTINCT FROM 0";
    // The optional parts carry no marks, so the same three parameters fit every form of the
    // statement.
    auto r = ex_->ExtractDB(ctx).exec(ctx, sql, {models::to_db(state), message, idv(id)});
    if (!r) return fail_wrap(r.error(), where_failed("UpdateState", "Updates"));
    // False means that no row changed: the id is unknown, or the change to Loading was refused
    // because a load is already under way.
    return *r == 1;
  }

  // If the local row holds the pending name p1 and the call passes p2, the row ends up with p2 and
  // the caller gets p1 back, so it learns which name was replaced. The reference to lk inside the
  // update of dataset is what makes PostgreSQL run the lock part; a SELECT in WITH that nothing
  // refers to is not executed.
  Result<std::optional<std::string>> StartLoading(const Ctx& ctx, std::uint64_t id,
                                                  const std::string& pending) override {
    // One statement: its parts share one snapshot, so "prev" is the name before the change. It first takes the
    // lock of the dataset's row writers (LockRowsWriter) for its own length: a reload starts only once an
    // insert or override that checked the dataset was not loading has committed.
    auto rs = ex_->ExtractDB(ctx).query(
        ctx,
        "WITH lk AS (SELECT pg_advisory_xact_lock(hashtext('dataset rows'), CAST(? AS integer)) AS held),"
        " d AS (UPDATE dataset SET state = 0, error_message = '' WHERE id = ? AND state IS DISTINCT FROM 0"
        " AND local_id IS NOT NULL AND EXISTS (SELECT 1 FROM lk) RETURNING local_id),"
        " prev AS (SELECT id, pending_collection_name FROM dataset_local WHERE id IN (SELECT local_id FROM d))"
        " UPDATE dataset_local l SET pending_collection_name = ?, update_date = now() FROM prev"
        " WHERE l.id = prev.id RETURNING COALESCE(prev.pending_collection_name, '') AS prev",
        {static_cast<std::int64_t>(static_cast<std::int32_t>(id)), idv(id), pending});
    if (!rs) return fail_wrap(rs.error(), where_failed("StartLoading", "Update"));
    // No row means that nothing was claimed: the dataset is missing, already loading or has no
    // local row. This differs from an empty text, which means that the load was started and there
    // was no earlier pending name.
    if (rs->rows.empty()) return std::optional<std::string>{};
    auto prev = rs->rows.front().get<std::string>("prev");
    if (!prev) return fail_wrap(prev.error(), where_failed("StartLoading", "Update"));
    return std::optional<std::string>{*prev};
  }

  Status UpdateJoinCollectionsNames(const Ctx& ctx, const std::string& old_name, const std::string& new_name) override {
    // An empty old name would match every join whose name is empty and give all of them the new
    // one.
    if (old_name.empty()) return {};
    auto db = ex_->ExtractDB(ctx);
    // A join can hold the name in one of the two columns and not in the other, so each is replaced
    // by a statement of its own.
    if (auto r = db.exec(ctx, "UPDATE dataset_join SET current_collection = ? WHERE current_collection = ?",
                         {new_name, old_name});
        !r)
      return fail_wrap(r.error(), where_failed("UpdateJoinCollectionsNames", "Update"));
    if (auto r =
            db.exec(ctx, "UPDATE dataset_join SET join_table_path = ? WHERE join_table_path = ?", {new_name, old_name});
        !r)
      return fail_wrap(r.error(), where_failed("UpdateJoinCollectionsNames", "Update"));
    return {};
  }

  Status SaveLocal(const Ctx& ctx, const models::DatasetLocal& l) override {
    // All listed columns are written, zeros and empty texts too, so l should come from a recent
    // read; an older record would put back old progress and collection names. create_date is not
    // listed and stays.
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        "UPDATE dataset_local SET update_date = now(), schedule_time = ?, cron_string = ?, queue_uid = ?,"
        " progress_total = ?, progress_current = ?, progress_type = ?, plugin_name = ?, collection_name = ?,"
        " pending_collection_name = ? WHERE id = ?",
        {l.ScheduleTime, l.CronString, l.QueueUid, l.ProgressTotal, l.ProgressCurrent, l.ProgressType, l.PluginName,
         l.CollectionName, l.PendingCollectionName, idv(l.Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("SaveLocal", "Save"));
    return {};
  }

  Status UpdateMetadata(const Ctx& ctx, std::uint64_t id, const models::DatasetMetadata& m) override {
    // Only the row count is written, and neither update_date nor last_update_data moves.
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE dataset SET \"count\" = ? WHERE id = ?", {m.Count, idv(id)});
    if (!r) return fail_wrap(r.error(), where_failed("UpdateMetadata", "Update"));
    return {};
  }

  Status RejectPluginTasks(const Ctx& ctx, const std::string& plugin, const std::string& message,
                           const RejectCallback& callback) override {
    auto db = ex_->ExtractDB(ctx);
    // Pages are cut by the last id seen and not by an offset. A rejected dataset leaves state 0
    // and drops out of the condition, so an offset would jump over datasets that still have to be
    // handled.
    std::uint64_t after = 0;
    for (;;) {
      auto rs = db.query(ctx,
                         "SELECT dataset.* FROM dataset JOIN dataset_local ON dataset_local.id = dataset.local_id"
                         " WHERE dataset.state = 0 AND dataset_local.plugin_name = ? AND dataset.id > ?"
                         " ORDER BY dataset.id LIMIT ?",
                         {plugin, idv(after), static_cast<std::int64_t>(kRejectBatch)});
      if (!rs) return fail_wrap(rs.error(), where_failed("RejectPluginTasks", "FindInBatches"));
      auto batch = scan_all<models::Dataset>(*rs);
      if (!batch) return fail_wrap(batch.error(), where_failed("RejectPluginTasks", "FindInBatches"));
      // The local row is loaded for the sake of the callback, which receives the whole dataset.
      Preloads p;
      p.local = true;
      if (auto st = load(ctx, db, pointers(*batch), p); !st)
        return fail_wrap(st.error(), where_failed("RejectPluginTasks", "FindInBatches"));
      for (const auto& d : *batch) {
        after = d.Base.Id;
        if (auto r = UpdateState(ctx, d.Base.Id, models::DatasetState::Error, message); !r)
          return fail_wrap(r.error(), where_failed("RejectPluginTasks", "UpdateState"));
        // The callback gets the record as it was read, still with the old state and message. An
        // error from it ends the run after the state of this dataset has been updated.
        if (callback)
          if (auto st = callback(d); !st) return fail_wrap(st.error(), where_failed("RejectPluginTasks", "callback"));
      }
      // A short page is the last one. 250 datasets are read as 100, 100 and 50; with exactly 200 a
      // third, empty page ends the loop.
      if (batch->size() < kRejectBatch) return {};
    }
  }

  // ---- locks ---------------------------------------------------------------------------------------
  Status LockForDelete(const Ctx& ctx, std::uint64_t owner_id, std::uint64_t dataset_id) override {
    // InsertDatasetLock works on a connection and not on a handle, so the handle lends it one.
    auto st = ex_->ExtractDB(ctx).with_conn(ctx, [&](::tools::db::Conn& c) -> Status {
      return models::InsertDatasetLock(ctx, c, {owner_id, dataset_id});
    });
    if (!st) return fail_wrap(st.error(), where_failed("LockForDelete", "Create"));
    return {};
  }

  Status UnlockForDelete(const Ctx& ctx, std::uint64_t owner_id, std::uint64_t dataset_id) override {
    // Both ids have to match, so a lock held under another owner stays. Finding no such lock is a
    // success too.
    auto r = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM dataset_lock WHERE owner_id = ? AND dataset_id = ?",
                                      {idv(owner_id), idv(dataset_id)});
    if (!r) return fail_wrap(r.error(), where_failed("UnlockForDelete", "Delete"));
    return {};
  }

  // ---- columns -------------------------------------------------------------------------------------
  Status AssociateColumn(const Ctx& ctx, models::Dataset& d, models::Column& c) override {
    auto db = ex_->ExtractDB(ctx);
    // The column comes first, because the link needs its id. A column that already has an id is
    // not rewritten but only linked, and d.Columns is not extended.
    if (auto st = insert_column(ctx, db, c); !st)
      return fail_wrap(st.error(), where_failed("AssociateColumn", "Association"));
    if (auto st = link(ctx, db, d.Base.Id, c.Base.Id); !st)
      return fail_wrap(st.error(), where_failed("AssociateColumn", "Association"));
    return {};
  }

  Result<std::int64_t> ReserveColumnIndex(const Ctx& ctx, std::uint64_t dataset_id) override {
    // Raising and reading the index in one UPDATE makes concurrent callers wait for the row, so no
    // two get the same number. RETURNING sees the new value, hence the - 1: a stored 4 becomes 5
    // and the call returns 4, while null counts as 0, becomes 1 and returns 0.
    auto rs = ex_->ExtractDB(ctx).query(ctx,
                                        "UPDATE dataset SET column_index = COALESCE(column_index, 0) + 1 WHERE id = ?"
                                        " RETURNING column_index - 1 AS taken",
                                        {idv(dataset_id)});
    if (!rs) return fail_wrap(rs.error(), where_failed("ReserveColumnIndex", "Update"));
    if (rs->rows.empty()) return std::unexpected(se::NotFound("dataset not found").error());
    auto taken = rs->rows.front().get<std::int64_t>("taken");
    if (!taken) return fail_wrap(taken.error(), where_failed("ReserveColumnIndex", "Scan"));
    return *taken;
  }

  Status CreateJoinColumn(const Ctx& ctx, models::DatasetJoin& join, models::DatasetJoinColumn& jc) override {
    auto db = ex_->ExtractDB(ctx);
    // The join has to be stored already, since its id is what ties the new record to it.
    jc.DatasetJoinId = join.Id;
    if (auto st = write_join_column(ctx, db, jc, false); !st)
      return fail_wrap(st.error(), where_failed("CreateJoinColumn", "Create"));
    return {};
  }

  Status DeleteColumn(const Ctx& ctx, models::Column& c) override {
    // Deletes the column's own row, whereas DeleteColumnAssociations removes the links of one
    // dataset and leaves the column rows in place.
    auto r = ex_->ExtractDB(ctx).exec(ctx, "DELETE FROM \"column\" WHERE id = ?", {idv(c.Base.Id)});
    if (!r) return fail_wrap(r.error(), where_failed("DeleteColumn", "Delete"));
    return {};
  }

  Status DeleteColumnAssociations(const Ctx& ctx, models::Dataset& d,
                                  const std::vector<models::Column>& columns) override {
    if (columns.empty()) return {};
    std::vector<std::uint64_t> ids;
    for (const auto& c : columns) ids.push_back(c.Base.Id);
    // The dataset id fills the first mark, and the column ids are appended behind it.
    Params params{idv(d.Base.Id)};
    auto in = id_marks(ids, params);
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "DELETE FROM dataset_column_ref WHERE dataset_id = ? AND column_id IN (" + in + ")", params);
    if (!r) return fail_wrap(r.error(), where_failed("DeleteColumnAssociations", "Association"));
    return {};
  }

  // ---- restriction members (the restrictions part of this repository) ------------------------------
  Result<RestrictedDataset> GetRestrictionByID(const Ctx& ctx, std::uint64_t id) override {
    // This call and the restriction calls after it add neither checks nor error text, so failures
    // keep the wording of the restrictions repository.
    return restrictions_->GetRestrictionByID(ctx, id);
  }
  Status UpdateDataAccessRestriction(const Ctx& ctx, RestrictedDataset& d, const DataAccessRestriction& m) override {
    return restrictions_->UpdateDataAccessRestriction(ctx, d, m);
  }
  Status AddAssociatedRestrictionGroups(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                        const std::vector<std::uint64_t>& ids) override {
    return restrictions_->AddAssociatedRestrictionGroups(ctx, id, m, ids);
  }
  Status AddAssociatedRestrictionUsers(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                       const std::vector<std::uint64_t>& ids) override {
    return restrictions_->AddAssociatedRestrictionUsers(ctx, id, m, ids);
  }
  Status RemoveAssociatedRestrictionGroups(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                           const std::vector<std::uint64_t>& ids) override {
    return restrictions_->RemoveAssociatedRestrictionGroups(ctx, id, m, ids);
  }
  Status RemoveAssociatedRestrictionUsers(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                          const std::vector<std::uint64_t>& ids) override {
    return restrictions_->RemoveAssociatedRestrictionUsers(ctx, id, m, ids);
  }
  Result<MembersPage<ViewDatasetRestrictionGroup>> ListDataRestrictionGroups(
      const Ctx& ctx, std::uint64_t id, const ListRestrictionMembersParams& p) override {
    return restrictions_->ListDataRestrictionGroups(ctx, id, p);
  }
  Result<MembersPage<ViewDatasetRestrictionUser>> ListDataRestrictionUsers(
      const Ctx& ctx, std::uint64_t id, const ListRestrictionMembersParams& p) override {
    return restrictions_->ListDataRestrictionUsers(ctx, id, p);
  }
  Result<std::int64_t> CountSelectedDataRestrictionGroups(const Ctx& ctx, std::uint64_t id,
                                                          const DataAccessRestriction& m,
                                                          const std::vector<std::uint64_t>& ids) override {
    return restrictions_->CountSelectedDataRestrictionGroups(ctx, id, m, ids);
  }
  Result<std::int64_t> CountSelectedDataRestrictionUsers(const Ctx& ctx, std::uint64_t id,
                                                         const DataAccessRestriction& m,
                                                         const std::vector<std::uint64_t>& ids) override {
    return restrictions_->CountSelectedDataRestrictionUsers(ctx, id, m, ids);
  }
  Status IterateDataRestrictionGroups(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                      const SelectionCallback& cb) override {
    return restrictions_->IterateDataRestrictionGroups(ctx, id, m, cb);
  }
  Status IterateDataRestrictionUsers(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                     const SelectionCallback& cb) override {
    return restrictions_->IterateDataRestrictionUsers(ctx, id, m, cb);
  }
  Result<bool> InRestrictionUsers(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                  std::uint64_t user) override {
    return restrictions_->InRestrictionUsers(ctx, id, m, user);
  }
  Result<bool> InRestrictionGroups(const Ctx& ctx, std::uint64_t id, const DataAccessRestriction& m,
                                   const std::vector<std::uint64_t>& groups) override {
    return restrictions_->InRestrictionGroups(ctx, id, m, groups);
  }

 private:
  // The pointers are good only as long as ds is neither resized nor destroyed, so they are taken
  // right before load.
  static std::vector<models::Dataset*> pointers(std::vector<models::Dataset>& ds) {
    std::vector<models::Dataset*> out;
    for (auto& d : ds) out.push_back(&d);
    return out;
  }

  // Shared by GetByID and GetWithPreloads; op puts the name of the calling method into the error
  // texts.
  Result<models::Dataset> get(const Ctx& ctx, std::uint64_t id, const Preloads& p, const char* op) {
    auto db = ex_->ExtractDB(ctx);
    auto rs = db.query(ctx, "SELECT * FROM dataset WHERE id = ?", {idv(id)});
    if (!rs) return fail_wrap(rs.error(), where_failed(op, "First"));
    if (rs->rows.empty()) return fail(se::NotFound("dataset not found").error());
    auto d = ::db_connector::scan_row<models::Dataset>(rs->rows.front());
    if (!d) return fail_wrap(d.error(), where_failed(op, "First"));
    if (auto st = load(ctx, db, {&*d}, p); !st) return fail_wrap(st.error(), where_failed(op, "First"));
    return d;
  }

  Result<Page<models::Dataset>> list(const Ctx& ctx, const ListParams& p, std::optional<std::int64_t> limit,
                                     std::optional<std::int64_t> offset, bool columns, const char* op) {
    auto q = ::db_connector::ILikeByKey(::db_connector::Query("dataset"), "name", p.Name);
    q = ::db_connector::ILikeByKey(q, "search", p.Search);
    // A list that is present but empty still adds the condition, unlike in ListView, where an
    // empty list means no filter.
    if (p.IncludeIds) q = q.where("id IN (?)", {::db_connector::Arg(*p.IncludeIds)});
    auto ordered = ::db_connector::OrderByColumn(q, p.OrderBy, p.OrderDirection, kDatasetOrderColumns);
    // A failure to build the order is passed on as it is, before a handle is taken.
    if (!ordered) return std::unexpected(ordered.error());
    auto db = ex_->ExtractDB(ctx);
    auto count_sql = q.to_count_sql(::tools::db::Dialect::Postgres);
    auto crow = db.query_row(ctx, count_sql.text, count_sql.params);
    if (!crow) return fail_wrap(crow.error(), where_failed(op, "Count"));
    Page<models::Dataset> page;
    page.Total = crow->get<std::int64_t>("count").value_or(0);
    // Limit and offset are applied to a copy of the ordered query. Without either, all matching
    // rows come back in one page.
    auto sq = *ordered;
    if (limit) sq = sq.limit(*limit);
    if (offset) sq = sq.offset(*offset);
    auto sql = sq.to_sql(::tools::db::Dialect::Postgres);
    auto rs = db.query(ctx, sql.text, sql.params);
    if (!rs) return fail_wrap(rs.error(), where_failed(op, "Find"));
    auto rows = scan_all<models::Dataset>(*rs);
    if (!rows) return fail_wrap(rows.error(), where_failed(op, "Find"));
    page.Rows = std::move(*rows);
    Preloads pre;
    // The lock is loaded in both variants, the columns only for ListWithColumns.
    pre.lock = true;
    pre.columns = columns;
    if (auto st = load(ctx, db, pointers(page.Rows), pre); !st) return fail_wrap(st.error(), where_failed(op, "Find"));
    return page;
  }

  static Status link(const Ctx& ctx, const ::db_connector::tx::DB& db, std::uint64_t dataset_id,
                     std::uint64_t column_id) {
    // An existing link is left alone, so saving a dataset again with the same columns does not
    // fail.
    KV_CHECK(db.exec(ctx, "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                     {idv(dataset_id), idv(column_id)}));
    return {};
  }

  // A column without id is inserted (with a new calculated-column record it carries); one with an id is
  // left as stored, or written in full when save is set.
  static Status insert_column(const Ctx& ctx, const ::db_connector::tx::DB& db, models::Column& c, bool save = false) {
    // In this case the calculated column it carries is not looked at either.
    if (c.Base.Id != 0 && !save) return {};
    const auto now = ::tools::types::UTCTime::now();
    // The calculated record is written before the column, because the column row stores its id. If
    // that record already has an id and save is not set, the block is skipped and c.CalculateId
    // stays as the caller set it.
    if (c.Calculate && (c.Calculate->Base.Id == 0 || save)) {
      auto& cc = *c.Calculate;
      if (cc.Base.Id == 0) {
        // The generated id is needed at once: the variables below refer to it.
        auto row = KV_TRY(db.query_row(ctx,
                                       "INSERT INTO calculate_column (create_date, update_date, formula, save_result,"
                                       " error) VALUES (now(), now(), ?, ?, ?) RETURNING id",
                                       {Value::bytes(cc.Formula.Text), cc.SaveResult, cc.Error}));
        cc.Base.Id = static_cast<std::uint64_t>(KV_TRY(row.get<std::int64_t>("id")));
      } else {
        KV_CHECK(db.exec(ctx,
                         "UPDATE calculate_column SET update_date = now(), formula = ?, save_result = ?, error = ?"
                         " WHERE id = ?",
                         {Value::bytes(cc.Formula.Text), cc.SaveResult, cc.Error, idv(cc.Base.Id)}));
      }
      for (auto& v : cc.Variables) {
        // The parent id is set in each variable before the skip below, so the record in memory
        // names its calculated column even when nothing is written.
        v.CalculateId = cc.Base.Id;
        if (v.Base.Id != 0 && !save) continue;
        // The order of these five values serves both statements: the insert uses them as they are,
        // and the update appends the id for its WHERE clause.
        Params params{v.Name, idv(v.CalculateId), v.Order, v.AggregationFunc, Value(v.VariableColumnId)};
        if (v.Base.Id == 0) {
          auto row = KV_TRY(db.query_row(ctx,
                                         "INSERT INTO calculate_column_variable (create_date, update_date, name,"
                                         " calculate_column_id, \"order\", aggregation_func, variable_column_id)"
                                         " VALUES (now(), now(), ?, ?, ?, ?, ?) RETURNING id",
                                         params));
          v.Base.Id = static_cast<std::uint64_t>(KV_TRY(row.get<std::int64_t>("id")));
        } else {
          params.push_back(idv(v.Base.Id));
          KV_CHECK(db.exec(ctx,
                           "UPDATE calculate_column_variable SET update_date = now(), name = ?,"
                           " calculate_column_id = ?, \"order\" = ?, aggregation_func = ?, variable_column_id = ?"
                           " WHERE id = ?",
                           params));
        }
      }
      c.CalculateId = cc.Base.Id;
    }
    c.Base.UpdateDate = now;
    if (c.Base.Id == 0) {
      c.Base.CreateDate = now;
      // The table name is passed with its quotes, because column is a reserved word in SQL.
      c.Base.Id = KV_TRY(insert(ctx, db, "\"column\"", c));
    } else {
      // The creation date is left out, so the value in the record cannot replace the stored one.
      KV_CHECK(save_row(ctx, db, "\"column\"", c, c.Base.Id, {"create_date"}));
    }
    return {};
  }

  static Status write_join_column(const Ctx& ctx, const ::db_connector::tx::DB& db, models::DatasetJoinColumn& jc,
                                  bool save) {
    // A carried column is stored first, so that its id can go into the join column. Without one,
    // the ColumnId already in jc is used.
    if (jc.Column) {
      KV_CHECK(insert_column(ctx, db, *jc.Column, save));
      jc.ColumnId = jc.Column->Base.Id;
    }
    if (jc.Id == 0) jc.Id = KV_TRY(insert(ctx, db, "dataset_join_column", jc));
    else if (save) KV_CHECK(save_row(ctx, db, "dataset_join_column", jc, jc.Id));
    return {};
  }

  // The dataset and the records it carries. save: every column written (SaveDataset); else a new dataset
  // is inserted (Create) or the non-empty fields of a known one written (Update). Carried records without
  // an id are inserted; known ones are overwritten only when save is set.
  static Status write_carried(const Ctx& ctx, const ::db_connector::tx::DB& db, models::Dataset& d, bool save,
                              bool create) {
    // One time is taken for the dataset and its local row, so their dates agree; the columns take
    // their own in insert_column.
    const auto now = ::tools::types::UTCTime::now();
    // The local row comes before the dataset, which stores its id in local_id.
    if (d.Local) {
      auto& l = *d.Local;
      l.Base.UpdateDate = now;
      if (l.Base.Id == 0) {
        l.Base.CreateDate = now;
        l.Base.Id = KV_TRY(insert(ctx, db, "dataset_local", l));
      } else if (save) {
        KV_CHECK(save_row(ctx, db, "dataset_local", l, l.Base.Id, {"create_date"}));
      }
      d.LocalId = l.Base.Id;
    }
    d.Base.UpdateDate = now;
    // A dataset without an id is inserted by Create and SaveDataset alike; Update never inserts
    // the dataset itself.
    if (d.Base.Id == 0 && (create || save)) {
      d.Base.CreateDate = now;
      // The default is filled into the record as well, so after the call the caller's d shows the
      // mode that was stored.
      if (d.DataAccessRestriction.empty()) d.DataAccessRestriction = models::data_access_restriction::kAllowAll;
      d.Base.Id = KV_TRY(insert(ctx, db, "dataset", d));
    } else if (save) {
      KV_CHECK(save_row(ctx, db, "dataset", d, d.Base.Id, {"create_date"}));
    } else if (create) {
      // Create of a dataset that has an id: the row exists, only the carried records are added.
    } else {
      KV_CHECK(update_nonempty(ctx, db, "dataset", d, d.Base.Id));
    }
    // From here on the dataset has its id, and the children can take it as their parent. Rows are
    // only added or overwritten: a field, join or column dropped from d before saving keeps its
    // row and has to be deleted separately.
    for (auto& f : d.Fields) {
      f.DatasetId = d.Base.Id;
      if (f.Id == 0) f.Id = KV_TRY(insert(ctx, db, "dataset_field", f));
      else if (save) KV_CHECK(save_row(ctx, db, "dataset_field", f, f.Id));
    }
    for (auto& j : d.Join) {
      j.DatasetId = d.Base.Id;
      if (j.Id == 0) j.Id = KV_TRY(insert(ctx, db, "dataset_join", j));
      else if (save) KV_CHECK(save_row(ctx, db, "dataset_join", j, j.Id));
      // The join columns follow their join, whose id may have been generated just above.
      for (auto& jc : j.Columns) {
        jc.DatasetJoinId = j.Id;
        KV_CHECK(write_join_column(ctx, db, jc, save));
      }
    }
    for (auto& c : d.Columns) {
      // Writing the column gives it an id if it had none, and the link in the next step depends on
      // that.
      KV_CHECK(insert_column(ctx, db, c, save));
      KV_CHECK(link(ctx, db, d.Base.Id, c.Base.Id));
    }
    return {};
  }

  // The type is formatted straight into the SQL, so it must be a fixed word such as the local and
  // joined of the two callers, never text from outside. The group id is bound as a parameter. The
  // join finds datasets through their entries in groups_rights.
  Result<std::vector<EntityInfo>> by_group(const Ctx& ctx, std::uint64_t id, const char* type, const char* context) {
    return QueryEntityInfo(
        ctx, ex_->ExtractDB(ctx),
        fmt::format("SELECT dataset.id, dataset.name FROM dataset JOIN groups_rights"
                    " ON groups_rights.entity_type = 'dataset' AND groups_rights.entity_id = dataset.id"
                    " WHERE groups_rights.group_id = ? AND dataset.dataset_type = '{}'",
                    type),
        id, context);
  }

  // Must stay declared before restrictions_: members are initialised in the order of their
  // declaration, and restrictions_ is built from ex_.
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
  std::shared_ptr<DataRestrictionsRepository> restrictions_;
};

}  // namespace

// The returned object also serves the restriction calls, so callers need no second repository for
// them.
std::shared_ptr<Repository> NewDatasetRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::dataset_repo
