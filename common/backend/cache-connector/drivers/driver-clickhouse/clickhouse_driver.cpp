/*
 * Runs the cache store's operations on ClickHouse: table changes, row writes, rule-based queries
 * and table listings. A rule group is checked, built by holder_, rendered to a single SQL text
 * with its values as literals, and sent by the Connection, whose replies pass through FixTypes to
 * become common values. Updates and deletes are mutations that the server may finish later, so
 * they go through mutate, which waits for them. NewDriver opens the client and reads the server
 * version first, because the legacy flag it derives decides both the date-time parser and the
 * column type of new date-time columns.
 */
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_driver.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"

namespace cache_connector::drivers::driver_clickhouse {

using abstract_sql_builder::Dialect;
using tools::db::clickhouse::base_type_name;
using tools::platform::fail;
using tools::platform::fail_wrap;

// ---- values ------------------------------------------------------------------------------------------------

namespace {

// DateTime and DateTime64 columns without a time zone of their own (Nullable or not): their text
// "yyyy-mm-dd hh:mm:ss[.fraction]" is the instant the engine wrote (it writes date-times as UTC text).
bool zoneless_datetime(std::string_view type) {
  // Strips the wrapper: "Nullable(DateTime)" has 18 characters, and 8 of them from position 9
  // leave "DateTime". The prefix test comes first, so back() is not called on an empty type.
  if (type.rfind("Nullable(", 0) == 0 && type.back() == ')') type = type.substr(9, type.size() - 10);
  if (type == "DateTime") return true;
  // A comma means that a zone follows the precision, as in DateTime64(3, 'UTC'); such a column is
  // not matched and keeps its text.
  return type.rfind("DateTime64(", 0) == 0 && type.find(',') == std::string_view::npos;
}

// Reads "yyyy-mm-dd hh:mm:ss" with an optional fraction of one to nine digits as a UTC instant.
// Other shapes and impossible dates give nullopt, on which FixTypes leaves the text as it is.
std::optional<common::TimeValue> parse_datetime_text(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length is tested first, since the positions read after it go up to 16 and the seconds end
  // at 19.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) || !digits(14, 2, mi) ||
      !digits(17, 2, se))
    return std::nullopt;
  // The all-zero date-time maps to a default TimeValue. This has to come before the calendar
  // check, which would reject month 0 and day 0.
  if (y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && se == 0 && s.size() == 19) return common::TimeValue{};
  std::uint32_t nanos = 0;
  if (s.size() > 19) {
    // A bare dot (length 20) is refused, and so are more than nine digits (length over 29), which
    // nanoseconds cannot hold.
    if (s[19] != '.' || s.size() == 20 || s.size() > 29) return std::nullopt;
    std::uint32_t scale = 100000000;
    // The scale drops by ten per digit, so ".123" gives 100000000 + 20000000 + 3000000 = 123000000
    // nanoseconds.
    for (std::size_t i = 20; i < s.size(); ++i, scale /= 10) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused. The hour, minute and second
  // have no lower bound to test because digits() yields no negative number.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{se};
  return common::TimeValue{duration_cast<seconds>(secs).count(), nanos};
}

}  // namespace

// Turns a reply into rows keyed by column name, using the declared column type where the value
// alone does not tell its meaning. When two columns share a name, the later one in the row wins.
Rows FixTypes(const tools::db::QueryResult& rs) {
  Rows out;
  out.reserve(rs.rows.size());
  const auto& cols = *rs.columns;
  for (const auto& row : rs.rows) {
    RowMap m;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const auto& type = cols[i].db_type;
      const tools::db::Value& v = row[i];
      common::Value cv = sql_helpers::FromDbValue(v);  // UInt64 already becomes a signed integer here
      // Nulls leave here, so the branches below work on real values and a null boolean stays null
      // instead of turning into false.
      if (v.is_null()) {
        m[cols[i].name] = common::Value{};
        continue;
      }
      // Nullable(UInt8) is the type GetAliasColumn gives to boolean columns, so it is read back as
      // a boolean, with 0 as false and the rest as true. A plain UInt8 stays a number.
      if (type == "Nullable(UInt8)") {
        if (auto n = v.as_int64()) cv = common::Value{*n != 0};
      } else if (zoneless_datetime(type)) {
        if (auto* s = cv.get_if<std::string>())
          if (auto t = parse_datetime_text(*s)) cv = common::Value{*t};
      } else if (type.rfind("FixedString", 0) == 0) {
        // The engine pads FixedString with zero bytes: "ab" in a FixedString(4) arrives with two
        // of them at the end. They are cut so that the text equals what was stored.
        if (auto* s = cv.get_if<std::string>()) {
          std::string t = *s;
          while (!t.empty() && t.back() == '\0') t.pop_back();
          cv = common::Value{std::move(t)};
        }
      }
      m[cols[i].name] = std::move(cv);
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Gives the JSON form for an insert. A boolean goes as 1 or 0 because its column is a
// Nullable(UInt8), a time as formatted text, and kinds without a case of their own as their text.
nlohmann::json to_json_value(const common::Value& v) {
  using K = common::Value::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return v.get<bool>() ? 1 : 0;
    case K::Int: return v.get<std::int64_t>();
    case K::Float: return v.get<double>();
    case K::Time: return abstract_sql_builder::format_time_value(v.get<common::TimeValue>());
    default: return v.text();
  }
}

Result<std::string> literal(const common::Value& v) { return abstract_sql_builder::literal(v, Dialect::clickhouse()); }

// Maps an engine type to the store's column type, roughly the reverse of GetAliasColumn.
common::ColumnType ch_base_type(const std::string& type) {
  // Has to come before the wrapper is stripped: afterwards a boolean column could not be told from
  // a numeric UInt8, which counts as a Number.
  if (type == "Nullable(UInt8)") return common::ColumnType::Boolean;
  const auto t = base_type_name(type);
  if (t.rfind("Int", 0) == 0 || t.rfind("UInt", 0) == 0 || t.rfind("Float", 0) == 0 || t.rfind("Decimal", 0) == 0)
    return common::ColumnType::Number;
  if (t.rfind("DateTime", 0) == 0 || t == "Date") return common::ColumnType::DateTime;
  return common::ColumnType::Text;
}

}  // namespace

// ---- connection ------------------------------------------------------------------------------------------------

Status Connection::Close(const Ctx&) { return {}; }

// Values are written into the text before sending. The single-statement check runs on the text
// with its placeholders, so a semicolon inside an argument value plays no part in it.
Status Connection::Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args) {
  if (auto st = connections::CheckSingleStatement(sql, true); !st) return st;
  auto text = abstract_sql_builder::inline_part(abstract_sql_builder::SqlPart{std::string(sql), args}, dialect_);
  if (!text) return fail(text.error());
  return client_->exec(ctx, *text);
}

