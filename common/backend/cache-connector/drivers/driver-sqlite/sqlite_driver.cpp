#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/db/time_text.hpp"

namespace cache_connector::drivers::driver_sqlite {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

// The WAL sizes (in frames of one page) at which a checkpoint starts: on the checkpointer's thread, and
// inline on the committing connection should that fall behind.
constexpr int kBackgroundCheckpointFrames = 10000;
constexpr int kInlineCheckpointFrames = 40000;

}  // namespace

const std::string& ConnectionPragmas() {
  // Readers go on while one connection writes; in WAL mode synchronous=NORMAL keeps the file consistent
  // on a crash and syncs at checkpoints instead of at every commit. A load's commits (one for many chunks)
  // touch pages all over the id index with their random ids: a 32 MiB page cache keeps much of that index
  // in memory, and a WAL of up to 40,000 pages (about 160 MiB) before a checkpoint copies each page once
  // for many commits instead of once per commit (the engine's connections checkpoint earlier, on a thread
  // of their own: see Checkpointer). The WAL file is cut back to 64 MiB when it restarts.
  static const std::string pragmas =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768; "
      "PRAGMA wal_autocheckpoint=40000; PRAGMA journal_size_limit=67108864";
  return pragmas;
}

Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn,
                                                           std::shared_ptr<tools::db::SqlLogger> logger) {
  auto checkpointer =
      std::make_shared<Checkpointer>(dsn, ConnectionPragmas(), kBackgroundCheckpointFrames, kInlineCheckpointFrames);
  auto pool = tools::db::Pool::create(
      tools::db::Dialect::Sqlite,
      [dsn, checkpointer]() -> Result<std::unique_ptr<tools::db::Conn>> {
        auto c = tools::db::sqlite::SqliteConn::open(dsn);
        if (!c) return fail(c.error());
        if (auto st = (*c)->exec_script(Ctx().with_timeout(kOpenTimeout), ConnectionPragmas()); !st)
          return fail(st.error());
        checkpointer->Attach((*c)->native());
        return std::unique_ptr<tools::db::Conn>(std::move(*c));
      },
      tools::db::PoolOptions{.max_open = 8, .max_idle = 8});
  if (logger) pool->set_logger(std::move(logger));
  {
    auto c = pool->acquire(Ctx().with_timeout(kOpenTimeout));
    if (!c) return fail_wrap(c.error(), "sqlite NewDriver open mapper connection failed");
  }
  return std::make_unique<Driver>(std::make_shared<connections::mapper_connection::Connection>(std::move(pool)),
                                  std::move(checkpointer));
}

void Driver::Disconnect() {
  AbstractDriver::Disconnect();
  if (checkpointer_) checkpointer_->Stop();
}

Result<std::unique_ptr<EngineHandlersInterface>> Driver::CopyWithTx(ConnectionInterface& tx) {
  return std::make_unique<Driver>(tx);
}

std::string Driver::GetAliasColumn(ColumnType type) {
  switch (type) {
    case ColumnType::Number: return "REAL";
    case ColumnType::DateTime: return "DATETIME";
    case ColumnType::Boolean: return "INTEGER";
    case ColumnType::Text: break;
  }
  return "TEXT";
}

Status Driver::CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) {
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    if (!defs.empty()) defs += ",\n";
    defs += fmt::format("{} {}", Quote(c.Name), GetAliasColumn(c.Type));
  }
  // A collection without data columns is the id column alone.
  return DB().Exec(ctx, fmt::format("create table {}\n\t(\n\t\tid BLOB PRIMARY KEY{}{}\n\t)", Quote(collection),
                                    defs.empty() ? "" : ",\n", defs));
}

Status Driver::CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Exec(ctx, fmt::format("create table {} as {}", Quote(collection), query));
}

Status Driver::DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {} DROP COLUMN {}", Quote(collection), Quote(column)));
}

