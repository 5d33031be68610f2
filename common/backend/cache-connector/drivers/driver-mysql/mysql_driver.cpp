/*
 * Runs the cache store's operations on MySQL: it opens a pooled connection, declares and drops
 * tables, lists what the server holds, pairs two tables row by row and inserts in bulk. NewDriver
 * parses the DSN, builds the pool and proves it with one connection before handing out a Driver.
 * The methods then check names, write the MySQL statement and send it through DB(), passing errors
 * back as results. What MySQL shares with the other engines is left to AbstractDriver, which
 * InsertMany calls once per batch.
 */
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_driver.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/tools/db/mysql/mysql_conn.hpp"
#include "common/backend/tools/db/pool.hpp"

namespace cache_connector::drivers::driver_mysql {

using tools::platform::fail;
using tools::platform::fail_wrap;

Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn,
                                                           std::shared_ptr<tools::db::SqlLogger> logger) {
  auto parsed = connections::MysqlDsn(dsn);
  if (!parsed) return fail_wrap(parsed.error(), "mysql NewDriver open mapper connection failed");
  // The lambda holds its own copy of the parsed DSN because the pool calls it whenever it needs a
  // new connection, long after this function has returned.
  auto pool = tools::db::Pool::create(
      tools::db::Dialect::Mysql,
      [d = *parsed]() -> Result<std::unique_ptr<tools::db::Conn>> {
        auto c = tools::db::mysql::MysqlConn::open(d);
        if (!c) return fail(c.error());
        return std::unique_ptr<tools::db::Conn>(std::move(*c));
      },
      tools::db::PoolOptions{.max_open = 16, .max_idle = 8});
  if (logger) pool->set_logger(std::move(logger));
  {
    // Taking one connection now makes a wrong host or password fail here and not at the first
    // query. The inner block gives it back before the pool is moved into the Connection below.
    auto c = pool->acquire(Ctx().with_timeout(kOpenTimeout));
    if (!c) return fail_wrap(c.error(), "mysql NewDriver open mapper connection failed");
  }
  return std::make_unique<Driver>(std::make_shared<connections::mapper_connection::Connection>(std::move(pool)));
}

// The extra 1 is the id, which is bound for each row besides the keys. The floor of 1 matters for
// very wide rows: with 65,535 keys the division gives 0, and a batch of 0 would keep the loop in
// InsertMany from advancing.
std::size_t InsertBatchRows(std::size_t keys) { return std::max<std::size_t>(1, 65535 / (keys + 1)); }

Result<std::unique_ptr<EngineHandlersInterface>> Driver::CopyWithTx(ConnectionInterface& tx) {
  return std::make_unique<Driver>(tx);
}

std::string Driver::GetAliasColumn(ColumnType type) {
  switch (type) {
    case ColumnType::Number: return "FLOAT";
    case ColumnType::DateTime: return "DATETIME";
    case ColumnType::Boolean: return "TINYINT";
    case ColumnType::Text: break;
  }
  return "TEXT";
}

std::string Driver::Quote(const std::string& name) { return abstract_sql_builder::quote_ident(name, '`'); }

Status Driver::CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) {
  // Table and column names cannot be bound as placeholders, so they are checked here and quoted
  // when they go into the statement.
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    // Each definition brings its own leading comma because it follows the fixed id column; an
    // empty column list therefore still gives a valid statement.
    defs += fmt::format(",\n{} {}", Quote(c.Name), GetAliasColumn(c.Type));
  }
  return DB().Exec(
      ctx, fmt::format("create table {}\n\t(\n\t\tid varchar(36)  DEFAULT (UUID()){}\n\t)", Quote(collection), defs));
}

Status Driver::CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) {
  return AbstractDriver::CreateColumn(ctx, collection, column);  // the default statement with this table's types
}

Status Driver::DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {} DROP COLUMN {}", Quote(collection), Quote(column)));
}

Status Driver::DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  // MySQL needs the table as well as the index name. The name is rebuilt from both parts, such as
  // idx_collection_1_col_0, so it must follow the same pattern as when the index was created.
  if (auto st = DB().Exec(ctx, fmt::format("drop index {} on {}", Quote(fmt::format("idx_{}_{}", collection, column)),
                                           Quote(collection)));
      !st)
    return fail_wrap(st.error(), "Drop index DB.Exec failed");
  return {};
}

