#pragma once

// The ClickHouse cache driver over the HTTP interface (tools/db/clickhouse). The row operations that the
// defaults run through the mapper are this driver's own here: inserts go as JSONEachRow bodies, single-row
// updates and deletes as mutations, and every mutation is waited for (bounded) until system.mutations
// reports it done, so a read right after sees the new values. Values come back normalised (fixTypes):
// UInt64 as signed integers, Nullable(UInt8) as booleans, FixedString without trailing zero bytes.
// Servers before 20.x have no DateTime64: date-time columns are Nullable(DateTime) there and the builder
// parses date-time texts with parseDateTimeBestEffort.

#include <chrono>
#include <memory>
#include <string>

#include "common/backend/cache-connector/drivers/abstract_driver.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_builder.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"

namespace cache_connector::drivers::driver_clickhouse {

// The connection: statements sent as text with ClickHouse literals ("?" marks replaced), one at a time.
// ClickHouse has no transactions: Transaction runs the handler on the same connection.
class Connection final : public ConnectionInterface {
 public:
  explicit Connection(std::shared_ptr<tools::db::clickhouse::ChClient> client) : client_(std::move(client)) {}
  Status Close(const Ctx& ctx) override;
  Status Exec(const Ctx& ctx, std::string_view sql, const std::vector<common::Value>& args = {}) override;
  Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, std::string_view query) override;
  Status IsQuerySafe(const Ctx& ctx, std::string_view query) override;
  // Rows normalised by fixTypes (every page of the defaults, the override's among them).
  Result<Rows> RawQuery(const Ctx& ctx, std::string_view query) override;
  Status Transaction(const Ctx& ctx, const std::function<Status(ConnectionInterface&)>& handler) override;
  const abstract_sql_builder::Dialect& SqlDialect() const override { return dialect_; }

  // The rows of a query normalised by fixTypes (FixedString trimmed).
  Result<Rows> FixedQuery(const Ctx& ctx, std::string_view query);
  tools::db::clickhouse::ChClient& client() { return *client_; }

 private:
  std::shared_ptr<tools::db::clickhouse::ChClient> client_;
  abstract_sql_builder::Dialect dialect_ = abstract_sql_builder::Dialect::clickhouse();
};

// fixTypes and trimFixedStringCols over a FORMAT JSON result.
Rows FixTypes(const tools::db::QueryResult& rs);

class Driver final : public AbstractDriver {
 public:
  Driver(std::shared_ptr<Connection> conn, bool legacy);
  Driver(ConnectionInterface& tx, Connection& conn, bool legacy);

  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override;
  std::string GetDbDialect() override { return "clickhouse"; }
  std::string GetAliasColumn(ColumnType type) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override;
  Status CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override;
  Status CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) override;
  Status Drop(const Ctx& ctx, const std::string& collection) override;
  Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                    const std::vector<ColumnValues>& rows) override;
  Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) override;
  Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) override;
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;
  Result<RowMap> FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  Result<std::pair<std::vector<common::Table>, std::int64_t>> TableList(const Ctx& ctx,
                                                                        const common::RequestParams& params) override;
  Result<Rows> Aggregate(const Ctx& ctx, const RuleGroup& rules) override;
  Result<std::int64_t> Count(const Ctx& ctx, const RuleGroup& rules) override;
  Result<Rows> SafeQuery(const Ctx& ctx, const std::string& query) override;
  Result<Page> OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                    const std::map<int, int>& cols_to_override, const OverrideParams& params) override;
  std::string GetOverrideQuery(const std::string& first, const std::string& second,
                               const std::vector<std::string>& selects,
                               const std::vector<std::string>& aliases) override;
  Status ValidateOverride(const std::vector<Column>& first_columns, const std::vector<Column>& second_columns,
                          const std::vector<std::vector<int>>& permute) override;

  bool legacy() const { return legacy_; }

 private:
  // Runs a mutation and waits until system.mutations has none left undone for the table.
  Status mutate(const Ctx& ctx, const std::string& table, const std::string& sql);

  std::shared_ptr<Connection> owned_;
  Connection* conn_;
  bool legacy_;
  ChSqlBuilderHolder holder_;
};

// The longest wait for a mutation to finish.
inline constexpr std::chrono::seconds kMutationWait{30};

// Opens the clickhouse:// DSN (DSN codec) and reads version() once.
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn);

}  // namespace cache_connector::drivers::driver_clickhouse