namespace {

// Rows per multi-row statement: the statement is prepared once per call (and once more for a shorter
// last group), so its text stays short; a failing statement re-runs only this many rows one by one.
constexpr std::size_t kRowsPerStatement = 100;

// A time as the SQLite connection binds it, its SQL text ("2006-01-02 15:04:05.999999999+00:00"), written in
// place: a load binds millions of them.
template <class Target>
int store_time(Target&& to, const common::TimeValue& t) {
  char out[tools::db::kTimeTextRoom];
  const auto n = tools::db::write_sql_utc(out, std::chrono::sys_seconds{std::chrono::seconds{t.seconds}}, t.nanos);
  return to.text(std::string_view(out, n), SQLITE_TRANSIENT);
}

// Hands one engine value to SQLite as the database layer would bind its ToDbValue form: through a target
// that binds it to a statement's parameter or makes it a function's result. Texts go in place when the
// value outlives the statement's step; every other text form is copied.
template <class Target>
int store_value(Target&& to, const common::Value& v) {
  using K = common::Value::Kind;
  switch (v.kind()) {
    case K::Null: return to.null();
    case K::Bool: return to.integer(v.get<bool>() ? 1 : 0);
    case K::Int: return to.integer(v.get<std::int64_t>());
    case K::Float: return to.real(v.get<double>());
    case K::Text: return to.text(v.get<std::string>(), SQLITE_STATIC);
    case K::Time: return store_time(to, v.get<common::TimeValue>());
    default: return to.text(v.text(), SQLITE_TRANSIENT);
  }
}

struct Parameter {
  sqlite3_stmt* st;
  int k;
  int null() const { return sqlite3_bind_null(st, k); }
  int integer(std::int64_t i) const { return sqlite3_bind_int64(st, k, i); }
  int real(double d) const { return sqlite3_bind_double(st, k, d); }
  int text(std::string_view t, sqlite3_destructor_type keep) const {
    return sqlite3_bind_text64(st, k, t.data(), t.size(), keep, SQLITE_UTF8);
  }
};

// A function's result is always copied: the value goes when the function returns.
struct FunctionResult {
  sqlite3_context* c;
  int null() const { return sqlite3_result_null(c), SQLITE_OK; }
  int integer(std::int64_t i) const { return sqlite3_result_int64(c, i), SQLITE_OK; }
  int real(double d) const { return sqlite3_result_double(c, d), SQLITE_OK; }
  int text(std::string_view t, sqlite3_destructor_type) const {
    return sqlite3_result_text64(c, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8), SQLITE_OK;
  }
};

int bind_value(sqlite3_stmt* st, int k, const common::Value& v) { return store_value(Parameter{st, k}, v); }

// The statement log of the database layer sees a statement the engine ran on the native connection as if
// it had gone through it.
void log_statement(tools::db::Conn& c, std::chrono::system_clock::time_point begin,
                   std::chrono::steady_clock::time_point t0, const std::string& sql, std::size_t params,
                   std::int64_t rows, const std::string& failure) {
  const auto& log = c.logger();
  if (!log) return;
  const tools::platform::Error err("db sqlite query failed: " + failure);
  tools::db::SqlTrace t;
  t.begin = begin;
  t.elapsed = std::chrono::steady_clock::now() - t0;
  t.sql = sql;
  t.param_count = params;
  t.rows = rows;
  if (!failure.empty()) t.error = &err;
  log->trace(t);
}

// A prepared statement of a given number of rows, finalized when it goes.
struct Stmt {
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
  bool prepare(sqlite3* db, const std::string& sql, std::size_t n) {
    sqlite3_finalize(s);
    s = nullptr;
    rows = 0;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) return false;
    rows = n;
    return true;
  }
  sqlite3_stmt* s = nullptr;
  std::size_t rows = 0;
};

}  // namespace

Status Driver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  if (rows.empty()) return {};
  // The rows keep their values and come back with their new ids, as they do from the other engines.
  auto table = RowTable::from_rows(rows);
  auto ids = sql_helpers::NewRowIds(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].insert_or_assign("id", common::Value{ids[i]});
  return insert_table(ctx, collection, table, ids);
}

