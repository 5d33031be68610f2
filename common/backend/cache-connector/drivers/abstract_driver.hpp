#pragma once

// AbstractDriver: the default of every engine operation. A dialect driver derives from it; every operation
// is virtual, and a default that uses a step a dialect may change calls it virtually (through the
// dialect's driver). Where a default must use another default even when the dialect replaces it, the call
// is qualified (AbstractDriver::...) and marked "direct call".

#include <memory>

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"
#include "common/backend/cache-connector/drivers/engine.hpp"

namespace cache_connector::drivers {

class AbstractDriver : public EngineHandlersInterface {
 public:
  // Over the engine's own connection (kept alive by the engine).
  explicit AbstractDriver(std::shared_ptr<ConnectionInterface> db);
  // Over a transaction-bound connection (CopyWithTx): borrowed for the transaction's handler.
  explicit AbstractDriver(ConnectionInterface& tx);

  std::string AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) override;
  Result<Rows> Aggregate(const Ctx& ctx, const RuleGroup& rules) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Result<std::int64_t> CollectionCount(const Ctx& ctx, const std::string& collection) override;
  Result<std::int64_t> Count(const Ctx& ctx, const RuleGroup& rules) override;
  Status CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override;
  Status CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) override;
  Status CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  void Disconnect() override;
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override;
  Result<RowMap> FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) override;
  std::string GetOverrideQuery(const std::string& first, const std::string& second,
                               const std::vector<std::string>& selects,
                               const std::vector<std::string>& aliases) override;
  Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, const std::string& query) override;
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override;
  Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) override;
  Result<Page> OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                    const std::map<int, int>& cols_to_override, const OverrideParams& params) override;
  std::string Quote(const std::string& name) override;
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
  Result<Page> UnionCollections(const Ctx& ctx, const std::string& first, const std::string& second,
                                const UnionParams& params) override;
  Status UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                    const std::vector<ColumnValues>& rows) override;
  Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) override;
  Status ValidateOverride(const std::vector<Column>& first_columns, const std::vector<Column>& second_columns,
                          const std::vector<std::vector<int>>& permute) override;

 protected:
  ConnectionInterface& DB() const { return *db_; }
  // The builder front door of the default Aggregate and Count.
  virtual const abstract_sql_builder::AbstractSqlHolder& sqlBuildHolder() const { return default_holder_; }
  // The mapper handle, or the error naming op when this engine's connection is of another kind.
  Result<connections::MapperHandle*> mapper(std::string_view op) const;
  // The tables of a rule group with their columns, and CheckRuleNames over them.
  Status check_rule_names(const Ctx& ctx, const RuleGroup& rules) const;
  // The checks of UpdateMany: names of the collection and columns, one id per row, every id a UUID.
  static Status check_update_many(const std::string& collection, const std::vector<std::string>& ids,
                                  const std::vector<ColumnValues>& rows);

 private:
  std::shared_ptr<ConnectionInterface> owned_;
  ConnectionInterface* db_;
  abstract_sql_builder::AbstractSqlHolder default_holder_;
};

}  // namespace cache_connector::drivers
