/*
 * Runs the collection operations on a database connection and translates values and column types
 * between the database layer and the cache connector. An operation picks the builder's dialect
 * from the connection, has the statement text and arguments built, converts the arguments with
 * ToDbValue and runs the query. Rows read back pass through FromDbValue. Column descriptions take
 * another path: the query runs without returning rows, and its column metadata is mapped to base
 * types. No state is kept between calls; the connection and the context come from the caller.
 */
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"

#include "common/backend/tools/db/time_text.hpp"

#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::sql_helpers {

using abstract_sql_builder::Dialect;
using tools::platform::fail;

// SQLite leaves the switch and shares the final return, which also gives the function a result for
// a value outside the listed cases.
Dialect DialectOf(const tools::db::Conn& conn) {
  switch (conn.dialect()) {
    case tools::db::Dialect::Postgres: return Dialect::postgres();
    case tools::db::Dialect::Mysql: return Dialect::mysql();
    case tools::db::Dialect::Sqlite: break;
  }
  return Dialect::sqlite();
}

// Null, booleans, integers, floats and times keep a typed form; the remaining kinds are sent as
// their text.
tools::db::Value ToDbValue(const common::Value& v) {
  using K = common::Value::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return v.get<bool>();
    case K::Int: return v.get<std::int64_t>();
    case K::Float: return v.get<double>();
    case K::Time: {
      // The bound is tested before the conversion below, because the database time counts
      // nanoseconds in 64 bits and a far-off number of seconds would overflow it.
      const auto& t = v.get<common::TimeValue>();
      // A time beyond the database values' clock goes as its SQL text, which the stores read as a time.
      if (t.seconds <= -tools::db::kTimeSecondsBound || t.seconds >= tools::db::kTimeSecondsBound)
        return tools::db::format_sql_utc(std::chrono::sys_seconds{std::chrono::seconds{t.seconds}}, t.nanos);
      return tools::db::Time{std::chrono::seconds{t.seconds} + std::chrono::nanoseconds{t.nanos}};
    }
    default: return v.text();
  }
}

// Goes by the kind the client delivered, not by the column's type, so the same column may yield
// different kinds from row to row. Byte strings come out as their raw data.
common::Value FromDbValue(const tools::db::Value& v) {
  using K = tools::db::Value::Kind;
  switch (v.kind()) {
    case K::Null: return {};
    case K::Bool: return *v.get_if<bool>();
    case K::Int: return *v.get_if<std::int64_t>();
    case K::Uint: return static_cast<std::int64_t>(*v.get_if<std::uint64_t>());
    case K::Double: return *v.get_if<double>();
    case K::Text: return *v.get_if<std::string>();
    case K::Bytes: return v.get_if<tools::db::Bytes>()->data;
    case K::Time: {
      const auto ns = v.get_if<tools::db::Time>()->time_since_epoch().count();
      // C++ division rounds toward zero, but the nanosecond part is unsigned and must count
      // forward from the second. For -1.5 s, ns is -1500000000, which gives s = -1 and rem =
      // -500000000; the correction makes them -2 and 500000000, the same instant.
      std::int64_t s = ns / 1000000000, rem = ns % 1000000000;
      if (rem < 0) {
        rem += 1000000000;
        --s;
      }
      return common::TimeValue{s, static_cast<std::uint32_t>(rem)};
    }
  }
  return {};
}

namespace {

// Keeps the order of q.args, since the arguments are matched to the placeholders by position.
tools::db::Params params_of(const BoundQuery& q) {
  tools::db::Params p;
  p.reserve(q.args.size());
  for (const auto& a : q.args) p.push_back(ToDbValue(a));
  return p;
}

// For statements whose rows don't matter: the result is dropped and only an error is passed on. An
// update or delete that matches no row therefore counts as success.
Status exec(const Ctx& ctx, tools::db::Conn& conn, const BoundQuery& q) {
  auto r = conn.query_native(ctx, q.sql, params_of(q));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// The id is written into the caller's row before the statement runs, so the caller can read it
// afterwards, and it stays there even when the insert fails.
Status MapperInsertOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, RowMap& row) {
  row.insert_or_assign("id", common::Value{NewRowId()});
  return exec(ctx, conn, InsertOneQuery(DialectOf(conn), table, row));
}

Status MapperInsertMany(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::vector<RowMap>& rows) {
  for (auto& r : rows) r.insert_or_assign("id", common::Value{NewRowId()});
  // An empty list of rows fails here, before the connection is used.
  auto q = InsertManyQuery(DialectOf(conn), table, rows);
  if (!q) return fail(q.error());
  return exec(ctx, conn, *q);
}

Result<RowMap> MapperFindOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view id) {
  const auto q = FindOneQuery(DialectOf(conn), table, id);
  auto rs = conn.query_native(ctx, q.sql, params_of(q));
  if (!rs) return fail(rs.error());
  RowMap out;
  // No match is a success with an empty map, so callers must check for emptiness to tell a missing
  // row from an error.
  if (rs->rows.empty()) return out;
  const auto& row = rs->rows.front();
  // Column descriptions and row values run in parallel by index. A NULL cell is stored as a null
  // value under its name, not left out.
  for (std::size_t i = 0; i < rs->columns->size(); ++i) out[(*rs->columns)[i].name] = FromDbValue(row[i]);
  return out;
}