Status Driver::InsertTable(const Ctx& ctx, const std::string& collection, RowTable& table) {
  auto ids = sql_helpers::NewRowIds(table.rows());
  return insert_table(ctx, collection, table, ids);
}

Status Driver::insert_table(const Ctx& ctx, const std::string& collection, RowTable& table,
                            std::vector<std::string>& ids, tools::db::Conn* open) {
  const std::size_t count = table.rows();
  if (count == 0) return {};
  if (auto st = CheckName("collection", collection); !st) return st;
  if (DB().Mapper() == nullptr) return fail("InsertMany is available only on the mapper-connection");
  // The columns: the table's, in name order, with id; a row's id cell is a new id (an id of the row's own
  // is replaced, as InsertMany does).
  std::vector<std::string> names;
  std::vector<std::size_t> cell_of;  // names[i] is the table's column cell_of[i]; id is kIdCell
  constexpr std::size_t kIdCell = static_cast<std::size_t>(-1);
  {
    std::vector<std::pair<std::string_view, std::size_t>> order{{"id", kIdCell}};
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      if (table.columns[c] == "id") continue;
      if (auto st = CheckName("column", table.columns[c]); !st) return st;
      order.emplace_back(table.columns[c], c);
    }
    std::sort(order.begin(), order.end());
    for (auto& [name, c] : order) {
      names.emplace_back(name);
      cell_of.push_back(c);
    }
  }
  const std::size_t width = table.columns.size();
  const Dialect& dialect = DB().SqlDialect();
  // OR FAIL: a failing row ends its statement and leaves the rows before it in place. Without a statement
  // that may need undoing halfway, SQLite keeps no statement journal: with ABORT it would copy every page a
  // statement touches into a temporary file first, more writes than the commit itself at this table size.
  std::string head = fmt::format("INSERT OR FAIL INTO {} (", sql_helpers::QuoteName(dialect, collection));
  for (auto it = names.begin(); it != names.end(); ++it)
    head += (it == names.begin() ? "" : ",") + sql_helpers::QuoteName(dialect, *it);
  head += ") VALUES ";
  std::string group = "(";
  for (std::size_t i = 0; i < names.size(); ++i) group += i ? ",?" : "?";
  group += ')';
  auto statement = [&](std::size_t n) {
    std::string sql;
    sql.reserve(head.size() + n * (group.size() + 1));
    sql += head;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) sql += ',';
      sql += group;
    }
    return sql;
  };
  // Within SQLite's 32,766 bound values per statement.
  const std::size_t batch = std::clamp<std::size_t>(32766 / names.size(), 1, kRowsPerStatement);

  std::vector<std::string> failures;
  // The rows of [at, end) one by one, each failure listed.
  auto one_by_one = [&](tools::db::Conn& c, std::size_t at, std::size_t end) {
    for (std::size_t i = at; i < end; ++i) {
      auto row = table.take_row(i);
      row.insert_or_assign("id", common::Value{std::move(ids[i])});
      if (auto r = sql_helpers::MapperInsertOne(ctx, c, collection, row); !r) failures.push_back(r.error().what());
    }
  };
  // One multi-row statement over [at, end): binds every cell straight from the rows, both in name order.
  // Returns how many rows of the group went in: all of them, or those before the row that failed.
  auto run = [&](tools::db::Conn& c, sqlite3* db, Stmt& st, std::size_t at, std::size_t end) -> std::size_t {
    const std::size_t n = end - at;
    const auto begin = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    std::string sql;
    if (st.s == nullptr || st.rows != n) {
      sql = statement(n);
      if (!st.prepare(db, sql, n)) return 0;
    }
    int k = 1, rc = SQLITE_OK;
    for (std::size_t i = at; i < end && rc == SQLITE_OK; ++i) {
      const common::Value* row = table.cells.data() + i * width;
      for (std::size_t c : cell_of) {
        if (c == kIdCell) {
          rc = sqlite3_bind_text(st.s, k++, ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_STATIC);
        } else {
          rc = bind_value(st.s, k++, row[c]);
        }
        if (rc != SQLITE_OK) break;
      }
    }
    bool stepped = false;
    if (rc == SQLITE_OK) {
      stepped = true;
      if (sqlite3_step(st.s) != SQLITE_DONE) rc = sqlite3_errcode(db);
    }
    const std::string message = rc == SQLITE_OK ? std::string() : sqlite3_errmsg(db);
    sqlite3_reset(st.s);
    sqlite3_clear_bindings(st.s);
    const auto in = rc == SQLITE_OK ? n : stepped ? std::min<std::size_t>(n, sqlite3_changes64(db)) : 0;
    if (const auto& log = c.logger()) {
      // The statement log of the database layer sees the statement as if it had gone through it.
      if (sql.empty()) sql = sqlite3_sql(st.s);
      const tools::platform::Error err("db sqlite query failed: " + message);
      tools::db::SqlTrace t;
      t.begin = begin;
      t.elapsed = std::chrono::steady_clock::now() - t0;
      t.sql = sql;
      t.param_count = n * names.size();
      t.rows = static_cast<std::int64_t>(in);
      if (rc != SQLITE_OK) t.error = &err;
      log->trace(t);
    }
    return in;
  };

  // The rows on one connection inside a transaction (the call's own, or the caller's open one).
  auto write = [&](tools::db::Conn& c) -> Status {
    auto* sc = dynamic_cast<tools::db::sqlite::SqliteConn*>(&c);
    if (sc == nullptr) {
      one_by_one(c, 0, count);
      return {};
    }
    Stmt full, last;
    for (std::size_t at = 0; at < count; at += batch) {
      if (auto live = ctx.check(); !live) return live;
      const std::size_t end = std::min(count, at + batch);
      const std::size_t in = run(c, sc->native(), end - at == batch ? full : last, at, end);
      if (in == end - at) continue;
      // An error that undid the whole transaction (I/O, disk full) leaves nothing of the call to keep.
      if (sqlite3_get_autocommit(sc->native()))
        return fail(fmt::format("InsertMany rolled back: {}", sqlite3_errmsg(sc->native())));
      // The rows before the failing one stay; it and the rest of its group are tried one by one, every
      // failure listed.
      one_by_one(c, at + in, end);
    }
    return {};  // the rows that went in stay
  };
  auto st = open != nullptr ? write(*open) : DB().Transaction(ctx, [&](ConnectionInterface& tx) -> Status {
    return tx.Mapper()->WithConn(ctx, write);
  });
  if (!st) return st;
  if (failures.empty()) return {};
  std::string text = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) text += ' ';
    text += failures[i];
  }
  return fail(text + "]");
}

