#pragma once

// The QuestDB cache driver over one pgwire-connection. The id is a SYMBOL column; rows are inserted one
// literal statement per row (values through the dialect's literal writer); pages use QuestDB's two-bound
// LIMIT; deleting rows, dropping indexes and overriding collections are not supported.

#include <memory>
#include <string>

#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-questdb/questdb_builder.hpp"

namespace cache_connector::drivers::driver_questdb {

class Driver final : public AbstractDriver {
 public:
  explicit Driver(std::shared_ptr<ConnectionInterface> db) : AbstractDriver(std::move(db)) {}
  explicit Driver(ConnectionInterface& tx) : AbstractDriver(tx) {}

  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override;
  std::string GetDbDialect() override { return "postgres"; }
  std::string GetAliasColumn(ColumnType type) override;
  std::string AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) override;
  Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override;
  Status CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) override;
  Status CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  Status Drop(const Ctx& ctx, const std::string& collection) override;
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) override;
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;
  Result<Page> OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                    const std::map<int, int>& cols_to_override, const OverrideParams& params) override;
  Status RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) override;
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& params) override;
  Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) override;

 private:
  QuestDbSqlBuilderHolder holder_;
};

// Opens one wire-protocol connection on the DSN (postgres:// URL or libpq keywords) and pings it.
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn);

}  // namespace cache_connector::drivers::driver_questdb