Status Driver::Drop(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("DROP TABLE if exists {};", Quote(collection))); !st)
    return fail_wrap(st.error(), "mysql Driver Drop MapperDrop failed");
  return {};
}

Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const Ctx& ctx,
                                                                              const common::RequestParams& params) {
  auto count = DB().RawQuery(ctx,
                             "SELECT count(*)\n\t\tFROM information_schema.tables \n\t\tWHERE table_schema NOT IN "
                             "('mysql', 'information_schema', 'performance_schema');");
  if (!count) return fail(count.error());
  auto total = connections::ScanCount(*count);
  if (!total) return fail(total.error());
  // MySQL rejects a negative LIMIT or offset, so both are raised to 0. A limit of 0 gives an empty
  // page beside the full count.
  const auto offset = std::max<std::int64_t>(0, params.Offset), limit = std::max<std::int64_t>(0, params.Limit);
  // The LIMIT sits in the subquery over tables, so a page counts tables and not columns; the join
  // then brings in all the columns of the chosen tables.
  auto rows = DB().RawQuery(
      ctx, fmt::format("SELECT f.table_schema TableSchema, f.table_name TableName, f.column_name ColumnName, "
                       "f.data_type DataType\n\t\tFROM information_schema.columns\tf\n\t\tJOIN ( SELECT table_schema, "
                       "table_name \n\t\tFROM information_schema.TABLES \n\t\tWHERE table_schema NOT IN ('mysql', "
                       "'information_schema', 'performance_schema')\n\t\tORDER BY table_schema, table_name\n\t\tLIMIT "
                       "{}, {}\n\t\t) t ON t.table_schema = f.table_schema AND t.table_name = f.table_name\n\t\tORDER "
                       "BY f.table_schema, f.table_name, f.column_name, f.data_type;",
                       offset, limit));
  if (!rows) return fail(rows.error());
  return std::pair{TablesFromListing(*rows), *total};
}

std::string Driver::GetOverrideQuery(const std::string& first, const std::string& second,
                                     const std::vector<std::string>& selects, const std::vector<std::string>& aliases) {
  std::string pairs;
  for (std::size_t i = 0; i < selects.size(); ++i)
    pairs += fmt::format("{}{} as {}", i ? ", " : "", selects[i], aliases[i]);
  // Rows are paired by position through row_number, since the two tables share no key. The left
  // join keeps all rows of the first table; the right join, cut down to rows where first.id is
  // null, adds only the surplus of the second.
  auto copy = [&](const char* join) {
    return fmt::format(
        "select {} from \n\t\t(select d.*, row_number() over () as row_idx from {} d) first \n\t\t{}\n\t\t"
        "(select d.*, row_number() over () as row_idx from {} d) second \n\t\ton first.row_idx = "
        "second.row_idx",
        pairs, Quote(first), join, Quote(second));
  };
  // The last " is not null" comes from the format below: aliases a and b give "a is not null or b"
  // here. The condition drops pairs in which all the selected values are null.
  std::string cond;
  for (std::size_t i = 0; i < aliases.size(); ++i) cond += (i ? " is not null or " : "") + aliases[i];
  return fmt::format("select * from ({} union all {} where first.id is null ) subq where {} is not null",
                     copy("left join"), copy("right join"), cond);
}

Status Driver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  std::set<std::string> keys;
  for (const auto& r : rows)
    for (const auto& [k, _] : r) keys.insert(k);
  // The id is already counted by the + 1 in InsertBatchRows. The keys are gathered over all rows,
  // so the batch size also holds when rows have different columns.
  keys.erase("id");
  const std::size_t batch = InsertBatchRows(keys.size());
  if (rows.size() <= batch) return AbstractDriver::InsertMany(ctx, collection, rows);
  for (std::size_t at = 0; at < rows.size(); at += batch) {
    // The rows are moved, not copied. With 9 keys, 10,000 rows go in as 6,553 and then 3,447.
    std::vector<RowMap> part(std::make_move_iterator(rows.begin() + at),
                             std::make_move_iterator(rows.begin() + std::min(rows.size(), at + batch)));
    auto st = AbstractDriver::InsertMany(ctx, collection, part);
    // This must come before the status check: on a failed batch the caller would otherwise get
    // back emptied rows.
    std::move(part.begin(), part.end(), rows.begin() + at);  // the caller sees the ids given
    if (!st) return st;
  }
  return {};
}

}  // namespace cache_connector::drivers::driver_mysql