// A load's writer: the transaction it opens at its first insert spans every insert until its Commit, so a
// commit writes each page the random ids touched once for all of them. Its connection is the pool's only while
// the transaction is open.
class Driver::Writer final : public BulkInsert {
 public:
  Writer(Driver& engine, std::shared_ptr<tools::db::Pool> pool, std::string collection)
      : engine_(engine), pool_(std::move(pool)), collection_(std::move(collection)) {}
  // A transaction still open is rolled back as its connection goes back to the pool.
  ~Writer() override = default;

  Status Insert(const Ctx& ctx, RowTable& table) override {
    if (table.rows() == 0) return {};
    if (!conn_) {
      auto c = pool_->acquire(ctx);
      if (!c) return fail_wrap(c.error(), "sqlite Writer Insert acquire failed");
      if (auto st = (*c)->begin(ctx); !st) return fail_wrap(st.error(), "sqlite Writer Insert begin failed");
      conn_ = std::move(*c);
    }
    auto ids = sql_helpers::NewRowIds(table.rows());
    auto st = engine_.insert_table(ctx, collection_, table, ids, conn_.get());
    // An error that ended the transaction (I/O, disk full, an interrupted statement) took every row written
    // since the last commit with it.
    if (!st && !open_in_store()) {
      (void)conn_->rollback(ctx);
      conn_.release();
    }
    return st;
  }

