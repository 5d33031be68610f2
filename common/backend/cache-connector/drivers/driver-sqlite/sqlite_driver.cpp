#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"

namespace cache_connector::drivers::driver_sqlite {

using tools::platform::fail;
using tools::platform::fail_wrap;

Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn,
                                                           std::shared_ptr<tools::db::SqlLogger> logger) {
  auto pool = tools::db::Pool::create(
      tools::db::Dialect::Sqlite,
      [dsn]() -> Result<std::unique_ptr<tools::db::Conn>> {
        auto c = tools::db::sqlite::SqliteConn::open(dsn);
        if (!c) return fail(c.error());
        // Readers go on while one connection writes; in WAL mode synchronous=NORMAL keeps the file
        // consistent on a crash and syncs at checkpoints instead of at every commit. Every load chunk is a
        // transaction of its own and its random ids touch pages all over the id index: a 32 MiB page
        // cache keeps that index in memory, and checkpoints every 10,000 WAL pages (about 40 MiB) instead
        // of every 1,000 copy each page once for many chunks instead of once per chunk. The WAL file is
        // cut back to 64 MiB when it restarts.
        const std::string pragmas =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768; "
            "PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=67108864";
        if (auto st = (*c)->exec_script(pragmas); !st) return fail(st.error());
        return std::unique_ptr<tools::db::Conn>(std::move(*c));
      },
      tools::db::PoolOptions{.max_open = 8, .max_idle = 8});
  if (logger) pool->set_logger(std::move(logger));
  {
    auto c = pool->acquire();
    if (!c) return fail_wrap(c.error(), "sqlite NewDriver open mapper connection failed");
  }
  return std::make_unique<Driver>(std::make_shared<connections::mapper_connection::Connection>(std::move(pool)));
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

Status Driver::CreateCollection(const std::string& collection, const std::vector<Column>& columns) {
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    if (!defs.empty()) defs += ",\n";
    defs += fmt::format("{} {}", c.Name, GetAliasColumn(c.Type));
  }
  // A collection without data columns is the id column alone.
  return DB().Exec(Ctx(), fmt::format("create table {}\n\t(\n\t\tid BLOB PRIMARY KEY{}{}\n\t)", collection,
                                      defs.empty() ? "" : ",\n", defs));
}

Status Driver::CreateCollectionFromQuery(const std::string& collection, const std::string& query) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Exec(Ctx(), fmt::format("create table {} as {}", collection, query));
}

Status Driver::DropColumn(const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(Ctx(), fmt::format("ALTER TABLE {} DROP COLUMN {}", collection, column));
}

Status Driver::InsertMany(const std::string& collection, std::vector<RowMap>& rows) {
  if (rows.empty()) return {};
  if (auto st = CheckName("collection", collection); !st) return st;
  if (DB().Mapper() == nullptr) return fail("InsertMany is available only on the mapper-connection");
  // The columns: every key of any row, in name order, id among them; a row without a key writes NULL.
  std::set<std::string> names{"id"};
  for (auto& r : rows) {
    for (const auto& [k, _] : r)
      if (auto st = CheckName("column", k); !st) return st;
    r.insert_or_assign("id", common::Value{sql_helpers::NewRowId()});
    for (const auto& [k, _] : r) names.insert(k);
  }
  const Dialect& dialect = DB().SqlDialect();
  std::string head = fmt::format("INSERT INTO {} (", sql_helpers::QuoteName(dialect, collection));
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
  // Rows per statement within SQLite's 32,766 bound values; the full-size text is built once.
  const std::size_t batch = std::max<std::size_t>(1, 32766 / names.size());
  const std::string full = statement(std::min(batch, rows.size()));

  std::vector<std::string> failures;
  auto st = DB().Transaction([&](ConnectionInterface& tx) -> Status {
    return tx.Mapper()->WithConn(Ctx(), [&](tools::db::Conn& c) -> Status {
      tools::db::Params params;
      for (std::size_t at = 0; at < rows.size(); at += batch) {
        const std::size_t end = std::min(rows.size(), at + batch);
        params.clear();
        params.reserve((end - at) * names.size());
        for (std::size_t i = at; i < end; ++i) {
          auto it = rows[i].begin();  // both in name order: one pass over the row
          for (const auto& name : names) {
            while (it != rows[i].end() && it->first < name) ++it;
            params.push_back(it != rows[i].end() && it->first == name ? sql_helpers::ToDbValue(it->second)
                                                                     : tools::db::Value{});
          }
        }
        // A failing statement undoes only itself: its rows are then tried one by one, every failure listed.
        if (c.query_native(end - at == batch ? full : statement(end - at), params)) continue;
        for (std::size_t i = at; i < end; ++i)
          if (auto r = sql_helpers::MapperInsertOne(c, collection, rows[i]); !r) failures.push_back(r.error().what());
      }
      return {};  // the rows that went in stay
    });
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

Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const common::RequestParams&) {
  return fail(common::ErrMethodNotSupport());
}

Status Driver::Drop(const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = DB().Exec(Ctx(), fmt::format("DROP TABLE if exists {};", collection)); !st)
    return fail_wrap(st.error(), "sqlite Driver Drop MapperDrop failed");
  return {};
}

}  // namespace cache_connector::drivers::driver_sqlite