// Asks the server about the columns through the text from ColumnsByQueryText and reads the names
// and types from the reply's header, so no rows are needed.
Result<std::vector<Column>> Connection::GetQueryColumns(const Ctx& ctx, std::string_view query) {
  if (auto st = connections::CheckSingleStatement(query, true); !st) return fail(st.error());
  auto rs = client_->query(ctx, sql_helpers::ColumnsByQueryText(query));
  if (!rs) return fail(rs.error());
  std::vector<Column> out;
  for (const auto& c : *rs->columns) out.push_back({c.name, ch_base_type(c.db_type)});
  return out;
}

// Success means that the query passed the single-statement check and that the server accepted the
// column query made from it; the reply itself is dropped.
Status Connection::IsQuerySafe(const Ctx& ctx, std::string_view query) {
  if (auto st = connections::CheckSingleStatement(query, true); !st) return st;
  auto rs = client_->query(ctx, sql_helpers::ColumnsByQueryText(query));
  if (!rs) return fail(rs.error());
  return {};
}

// Same path as FixedQuery, so callers that reach the connection through its interface get values
// normalised by FixTypes too.
Result<Rows> Connection::RawQuery(const Ctx& ctx, std::string_view query) { return FixedQuery(ctx, query); }

Result<Rows> Connection::FixedQuery(const Ctx& ctx, std::string_view query) {
  if (auto st = connections::CheckSingleStatement(query, true); !st) return fail(st.error());
  auto rs = client_->query(ctx, query);
  if (!rs) return fail(rs.error());
  return FixTypes(*rs);
}