  Status Commit(const Ctx& ctx) override {
    if (!conn_) return {};
    auto st = conn_->commit(ctx);
    if (!st && open_in_store()) {
      // A commit that did not happen leaves the transaction open in the store: it is undone here, so the
      // connection goes back clean.
      auto* sc = dynamic_cast<tools::db::sqlite::SqliteConn*>(conn_.get());
      (void)sqlite3_exec(sc->native(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    conn_.release();
    if (!st) return fail_wrap(st.error(), "sqlite Writer Commit failed");
    return {};
  }

  Status Rollback(const Ctx& ctx) override {
    if (!conn_) return {};
    auto st = conn_->rollback(ctx);
    conn_.release();
    if (!st) return fail_wrap(st.error(), "sqlite Writer Rollback failed");
    return {};
  }

 private:
  // Whether the store still holds the transaction open on the connection.
  bool open_in_store() const {
    auto* sc = dynamic_cast<tools::db::sqlite::SqliteConn*>(conn_.get());
    return sc != nullptr && sc->native() != nullptr && sqlite3_get_autocommit(sc->native()) == 0;
  }

  Driver& engine_;
  std::shared_ptr<tools::db::Pool> pool_;
  std::string collection_;
  tools::db::PooledConn conn_;  // held while a transaction is open
};

Result<std::unique_ptr<BulkInsert>> Driver::OpenBulkInsert(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  auto* mapper = dynamic_cast<connections::mapper_connection::Connection*>(&DB());
  if (mapper == nullptr || mapper->pool() == nullptr) return EngineHandlersInterface::OpenBulkInsert(ctx, collection);
  return std::unique_ptr<BulkInsert>(std::make_unique<Writer>(*this, mapper->pool(), collection));
}

Status Driver::UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                          const std::vector<ColumnValues>& rows) {
  return update_rows(ctx, collection, nullptr, ids, rows);
}

Status Driver::UpdateManyByKey(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>& keys,
                               const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows) {
  if (keys.size() != ids.size())
    return fail(fmt::format("UpdateManyByKey: {} keys for {} ids", keys.size(), ids.size()));
  return update_rows(ctx, collection, &keys, ids, rows);
}

Status Driver::update_rows(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>* keys,
                           const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows) {
  if (auto st = check_update_many(collection, ids, rows); !st) return st;
  if (rows.empty()) return {};
  if (DB().Mapper() == nullptr) return AbstractDriver::UpdateMany(ctx, collection, ids, rows);
  // As the multi-row form does: every column any row names is written for every id of the call, with the
  // value of the last row of that id that names it, NULL when none does.
  std::vector<std::string> names;
  std::map<std::string, std::size_t, std::less<>> column_at;
  std::vector<std::string_view> order;   // ids, first appearance
  std::vector<std::int64_t> order_keys;  // with keys: the key of each id of order
  std::map<std::string_view, std::vector<const common::Value*>> values;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [row, fresh] = values.try_emplace(ids[i]);
    if (fresh) {
      order.push_back(ids[i]);
      if (keys) order_keys.push_back((*keys)[i]);
    }
    for (const auto& [col, v] : rows[i]) {
      auto [at, added] = column_at.try_emplace(col.Name, names.size());
      if (added) names.push_back(col.Name);
      if (row->second.size() < names.size()) row->second.resize(names.size(), nullptr);
      row->second[at->second] = &v;
    }
  }
  if (names.empty()) return {};
  const Dialect& dialect = DB().SqlDialect();
  std::string sets;
  for (const auto& n : names) sets += (sets.empty() ? "" : ",") + sql_helpers::QuoteName(dialect, n) + "=?";
  const std::string sql = fmt::format("UPDATE {} SET {} WHERE id=?", sql_helpers::QuoteName(dialect, collection), sets);
  const std::string by_key =
      fmt::format("UPDATE {} SET {} WHERE rowid=? AND id=?", sql_helpers::QuoteName(dialect, collection), sets);
  const common::Value null_value;
  auto value_of = [&](std::string_view id, std::size_t k) -> const common::Value& {
    const auto& vs = values.at(id);
    return k < vs.size() && vs[k] != nullptr ? *vs[k] : null_value;
  };

  return DB().Transaction(ctx, [&](ConnectionInterface& tx) -> Status {
    return tx.Mapper()->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
      auto* sc = dynamic_cast<tools::db::sqlite::SqliteConn*>(&c);
      if (sc == nullptr) {
        for (const auto& id : order) {
          tools::db::Params params;
          for (std::size_t k = 0; k < names.size(); ++k) params.push_back(sql_helpers::ToDbValue(value_of(id, k)));
          params.emplace_back(std::string(id));
          if (auto r = c.exec(ctx, sql, params); !r) return fail(r.error());
        }
        return {};
      }
      sqlite3* db = sc->native();
      const auto begin = std::chrono::system_clock::now();
      const auto t0 = std::chrono::steady_clock::now();
      Stmt st, keyed;
      std::string failure;
      std::int64_t written = 0;
      if (!st.prepare(db, sql, 1) || (keys && !keyed.prepare(db, by_key, 1))) failure = sqlite3_errmsg(db);
      // One row through one of the statements: the values, then the key (keyed only) and the id. Answers
      // the rows written, -1 on a failure.
      auto write = [&](Stmt& s, std::string_view id, const std::int64_t* key) -> std::int64_t {
        const int at = static_cast<int>(names.size()) + 1;
        int rc = SQLITE_OK;
        for (std::size_t k = 0; k < names.size() && rc == SQLITE_OK; ++k)
          rc = bind_value(s.s, static_cast<int>(k) + 1, value_of(id, k));
        if (rc == SQLITE_OK && key) rc = sqlite3_bind_int64(s.s, at, *key);
        if (rc == SQLITE_OK)
          rc = sqlite3_bind_text64(s.s, key ? at + 1 : at, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
        if (rc == SQLITE_OK && sqlite3_step(s.s) != SQLITE_DONE) rc = sqlite3_errcode(db);
        const std::int64_t n = rc == SQLITE_OK ? sqlite3_changes64(db) : -1;
        if (rc != SQLITE_OK) failure = sqlite3_errmsg(db);
        sqlite3_reset(s.s);
        sqlite3_clear_bindings(s.s);
        return n;
      };
      for (std::size_t i = 0; i < order.size() && failure.empty(); ++i) {
        std::int64_t n = keys ? write(keyed, order[i], &order_keys[i]) : 0;
        // Not under its key (the key was never its own, or the file was rebuilt since the read): by id.
        if (n == 0 && failure.empty()) n = write(st, order[i], nullptr);
        if (n > 0) written += n;
      }
      // One statement over the call's rows, to the statement log.
      log_statement(c, begin, t0, sql, order.size() * (names.size() + 1), written, failure);
      // A failing row undoes the whole call, as the one statement of the multi-row form would.
      if (!failure.empty()) return fail(fmt::format("UpdateMany failed: {}", failure));
      return {};
    });
  });
}

