#pragma once

// The SQLite cache driver: the store of a default installation (cache_type "sqlite", cache_dsn
// "dataset.db"). Its own operations are listed below; every other one is AbstractDriver's default over a
// mapper-connection.

#include <memory>
#include <string>

#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/checkpointer.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"
#include "common/backend/tools/db/sql_logger.hpp"

namespace cache_connector::drivers::driver_sqlite {

class Driver final : public AbstractDriver {
 public:
  explicit Driver(std::shared_ptr<ConnectionInterface> db, std::shared_ptr<Checkpointer> checkpointer = nullptr)
      : AbstractDriver(std::move(db)), checkpointer_(std::move(checkpointer)) {}
  explicit Driver(ConnectionInterface& tx) : AbstractDriver(tx) {}

  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override;
  std::string GetDbDialect() override { return "sqlite"; }
  std::string GetAliasColumn(ColumnType type) override;
  // "create table %s as %s": SQLite takes no parentheses around the SELECT.
  Status CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override;
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override;
  // ALTER TABLE ... DROP COLUMN (SQLite 3.35 and later).
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  // Every row gets its own id; the rows of one call share one transaction and go as multi-row statements.
  // A failing statement undoes only itself: its rows are then tried one by one, so every row is attempted
  // and the failures come back as one error, their texts in brackets.
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;
  // The same for rows in compact form: the cells are bound straight from the table (InsertMany turns its
  // rows into one first).
  Status InsertTable(const Ctx& ctx, const std::string& collection, RowTable& table) override;
  // The rows of one id merged as the multi-row form would (every column any row names, NULL where an id's
  // rows name none), then one prepared single-row UPDATE ... WHERE id = ? per id in one transaction: no
  // statement whose size and cost grow with the rows. A failing row undoes the whole call.
  Status UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                    const std::vector<ColumnValues>& rows) override;
  // The same with each row found by its rowid (UPDATE ... WHERE rowid = ? AND id = ?): a pass that reads
  // in rowid order then writes the table's pages in order, without a look-up in the index of random ids.
  Status UpdateManyByKey(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>& keys,
                         const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows) override;
  // The page's rows by rowid range, in one UPDATE that converts each value through a function registered on
  // the connection for the statement: no value leaves the engine.
  Result<std::optional<std::int64_t>> ConvertPageByKey(const Ctx& ctx, const std::string& collection,
                                                       const std::string& from, const std::string& to,
                                                       std::int64_t after, std::int64_t rows,
                                                       const ValueConversion& convert) override;
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& params) override;
  Status Drop(const Ctx& ctx, const std::string& collection) override;
  // One transaction across the writer's inserts, on a connection taken from the pool at its first insert
  // after a Commit and given back at the Commit (an engine over a transaction writes call by call).
  Result<std::unique_ptr<BulkInsert>> OpenBulkInsert(const Ctx& ctx, const std::string& collection) override;
  // Closes the connections and ends the checkpointer's thread.
  void Disconnect() override;

 protected:
  const abstract_sql_builder::AbstractSqlHolder& sqlBuildHolder() const override { return holder_; }

 private:
  Status update_rows(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>* keys,
                     const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows);
  // Inserts the table's rows under the given ids (one per row; moved out where a row goes in alone): in a
  // transaction of its own, or on open, a connection inside the caller's transaction.
  Status insert_table(const Ctx& ctx, const std::string& collection, RowTable& table, std::vector<std::string>& ids,
                      tools::db::Conn* open = nullptr);
  class Writer;  // OpenBulkInsert's
  SqlLiteSqlBuilderHolder holder_;
  std::shared_ptr<Checkpointer> checkpointer_;  // the engine's own (null over a transaction)
};

// The settings every connection of the store runs when it opens (one script of PRAGMA statements).
const std::string& ConnectionPragmas();

// Opens the database file (or URI) of dsn in WAL mode; a failure says that opening the connection failed.
// The engine checkpoints its WAL on a thread of its own (see Checkpointer).
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn,
                                                           std::shared_ptr<tools::db::SqlLogger> logger);

}  // namespace cache_connector::drivers::driver_sqlite
