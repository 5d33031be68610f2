#pragma once

// The Vertica cache driver over an sql-connection (ODBC; the driver name is a setting). Rows are written
// one "?" statement per row inside transactions; rule queries are built as text and sent raw; the
// override pairs the two collections with a left and a right join; indexes are not supported.

#include <memory>
#include <string>

#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-vertica/vertica_builder.hpp"

namespace cache_connector::drivers::driver_vertica {

class Driver final : public AbstractDriver {
 public:
  explicit Driver(std::shared_ptr<ConnectionInterface> db) : AbstractDriver(std::move(db)) {}
  explicit Driver(ConnectionInterface& tx) : AbstractDriver(tx) {}

  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override;
  std::string GetDbDialect() override { return "postgres"; }
  std::string GetAliasColumn(ColumnType type) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override;
  Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  Status Drop(const Ctx& ctx, const std::string& collection) override;
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) override;
  // All or nothing: one transaction, one statement per row.
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;
  Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) override;
  Status UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                    const std::vector<ColumnValues>& rows) override;
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& params) override;
  Result<Rows> Aggregate(const Ctx& ctx, const RuleGroup& rules) override;
  Result<std::int64_t> Count(const Ctx& ctx, const RuleGroup& rules) override;
  std::string GetOverrideQuery(const std::string& first, const std::string& second,
                               const std::vector<std::string>& selects,
                               const std::vector<std::string>& aliases) override;

 private:
  VerticaSqlBuilderHolder holder_;
};

// "INSERT INTO t (k1, k2) VALUES (?, ?)" with the values in key order; empty for an empty row.
std::pair<std::string, std::vector<common::Value>> getStmtInsert(const std::string& collection, const RowMap& row);
// "UPDATE t SET k1 = ?, k2 = ? WHERE id = ?"; empty for an empty row.
std::pair<std::string, std::vector<common::Value>> getStmtUpdate(const std::string& collection, const std::string& id,
                                                                 const RowMap& row);

// Opens the vertica:// DSN through ODBC with the given driver name (a setting; "Vertica" by default).
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn, const std::string& odbc_driver);

}  // namespace cache_connector::drivers::driver_vertica