namespace {

// The conversion a page's UPDATE calls once per row, under the name kConvertFunction, registered on the
// connection for the statement only. A value reads as a query would read it from the column (by its
// declared type); a conversion that throws fails the statement, and with it the page.
constexpr const char* kConvertFunction = "kv_converted_value";

struct PageConversion {
  const EngineHandlersInterface::ValueConversion* convert;
  tools::db::sqlite::SqliteConn::Reading reading;
};

void converted_value(sqlite3_context* c, int, sqlite3_value** argv) {
  const auto* k = static_cast<const PageConversion*>(sqlite3_user_data(c));
  try {
    store_value(FunctionResult{c},
                (*k->convert)(sql_helpers::FromDbValue(tools::db::sqlite::SqliteConn::read(argv[0], k->reading))));
  } catch (const std::exception& e) {
    sqlite3_result_error(c, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(c, "the conversion failed", -1);
  }
}

}  // namespace

Result<std::optional<std::int64_t>> Driver::ConvertPageByKey(const Ctx& ctx, const std::string& collection,
                                                             const std::string& from, const std::string& to,
                                                             std::int64_t after, std::int64_t rows,
                                                             const ValueConversion& convert) {
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  if (auto st = CheckName("column", from); !st) return fail(st.error());
  if (auto st = CheckName("column", to); !st) return fail(st.error());
  if (DB().Mapper() == nullptr) return fail(common::ErrMethodNotSupport());
  if (rows < 0) return fail(fmt::format("ConvertPageByKey: {} rows", rows));
  if (rows == 0) return std::optional<std::int64_t>{};
  if (!convert) return fail("ConvertPageByKey: no conversion");
  const std::string table = Quote(collection);
  // The page's last key first (the rows-th above `after`, or the table's last), then the page by range.
  const std::string last_sql =
      fmt::format("SELECT max(rowid) FROM (SELECT rowid FROM {} WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)", table);
  const std::string update_sql = fmt::format("UPDATE {} SET {} = {}({}) WHERE rowid > ?1 AND rowid <= ?2", table,
                                             Quote(to), kConvertFunction, Quote(from));
  std::optional<std::int64_t> last;
  auto written = DB().Transaction(ctx, [&](ConnectionInterface& tx) -> Status {
    return tx.Mapper()->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
      auto* sc = dynamic_cast<tools::db::sqlite::SqliteConn*>(&c);
      if (sc == nullptr) return fail(common::ErrMethodNotSupport());
      if (ctx.done()) return fail("ConvertPageByKey: the pass was stopped");
      sqlite3* db = sc->native();
      const auto begin = std::chrono::system_clock::now();
      const auto t0 = std::chrono::steady_clock::now();
      std::string failure;
      std::int64_t changed = 0;
      Stmt declared, bound, update;
      PageConversion k{&convert, tools::db::sqlite::SqliteConn::Reading::Plain};
      // The source column's declared type decides how its values read.
      if (!declared.prepare(db, fmt::format("SELECT {} FROM {} LIMIT 0", Quote(from), table), 0) ||
          !bound.prepare(db, last_sql, 0))
        failure = sqlite3_errmsg(db);
      if (failure.empty()) {
        k.reading = tools::db::sqlite::SqliteConn::reading_of(sqlite3_column_decltype(declared.s, 0));
        sqlite3_bind_int64(bound.s, 1, after);
        sqlite3_bind_int64(bound.s, 2, rows);
        if (sqlite3_step(bound.s) != SQLITE_ROW) failure = sqlite3_errmsg(db);
        else if (sqlite3_column_type(bound.s, 0) != SQLITE_NULL) last = sqlite3_column_int64(bound.s, 0);
        sqlite3_reset(bound.s);  // no statement is running when the function comes and goes
      }
      if (failure.empty() && last) {
        if (sqlite3_create_function_v2(db, kConvertFunction, 1, SQLITE_UTF8, &k, converted_value, nullptr, nullptr,
                                       nullptr) != SQLITE_OK ||
            !update.prepare(db, update_sql, 0)) {
          failure = sqlite3_errmsg(db);
        } else {
          sqlite3_bind_int64(update.s, 1, after);
          sqlite3_bind_int64(update.s, 2, *last);
          if (sqlite3_step(update.s) != SQLITE_DONE) failure = sqlite3_errmsg(db);
          else changed = sqlite3_changes64(db);
        }
        sqlite3_finalize(update.s);
        update.s = nullptr;
        sqlite3_create_function_v2(db, kConvertFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      log_statement(c, begin, t0, update_sql, 2, changed, failure);
      if (!failure.empty()) return fail(fmt::format("ConvertPageByKey failed: {}", failure));
      return {};
    });
  });
  if (!written) return fail(written.error());
  return last;
}

Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const Ctx&,
                                                                              const common::RequestParams&) {
  return fail(common::ErrMethodNotSupport());
}

Status Driver::Drop(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("DROP TABLE if exists {};", Quote(collection))); !st)
    return fail_wrap(st.error(), "sqlite Driver Drop MapperDrop failed");
  return {};
}

}  // namespace cache_connector::drivers::driver_sqlite
