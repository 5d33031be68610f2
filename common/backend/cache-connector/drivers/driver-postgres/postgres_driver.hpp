#pragma once

// The PostgreSQL cache driver. It runs the defaults over a mapper-connection while holding the read side of
// its own reader-writer lock; a column rename takes the write side to replace the connection (a new pool)
// once every running operation has returned. Calls that the defaults make back into the driver while an
// operation holds the read side enter again without locking (a per-thread note of the drivers held).

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_builder.hpp"
#include "common/backend/tools/db/sql_logger.hpp"

namespace cache_connector::drivers::driver_postgres {

using ConnOpener = std::function<Result<std::shared_ptr<ConnectionInterface>>()>;

class Driver final : public EngineHandlersInterface {
 public:
  // The engine over conn; opener makes a new connection after a rename (empty for a transaction copy).
  Driver(std::shared_ptr<ConnectionInterface> conn, ConnOpener opener);
  explicit Driver(ConnectionInterface& tx);
  ~Driver() override;

  std::string AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) override;
  Result<Rows> Aggregate(const Ctx& ctx, const RuleGroup& rules) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Result<std::int64_t> CollectionCount(const Ctx& ctx, const std::string& collection) override;
  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override;
  Result<std::int64_t> Count(const Ctx& ctx, const RuleGroup& rules) override;
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override;
  Status CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override;
  Status CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) override;
  Status CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  void Disconnect() override;
  Status Drop(const Ctx& ctx, const std::string& collection) override;
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Result<RowMap> FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  std::string GetAliasColumn(ColumnType type) override;
  std::string GetDbDialect() override { return "postgres"; }
  std::string GetOverrideQuery(const std::string& first, const std::string& second,
                               const std::vector<std::string>& selects,
                               const std::vector<std::string>& aliases) override;
  Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, const std::string& query) override;
  // Batches of 65000 div (k + 1) rows, k the first row's key count; each batch is one COPY FROM STDIN
  // (one statement: all of its rows or none), batches before a failure stay.
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;
  Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) override;
  Result<Page> OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                    const std::map<int, int>& cols_to_override, const OverrideParams& params) override;
  std::string Quote(const std::string& name) override;
  // Renames, then replaces the connection under the write side. A failed reopen is tried again by the next
  // operation, so the engine does not stay on a closed connection.
  Status RenameColumn(const Ctx& ctx, const std::string& collection, const std::string& old_name,
                      const std::string& new_name) override;
  Status RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) override;
  Status ReplaceCollectionByCollection(const Ctx& ctx, const std::string& old_collection,
                                       const std::string& new_collection) override;
  Result<Page> ReplaceCollectionByCollectionWithPermute(const Ctx& ctx, const std::string& collection,
                                                        const std::string& new_collection,
                                                        const std::vector<std::vector<int>>& permute, bool replace,
                                                        std::uint64_t offset, std::uint64_t limit) override;
  Status ReplaceCollectionByQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override;
  Result<Rows> SafeQuery(const Ctx& ctx, const std::string& query) override;
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& params) override;
  Result<Page> UnionCollections(const Ctx& ctx, const std::string& first, const std::string& second,
                                const UnionParams& params) override;
  // One statement whatever the rows: the ids and each column's values as arrays joined to the table by id,
  // read by the server as the column's type (numbers FLOAT8, date-times TIMESTAMP); ids bound and checked.
  Status UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                    const std::vector<ColumnValues>& rows) override;
  // The key is a row version's place in the table (block * 65536 + item, read from ctid): one statement
  // joined by place and id, then the rows no longer at their place by id.
  Status UpdateManyByKey(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>& keys,
                         const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows) override;
  // Texts to numbers: a text that is a plain decimal of at most 15 digits before and after its point (a comma
  // in the place of the point) is converted by the server; the other texts come back.
  Result<ConvertedBlocks> ConvertBlocks(const Ctx& ctx, const std::string& collection, const std::string& from,
                                        const std::string& to, ColumnType from_type, ColumnType to_type,
                                        std::int64_t first, std::int64_t end) override;
  Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) override;
  Status ValidateOverride(const std::vector<Column>& first_columns, const std::vector<Column>& second_columns,
                          const std::vector<std::vector<int>>& permute) override;

  // Rows per InsertMany statement for a first row of k keys.
  static std::size_t BatchRows(std::size_t keys) { return 65000 / (keys + 1); }

 private:
  class Defaults;  // AbstractDriver over the current connection, whose virtual calls come back here
  class ReadHold;
  Status reopen_if_needed();

  std::unique_ptr<Defaults> defaults_;
  ConnOpener opener_;
  std::shared_mutex mu_;
  std::atomic<bool> reopen_pending_{false};  // set and cleared under the write side
  PostgresSqlBuilderHolder holder_;
};

// Opens the DSN (postgres:// or postgresql:// URL, or a libpq keyword string) with application_name.
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn, const std::string& application_name,
                                                           std::shared_ptr<tools::db::SqlLogger> logger);

}  // namespace cache_connector::drivers::driver_postgres
