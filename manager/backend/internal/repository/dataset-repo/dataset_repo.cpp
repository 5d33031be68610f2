#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"

namespace manager::internal::repository::dataset_repo {

using ::tools::platform::fail_wrap;
using users_repo::QueryEntityInfo;

namespace {

constexpr const char* kTablesSelect =
    "SELECT dataset.id, dataset.local_id, COALESCE(dataset_local.collection_name, '') AS collection_name,"
    " COALESCE(dataset_local.pending_collection_name, '') AS pending_collection_name"
    " FROM dataset LEFT JOIN dataset_local ON dataset_local.id = dataset.local_id";

Result<std::vector<DatasetTables>> read_tables(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& handle,
                                               const std::string& sql, const char* context) {
  auto rs = handle.query(ctx, sql);
  if (!rs) return fail_wrap(rs.error(), context);
  std::vector<DatasetTables> out;
  for (const auto& row : rs->rows) {
    DatasetTables t;
    auto id = row.get<std::int64_t>("id");
    auto local = row.get_opt<std::int64_t>("local_id");
    auto cur = row.get<std::string>("collection_name");
    auto pending = row.get<std::string>("pending_collection_name");
    if (!id || !local || !cur || !pending) return ::tools::platform::fail(std::string(context) + ": bad row");
    t.id = static_cast<std::uint64_t>(*id);
    if (*local) t.local_id = static_cast<std::uint64_t>(**local);
    t.collection_name = *cur;
    t.pending_collection_name = *pending;
    out.push_back(std::move(t));
  }
  return out;
}

class repo final : public Repository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Result<std::vector<EntityInfo>> GetLocalDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) override {
    return QueryEntityInfo(ctx, ex_->ExtractDB(ctx),
                           "SELECT id, name FROM dataset WHERE dataset_type = 'local' AND datasource_id = ?", id,
                           "dataset_repo datasetRepo GetLocalDatasetsFromDataSource Scan failed");
  }
  Result<std::vector<EntityInfo>> GetJoinedDatasetsFromDataSource(const Ctx& ctx, std::uint64_t id) override {
    return QueryEntityInfo(ctx, ex_->ExtractDB(ctx),
                           "SELECT id, name FROM dataset WHERE dataset_type = 'joined' AND datasource_id = ?", id,
                           "dataset_repo datasetRepo GetJoinedDatasetsFromDataSource Scan failed");
  }
  Result<std::vector<EntityInfo>> GetLocalDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) override {
    return by_group(ctx, id, "local", "dataset_repo datasetRepo GetLocalDatasetsByGroupId Scan failed");
  }
  Result<std::vector<EntityInfo>> GetJoinedDatasetsByGroupId(const Ctx& ctx, std::uint64_t id) override {
    return by_group(ctx, id, "joined", "dataset_repo datasetRepo GetJoinedDatasetsByGroupId Scan failed");
  }

  Result<std::vector<DatasetTables>> GetUnfinishedLoadTasks(const Ctx& ctx) override {
    return read_tables(ctx, ex_->ExtractDB(ctx),
                       std::string(kTablesSelect) + " WHERE dataset.state = 0 ORDER BY dataset.id",
                       "dataset_repo datasetRepo GetUnfinishedLoadTasks Find failed");
  }

  Status RejectUnfinishedLoadTasks(const Ctx& ctx, const std::string& message,
                                   const std::vector<std::uint64_t>& ids) override {
    if (ids.empty()) return {};
    std::string marks;
    ::tools::db::Params params{message};
    for (auto id : ids) {
      marks += marks.empty() ? "?" : ",?";
      params.emplace_back(static_cast<std::int64_t>(id));
    }
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE dataset SET state = 2, error_message = ? WHERE state = 0 AND id IN (" + marks + ")", params);
    if (!r) return fail_wrap(r.error(), "dataset_repo datasetRepo RejectUnfinishedLoadTasks Updates failed");
    return {};
  }

  Result<std::vector<DatasetTables>> ListInternal(const Ctx& ctx) override {
    return read_tables(ctx, ex_->ExtractDB(ctx),
                       std::string(kTablesSelect) + " WHERE dataset.internal = true ORDER BY dataset.id",
                       "dataset_repo datasetRepo ListInternal Find failed");
  }

  Status Delete(const Ctx& ctx, const DatasetTables& d) override {
    const auto id = static_cast<std::int64_t>(d.id);
    // One statement: every part goes, or none does.
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        "WITH cols AS (SELECT column_id FROM dataset_column_ref WHERE dataset_id = ?),"
        " del_ref AS (DELETE FROM dataset_column_ref WHERE dataset_id = ?),"
        " del_ds AS (DELETE FROM dataset WHERE id = ? RETURNING local_id),"
        " del_local AS (DELETE FROM dataset_local WHERE id IN (SELECT local_id FROM del_ds))"
        " DELETE FROM \"column\" WHERE id IN (SELECT column_id FROM cols)"
        " AND id NOT IN (SELECT column_id FROM dataset_column_ref WHERE dataset_id <> ? AND column_id IS NOT NULL)",
        {id, id, id, id});
    if (!r) return fail_wrap(r.error(), "dataset_repo datasetRepo Delete Delete failed");
    return {};
  }

 private:
  Result<std::vector<EntityInfo>> by_group(const Ctx& ctx, std::uint64_t id, const char* type, const char* context) {
    return QueryEntityInfo(
        ctx, ex_->ExtractDB(ctx),
        fmt::format("SELECT dataset.id, dataset.name FROM dataset JOIN groups_rights"
                    " ON groups_rights.entity_type = 'dataset' AND groups_rights.entity_id = dataset.id"
                    " WHERE groups_rights.group_id = ? AND dataset.dataset_type = '{}'",
                    type),
        id, context);
  }
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Repository> NewDatasetRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::dataset_repo