Status MapperUpdateOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view id,
                       const RowMap& values) {
  return exec(ctx, conn, UpdateOneQuery(DialectOf(conn), table, id, values));
}

Status MapperDeleteOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view id) {
  return exec(ctx, conn, DeleteOneQuery(DialectOf(conn), table, id));
}

Status MapperClearColumn(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view column) {
  return exec(ctx, conn, ClearColumnQuery(DialectOf(conn), table, column));
}

// The byte-string names are compared exactly, in upper case, before the general classification.
// Without this step an empty name or "BLOB" would match no word in DetectBaseType and come out as
// text.
common::ColumnType ClientColumnBaseType(std::string_view db_type) {
  // Byte strings and columns without a declared type are delivered as byte strings: numbers, as the
  // classification of the client's value type names has it.
  if (db_type.empty() || db_type == "BLOB" || db_type == "BYTEA" || db_type == "VARBINARY" || db_type == "BINARY")
    return common::ColumnType::Number;
  return DetectBaseType(db_type);
}

// PostgreSQL and MySQL columns are judged by numeric type code, which is exact where names
// mislead. SQLite has no such case and falls through to the declared type name.
common::ColumnType ClientValueBaseType(tools::db::Dialect dialect, const tools::db::Column& c) {
  using common::ColumnType;
  switch (dialect) {
    case tools::db::Dialect::Postgres:
      switch (c.type_code) {  // the OIDs the PostgreSQL client reads as booleans, numbers, bytes, instants
        case 16: return ColumnType::Boolean;
        case 20:
        case 21:
        case 23:
        case 26:
        case 700:
        case 701:
        case 1700:
        case 17: return ColumnType::Number;
        case 1082:
        case 1114:
        case 1184: return ColumnType::DateTime;
        default: return ColumnType::Text;  // interval, time, json, uuid ... arrive as text
      }
    case tools::db::Dialect::Mysql:
      switch (c.type_code) {  // MySQL field types: integers, floats, decimals, bit (bytes), date-times
        case 1:
        case 2:
        case 3:
        case 8:
        case 9:
        case 13:
        case 4:
        case 5:
        case 0:
        case 246:
        case 16: return ColumnType::Number;
        case 10:
        case 14:
        case 12:
        case 7:
        case 17:
        case 18: return ColumnType::DateTime;
        // The codes left over don't separate binary from character strings here, so the type name
        // decides between number and text.
        default:
          // binary strings arrive as bytes
          return c.db_type == "BLOB" || c.db_type == "VARBINARY" || c.db_type == "BINARY" ? ColumnType::Number
                                                                                          : ColumnType::Text;
      }
    case tools::db::Dialect::Sqlite: break;
  }
  return ClientColumnBaseType(c.db_type);
}

// The wrapped query yields no rows, so the types rest on the column metadata alone and an empty
// table is described as well as a full one.
Result<std::vector<common::Column>> GetColumnsByQuery(const Ctx& ctx, tools::db::Conn& conn, std::string_view query) {
  auto rs = conn.query_native(ctx, ColumnsByQueryText(query));
  if (!rs) return fail(rs.error());
  std::vector<common::Column> out;
  for (const auto& c : *rs->columns) out.push_back({c.name, ClientValueBaseType(conn.dialect(), c)});
  return out;
}

Result<std::int64_t> CountFromQuery(const Ctx& ctx, tools::db::Conn& conn, std::string_view query) {
  auto rs = conn.query_native(ctx, CountFromQueryText(query));
  if (!rs) return fail(rs.error());
  // Guards the access to the first cell below; a count normally yields exactly one row.
  if (rs->rows.empty() || rs->rows.front().size() == 0) return fail("count query returned no row");
  return rs->rows.front()[0].as_int64();
}

// Counts through a subquery: for a table t the statement is a count over "select * from t", with t
// quoted for the dialect.
Result<std::int64_t> CollectionCount(const Ctx& ctx, tools::db::Conn& conn, std::string_view table) {
  return CountFromQuery(ctx, conn, std::string("select * from ") + QuoteName(DialectOf(conn), table));
}

}  // namespace cache_connector::sql_helpers