// Runs the handler directly on this connection and passes its status on. No BEGIN or ROLLBACK is
// sent, so statements that ran before an error in the handler stay in effect.
Status Connection::Transaction(const Ctx&, const std::function<Status(ConnectionInterface&)>& handler) {
  return handler(*this);
}

// ---- driver -------------------------------------------------------------------------------------------------------

Driver::Driver(std::shared_ptr<Connection> conn, bool legacy)
    : AbstractDriver(std::static_pointer_cast<ConnectionInterface>(conn)),
      owned_(conn),
      conn_(conn.get()),
      legacy_(legacy),
      holder_(legacy) {}

// This form does not share ownership: conn_ is a plain pointer, so the Connection has to outlive
// the driver made here.
Driver::Driver(ConnectionInterface& tx, Connection& conn, bool legacy)
    : AbstractDriver(tx), conn_(&conn), legacy_(legacy), holder_(legacy) {}

// The copy sends its interface calls to tx but keeps the same Connection for the direct ones, and
// it inherits the legacy flag so that both build the same SQL.
Result<std::unique_ptr<EngineHandlersInterface>> Driver::CopyWithTx(ConnectionInterface& tx) {
  return std::make_unique<Driver>(tx, *conn_, legacy_);
}

// Column type for new tables. The types are Nullable so that a row may leave a column without a
// value, and Nullable(UInt8) has to stay in step with FixTypes and ch_base_type, which take it for
// a boolean.
std::string Driver::GetAliasColumn(ColumnType type) {
  switch (type) {
    case ColumnType::Number: return "Nullable(Float64)";
    // Legacy servers have no DateTime64, so their date-times keep whole seconds.
    case ColumnType::DateTime: return legacy_ ? "Nullable(DateTime)" : "Nullable(DateTime64)";
    case ColumnType::Boolean: return "Nullable(UInt8)";
    case ColumnType::Text: break;
  }
  return "Nullable(String)";
}

std::vector<std::string> Driver::AggregateFuncsImplemented() {
  return {"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "DISTINCT", "COUNT_DISTINCT", "MEDIAN"};
}

// Each column adds a comma, a line break, its name and its type after "id UUID", so an empty
// column list still gives a valid table with just the id. Names are checked before they enter the
// text.
Status Driver::CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) {
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    defs += fmt::format(",\n\t{} {}", Quote(c.Name), GetAliasColumn(c.Type));
  }
  return DB().Exec(ctx,
                   fmt::format("create table {}\n(\n\tid UUID{}\n)\nengine = MergeTree\nPRIMARY KEY id\nORDER BY id",
                               Quote(collection), defs));
}

// The query has to return a column named id, because the new table is sorted by it.
Status Driver::CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Exec(ctx, fmt::format("create table {} engine = MergeTree PRIMARY KEY id ORDER BY id as {}",
                                    Quote(collection), query));
}

// The index name is built from the table and the column, such as idx_t_c for column c of t.
// DropIndex builds it the same way, so the two formats have to change together.
Status Driver::CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {} ADD INDEX {} {} TYPE minmax GRANULARITY 4", Quote(collection),
                                    Quote(fmt::format("idx_{}_{}", collection, column)), Quote(column)));
}

Status Driver::DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {} DROP INDEX {}", Quote(collection),
                                    Quote(fmt::format("idx_{}_{}", collection, column))));
}

// IF EXISTS makes a repeated drop succeed when the column is already gone.
Status Driver::DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  if (auto st =
          DB().Exec(ctx, fmt::format("ALTER TABLE {} DROP COLUMN IF EXISTS {}", Quote(collection), Quote(column)));
      !st)
    return fail_wrap(st.error(), "DropColumn DB.Exec failed");
  return {};
}

Status Driver::RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) {
  if (auto st = CheckName("collection", old_name); !st) return st;
  if (auto st = CheckName("collection", new_name); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("rename table {} to {}", Quote(old_name), Quote(new_name))); !st)
    return fail_wrap(st.error(), "RenameTable DB.Exec failed");
  return {};
}

