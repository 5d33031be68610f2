#include "manager/backend/internal/repository/dataset-repo/load_repo.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::repository::dataset_repo {

using ::tools::platform::fail;
using ::tools::platform::fail_with;
using ::tools::platform::fail_wrap;

bool is_dataset_not_found(const ::tools::platform::Error& e) { return e.is<DatasetNotFound>(); }

namespace {

class repo final : public LoadRepository {
 public:
  explicit repo(std::shared_ptr<::db_connector::tx::Extractor> e) : ex_(::tools::di::NotNil(std::move(e))) {}

  Result<models::Dataset> GetByID(const Ctx& ctx, std::uint64_t id) override {
    auto db = ex_->ExtractDB(ctx);
    const auto did = static_cast<std::int64_t>(id);
    auto rs = db.query(ctx, "SELECT * FROM dataset WHERE id = ?", {did});
    if (!rs) return std::unexpected(rs.error());
    if (rs->rows.empty()) return fail_with(DatasetNotFound{});
    models::Dataset d;
    KV_CHECK(::db_connector::scan_row(rs->rows.front(), d));
    if (d.LocalId) {
      auto ls = db.query(ctx, "SELECT * FROM dataset_local WHERE id = ?", {static_cast<std::int64_t>(*d.LocalId)});
      if (!ls) return std::unexpected(ls.error());
      if (!ls->rows.empty()) {
        models::DatasetLocal local;
        KV_CHECK(::db_connector::scan_row(ls->rows.front(), local));
        d.Local = std::move(local);
      }
    }
    auto fs = db.query(ctx, "SELECT * FROM dataset_field WHERE dataset_id = ? ORDER BY id", {did});
    if (!fs) return std::unexpected(fs.error());
    for (const auto& row : fs->rows) d.Fields.push_back(KV_TRY(::db_connector::scan_row<models::DatasetField>(row)));
    auto cs = db.query(
        ctx,
        "SELECT \"column\".id, \"column\".create_date, \"column\".update_date, \"column\".name, \"column\".field_type,"
        " \"column\".base_type, \"column\".path, \"column\".source_path, \"column\".has_index, \"column\".\"order\","
        " \"column\".owner_id, \"column\".calculate_id FROM \"column\" JOIN dataset_column_ref ON "
        "dataset_column_ref.column_id = \"column\".id"
        " WHERE dataset_column_ref.dataset_id = ? ORDER BY \"column\".\"order\" ASC, \"column\".id ASC",
        {did});
    if (!cs) return std::unexpected(cs.error());
    for (const auto& row : cs->rows) {
      models::Column c;
      KV_CHECK(::db_connector::scan_row(row, c));
      if (c.CalculateId) {
        auto calc = db.query(ctx, "SELECT id, formula, save_result, error FROM calculate_column WHERE id = ?",
                             {static_cast<std::int64_t>(*c.CalculateId)});
        if (calc && !calc->rows.empty()) {
          models::CalculateColumn cc;
          if (auto v = calc->rows.front().get_opt<bool>("save_result"); v && *v) cc.SaveResult = **v;
          if (auto v = calc->rows.front().get_opt<std::int64_t>("id"); v && *v)
            cc.Base.Id = static_cast<std::uint64_t>(**v);
          c.Calculate = std::move(cc);
        }
      }
      d.Columns.push_back(std::move(c));
    }
    return d;
  }

  Result<bool> UpdateState(const Ctx& ctx, std::uint64_t id, models::DatasetState state,
                           const std::string& message) override {
    std::string sql = "UPDATE dataset SET state = ?, error_message = ?, update_date = now()";
    if (state == models::DatasetState::Loaded) sql += ", last_update_data = now()";
    sql += " WHERE id = ?";
    if (state == models::DatasetState::Loading) sql += " AND state IS DISTINCT FROM 0";
    auto r = ex_->ExtractDB(ctx).exec(ctx, sql, {models::to_db(state), message, static_cast<std::int64_t>(id)});
    if (!r) return fail_wrap(r.error(), "dataset_repo datasetRepo UpdateState Updates failed");
    return *r > 0;
  }

  Status UpdateJoinCollectionsNames(const Ctx& ctx, const std::string& old_name, const std::string& new_name) override {
    if (old_name.empty()) return {};
    auto r = ex_->ExtractDB(ctx).exec(
        ctx, "UPDATE dataset_join SET current_collection = ? WHERE current_collection = ?", {new_name, old_name});
    if (!r) return fail_wrap(r.error(), "dataset_repo datasetRepo UpdateJoinCollectionsNames Update failed");
    return {};
  }

  Status SaveLocal(const Ctx& ctx, const models::DatasetLocal& l) override {
    auto r = ex_->ExtractDB(ctx).exec(
        ctx,
        "UPDATE dataset_local SET update_date = now(), schedule_time = ?, cron_string = ?, queue_uid = ?,"
        " progress_total = ?, progress_current = ?, progress_type = ?, plugin_name = ?, collection_name = ?,"
        " pending_collection_name = ? WHERE id = ?",
        {l.ScheduleTime, l.CronString, l.QueueUid, l.ProgressTotal, l.ProgressCurrent, l.ProgressType, l.PluginName,
         l.CollectionName, l.PendingCollectionName, static_cast<std::int64_t>(l.Base.Id)});
    if (!r) return fail_wrap(r.error(), "dataset_repo datasetRepo SaveLocal Save failed");
    return {};
  }

  Status UpdateMetadata(const Ctx& ctx, std::uint64_t id, const models::DatasetMetadata& m) override {
    auto r = ex_->ExtractDB(ctx).exec(ctx, "UPDATE dataset SET \"count\" = ? WHERE id = ?",
                                      {m.Count, static_cast<std::int64_t>(id)});
    if (!r) return fail_wrap(r.error(), "dataset_repo datasetRepo UpdateMetadata Update failed");
    return {};
  }

  Result<std::vector<std::uint64_t>> RejectPluginTasks(const Ctx& ctx, const std::string& plugin,
                                                       const std::string& message) override {
    auto rs =
        ex_->ExtractDB(ctx).query(ctx,
                                  "UPDATE dataset SET state = 2, error_message = ? WHERE state = 0 AND local_id IN"
                                  " (SELECT id FROM dataset_local WHERE plugin_name = ?) RETURNING id",
                                  {message, plugin});
    if (!rs) return fail_wrap(rs.error(), "dataset_repo datasetRepo RejectPluginTasks Updates failed");
    std::vector<std::uint64_t> ids;
    for (const auto& row : rs->rows) {
      auto id = row.get<std::int64_t>("id");
      if (id) ids.push_back(static_cast<std::uint64_t>(*id));
    }
    return ids;
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<LoadRepository> NewLoadRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<repo>(std::move(extractor));
}

}  // namespace manager::internal::repository::dataset_repo
