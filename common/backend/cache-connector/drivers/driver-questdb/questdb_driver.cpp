/*
 * Turns the cache store's collection operations into QuestDB SQL and runs them over a PostgreSQL
 * wire connection. NewDriver opens and pings that connection before it hands out a Driver, while
 * CopyWithTx builds a second Driver on a transaction the caller already holds. Names spliced into
 * a statement go in unquoted, after CheckName has accepted them; updates bind their values as
 * parameters, whereas inserts carry them as literals. A failed step ends its method with the
 * error, except in InsertMany, which carries on and reports the failures together.
 */
#include "common/backend/cache-connector/drivers/driver-questdb/questdb_driver.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/cache-connector/connections/pgwire-connection/pgwire_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::drivers::driver_questdb {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

// Row keys become column names in the SQL, so they are held to the same name rule as schema
// changes. Stops at the first rejected key; an empty row passes.
Status check_keys(const RowMap& row) {
  for (const auto& [k, _] : row)
    if (auto st = CheckName("column", k); !st) return st;
  return {};
}

}  // namespace

Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn) {
  std::string conninfo = dsn;
  // Only the URL forms need converting to a conninfo string; any other DSN is handed to
  // PgConn::open as it stands.
  if (dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0) {
    auto ci = connections::PostgresConnInfo(dsn, "");
    if (!ci) return fail_wrap(ci.error(), "Connect failed to establish connection");
    conninfo = *ci;
    // The warning is only logged: the connection is still attempted.
    if (auto warning = connections::PostgresTlsWarning(dsn); !warning.empty()) StdLog(warning);
  }
  auto c = tools::db::postgres::PgConn::open(conninfo);
  if (!c) return fail_wrap(c.error(), "Connect failed to establish connection");
  // The ping has its own deadline, so a server that accepts the connection but does not answer
  // makes NewDriver fail instead of hang.
  if (auto st = (*c)->ping(Ctx().with_timeout(kOpenTimeout)); !st)
    return fail_wrap(st.error(), "Connect failed to ping db");
  return std::make_unique<Driver>(std::make_shared<connections::pgwire_connection::Connection>(std::move(*c)));
}

Result<std::unique_ptr<EngineHandlersInterface>> Driver::CopyWithTx(ConnectionInterface& tx) {
  return std::make_unique<Driver>(tx);
}

// Text shares the fallback after the switch, so a value outside the enum also becomes SYMBOL
// instead of leaving the function without a result.
std::string Driver::GetAliasColumn(ColumnType type) {
  switch (type) {
    case ColumnType::Number: return "DOUBLE";
    case ColumnType::DateTime: return "TIMESTAMP";
    case ColumnType::Boolean: return "BOOLEAN";
    case ColumnType::Text: break;
  }
  return "SYMBOL";
}

std::string Driver::AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) {
  // The second bound is the end position, not a row count: offset 20 with limit 10 gives "limit
  // 20, 30".
  return fmt::format("{} limit {}, {}", query, offset, offset + limit);
}

Status Driver::ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  // There is no WHERE clause, so the column becomes NULL in every row while the column itself
  // stays in the table.
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) {
    return tx.Exec(ctx, fmt::format("UPDATE {} SET {} = NULL", collection, column));
  });
}

Status Driver::CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) {
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    // Each definition brings its own leading comma because the fixed id column precedes it: a
    // Number col_0 and a Text col_1 give "id SYMBOL, col_0 DOUBLE, col_1 SYMBOL". With no columns
    // the table has just its id.
    defs += fmt::format(", {} {}", c.Name, GetAliasColumn(c.Type));
  }
  return DB().Exec(ctx, fmt::format("\n\t\tCREATE TABLE {} (\n\t\t\tid SYMBOL{}\n\t\t)\n\t", collection, defs));
}

Status Driver::CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column.Name); !st) return st;
  return DB().Exec(ctx, fmt::format("\n\t\tALTER TABLE {}\n\t\tADD COLUMN {} {};\n\t", collection, column.Name,
                                    GetAliasColumn(column.Type)));
}

Status Driver::CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {} ALTER COLUMN {} ADD INDEX", collection, column));
}