Status Driver::Drop(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("DROP TABLE if exists {}", Quote(collection))); !st)
    return fail_wrap(st.error(), "clickhouse Driver Drop MapperDrop failed");
  return {};
}

// Sends an ALTER ... UPDATE or DELETE and waits until the server reports no unfinished mutation on
// the table. Without the wait, a read straight after the call could still see the old rows.
Status Driver::mutate(const Ctx& ctx, const std::string& table, const std::string& sql) {
  if (auto st = DB().Exec(ctx, sql); !st) return st;
  const auto until = std::chrono::steady_clock::now() + kMutationWait;
  // The system table holds the bare name as text, so the name is compared as a string literal and
  // not as a quoted identifier.
  auto lit = literal(common::Value{table});
  if (!lit) return fail(lit.error());
  const std::string probe = fmt::format(
      "SELECT count() AS n FROM system.mutations WHERE database = currentDatabase() AND table = {} AND is_done = 0",
      *lit);
  // The pauses are 5, 10, 20, 40, 80, 160 and then 200 ms, so short mutations return quickly and
  // long ones do not flood the server with probes.
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    auto rows = DB().RawQuery(ctx, probe);
    if (!rows) return fail_wrap(rows.error(), "clickhouse mutation wait failed");
    auto n = connections::ScanCount(*rows);
    if (!n) return fail(n.error());
    // The probe counts the unfinished mutations of this table whoever started them, so another
    // client's work can lengthen the wait.
    if (*n == 0) return {};
    // Tested after a probe, so at least one is made however short the limit is. The error ends the
    // waiting but does not cancel the mutation, which may still complete.
    if (std::chrono::steady_clock::now() > until)
      return fail(fmt::format("clickhouse mutation on {} not done after {} s", table, kMutationWait.count()));
    std::this_thread::sleep_for(pause);
  }
}

// The id must be a UUID, or an error comes back before a statement is sent. Deleting an id that
// matches no row is not reported as an error.
Status Driver::DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  auto lit = literal(common::Value{id});
  if (!lit) return fail(lit.error());
  if (auto st = mutate(ctx, collection, fmt::format("ALTER TABLE {} DELETE WHERE id = {}", Quote(collection), *lit));
      !st)
    return fail_wrap(st.error(), "Failed to delete row");
  return {};
}

Status Driver::ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  // tuple() names the single partition of a table made without PARTITION BY, as the tables created
  // in this driver are.
  return DB().Exec(
      ctx, fmt::format("ALTER TABLE {} CLEAR COLUMN {} IN PARTITION tuple()", Quote(collection), Quote(column)));
}

// Writes the given columns of one row in a single mutation. The id goes into the text between
// plain quotes, which relies on the IsUuid check at the top.
Status Driver::UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) {
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string sets;
  for (const auto& [k, v] : row) {
    if (k == "id") continue;  // the sort key cannot change
    if (auto st = CheckName("column", k); !st) return st;
    auto lit = literal(v);
    if (!lit) return fail(lit.error());
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{} = {}", Quote(k), *lit);
  }
  // A row that is empty or holds just the id has nothing to set, and an UPDATE without assignments
  // would be a syntax error, so this counts as success.
  if (sets.empty()) return {};
  return mutate(ctx, collection, fmt::format("ALTER TABLE {} UPDATE {} WHERE id = '{}'", Quote(collection), sets, id));
}

// ids[i] belongs to rows[i], hence the length check. Each row is a mutation with its own wait, so
// the time grows with the number of rows.
Status Driver::UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                          const std::vector<ColumnValues>& rows) {
  if (ids.empty()) return fail("ids is empty");
  if (rows.empty()) return fail("rows is empty");
  if (ids.size() != rows.size()) return fail("ids and rows are different lengths");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    RowMap m;
    for (const auto& [col, v] : rows[i]) m[col.Name] = v;
    // The first failure ends the loop, and rows updated before it keep their new values.
    if (auto st = UpdateOne(ctx, collection, ids[i], m); !st) return st;
  }
  return {};
}

// InsertMany works on a copy of the row, which is copied back whatever the status, so the caller
// sees the id given to the row.
Status Driver::InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) {
  std::vector<RowMap> one{row};
  auto st = InsertMany(ctx, collection, one);
  row = std::move(one.front());
  return st;
}

