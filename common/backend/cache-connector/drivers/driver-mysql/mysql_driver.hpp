#pragma once

// The MySQL (MariaDB) cache driver, over a mapper-connection; also the engine on a MySQL data source
// (table listing, direct reads).

#include <memory>
#include <string>

#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_builder.hpp"
#include "common/backend/tools/db/sql_logger.hpp"

namespace cache_connector::drivers::driver_mysql {

class Driver final : public AbstractDriver {
 public:
  explicit Driver(std::shared_ptr<ConnectionInterface> db) : AbstractDriver(std::move(db)) {}
  explicit Driver(ConnectionInterface& tx) : AbstractDriver(tx) {}

  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override;
  std::string GetDbDialect() override { return "mysql"; }
  std::string GetAliasColumn(ColumnType type) override;
  // The name between back-quotes, an inner back-quote doubled.
  std::string Quote(const std::string& name) override;
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override;
  Status CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) override;
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status Drop(const Ctx& ctx, const std::string& collection) override;
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& params) override;
  std::string GetOverrideQuery(const std::string& first, const std::string& second,
                               const std::vector<std::string>& selects,
                               const std::vector<std::string>& aliases) override;
  // The default insert in batches that keep a statement within 65,535 placeholders.
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;

 protected:
  const abstract_sql_builder::AbstractSqlHolder& sqlBuildHolder() const override { return holder_; }

 private:
  MySqlSqlBuilderHolder holder_;
};

// Rows per INSERT so that rows * (keys + 1) bound values stay within 65,535.
std::size_t InsertBatchRows(std::size_t keys);

// Opens the DSN (user:pw@tcp(host:port)/db?..., checked by the DSN codec).
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn,
                                                           std::shared_ptr<tools::db::SqlLogger> logger);

}  // namespace cache_connector::drivers::driver_mysql