Status Driver::DeleteOne(const Ctx&, const std::string&, const std::string&) {
  return fail(common::ErrMethodNotSupport());
}
Status Driver::DropIndex(const Ctx&, const std::string&, const std::string&) {
  return fail(common::ErrMethodNotSupport());
}

Status Driver::Drop(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Exec(ctx, fmt::format("DROP TABLE if exists {}", collection));
}

Status Driver::DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {} DROP COLUMN {}", collection, column));
}

// The row is changed in place: the caller finds the new id in it afterwards, and it is there even
// when the insert itself fails.
Status Driver::InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = check_keys(row); !st) return st;
  // Replaces an id the caller may have put in the row, so the stored id is the generated one.
  row.insert_or_assign("id", common::Value{sql_helpers::NewRowId()});
  // Values are literals written by the dialect's literal writer (standard strings: quotes doubled).
  auto sql = holder_.BuildInsert("postgres", collection, row);
  if (!sql) return fail(sql.error());
  return DB().Exec(ctx, *sql);
}

// Inserts row by row with no transaction of its own around the batch, so rows that succeed stay in
// the table even when the call returns an error. An empty batch is an error, not a no-op.
Status Driver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  if (rows.empty()) return fail("rows len < 1");
  std::vector<std::string> failures;
  for (auto& r : rows)
    if (auto st = InsertOne(ctx, collection, r); !st) failures.push_back(st.error().what());
  if (failures.empty()) return {};
  // Failures are joined by spaces inside one pair of brackets: messages "x" and "y" become "[x
  // y]".
  std::string text = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? " " : "") + failures[i];
  return fail(text + "]");
}

Result<Page> Driver::OverriddenCollection(const Ctx&, const std::string&, const std::string&, const std::map<int, int>&,
                                          const OverrideParams&) {
  return fail(common::ErrMethodNotSupport());
}

Status Driver::RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) {
  if (auto st = CheckName("collection", old_name); !st) return st;
  if (auto st = CheckName("collection", new_name); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("rename table {} to {}", old_name, new_name)); !st)
    return fail_wrap(st.error(), "driver_questdb Driver RenameTable DB.Exec failed");
  return {};
}

Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const Ctx& ctx,
                                                                              const common::RequestParams& params) {
  // Counts all tables, not just the requested page, so the caller gets the full total beside a
  // partial list.
  auto count = DB().RawQuery(ctx, "select count(*) from tables()");
  if (!count) return fail(count.error());
  auto total = connections::ScanCount(*count);
  if (!total) return fail(total.error());
  // Negative values are raised to 0, since QuestDB reads a negative LIMIT bound as counting from
  // the end. A limit of 0 gives equal bounds and thus an empty page.
  const auto offset = std::max<std::int64_t>(0, params.Offset), limit = std::max<std::int64_t>(0, params.Limit);
  auto rows =
      DB().RawQuery(ctx, fmt::format("select name from tables()  order by name limit {}, {}", offset, offset + limit));
  if (!rows) return fail(rows.error());
  std::vector<common::Table> tables;
  // The query selects a single column, so the first entry of each row map is the table name.
  for (const auto& r : *rows) tables.push_back(common::Table{r.begin()->second.text(), "", {}});
  return std::pair{std::move(tables), *total};
}

Status Driver::UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = check_keys(row); !st) return st;
  std::string parts;
  std::vector<common::Value> args;
  // Placeholders and arguments are built in the same pass, which keeps them in step: keys a and b
  // give "a = ? , b = ?" with their values in that order.
  for (const auto& [k, v] : row) {
    parts += (parts.empty() ? "" : " , ") + k + " = ?";
    args.push_back(v);
  }
  // The id goes in last because its placeholder, in the where clause, follows those of the SET
  // list.
  args.emplace_back(id);
  if (auto st = DB().Exec(ctx, fmt::format("UPDATE {} SET {} where id = ?", collection, parts), args); !st)
    return fail_wrap(st.error(), "driver_questdb Driver UpdateOne db.Exec failed");
  return {};
}

}  // namespace cache_connector::drivers::driver_questdb
