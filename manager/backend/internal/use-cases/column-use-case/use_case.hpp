#pragma once
// The implementation of the column use case: the frame and plain operations (column_use_case.cpp), the
// base-type conversion (conversion.cpp) and calculated columns (calculate.cpp).

#include <atomic>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/use-cases/column-use-case/column_use_case.hpp"

namespace manager::internal::use_cases::column_use_case {

namespace se = ::tools::server_errors;
namespace arr = repository::access_rights_repo;
using ::tools::platform::Error;

// Role right codes 4 (view datasets) and 8 (datasets full).
inline constexpr std::int64_t kMask =
    services::role_model_service::kViewDatasets | services::role_model_service::kFullDatasets;
// The bound of the steps that follow a request after it ended (undoing a storage column, state writes).
inline constexpr std::chrono::seconds kAfterTimeout{30};
// Rows converted per page (on PostgreSQL: about as many, in a range of the table's blocks).
inline constexpr std::int64_t kConversionPage = 1000;
// Rows written per multi-row statement (engines that write neither by rowid nor by place).
inline constexpr std::size_t kUpdatePart = 100;

inline Error wrap(const Error& e, const char* op, const char* step) {
  return e.wrap(fmt::format("column_use_case useCase {} {} failed", op, step));
}
inline std::unexpected<Error> fail(const Error& e, const char* op, const char* step) {
  return std::unexpected(wrap(e, op, step));
}
inline std::unexpected<Error> bad_request(std::string message, std::optional<Error> source = std::nullopt) {
  return std::unexpected(se::BadRequest(std::move(message), std::move(source)).error());
}

// Datashaper out of reach (its client's 502) is no answer meant for users: the request answers 500.
inline Error unhandled(const Error& e) {
  const auto* se_ = se::find_service_error(e);
  if (se_ && se_->HttpCode == 502) return Error(e.what());
  return e;
}

// The temporary storage column of a conversion: "new_" and the storage name, or where a column of the
// dataset already holds that name (or it would pass the 63 characters every engine keeps), the first of
// "new_<path>_1", "new_<path>_2", ... ("new_<column id>_N" for a long path) that none holds.
std::string TemporaryColumnName(const std::string& path, std::uint64_t column_id,
                                const std::vector<std::string>& taken);

// What a conversion task needs once the edit committed.
struct Conversion {
  std::uint64_t dataset_id = 0;
  std::string collection;
  std::string path;
  std::string tmp;  // the temporary storage column, a name no column of the dataset holds
  ::cache_connector::common::ColumnType from{}, to{};
  std::vector<::cache_connector::common::LayoutData> mask;
  models::Column before;  // the pre-edit column with the edit's format
};

class useCase final : public Interface {
 public:
  useCase(std::shared_ptr<services::role_model_service::Service> role_model,
          std::shared_ptr<services::access_rights_service::Service> access,
          std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache,
          std::shared_ptr<repository::column_repo::Repository> column_repo, Deps deps);
  ~useCase() override;

  Result<models::Column> Create(const UserContext& uc, std::uint64_t dataset_id,
                                const column_service::RequestCreateLocal& req) override;
  Result<models::Column> CreateCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                         const column_service::RequestCalculate& req) override;
  Status Delete(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id) override;
  Result<models::Column> GetColumn(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id) override;
  Result<std::vector<::cache_connector::common::Value>> GetConversionPreview(const UserContext& uc,
                                                                             std::uint64_t dataset_id,
                                                                             std::uint64_t column_id,
                                                                             const PreviewData& req) override;
  Result<repository::column_repo::ListPage> List(const UserContext& uc, std::uint64_t dataset_id,
                                                 const ListParams& params) override;
  Result<calc::PaginationResult> PreviewCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                                  const column_service::RequestPreviewCalculate& req) override;
  Result<models::Column> ResetFormatter(const UserContext& uc, std::uint64_t dataset_id,
                                        std::uint64_t column_id) override;
  Result<models::Column> Update(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id,
                                const UpdateData& req) override;
  Result<models::Column> UpdateCalculate(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id,
                                         const column_service::RequestCalculate& req) override;
  std::size_t Converting() const override { return converting_.load(); }
  void Shutdown() override;

 private:
  Status checkAccess(const UserContext& uc, std::uint64_t dataset_id, arr::AccessRight level, const char* op);
  Status checkAccessRead(const UserContext& uc, std::uint64_t id, const char* op) {
    return checkAccess(uc, id, arr::kAccessRead, op);
  }
  Status checkAccessEdit(const UserContext& uc, std::uint64_t id, const char* op) {
    return checkAccess(uc, id, arr::kAccessEdit, op);
  }
  Status checkCreateDeleteRights(const UserContext& uc, std::uint64_t id, const char* op) {
    return checkAccessEdit(uc, id, op);
  }
  // Answers 400 dataset_id "removed" for a dataset that does not exist.
  Status datasetExists(const UserContext& uc, std::uint64_t id, const char* op);
  static Status validate(const std::vector<column_service::Variable>& variables, bool save_result,
                         const models::Dataset& dataset);
  std::optional<std::uint64_t> user_id(const UserContext& uc) const;
  void publish_create(const Ctx& ctx, std::uint64_t id, const char* op);
  void publish_update(const Ctx& ctx, std::uint64_t id, const char* op);
  // Drops a storage column after a failure or a commit, logging a failure.
  void drop_storage(const Ctx& ctx, const std::string& collection, const std::string& path, const char* op);

  // The conversion task (conversion.cpp).
  void convertColumnType(const Ctx& ctx, const Conversion& job);
  // What the conversion did to the collection before a failure: the temporary column added by this
  // conversion (a column of that name it did not add is never dropped), the old storage column dropped.
  struct Progress {
    bool created = false;
    bool dropped = false;
  };
  Status updateColumnData(const Ctx& ctx, const Conversion& job, Progress& done);
  // The values into the temporary column, page by page: inside the engine's own statements where it can
  // (answers false where it cannot), else read and written back by this process.
  Result<bool> convertInEngine(const Ctx& ctx, const Conversion& job,
                               const services::column_service::ConvertFunction& convert, const std::string& layout);
  Status convertByPages(const Ctx& ctx, const Conversion& job, const services::column_service::ConvertFunction& convert,
                        const std::string& layout);
  void rollback(const Ctx& ctx, const Conversion& job, Progress done);
  void updateDatasetState(const Ctx& ctx, std::uint64_t dataset_id, models::DatasetState state);

  std::shared_ptr<services::role_model_service::Service> role_model_;
  std::shared_ptr<services::access_rights_service::Service> access_;
  std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache_;
  std::shared_ptr<repository::column_repo::Repository> column_repo_;
  Deps d_;
  std::atomic<std::size_t> converting_{0};
  std::unique_ptr<::tools::platform::Executor> conversions_;
};

}  // namespace manager::internal::use_cases::column_use_case
