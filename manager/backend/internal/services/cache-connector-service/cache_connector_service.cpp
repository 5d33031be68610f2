#include "manager/backend/internal/services/cache-connector-service/cache_connector_service.hpp"

namespace manager::internal::services::cache_connector_service {

using ::tools::platform::fail_wrap;

namespace {

using namespace ::cache_connector::drivers;

class nonWrapper final : public EngineHandlersInterface {
 public:
  explicit nonWrapper(std::shared_ptr<EngineHandlersInterface> e) : e_(std::move(e)) {}
  std::string AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) override {
    return e_->AddOffsetLimit(query, offset, limit);
  }
  Result<Rows> Aggregate(const Ctx& ctx, const RuleGroup& rules) override { return e_->Aggregate(ctx, rules); }
  std::vector<std::string> AggregateFuncsImplemented() override { return e_->AggregateFuncsImplemented(); }
  Status ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override {
    return e_->ClearColumn(ctx, collection, column);
  }
  Result<std::int64_t> CollectionCount(const Ctx& ctx, const std::string& collection) override {
    return e_->CollectionCount(ctx, collection);
  }
  Result<std::unique_ptr<EngineHandlersInterface>> CopyWithTx(ConnectionInterface& tx) override {
    return e_->CopyWithTx(tx);
  }
  Result<std::int64_t> Count(const Ctx& ctx, const RuleGroup& rules) override { return e_->Count(ctx, rules); }
  Status CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) override {
    return e_->CreateCollection(ctx, collection, columns);
  }
  Status CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override {
    return e_->CreateCollectionFromQuery(ctx, collection, query);
  }
  Status CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) override {
    return e_->CreateColumn(ctx, collection, column);
  }
  Status CreateIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override {
    return e_->CreateIndex(ctx, collection, column);
  }
  Status DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) override {
    return e_->DeleteOne(ctx, collection, id);
  }
  void Disconnect() override {}
  Status Drop(const Ctx& ctx, const std::string& collection) override { return e_->Drop(ctx, collection); }
  Status DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) override {
    return e_->DropColumn(ctx, collection, column);
  }
  Status DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) override {
    return e_->DropIndex(ctx, collection, column);
  }
  Result<RowMap> FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) override {
    return e_->FindOne(ctx, collection, id);
  }
  std::string GetAliasColumn(ColumnType type) override { return e_->GetAliasColumn(type); }
  std::string GetDbDialect() override { return e_->GetDbDialect(); }
  std::string GetOverrideQuery(const std::string& first, const std::string& second,
                               const std::vector<std::string>& selects,
                               const std::vector<std::string>& aliases) override {
    return e_->GetOverrideQuery(first, second, selects, aliases);
  }
  Result<std::vector<Column>> GetQueryColumns(const Ctx& ctx, const std::string& query) override {
    return e_->GetQueryColumns(ctx, query);
  }
  Status InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) override {
    return e_->InsertMany(ctx, collection, rows);
  }
  Status InsertTable(const Ctx& ctx, const std::string& collection, RowTable& table) override {
    return e_->InsertTable(ctx, collection, table);
  }
  Status InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) override {
    return e_->InsertOne(ctx, collection, row);
  }
  Result<Page> OverriddenCollection(const Ctx& ctx, const std::string& first, const std::string& second,
                                    const std::map<int, int>& cols_to_override, const OverrideParams& params) override {
    return e_->OverriddenCollection(ctx, first, second, cols_to_override, params);
  }
  std::string Quote(const std::string& name) override { return e_->Quote(name); }
  Status RenameColumn(const Ctx& ctx, const std::string& collection, const std::string& old_name,
                      const std::string& new_name) override {
    return e_->RenameColumn(ctx, collection, old_name, new_name);
  }
  Status RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) override {
    return e_->RenameTable(ctx, old_name, new_name);
  }
  Status ReplaceCollectionByCollection(const Ctx& ctx, const std::string& old_collection,
                                       const std::string& new_collection) override {
    return e_->ReplaceCollectionByCollection(ctx, old_collection, new_collection);
  }
  Result<Page> ReplaceCollectionByCollectionWithPermute(const Ctx& ctx, const std::string& collection,
                                                        const std::string& new_collection,
                                                        const std::vector<std::vector<int>>& permute, bool replace,
                                                        std::uint64_t offset, std::uint64_t limit) override {
    return e_->ReplaceCollectionByCollectionWithPermute(ctx, collection, new_collection, permute, replace, offset,
                                                        limit);
  }
  Status ReplaceCollectionByQuery(const Ctx& ctx, const std::string& collection, const std::string& query) override {
    return e_->ReplaceCollectionByQuery(ctx, collection, query);
  }
  Result<Rows> SafeQuery(const Ctx& ctx, const std::string& query) override { return e_->SafeQuery(ctx, query); }
  Result<std::pair<std::vector<::cache_connector::common::Table>, std::int64_t>> TableList(
      const Ctx& ctx, const ::cache_connector::common::RequestParams& params) override {
    return e_->TableList(ctx, params);
  }
  Result<Page> UnionCollections(const Ctx& ctx, const std::string& first, const std::string& second,
                                const UnionParams& params) override {
    return e_->UnionCollections(ctx, first, second, params);
  }
  Status UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                    const std::vector<ColumnValues>& rows) override {
    return e_->UpdateMany(ctx, collection, ids, rows);
  }
  Status UpdateManyByKey(const Ctx& ctx, const std::string& collection, const std::vector<std::int64_t>& keys,
                         const std::vector<std::string>& ids, const std::vector<ColumnValues>& rows) override {
    return e_->UpdateManyByKey(ctx, collection, keys, ids, rows);
  }
  Result<std::optional<std::int64_t>> ConvertPageByKey(const Ctx& ctx, const std::string& collection,
                                                       const std::string& from, const std::string& to,
                                                       std::int64_t after, std::int64_t rows,
                                                       const ValueConversion& convert) override {
    return e_->ConvertPageByKey(ctx, collection, from, to, after, rows, convert);
  }
  Result<ConvertedBlocks> ConvertBlocks(const Ctx& ctx, const std::string& collection, const std::string& from,
                                        const std::string& to, ColumnType from_type, ColumnType to_type,
                                        std::int64_t first, std::int64_t end) override {
    return e_->ConvertBlocks(ctx, collection, from, to, from_type, to_type, first, end);
  }
  Result<std::unique_ptr<::cache_connector::drivers::BulkInsert>> OpenBulkInsert(
      const Ctx& ctx, const std::string& collection) override {
    return e_->OpenBulkInsert(ctx, collection);
  }
  Status UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) override {
    return e_->UpdateOne(ctx, collection, id, row);
  }
  Status ValidateOverride(const std::vector<Column>& first_columns, const std::vector<Column>& second_columns,
                          const std::vector<std::vector<int>>& permute) override {
    return e_->ValidateOverride(first_columns, second_columns, permute);
  }

 private:
  std::shared_ptr<EngineHandlersInterface> e_;
};

