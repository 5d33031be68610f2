#pragma once
// Dataset segments (table dataset_segment) with their columns (dataset_segment_column_ref). Every statement
// runs on the transaction the context carries, else on the metadata database. A write refused by the name's
// unique rule or by a vanished dataset or column answers 400 (type "dataset"); other failures are wrapped.
//
// Temporary segments live `lifetime` seconds from their creation, by the database's clock:
//   KV_CHECK(repo->DeleteExpiredSegments(ctx, lifetime));          // every one already due, one statement
//   auto next = KV_TRY(repo->FindClosestEntityToDelete(ctx, lifetime));  // 404 when none is left
//   // next.wait seconds later (0 or less: now) delete next.id

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/models/segment.hpp"

namespace manager::internal::repository::dataset_segment_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// List and count input. SubQuery is a base query already narrowed by access rights on dataset_id (its
// table is replaced); without one the whole table. OrderBy must be one of ListColumns() or empty (newest
// first); OrderDirection empty, ASC or DESC. Search matches the name without regard to case, "%", "_" and
// "\" taken literally. Temporary segments are listed only with IncludeTmp; Count counts them always.
struct SegmentListParams {
  std::optional<::db_connector::Query> SubQuery;
  std::string OrderBy, OrderDirection, Search;
  bool IncludeTmp = false;
};

struct ListPage {
  std::vector<models::DatasetSegment> rows;
  std::int64_t total = 0;
};

struct Closest {
  std::uint64_t id = 0;
  std::int64_t wait = 0;  // seconds until it expires; 0 or less when due
};

const std::vector<std::string_view>& ListColumns();

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<bool> AlreadyExists(const Ctx& ctx, std::uint64_t id, const std::string& name) = 0;
  virtual Result<std::int64_t> Count(const Ctx& ctx, const SegmentListParams& params) = 0;
  // Inserts the row and one link per column; fills the id and the dates.
  virtual Status Create(const Ctx& ctx, models::DatasetSegment& segment) = 0;
  // Deletes the segments with these ids (those of the dataset only, when one is given).
  virtual Status Delete(const Ctx& ctx, std::optional<std::uint64_t> dataset_id,
                        const std::vector<std::uint64_t>& ids) = 0;
  virtual Status DeleteExpiredSegments(const Ctx& ctx, std::int64_t lifetime_seconds) = 0;
  // The temporary segment that expires first; none: 404 "no temporary segments left".
  virtual Result<Closest> FindClosestEntityToDelete(const Ctx& ctx, std::int64_t lifetime_seconds) = 0;
  // The segment of this dataset with its columns; another dataset's or none: 404 "segment not found".
  virtual Result<models::DatasetSegment> Get(const Ctx& ctx, std::uint64_t dataset_id, std::uint64_t id) = 0;
  // A page with each segment's columns loaded when with_columns; the total is before paging.
  virtual Result<ListPage> List(const Ctx& ctx, const SegmentListParams& params, std::optional<std::int64_t> limit,
                                std::optional<std::int64_t> offset, bool with_columns) = 0;
  // Rewrites name, description, sort, filters and update_date, then makes the links the record's columns.
  virtual Status Update(const Ctx& ctx, std::uint64_t id, models::DatasetSegment& segment) = 0;
};

// Stops with "is nil!" without an extractor.
std::shared_ptr<Repository> NewDatasetSegmentRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::dataset_segment_repo
