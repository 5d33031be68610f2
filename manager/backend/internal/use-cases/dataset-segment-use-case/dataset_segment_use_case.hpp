#pragma once
// The segment operations, each open to every caller who may read the dataset (level 1 on the entity
// "dataset"): create, read, update and delete a dataset's segments, and list those of every readable dataset.
//
// Temporary segments expire `lifetime()` seconds after their creation. StartExpiry (a start-up step, once
// the schema is in place) deletes those already due in one statement and starts the expiry worker; a
// create of a temporary segment starts it again when none runs. The worker is one task at a time on an
// executor of its own: it finds the segment that expires first, waits for it on one timer of the timer
// service, deletes it and searches again; with none left it ends, after clearing its flag and searching
// once more, so a segment created during its last search is not left behind. Destroying the use case
// cancels the timer and joins the worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/internal/models/segment.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/dataset-segment-repo/dataset_segment_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"

namespace manager::internal::use_cases::dataset_segment_use_case {

using repository::dataset_segment_repo::SegmentListParams;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;

// Input of create and update. No columns: every column of the dataset. Update ignores Temporary.
struct RequestCreateSegment {
  std::string Name, Description;
  bool Temporary = false;
  std::vector<std::uint64_t> Columns;
  std::vector<models::Sort> Sort;
  std::vector<models::SegmentFilter> Filters;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<models::DatasetSegment> Create(const UserContext& uc, std::uint64_t dataset_id,
                                                const RequestCreateSegment& req) = 0;
  virtual Result<models::DatasetSegment> Get(const UserContext& uc, std::uint64_t dataset_id,
                                             std::uint64_t segment_id) = 0;
  // Writes what it was given and answers the stored segment.
  virtual Result<models::DatasetSegment> Update(const UserContext& uc, std::uint64_t dataset_id,
                                                std::uint64_t segment_id, const RequestCreateSegment& req) = 0;
  // Ids of other datasets' segments and unknown ids are passed over.
  virtual Status Delete(const UserContext& uc, std::uint64_t dataset_id, const std::vector<std::uint64_t>& ids) = 0;
  // The segments of the datasets the caller may read (the params' SubQuery is replaced).
  virtual Result<repository::dataset_segment_repo::ListPage> List(const UserContext& uc, SegmentListParams params,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::int64_t> offset,
                                                                  bool with_columns) = 0;
  virtual Result<std::int64_t> Count(const UserContext& uc, std::uint64_t dataset_id, SegmentListParams params) = 0;

  // Start-up step: deletes the expired segments, then starts the worker (a failure is a warning, no worker).
  virtual void StartExpiry() = 0;
  // Whether an expiry worker exists.
  virtual bool ExpiryRunning() const = 0;
};

struct Deps {
  std::shared_ptr<services::role_model_service::Service> role_model;  // held
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<repository::dataset_segment_repo::Repository> segments;
  std::shared_ptr<repository::dataset_repo::Repository> datasets;  // held
  std::shared_ptr<repository::column_repo::Repository> columns;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  ::tools::platform::TimerService* timers = nullptr;
  // The lifetime of temporary segments in seconds, read at each use.
  std::function<std::int64_t()> lifetime;
  // Where the worker's failures go (the application log's warnings).
  std::function<void(const std::string&)> warn;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

}  // namespace manager::internal::use_cases::dataset_segment_use_case
