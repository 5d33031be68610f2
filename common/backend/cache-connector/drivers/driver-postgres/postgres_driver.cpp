/*
 * Runs the cache store's table, row and query operations on PostgreSQL, partly with SQL of its own
 * and partly through the shared AbstractDriver defaults. The defaults live in an inner object
 * whose virtual calls come back to the Driver, so a default also uses this engine's overrides.
 * Operations on the connection hold the read side of one lock, while replacing the connection
 * takes the write side. Bulk inserts go by COPY and bulk updates by arrays that the server
 * unnests, with a multi-row statement for values that do not fit an array. NewDriver opens a pool
 * and gives the Driver a function to open another.
 */
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_driver.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/db/postgres/pg_conn.hpp"

namespace cache_connector::drivers::driver_postgres {

using tools::platform::fail;
using tools::platform::fail_wrap;

// ---- the defaults, calling back into the driver ----------------------------------------------------------

class Driver::Defaults final : public AbstractDriver {
 public:
  // Shares ownership of the connection, so replacing this object lets go of the old one.
  Defaults(Driver& outer, std::shared_ptr<ConnectionInterface> conn) : AbstractDriver(std::move(conn)), outer_(outer) {}
  // Borrows the transaction: tx has to outlive this object and the Driver around it.
  Defaults(Driver& outer, ConnectionInterface& tx) : AbstractDriver(tx), outer_(outer) {}
  // Opens the base class's DB() to Driver, which needs the raw connection for its own statements.
  ConnectionInterface& conn() const { return DB(); }

// Each override hands the call to the outer Driver. When a default implementation calls another
// operation, say Quote, virtual dispatch lands here and reaches the Driver's version instead of
// the generic one.
#define KV_FORWARD(ret, name, params, args) \
  ret name params override { return outer_.name args; }
  KV_FORWARD(std::string, AddOffsetLimit, (const std::string& q, std::uint64_t o, std::uint64_t l), (q, o, l))
  KV_FORWARD(Result<Rows>, Aggregate, (const Ctx& c, const RuleGroup& r), (c, r))
  KV_FORWARD(std::vector<std::string>, AggregateFuncsImplemented, (), ())
  KV_FORWARD(Status, ClearColumn, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
  KV_FORWARD(Result<std::int64_t>, CollectionCount, (const Ctx& cx, const std::string& a), (cx, a))
  KV_FORWARD(Result<std::unique_ptr<EngineHandlersInterface>>, CopyWithTx, (ConnectionInterface & tx), (tx))
  KV_FORWARD(Result<std::int64_t>, Count, (const Ctx& c, const RuleGroup& r), (c, r))
  KV_FORWARD(Status, CreateCollection, (const Ctx& cx, const std::string& a, const std::vector<Column>& c), (cx, a, c))
  KV_FORWARD(Status, CreateCollectionFromQuery, (const Ctx& cx, const std::string& a, const std::string& q), (cx, a, q))
  KV_FORWARD(Status, CreateColumn, (const Ctx& cx, const std::string& a, const Column& c), (cx, a, c))
  KV_FORWARD(Status, CreateIndex, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
  KV_FORWARD(Status, DeleteOne, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
  KV_FORWARD(void, Disconnect, (), ())
  KV_FORWARD(Status, Drop, (const Ctx& cx, const std::string& a), (cx, a))
  KV_FORWARD(Status, DropColumn, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
  KV_FORWARD(Status, DropIndex, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
  KV_FORWARD(Result<RowMap>, FindOne, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
  KV_FORWARD(std::string, GetAliasColumn, (ColumnType t), (t))
  KV_FORWARD(std::string, GetDbDialect, (), ())
  KV_FORWARD(std::string, GetOverrideQuery,
             (const std::string& a, const std::string& b, const std::vector<std::string>& s,
              const std::vector<std::string>& al),
             (a, b, s, al))
  KV_FORWARD(Result<std::vector<Column>>, GetQueryColumns, (const Ctx& cx, const std::string& q), (cx, q))
  KV_FORWARD(Status, InsertMany, (const Ctx& cx, const std::string& a, std::vector<RowMap>& r), (cx, a, r))
  KV_FORWARD(Status, InsertOne, (const Ctx& cx, const std::string& a, RowMap& r), (cx, a, r))
  KV_FORWARD(Result<Page>, OverriddenCollection,
             (const Ctx& c, const std::string& a, const std::string& b, const std::map<int, int>& m,
              const OverrideParams& p),
             (c, a, b, m, p))
  KV_FORWARD(std::string, Quote, (const std::string& n), (n))
  KV_FORWARD(Status, RenameColumn, (const Ctx& cx, const std::string& a, const std::string& b, const std::string& c),
             (cx, a, b, c))
  KV_FORWARD(Status, RenameTable, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
  KV_FORWARD(Status, ReplaceCollectionByCollection, (const Ctx& cx, const std::string& a, const std::string& b),
             (cx, a, b))
  KV_FORWARD(Result<Page>, ReplaceCollectionByCollectionWithPermute,
             (const Ctx& cx, const std::string& a, const std::string& b, const std::vector<std::vector<int>>& p, bool r,
              std::uint64_t o, std::uint64_t l),
             (cx, a, b, p, r, o, l))
  KV_FORWARD(Status, ReplaceCollectionByQuery, (const Ctx& cx, const std::string& a, const std::string& q), (cx, a, q))
  KV_FORWARD(Result<Rows>, SafeQuery, (const Ctx& c, const std::string& q), (c, q))
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& p) override {
    // Written out by hand because the comma inside the pair's template arguments would split the
    // macro's return type into two arguments.
    return outer_.TableList(ctx, p);
  }
  KV_FORWARD(Result<Page>, UnionCollections,
             (const Ctx& c, const std::string& a, const std::string& b, const UnionParams& p), (c, a, b, p))
  KV_FORWARD(Status, UpdateMany,
             (const Ctx& cx, const std::string& a, const std::vector<std::string>& i,
              const std::vector<ColumnValues>& r),
             (cx, a, i, r))
  KV_FORWARD(Status, UpdateOne, (const Ctx& cx, const std::string& a, const std::string& i, const RowMap& r),
             (cx, a, i, r))
  KV_FORWARD(Status, ValidateOverride,
             (const std::vector<Column>& a, const std::vector<Column>& b, const std::vector<std::vector<int>>& p),
             (a, b, p))
#undef KV_FORWARD

 private:
  // A plain reference is enough, since the Driver owns this object through defaults_ and so
  // outlives it.
  Driver& outer_;
};

// ---- the lock ----------------------------------------------------------------------------------------------

namespace {
// A list and not a flag, because a thread can be inside several drivers at once, for example one
// on a pool and a copy made for a transaction.
thread_local std::vector<const void*> held_drivers;  // drivers whose read side this thread holds
}

// Holds the read side for one operation; a nested call of the same thread on the same driver enters
// without locking again (a second shared lock could wait behind a pending writer that waits for us).
class Driver::ReadHold {
 public:
  // Only the outermost hold of a thread gets past the first line, takes the lock and sets locked_.
  // A nested hold leaves status_ at success and relies on the outer one, which lives longer on the
  // same stack.
  explicit ReadHold(Driver& d) : d_(d) {
    if (std::find(held_drivers.begin(), held_drivers.end(), &d) != held_drivers.end()) return;
    // Has to come before the shared lock: reopening takes the exclusive lock on the same mutex,
    // which this thread could never get while holding the shared side. The lock is taken even if
    // reopening failed, so the destructor has one case to handle.
    status_ = d.reopen_if_needed();
    d.mu_.lock_shared();
    held_drivers.push_back(&d);
    locked_ = true;
  }
  ~ReadHold() {
    // A nested hold must release nothing, or the outer operation would go on without its lock.
    if (!locked_) return;
    held_drivers.erase(std::find(held_drivers.begin(), held_drivers.end(), &d_));
    d_.mu_.unlock_shared();
  }
  // Holds the error of a failed reopening. Callers check it before they use the connection, except
  // those that have no way to return an error.
  const Status& status() const { return status_; }

 private:
  Driver& d_;
  bool locked_ = false;
  Status status_;
};

// Declares the hold in the enclosing scope, so the lock lasts to the end of that scope and not
// only for the given statements. It can stand once per scope and only in functions whose return
// type takes a failure. The statements are variadic because their commas would otherwise split
// them into several arguments.
#define KV_READ(...)                                      \
  ReadHold hold(*this);                                   \
  if (!hold.status()) return fail(hold.status().error()); \
  __VA_ARGS__

// Makes up for a reconnection that failed in RenameColumn. On failure the flag stays set, so each
// later outermost operation tries again until one succeeds.
Status Driver::reopen_if_needed() {
  if (!reopen_pending_.load()) return {};  // the usual case takes no exclusive lock
  std::unique_lock lock(mu_);
  // Asked again under the lock: several threads may have seen the flag set, and the first of them
  // has already reconnected by the time the others get in.
  if (!reopen_pending_ || !opener_) return {};
  auto fresh = opener_();
  if (!fresh) return fail_wrap(fresh.error(), "openConn failed to open connection");
  // Replaces the defaults together with their connection. The exclusive lock guarantees that no
  // other thread is inside the old object when it is destroyed.
  defaults_ = std::make_unique<Defaults>(*this, std::move(*fresh));
  reopen_pending_ = false;
  return {};
}

// Defaults only stores the reference to this Driver here; it must not call back through it during
// construction, when the other members may not exist yet.
Driver::Driver(std::shared_ptr<ConnectionInterface> conn, ConnOpener opener)
    : defaults_(std::make_unique<Defaults>(*this, std::move(conn))), opener_(std::move(opener)) {}
// Leaves opener_ empty, which marks a driver bound to a transaction: neither RenameColumn nor
// reopen_if_needed will replace its connection.
Driver::Driver(ConnectionInterface& tx) : defaults_(std::make_unique<Defaults>(*this, tx)) {}
Driver::~Driver() = default;

// ---- operations ------------------------------------------------------------------------------------------------

std::string Driver::AddOffsetLimit(const std::string& q, std::uint64_t offset, std::uint64_t limit) {
  // The offset comes first in the parameters and last in the SQL: offset 20 and limit 10 give
  // "limit 10 offset 20". A limit of 0 is written as it is and returns no rows; it does not mean
  // unlimited.
  return fmt::format("{} limit {} offset {}", q, limit, offset);
}

std::vector<std::string> Driver::AggregateFuncsImplemented() {
  // A fixed list that needs neither the connection nor the lock.
  return {"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "DISTINCT", "COUNT_DISTINCT", "MEDIAN"};
}

// These are the types CreateCollection gives to new columns. element_cast casts to the same types,
// so a change to one has to be made in the other. Text and any value outside the enumeration end
// at TEXT.
std::string Driver::GetAliasColumn(ColumnType type) {
  switch (type) {
    case ColumnType::Number: return "FLOAT8";
    case ColumnType::DateTime: return "TIMESTAMP";
    case ColumnType::Boolean: return "BOOLEAN";
    case ColumnType::Text: break;
  }
  return "TEXT";
}

// Accepts every combination: no check of column types or permutations happens at this point.
Status Driver::ValidateOverride(const std::vector<Column>&, const std::vector<Column>&,
                                const std::vector<std::vector<int>>&) {
  return {};
}

// Returns a plain string and so cannot report a failed reopening; it takes the hold without
// looking at its status. The defaults object exists even then. The hold nests, so operations that
// already hold the lock can call this freely.
std::string Driver::Quote(const std::string& name) {
  ReadHold hold(*this);
  return defaults_->AbstractDriver::Quote(name);
}

std::string Driver::GetOverrideQuery(const std::string& a, const std::string& b, const std::vector<std::string>& s,
                                     const std::vector<std::string>& al) {
  ReadHold hold(*this);
  return defaults_->AbstractDriver::GetOverrideQuery(a, b, s, al);
}

// Takes the read side although it ends the connection's use: the lock protects the defaults object
// from being replaced during the call, not the state of the connection.
void Driver::Disconnect() {
  ReadHold hold(*this);
  defaults_->AbstractDriver::Disconnect();
}

// The qualified call AbstractDriver::name is essential. It bypasses virtual dispatch and runs the
// default body; a plain defaults_->name would go to the forwarding override, back into this
// method, and recurse without end. Calls made inside the default body still dispatch virtually,
// reach the Driver again and enter nested holds.
#define KV_DEFAULT(ret, name, params, args) \
  ret Driver::name params { KV_READ(return defaults_->AbstractDriver::name args;) }
KV_DEFAULT(Status, ClearColumn, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
KV_DEFAULT(Result<std::int64_t>, CollectionCount, (const Ctx& cx, const std::string& a), (cx, a))
KV_DEFAULT(Status, CreateCollectionFromQuery, (const Ctx& cx, const std::string& a, const std::string& q), (cx, a, q))
KV_DEFAULT(Status, CreateColumn, (const Ctx& cx, const std::string& a, const Column& c), (cx, a, c))
KV_DEFAULT(Status, DeleteOne, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
KV_DEFAULT(Status, DropIndex, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
KV_DEFAULT(Result<RowMap>, FindOne, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
KV_DEFAULT(Result<std::vector<Column>>, GetQueryColumns, (const Ctx& cx, const std::string& q), (cx, q))
KV_DEFAULT(Status, InsertOne, (const Ctx& cx, const std::string& a, RowMap& r), (cx, a, r))
KV_DEFAULT(Result<Page>, OverriddenCollection,
           (const Ctx& c, const std::string& a, const std::string& b, const std::map<int, int>& m,
            const OverrideParams& p),
           (c, a, b, m, p))
KV_DEFAULT(Status, RenameTable, (const Ctx& cx, const std::string& a, const std::string& b), (cx, a, b))
KV_DEFAULT(Status, ReplaceCollectionByCollection, (const Ctx& cx, const std::string& a, const std::string& b),
           (cx, a, b))
KV_DEFAULT(Result<Page>, ReplaceCollectionByCollectionWithPermute,
           (const Ctx& cx, const std::string& a, const std::string& b, const std::vector<std::vector<int>>& p, bool r,
            std::uint64_t o, std::uint64_t l),
           (cx, a, b, p, r, o, l))
KV_DEFAULT(Status, ReplaceCollectionByQuery, (const Ctx& cx, const std::string& a, const std::string& q), (cx, a, q))
KV_DEFAULT(Result<Rows>, SafeQuery, (const Ctx& c, const std::string& q), (c, q))
KV_DEFAULT(Result<Page>, UnionCollections,
           (const Ctx& c, const std::string& a, const std::string& b, const UnionParams& p), (c, a, b, p))
KV_DEFAULT(Status, UpdateOne, (const Ctx& cx, const std::string& a, const std::string& i, const RowMap& r),
           (cx, a, i, r))
#undef KV_DEFAULT

Result<std::unique_ptr<EngineHandlersInterface>> Driver::CopyWithTx(ConnectionInterface& tx) {
  // The copy has its own lock and defaults, and borrows tx, which must outlive it.
  return std::make_unique<Driver>(tx);
}

// Names are checked before any SQL is built, so a bad one leaves the database untouched. The table
// gets an id column of type UUID ahead of the given columns, with no primary key or index on it.
Status Driver::CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) {
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    // Each definition brings its own leading comma, as it follows the id column: a Number column
    // col_1 adds , "col_1" FLOAT8. With no columns the table has just the id.
    defs += fmt::format(",\n\t\t\t\t\t{} {}", Quote(c.Name), GetAliasColumn(c.Type));
  }
  KV_READ(return defaults_->conn().Exec(
      ctx, fmt::format("\n\t\t\t\tcreate table {}\n\t\t\t\t(\n\t\t\t\t\tid UUID{}\n\t\t\t\t)\n\t\t\t",
                       Quote(collection), defs));)
}

// A table that does not exist counts as success, so the call can be repeated.
Status Driver::Drop(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  KV_READ(auto st = defaults_->conn().Exec(ctx, fmt::format("DROP TABLE if exists {};", Quote(collection)));
          if (!st) return fail_wrap(st.error(), "postgres Driver Drop MapperDrop failed"); return {};)
}

// As with Drop, a missing column is no error, but here the table itself has to exist.
Status Driver::DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  KV_READ(auto st = defaults_->conn().Exec(
              ctx, fmt::format("\n\t\tALTER TABLE {} DROP COLUMN IF EXISTS {}\n\t", Quote(collection), Quote(column)));
          if (!st) return fail_wrap(st.error(), "DropColumn DB.Exec failed"); return {};)
}

namespace {

// One batch as a COPY FROM STDIN: every row gets a new id; the columns are the union of the rows' keys
// (NULL where a row lacks one). All or nothing, as the multi-row INSERT it stands for.
Status copy_batch(const Ctx& ctx, connections::ConnectionInterface& conn, const std::string& collection,
                  std::vector<RowMap>& rows, std::size_t at, std::size_t end) {
  // COPY needs the client connection itself, which is reached only through the mapper.
  auto* m = conn.Mapper();
  if (m == nullptr) return fail("postgres engine without a mapper connection");
  // The set removes duplicate keys and sorts them, which fixes one column order for both the COPY
  // header and every row's values. Rows {a} and {c} give the columns a, c, id.
  std::set<std::string> keys{"id"};
  for (std::size_t i = at; i < end; ++i) {
    // Changes the caller's rows: an id they already carry is replaced, and afterwards they hold
    // the ids that were sent, even when the COPY then fails.
    rows[i].insert_or_assign("id", common::Value{sql_helpers::NewRowId()});
    for (const auto& [k, _] : rows[i]) {
      if (auto st = CheckName("column", k); !st) return st;
      keys.insert(k);
    }
  }
  const std::vector<std::string> cols(keys.begin(), keys.end());
  std::vector<std::vector<tools::db::Value>> data;
  data.reserve(end - at);
  for (std::size_t i = at; i < end; ++i) {
    std::vector<tools::db::Value> vals;
    vals.reserve(cols.size());
    for (const auto& c : cols) {
      auto it = rows[i].find(c);
      // A default constructed value stands for NULL. Every row must supply one value per column,
      // in the order of cols.
      vals.push_back(it == rows[i].end() ? tools::db::Value{} : sql_helpers::ToDbValue(it->second));
    }
    data.push_back(std::move(vals));
  }
  return m->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    // The mapper's interface covers several clients, and copy_from is called on PgConn, so a
    // connection of another kind is turned down instead of being cast blindly.
    auto* pg = dynamic_cast<tools::db::postgres::PgConn*>(&c);
    if (pg == nullptr) return fail("postgres engine on a connection of another client");
    auto n = pg->copy_from(collection, cols, data);
    if (!n) return fail(n.error());
    return {};
  });
}

}  // namespace

// An empty list is an error, not a no-op. Batches are sent one after the other with no transaction
// opened around them here, so when one fails, those before it are not undone by this method. The
// read hold spans the whole loop, so the connection cannot be replaced between batches.
Status Driver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  if (rows.empty()) return fail("rows len < 1");
  if (auto st = CheckName("collection", collection); !st) return st;
  // The size is worked out from the first row's column count, before copy_batch adds the id. The
  // lower bound of 1 keeps the loop advancing; a batch of 0 would never end.
  const std::size_t batch = std::max<std::size_t>(1, BatchRows(rows.front().size()));
  KV_READ(for (std::size_t at = 0; at < rows.size(); at += batch) {
    const std::size_t end = std::min(rows.size(), at + batch);
    if (auto st = copy_batch(ctx, defaults_->conn(), collection, rows, at, end); !st)
      return fail_wrap(st.error(),
                       end < rows.size() ? "TableList failed loop sql InsertMany" : "TableList failed sql InsertMany");
  } return {};)
}

namespace {

// One value as an element of a PostgreSQL array literal, in the text the connection sends for the same
// value as a parameter (so that the server reads it as it reads that parameter): NULL bare, every other
// element quoted.
Status append_element(std::string& out, const common::Value& v) {
  // Goes through the same conversion as ordinary parameters, so both routes begin from the same
  // database value.
  const tools::db::Value db = sql_helpers::ToDbValue(v);
  std::string text;
  switch (db.kind()) {
    // Bare NULL is the null element. A text that happens to read NULL goes through the quoting
    // below and stays a text.
    case tools::db::Value::Kind::Null: out += "NULL"; return {};
    case tools::db::Value::Kind::Bool: text = *db.get_if<bool>() ? "true" : "false"; break;
    case tools::db::Value::Kind::Int: text = std::to_string(*db.get_if<std::int64_t>()); break;
    case tools::db::Value::Kind::Uint: text = std::to_string(*db.get_if<std::uint64_t>()); break;
    case tools::db::Value::Kind::Double: {
      const double d = *db.get_if<double>();
      // Finite numbers get the shortest decimal that reads back as the same double, such as 0.1.
      // The special values are spelt as PostgreSQL writes them.
      text = std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : fmt::format("{}", d);
      break;
    }
    case tools::db::Value::Kind::Time: text = tools::db::format_rfc3339_utc(*db.get_if<tools::db::Time>()); break;
    case tools::db::Value::Kind::Text: text = *db.get_if<std::string>(); break;
    case tools::db::Value::Kind::Bytes: text = db.get_if<tools::db::Bytes>()->data; break;
  }
  // PostgreSQL text cannot contain a zero byte. The check comes before anything is appended, so a
  // failure leaves out as it was.
  if (text.find('\0') != std::string::npos) return fail("UpdateMany: a text value holds a NUL byte");
  out += '"';
  for (char c : text) {
    // Inside a quoted element only the quote and the backslash are special. The text a"b becomes
    // "a\"b", while commas and braces need nothing, as the quotes already protect them.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return {};
}

// Whether the server reads the value from its text as it reads the multi-row form's parameter: a number
// goes into a number column only (elsewhere its text would be the server's own), a text never into a
// boolean column (the multi-row form refuses it), no list at all.
bool as_element(const Column& col, const common::Value& v) {
  using K = common::Value::Kind;
  // A list would need nested array syntax, which append_element does not write.
  if (v.is_list()) return false;
  if (v.kind() == K::Float) return col.Type == ColumnType::Number;
  if (col.Type == ColumnType::Boolean) return v.kind() == K::Null || v.kind() == K::Bool;
  return true;
}

// Every value array is sent as text[], so each element has to be cast to its column's type in the
// SET clause. Text needs no cast.
std::string element_cast(ColumnType t) {
  switch (t) {
    case ColumnType::Number: return "::FLOAT8";
    case ColumnType::DateTime: return "::TIMESTAMP";
    case ColumnType::Boolean: return "::BOOLEAN";
    case ColumnType::Text: break;
  }
  return "";
}

}  // namespace

namespace {

// The rows of one call merged by id as the multi-row form would: every column any row names is written
// for every id, with the value of the last row of that id that names it, NULL when none does.
struct MergedRows {
  // In order of first appearance. The position in this vector is the k used by value(), by the
  // argument arrays and by the names v0, v1 and so on.
  std::vector<Column> columns;
  std::vector<std::string_view> order;  // ids, first appearance
  std::vector<std::int64_t> keys;       // with keys: the key of each id of order
  // Per id, one pointer per column position, null where no row named that column. The ids and the
  // values are views into the caller's vectors, which therefore have to outlive this object
  // unchanged.
  std::unordered_map<std::string_view, std::vector<const common::Value*>> values;

  // A vector may be shorter than columns, because it grows only when its own id is seen; a column
  // found later lies past its end and reads as NULL. The id must come from order, since at()
  // throws for an unknown one.
  const common::Value& value(std::string_view id, std::size_t k) const {
    static const common::Value null_value;
    const auto& vs = values.at(id);
    return k < vs.size() && vs[k] != nullptr ? *vs[k] : null_value;
  }
};

// For ids A, B, A with rows {x:1}, {y:2}, {x:3}, order is A, B and columns are x, y. A ends with
// x=3 and y=NULL, B with x=NULL and y=2. Expects ids, and keys if given, to be as long as rows.
MergedRows merge_rows(const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows,
                      const std::vector<std::int64_t>* keys) {
  MergedRows m;
  std::map<std::string, std::size_t, std::less<>> column_at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [row, fresh] = m.values.try_emplace(ids[i]);
    if (fresh) {
      m.order.push_back(ids[i]);
      // Added only with a new id, so keys stays parallel to order. When an id is repeated, the key
      // of its first appearance counts.
      if (keys) m.keys.push_back((*keys)[i]);
    }
    for (const auto& [col, v] : rows[i]) {
      auto [at, added] = column_at.try_emplace(col.Name, m.columns.size());
      if (added) m.columns.push_back(col);
      // Grows to the columns known so far before the write below, whose index is always smaller
      // than that count.
      if (row->second.size() < m.columns.size()) row->second.resize(m.columns.size(), nullptr);
      // Later rows overwrite earlier ones, which is what makes the last value win. Only the
      // address is kept.
      row->second[at->second] = &v;
    }
  }
  return m;
}

// The array of the ids, then one array per column: the arguments of the statements below.
Result<std::vector<common::Value>> arrays_of(const MergedRows& m) {
  // All arrays list their elements in the order of m.order, so element i of each belongs to the
  // same id. For the ids A and B with x=3 only for A, the column's array is {"3",NULL}.
  std::vector<common::Value> args;
  args.reserve(m.columns.size() + 1);
  std::string list = "{";
  for (const auto& id : m.order) {
    // The list starts as an opening brace, so a size above 1 means that an element is already
    // there.
    if (list.size() > 1) list += ',';
    list += id;  // a checked UUID: nothing to quote
  }
  args.emplace_back(list + "}");
  for (std::size_t k = 0; k < m.columns.size(); ++k) {
    list = "{";
    for (const auto& id : m.order) {
      if (list.size() > 1) list += ',';
      if (auto st = append_element(list, m.value(id, k)); !st) return fail(st.error());
    }
    args.emplace_back(list + "}");
  }
  return args;
}

// UPDATE <table> SET <column> = <alias>.v<k><cast>, ... FROM unnest(<$ids>, [<$places>,] <$columns>...) AS
// <alias>(id, [place,] v0, ...) WHERE <table>.id = <alias>.id::uuid [AND <table>.ctid = <alias>.place]. The
// alias is no name CheckName lets through: no collection or column can be called so.
std::string update_from_arrays(const Dialect& d, const std::string& collection, const std::vector<Column>& columns,
                               bool by_place) {
  // The hyphen makes this a name that works only in quotes, hence QuoteName even for a constant.
  const std::string alias = sql_helpers::QuoteName(d, "new-values");
  const std::string table = sql_helpers::QuoteName(d, collection);
  // Numbers the parameters in the order of the argument list: ids first, then the places if used,
  // then one per column. UpdateManyByKey inserts its places at the second position to match.
  int n = 1;
  // The ids go as uuid[]: each is read as a UUID once, where a text array would cast every element again.
  std::string sets, arrays = fmt::format("${}::uuid[]", n++), names = "id";
  if (by_place) {
    arrays += fmt::format(", ${}::tid[]", n++);
    names += ", place";
  }
  for (std::size_t k = 0; k < columns.size(); ++k) {
    sets += fmt::format("{}{}={}.v{}{}", k ? ", " : "", sql_helpers::QuoteName(d, columns[k].Name), alias, k,
                        element_cast(columns[k].Type));
    arrays += fmt::format(", ${}::text[]", n++);
    names += fmt::format(", v{}", k);
  }
  // unnest with several arrays pairs them by position into rows. One Number column p of table t
  // gives: UPDATE "t" SET "p"="new-values".v0::FLOAT8 FROM unnest($1::uuid[], $2::text[]) AS
  // "new-values"(id, v0) WHERE "t".id = "new-values".id.
  std::string sql = fmt::format("UPDATE {} SET {} FROM unnest({}) AS {}({}) WHERE {}.id = {}.id", table, sets, arrays,
                                alias, names, table, alias);
  // The id is still compared as well, so a place that now holds another row is not overwritten.
  if (by_place) sql += fmt::format(" AND {}.ctid = {}.place", table, alias);
  return sql;
}

// Checks everything before the first write. The id check also lets arrays_of leave ids unquoted,
// and the equal lengths let merge_rows index ids by row. On success elements tells whether all
// values can go as array elements.
Status check_update_rows(const std::string& collection, const std::vector<std::string>& ids,
                         const std::vector<ColumnValues>& rows, bool& elements) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (ids.size() != rows.size()) return fail(fmt::format("UpdateMany: {} ids for {} rows", ids.size(), rows.size()));
  for (const auto& id : ids)
    if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  elements = true;
  for (const auto& r : rows)
    for (const auto& [col, v] : r) {
      if (auto st = CheckName("column", col.Name); !st) return st;
      // Once false it stays false: one unsuitable value sends the whole call to the multi-row
      // form. The loop goes on regardless, as the remaining names still need checking.
      elements = elements && as_element(col, v);
    }
  return {};
}

// Runs one statement with native parameters on a pooled connection; args[0] is $1.
Result<tools::db::QueryResult> run_native(connections::ConnectionInterface& conn, const Ctx& ctx,
                                          const std::string& sql, const std::vector<common::Value>& args) {
  auto* m = conn.Mapper();
  if (m == nullptr) return fail("postgres engine without a mapper connection");
  // Result has to hold something before the callback runs; this failure is replaced by the query's
  // outcome.
  Result<tools::db::QueryResult> out = fail("no result");
  auto st = m->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    tools::db::Params params;
    for (const auto& a : args) params.push_back(sql_helpers::ToDbValue(a));
    out = c.query_native(ctx, sql, params);
    if (!out) return fail(out.error());
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace

// Both routes write the same thing: one value for each id and each column that any row names. A
// row that leaves out a column named by another row therefore gets NULL there, not its old value.
// Ids that are not in the table are passed over without an error.
Status Driver::UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                          const std::vector<ColumnValues>& rows) {
  bool elements = true;
  if (auto st = check_update_rows(collection, ids, rows, elements); !st) return st;
  if (!elements) {
    // The dialect is copied, so switching to question mark placeholders affects this statement
    // alone and not the connection.
    KV_READ(auto d = defaults_->conn().SqlDialect(); d.placeholder = abstract_sql_builder::Placeholder::Question;
            auto q = sql_helpers::UpdateManyQuery(d, collection, ids, rows,
                                                  [](ColumnType t) -> std::string {
                                                    if (t == ColumnType::Number) return "::float";
                                                    if (t == ColumnType::DateTime) return "::timestamp";
                                                    return "";
                                                  });
            if (!q) return fail(q.error()); return defaults_->conn().Exec(ctx, q->sql, q->args);)
  }
  // An id no row holds any more writes nothing.
  const MergedRows m = merge_rows(ids, rows, nullptr);
  // No rows, or rows without columns, mean nothing to write; an empty SET list would be invalid
  // SQL.
  if (m.columns.empty()) return {};
  auto args = arrays_of(m);
  if (!args) return fail(args.error());
  KV_READ(const std::string sql = update_from_arrays(defaults_->conn().SqlDialect(), collection, m.columns, false);
          auto r = run_native(defaults_->conn(), ctx, sql, *args); if (!r) return fail(r.error()); return {};)
}

// Tries to find each row directly by its physical place, and falls back to the search by id if not
// all were hit. A key packs a place as block * 65536 + position, the form ConvertBlocks returns as
// k.
Status Driver::UpdateManyByKey(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>& keys,
                               const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows) {
  if (keys.size() != ids.size())
    return fail(fmt::format("UpdateManyByKey: {} keys for {} ids", keys.size(), ids.size()));
  bool elements = true;
  if (auto st = check_update_rows(collection, ids, rows, elements); !st) return st;
  for (auto k : keys)
    if (k < 0) return fail(fmt::format("UpdateManyByKey: {} is no row place", k));
  // The multi-row form has no use for places, so the keys are dropped.
  if (!elements) return UpdateMany(ctx, collection, ids, rows);
  const MergedRows m = merge_rows(ids, rows, &keys);
  if (m.columns.empty()) return {};
  auto args = arrays_of(m);
  if (!args) return fail(args.error());
  std::string places = "{";
  // Unpacks each key: 196613 is 3 * 65536 + 5 and gives "(3,5)". The quotes are needed because the
  // comma within a place would otherwise separate array elements.
  for (auto k : m.keys) places += fmt::format("{}\"({},{})\"", places.size() > 1 ? "," : "", k >> 16, k & 0xffff);
  // Second position, right after the ids, where update_from_arrays numbers the places as $2.
  args->insert(args->begin() + 1, common::Value{places + "}"});
  std::int64_t written = 0;
  {
    KV_READ(const std::string sql = update_from_arrays(defaults_->conn().SqlDialect(), collection, m.columns, true);
            auto r = run_native(defaults_->conn(), ctx, sql, *args); if (!r) return fail(r.error());
            written = r->rows_affected;)
  }
  // A row written since the read (or moved by the server) is no longer at its place: then the call's rows go
  // by id, which writes those already written once more with the same values.
  if (written == static_cast<std::int64_t>(m.order.size())) return {};
  return UpdateMany(ctx, collection, ids, rows);
}

// Converts the text column from into the number column to for the rows in blocks first up to but
// not including end. The server writes the plain decimals itself; the others come back in rest
// with their place k, their id and their text v, for the caller to convert. Any pair of types
// other than Text to Number is reported as not supported.
Result<EngineHandlersInterface::ConvertedBlocks> Driver::ConvertBlocks(const Ctx& ctx, const std::string& collection,
                                                                       const std::string& from, const std::string& to,
                                                                       ColumnType from_type, ColumnType to_type,
                                                                       std::int64_t first, std::int64_t end) {
  if (from_type != ColumnType::Text || to_type != ColumnType::Number) return fail(common::ErrMethodNotSupport());
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  if (auto st = CheckName("column", from); !st) return fail(st.error());
  if (auto st = CheckName("column", to); !st) return fail(st.error());
  if (first < 0 || end < first || end > (std::int64_t{1} << 32))
    return fail(fmt::format("ConvertBlocks: blocks {} to {}", first, end));
  // The manager's conversion of a text to a number takes the first comma for the point and then reads the
  // whole text as a decimal, NULL where it is none or out of range. For a plain decimal of 1 to 15 digits
  // before its one point or comma and at most 15 after it (no exponent, no sign but a minus) that is what the
  // server's own input gives: both round the decimal to the nearest double, and no such decimal is out of range. Every
  // other text is left to the caller (NULL texts need no write: the new column starts NULL). One statement
  // writes the plain rows and reads the rest, both as of its start.
  // A column of another type than text is read in its text form, as the manager's conversion prints it.
  const std::string table = Quote(collection);
  const std::string column = Quote(from);
  // The cast is repeated wherever the value is examined, so the tests and the conversion see the
  // same characters.
  const std::string text = fmt::format("{}::text", column);
  // Plain: with its digits taken out the text is at most a leading minus and the point, and the digits before
  // the point are 1 to 15, those after it at most 15 (cheaper for the server than a regular expression).
  std::string plain = fmt::format(
      "(CASE translate({0}, '0123456789', '') WHEN '' THEN length({0}) BETWEEN 1 AND 15 "
      "WHEN '-' THEN left({0}, 1) = '-' AND length({0}) BETWEEN 2 AND 16",
      text);
  // "12,5" leaves "," with the comma at 3 and one digit after it, so it is plain and is written as
  // 12.5. "-3.25" leaves "-." with the point at 3, which is the lowest allowed behind a minus.
  // ".5" has its point at 1 and "1e5" leaves an e, so both go to the rest.
  for (const char* point : {".", ","})
    plain += fmt::format(
        " WHEN '{1}' THEN strpos({0}, '{1}') BETWEEN 2 AND 16 AND length({0}) - strpos({0}, '{1}') <= 15"
        " WHEN '-{1}' THEN left({0}, 1) = '-' AND strpos({0}, '{1}') BETWEEN 3 AND 17"
        " AND length({0}) - strpos({0}, '{1}') <= 15",
        text, point);
  plain += " ELSE false END)";
  // Positions within a block start at 1, so (n,0) sorts before every row of block n. With first 0
  // and end 100 this covers blocks 0 to 99; equal bounds cover nothing.
  const std::string blocks = fmt::format("ctid >= '({},0)'::tid AND ctid < '({},0)'::tid", first, end);
  // Both halves of the UNION need the same four columns, so the count row pads k, id and v with
  // NULL and the others pad n. The place is read by way of point because a tid has no direct
  // access to its parts: (3,5) becomes 3 * 65536 + 5 = 196613.
  const std::string sql = fmt::format(
      "WITH written AS (UPDATE {0} SET {1} = replace({2}, ',', '.')::double precision WHERE {3} AND {4} RETURNING 1) "
      "SELECT (SELECT count(*) FROM written) AS n, NULL AS k, NULL AS id, NULL AS v "
      "UNION ALL SELECT NULL, (ctid::text::point)[0]::bigint * 65536 + (ctid::text::point)[1]::bigint, id, {5} "
      "FROM {0} WHERE {3} AND {5} IS NOT NULL AND NOT ({4})",
      table, Quote(to), text, blocks, plain, column);
  // Declared outside the braces that follow, which limit the read hold to the query; the results
  // are sorted out without the lock.
  Result<Rows> rows = fail("no result");
  { KV_READ(rows = defaults_->conn().RawQuery(ctx, sql);) }
  if (!rows) return fail(rows.error());
  ConvertedBlocks out;
  for (auto& row : *rows) {
    // The first row counts the rows written; the others are the rest.
    if (auto n = row.find("n"); n != row.end() && n->second.kind() == common::Value::Kind::Int) {
      // The count row is known by its integer n, not by its position, since UNION ALL promises no
      // order.
      out.written = n->second.get<std::int64_t>();
      continue;
    }
    // n is NULL in these rows and of no use to the caller.
    row.erase("n");
    out.rest.push_back(std::move(row));
  }
  return out;
}

// The index is made first, by the shared default, and an error there returns before any statistics
// are gathered.
Status Driver::CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  KV_READ(if (auto st = defaults_->AbstractDriver::CreateIndex(ctx, collection, column); !st) return st;
          // A table filled since it was made has no statistics until the server's own analyze comes: the
          // planner then takes a join on the column for one over most of the table and reads the whole index
          // in order for every page of a pass (UpdateMany's join by id). The column's statistics now; the
          // index stands all the same if they cannot be had.
          const Dialect& d = defaults_->conn().SqlDialect();
          (void)defaults_->conn().Exec(ctx, fmt::format("ANALYZE {} ({})", sql_helpers::QuoteName(d, collection),
                                                        sql_helpers::QuoteName(d, column)));
          return {};)
}

// Returns one page of tables with their columns, and the total number of tables for paging. The
// limit and offset apply to the inner list of tables and not to the joined column rows, so a page
// never cuts a table's columns short. Negative values become 0, and a limit of 0 gives an empty
// page. Count and page are separate statements, so a table made in between can appear in only one
// of them.
Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const Ctx& ctx,
                                                                              const common::RequestParams& params) {
  KV_READ(
      auto count = defaults_->conn().RawQuery(ctx,
                                              "\n\t\t\tSELECT count(*)\t\n\t\t\tFROM information_schema.\"tables\" "
                                              "\n\t\t\tWHERE table_schema NOT IN ('pg_catalog', "
                                              "'information_schema');\n\t\t");
      if (!count) return fail_wrap(count.error(),
                                   "TableList failed to execute sql-query for information_schema.tables");
      auto total = connections::ScanCount(*count);
      if (!total) return fail_wrap(total.error(), "TableList failed sql ScanOne");
      auto rows = defaults_->conn().RawQuery(
          ctx, fmt::format("\n\t\t\tSELECT f.table_schema, f.table_name, f.column_name, f.data_type\n\t\t\tFROM "
                           "information_schema.columns f\n\t\t\t  JOIN ( SELECT table_schema, table_name "
                           "\t\n\t\t\t\t\t FROM information_schema.\"tables\" \n\t\t\t\t\t WHERE table_schema NOT IN "
                           "('pg_catalog', 'information_schema')\n\t\t\t\t\t ORDER BY table_schema, "
                           "table_name\n\t\t\t\t\t LIMIT {} OFFSET {}\n\t\t\t\t   ) t ON t.table_schema = "
                           "f.table_schema AND t.table_name = f.table_name\n\t\t\tORDER BY f.table_schema, "
                           "f.table_name, f.column_name, f.data_type;\n\t\t",
                           std::max<std::int64_t>(0, params.Limit), std::max<std::int64_t>(0, params.Offset)));
      if (!rows) return fail_wrap(rows.error(), "TableList failed to execute sql-query for information_schema.columns");
      return std::pair{TablesFromListing(*rows), *total};)
}

// Renames under the read side, then swaps the connection under the write side. The two cannot
// overlap, which is why the hold sits in a block of its own. An error from the second part does
// not undo the rename.
Status Driver::RenameColumn(const Ctx& ctx, const std::string& collection, const std::string& old_name,
                            const std::string& new_name) {
  // Determined outside the block, since inside it the call's own hold would always make this true.
  // A nested call has to skip the reconnection: its thread already holds the read side and would
  // wait for itself at the exclusive lock.
  const bool nested = std::find(held_drivers.begin(), held_drivers.end(), this) != held_drivers.end();
  {
    KV_READ(auto st = defaults_->AbstractDriver::RenameColumn(ctx, collection, old_name, new_name);
            if (!st) return fail_wrap(st.error(), "RenameColumn failed to rename column");)
  }
  if (nested || !opener_) return {};  // a transaction copy is never reconnected
  // Waits until every running operation of other threads has left, so none of them has its
  // connection closed underneath it.
  std::unique_lock lock(mu_);
  if (auto st = defaults_->conn().Close(ctx); !st)
    return fail_wrap(st.error(), "RenameColumn failed to close connection");
  auto fresh = opener_();
  if (!fresh) {
    // The closed connection stays in defaults_ for now; reopen_if_needed replaces it before the
    // next outermost operation.
    reopen_pending_ = true;  // the next operation tries again
    return fail_wrap(fresh.error(), "openConn failed to open connection");
  }
  defaults_ = std::make_unique<Defaults>(*this, std::move(*fresh));
  return {};
}

namespace {

// Renders a built statement, runs it and lets read turn the result into a T. Callers name T
// explicitly, because it cannot be deduced from a lambda passed as a std::function.
template <class T>
Result<T> run_rows(connections::ConnectionInterface& conn, const Ctx& ctx, const abstract_sql_builder::Statement& st,
                   const std::function<Result<T>(const tools::db::QueryResult&)>& read) {
  auto* m = conn.Mapper();
  if (m == nullptr) return fail("postgres engine without a mapper connection");
  auto q = st.render();
  if (!q) return fail(q.error());
  Result<T> out = fail("no result");
  auto s = m->WithConn(ctx, [&](tools::db::Conn& c) -> Status {
    tools::db::Params params;
    for (const auto& a : q->args) params.push_back(sql_helpers::ToDbValue(a));
    auto rs = c.query_native(ctx, q->sql, params);
    if (!rs) return fail(rs.error());
    // Read while the connection is still held. An error from read ends up in out and not in the
    // callback's status, so it reaches the caller through the final return.
    out = read(*rs);
    return {};
  });
  if (!s) return fail(s.error());
  return out;
}

}  // namespace

// Errors are wrapped with a different text for building and for running, so a message tells
// whether the rules or the query failed.
Result<Rows> Driver::Aggregate(const Ctx& ctx, const RuleGroup& rules) {
  KV_READ(auto built = holder_.MapperBuild(abstract_sql_builder::Statement(defaults_->conn().SqlDialect()), rules);
          if (!built) return fail_wrap(built.error(), "postgres Driver Aggregate MapperBuild failed");
          auto rows = run_rows<Rows>(defaults_->conn(), ctx, *built,
                                     [](const tools::db::QueryResult& rs) -> Result<Rows> {
                                       return connections::mapper_connection::ToRows(rs);
                                     });
          if (!rows) return fail_wrap(rows.error(), "postgres Driver Aggregate Scan failed"); return rows;)
}

// Builds the counting form of the same rules, a single row with one number that ScanCount reads.
Result<std::int64_t> Driver::Count(const Ctx& ctx, const RuleGroup& rules) {
  KV_READ(auto built = holder_.MapperBuildCount(abstract_sql_builder::Statement(defaults_->conn().SqlDialect()), rules);
          if (!built) return fail(built.error()); return run_rows<std::int64_t>(
              defaults_->conn(), ctx, *built, [](const tools::db::QueryResult& rs) -> Result<std::int64_t> {
                return connections::ScanCount(connections::mapper_connection::ToRows(rs));
              });)
}

// ---- opening ----------------------------------------------------------------------------------------------------

namespace {

// Builds the connection string, makes the pool and tries one connection, so that a wrong address
// or password fails here and not in the first operation. The driver's opener calls this again for
// every reconnection, which gives a completely new pool.
Result<std::shared_ptr<ConnectionInterface>> open_conn(const std::string& dsn, const std::string& app,
                                                       const std::shared_ptr<tools::db::SqlLogger>& logger) {
  std::string conninfo;
  if (dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0) {
    auto ci = connections::PostgresConnInfo(dsn, app);
    if (!ci) return fail_wrap(ci.error(), "openConn failed to open connection to database");
    conninfo = std::move(*ci);
    // The warning is only logged; opening goes on.
    if (auto warning = connections::PostgresTlsWarning(dsn); !warning.empty()) StdLog(warning);
  } else {
    // The name goes through PqValue because it becomes a value in a key=value string, where a
    // space would end it. An empty name adds nothing.
    conninfo = dsn + (app.empty() ? "" : " application_name=" + connections::PqValue(app));
  }
  // The factory captures the string by value, since the pool calls it whenever it needs another
  // connection, long after this function has returned.
  auto pool = tools::db::Pool::create(
      tools::db::Dialect::Postgres,
      [conninfo]() -> Result<std::unique_ptr<tools::db::Conn>> {
        auto c = tools::db::postgres::PgConn::open(conninfo);
        if (!c) return fail(c.error());
        return std::unique_ptr<tools::db::Conn>(std::move(*c));
      },
      tools::db::PoolOptions{.max_open = 16, .max_idle = 8});
  if (logger) pool->set_logger(logger);
  {
    // Takes one connection within the time limit as a test. The block gives it back before the
    // pool is moved into the Connection.
    auto c = pool->acquire(Ctx().with_timeout(kOpenTimeout));
    if (!c) return fail_wrap(c.error(), "openConn failed to open connection to database");
  }
  return std::shared_ptr<ConnectionInterface>(
      std::make_shared<connections::mapper_connection::Connection>(std::move(pool)));
}

}  // namespace

Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn, const std::string& application_name,
                                                           std::shared_ptr<tools::db::SqlLogger> logger) {
  auto conn = open_conn(dsn, application_name, logger);
  if (!conn) return fail_wrap(conn.error(), "NewDriver failed to connect to database");
  // The lambda keeps its own copies of the settings, so the driver can reconnect the same way
  // after the caller's strings are gone.
  return std::make_unique<Driver>(std::move(*conn),
                                  [dsn, application_name, logger] { return open_conn(dsn, application_name, logger); });
}

}  // namespace cache_connector::drivers::driver_postgres