class engineService final : public Interface {
 public:
  engineService(std::shared_ptr<EngineHandlersInterface> cache,
                std::shared_ptr<repository::datasource_repo::Repository> datasources,
                std::shared_ptr<datasource_service::Interface> ds_service, std::shared_ptr<::tools::db::SqlLogger> log)
      : cache_(std::move(cache)),
        datasources_(std::move(datasources)),
        ds_(std::move(ds_service)),
        log_(std::move(log)) {}

  Result<std::unique_ptr<EngineHandlersInterface>> GetEngine(const Ctx& ctx, models::Dataset dataset) override {
    if (dataset.DatasetType == "local" || !dataset.DatasourceId) return DatasetCacheDBNonWrapper(cache_);
    auto src = datasources_->GetByID(ctx, *dataset.DatasourceId);
    if (!src) return fail_wrap(src.error(), "dataset_service service getEngine GetByID failed");
    auto work = datasource_service::FromModel(*src);
    if (auto st = ds_->GetDecryptedFields(ctx, work); !st) {
      return fail_wrap(st.error(), "dataset_service service getEngine GetDecryptedFields failed");
    }
    auto params = ds_->GetConnectionParams(ctx, work);
    if (!params) return fail_wrap(params.error(), "dataset_service service getEngine GetConnectionParams failed");
    auto engine = ::cache_connector::CreateEngine(params->SourceType, params->DSN, log_);
    if (!engine) return fail_wrap(engine.error(), "dataset_service service getEngine CreateEngine failed");
    return std::move(*engine);
  }

 private:
  std::shared_ptr<EngineHandlersInterface> cache_;
  std::shared_ptr<repository::datasource_repo::Repository> datasources_;
  std::shared_ptr<datasource_service::Interface> ds_;
  std::shared_ptr<::tools::db::SqlLogger> log_;
};

}  // namespace

std::unique_ptr<EngineHandlersInterface> DatasetCacheDBNonWrapper(std::shared_ptr<EngineHandlersInterface> engine) {
  return std::make_unique<nonWrapper>(std::move(engine));
}

std::shared_ptr<Interface> NewService(std::shared_ptr<EngineHandlersInterface> cache,
                                      std::shared_ptr<repository::datasource_repo::Repository> datasources,
                                      std::shared_ptr<datasource_service::Interface> datasource_service,
                                      std::shared_ptr<::tools::db::SqlLogger> mapper_log) {
  return std::make_shared<engineService>(std::move(cache), std::move(datasources), std::move(datasource_service),
                                         std::move(mapper_log));
}

}  // namespace manager::internal::services::cache_connector_service