// Inserts the rows in one request and gives each a fresh id, written into the caller's rows. An
// empty list succeeds without contacting the server.
Status Driver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (rows.empty()) return {};
  // The table's column types: a text column takes any value as its text (JSONEachRow wants a quoted
  // string there).
  auto desc = conn_->client().query(ctx, fmt::format("SELECT * FROM {} WHERE 1 = 0", Quote(collection)));
  if (!desc) return fail(desc.error());
  std::set<std::string> text_columns;
  for (const auto& c : *desc->columns)
    if (base_type_name(c.db_type) == "String") text_columns.insert(c.name);
  std::vector<nlohmann::json> body;
  body.reserve(rows.size());
  for (auto& r : rows) {
    // Replaces an id the caller may have set. It happens before the insert, so the ids are in the
    // rows even when the insert fails.
    r.insert_or_assign("id", common::Value{sql_helpers::NewRowId()});
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : r) {
      if (auto st = CheckName("column", k); !st) return st;
      // For a String column the number 5 is sent as "5", while for a numeric column it stays 5.
      // Nulls are kept out of the text form so that they arrive as null and not as a text.
      o[k] = !v.is_null() && text_columns.contains(k) ? nlohmann::json(v.text()) : to_json_value(v);
    }
    body.push_back(std::move(o));
  }
  return conn_->client().insert_json_rows(ctx, collection, body);
}

// Three outcomes have to be told apart: an error, a row, and an empty RowMap when no row has this
// id.
Result<RowMap> Driver::FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) {
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  auto rows = conn_->FixedQuery(ctx, fmt::format("SELECT * FROM {} WHERE id = '{}' LIMIT 1", Quote(collection), id));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return RowMap{};
  return std::move(rows->front());
}

// Returns one page of tables with their columns, and the number of tables in the whole of
// system.tables for paging.
Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const Ctx& ctx,
                                                                              const common::RequestParams& params) {
  auto count = DB().RawQuery(ctx, "SELECT count(*)\tFROM system.tables;");
  if (!count) return fail(count.error());
  auto total = connections::ScanCount(*count);
  if (!total) return fail(total.error());
  // The limit sits in the inner query over tables, so a page counts tables and not columns: Offset
  // 20 and Limit 10 give LIMIT 20, 10, which skips 20 tables and takes 10. Negative values are
  // raised to 0.
  auto rows = DB().RawQuery(
      ctx, fmt::format("SELECT f.database as table_schema, f.table as table_name, f.name as column_name, f.type as "
                       "data_type\nFROM system.columns f\nJOIN ( SELECT database, name\nFROM system.tables\nORDER BY "
                       "database, name\nLIMIT {}, {}\n) t ON t.database = f.database AND t.name = f.table\nORDER BY "
                       "database, table, name, type;",
                       std::max<std::int64_t>(0, params.Offset), std::max<std::int64_t>(0, params.Limit)));
  if (!rows) return fail(rows.error());
  return std::pair{TablesFromListing(*rows), *total};
}

// The names in the rules are checked before the build, since they become part of the SQL text.
// Each later step passes its error on under a prefix that tells which stage failed.
Result<Rows> Driver::Aggregate(const Ctx& ctx, const RuleGroup& rules) {
  if (auto st = check_rule_names(ctx, rules); !st)
    return fail_wrap(st.error(), "clickhouse Driver Aggregate MapperBuild failed");
  auto built = holder_.MapperBuild(abstract_sql_builder::Statement(Dialect::clickhouse()), rules);
  if (!built) return fail_wrap(built.error(), "clickhouse Driver Aggregate MapperBuild failed");
  auto sql = built->render_text();
  if (!sql) return fail_wrap(sql.error(), "clickhouse Driver Aggregate MapperBuild failed");
  auto rows = conn_->FixedQuery(ctx, *sql);
  if (!rows) return fail_wrap(rows.error(), "clickhouse Driver Aggregate Scan failed");
  return rows;
}

