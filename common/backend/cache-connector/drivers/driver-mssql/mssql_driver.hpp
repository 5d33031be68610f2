#pragma once

// The SQL Server cache driver over an sql-connection (ODBC with FreeTDS). Collections have a char(36) id;
// inserts are multi-row statements split so that none exceeds SQL Server's 2,100 bound values or 1,000 row
// groups; FindOne reads TOP 1; pages (the permute's too) use OFFSET/FETCH; rule queries and counts bind their
// values as parameters. Decimals (DECIMAL, NUMERIC, MONEY) arrive as floats
// from the ODBC class.

#include <memory>
#include <string>

#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-mssql/mssql_builder.hpp"
#include "common/backend/tools/db/result.hpp"

namespace cache_connector::drivers::driver_mssql {

class Driver final : public AbstractDriver {
 public:
  explicit Driver(std::shared_ptr<ConnectionInterface> db) : AbstractDriver(std::move(db)) {}
  explicit Driver(ConnectionInterface& tx) : AbstractDriver(tx) {}

  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override;
  std::string GetDbDialect() override { return "mssql"; }
  std::string GetAliasColumn(ColumnType type) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  std::string AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) override;
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override;
  Status CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override;
  Status CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) override;
  Status RenameColumn(const Ctx& ctx, const std::string& collection, const std::string& old_name,
                      const std::string& new_name) override;
  Status RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) override;
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status Drop(const Ctx& ctx, const std::string& collection) override;
  Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) override;
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;
  Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Result<RowMap> FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) override;
  Result<Rows> SafeQuery(const Ctx& ctx, const std::string& query) override;
  Result<Rows> Aggregate(const Ctx& ctx, const RuleGroup& rules) override;
  Result<std::int64_t> Count(const Ctx& ctx, const RuleGroup& rules) override;
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& params) override;
  std::string GetOverrideQuery(const std::string& first, const std::string& second,
                               const std::vector<std::string>& selects,
                               const std::vector<std::string>& aliases) override;

 private:
  // Runs one statement, the values of its "?" marks bound as parameters, and reads its rows with ReadRows.
  Result<Rows> read_rows(const Ctx& ctx, const std::string& query, const std::vector<common::Value>& args = {});

  MsSqlSqlBuilderHolder holder_;
};

// The driver's row reader: each row becomes a map from column name to value; columns of the byte-string
// types (BINARY, VARBINARY, IMAGE, and LONGVARBINARY as ODBC reports IMAGE) read as null; columns of the
// decimal types (DECIMAL, NUMERIC, MONEY, SMALLMONEY) as 64-bit floats, a null staying null; every other
// value as the client gives it.
Rows ReadRows(const tools::db::QueryResult& rs);

// Rows per INSERT statement for rows of `columns` values each (id included): within 2,100 bound values and
// 1,000 row groups, at least 1.
std::size_t InsertBatchRows(std::size_t columns);

// Opens the sqlserver:// DSN with FreeTDS (driver name odbc_driver, "FreeTDS" by default).
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn,
                                                           const std::string& odbc_driver = "FreeTDS");

}  // namespace cache_connector::drivers::driver_mssql
