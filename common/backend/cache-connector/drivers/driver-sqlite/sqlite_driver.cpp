#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_driver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/mapper-connection/mapper_connection.hpp"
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
        // consistent on a crash and syncs at checkpoints instead of at every commit.
        if (auto st = (*c)->exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"); !st) return fail(st.error());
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
  std::vector<std::string> failures;
  auto st = DB().Transaction([&](ConnectionInterface& tx) -> Status {
    Driver copy(tx);
    // Fast path: the rows of a batch in one statement (within SQLite's 32,766 bound values). A failing
    // statement undoes only itself, so the batch is then tried row by row and every failure is listed.
    std::size_t keys = 1;
    for (const auto& r : rows) keys = std::max(keys, r.size() + 1);
    const std::size_t batch = std::max<std::size_t>(1, 32766 / keys);
    for (std::size_t at = 0; at < rows.size(); at += batch) {
      const std::size_t end = std::min(rows.size(), at + batch);
      std::vector<RowMap> part(rows.begin() + at, rows.begin() + end);
      if (copy.AbstractDriver::InsertMany(collection, part)) {
        std::move(part.begin(), part.end(), rows.begin() + at);
        continue;
      }
      for (std::size_t i = at; i < end; ++i)
        if (auto r = copy.AbstractDriver::InsertOne(collection, rows[i]); !r) failures.push_back(r.error().what());
    }
    return {};  // the rows that went in stay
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