// Same steps as Aggregate but with the count statement, whose single number ScanCount takes from
// the reply.
Result<std::int64_t> Driver::Count(const Ctx& ctx, const RuleGroup& rules) {
  if (auto st = check_rule_names(ctx, rules); !st) return fail(st.error());
  auto built = holder_.MapperBuildCount(abstract_sql_builder::Statement(Dialect::clickhouse()), rules);
  if (!built) return fail(built.error());
  auto sql = built->render_text();
  if (!sql) return fail(sql.error());
  auto rows = DB().RawQuery(ctx, *sql);
  if (!rows) return fail(rows.error());
  return connections::ScanCount(*rows);
}

// The server sees the query twice: first in the column form through IsQuerySafe, then as written.
// An error in the first step keeps the query itself from running.
Result<Rows> Driver::SafeQuery(const Ctx& ctx, const std::string& query) {
  if (auto st = DB().IsQuerySafe(ctx, query); !st) return fail(st.error());
  auto rows = conn_->FixedQuery(ctx, query);
  if (!rows) return fail_wrap(rows.error(), "SafeQuery SafeQuery failed");
  return rows;
}

Result<Page> Driver::OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                          const std::map<int, int>& cols_to_override, const OverrideParams& params) {
  // The page comes through the connection's RawQuery, which normalises it (fixTypes).
  return AbstractDriver::OverriddenCollection(ctx, first, second, cols_to_override, params);
}

// Pairs the rows of two tables by position. Each side numbers its rows, and the full outer join on
// that number keeps the rows of the longer table that have no partner. aliases[i] names
// selects[i], so it needs at least as many entries.
std::string Driver::GetOverrideQuery(const std::string& first, const std::string& second,
                                     const std::vector<std::string>& selects, const std::vector<std::string>& aliases) {
  std::string list, cond;
  for (std::size_t i = 0; i < selects.size(); ++i)
    list += fmt::format("{}{} as {}", i ? ", " : "", selects[i], aliases[i]);
  // The loop starts at 1, so the first select takes no part in the condition. For selects a, b, c
  // it yields "b is not null or c", and the template adds the last "is not null", which drops rows
  // where both b and c are null.
  for (std::size_t i = 1; i < selects.size(); ++i) cond += (i > 1 ? " is not null or " : "") + selects[i];
  return fmt::format(
      "select {} from\n(select d.*, rowNumberInAllBlocks() as row_idx from {} d order by row_idx) first\nfull outer "
      "join\n(select d.*, rowNumberInAllBlocks() as row_idx from {} d order by row_idx) second\non first.row_idx = "
      "second.row_idx\nwhere {} is not null\n\torder by first.id",
      list, Quote(first), Quote(second), cond);
}

// The second table may have more columns than the first but not fewer, and a non-empty permutation
// is refused.
Status Driver::ValidateOverride(const std::vector<Column>& first_columns, const std::vector<Column>& second_columns,
                                const std::vector<std::vector<int>>& permute) {
  if (second_columns.size() < first_columns.size()) return fail("number of columns must be greater than now or equal");
  if (!permute.empty()) return fail("permute not supported");
  return {};
}

// Opens the client and asks for the version before building the driver, so a server that does not
// answer fails here and not at the first operation.
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn) {
  auto options = connections::ClickHouseOptions(dsn);
  if (!options) return fail_wrap(options.error(), "Connect failed to open new connection");
  auto client = tools::db::clickhouse::ChClient::open(*options);
  if (!client) return fail_wrap(client.error(), "Connect failed to open new connection");
  auto version = (*client)->query(Ctx().with_timeout(kOpenTimeout), "SELECT version() AS v");
  if (!version || version->rows.empty()) return fail("Connect failed to open new connection: no version()");
  const std::string v = version->rows.front()[0].to_text();
  // atoi stops at the first dot: "18.16.1" gives 18 and is legacy, "20.3.1" gives 20 and is not. A
  // text without a leading number gives 0 and so counts as legacy.
  const bool legacy = std::atoi(v.c_str()) < 20;
  auto conn = std::make_shared<Connection>(std::shared_ptr<tools::db::clickhouse::ChClient>(std::move(*client)));
  return std::make_unique<Driver>(std::move(conn), legacy);
}

}  // namespace cache_connector::drivers::driver_clickhouse
