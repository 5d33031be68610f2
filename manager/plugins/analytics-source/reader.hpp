#pragma once
// A scenario load, all of it on the load's task: the run on the server (bounded by kRunLimit), the moves and
// unfolds that put every dimension on the left, then the multisphere's grid page by page, made dense, its
// date cells reformatted, and handed on in chunks of Limit rows keyed by dimension and measure identifiers.
// Any failure ends the load with the frame's Error chunk; the server session is closed however it ends.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "manager/plugins/analytics-source/client.hpp"
#include "manager/plugins/analytics-source/dates.hpp"

namespace analytics_source {

inline constexpr std::chrono::hours kRunLimit{6};
inline constexpr const char* kNoMetadata = "failed to get script metadata";
inline constexpr const char* kNoColumns = "Должна быть указана хотя бы одна колонка!";
inline constexpr const char* kNoHeaderRow = "the page holds no header row";

using Cells = std::vector<nlohmann::json>;

// Fills a page's sparse rows in place: an empty cell (null or "") takes the value above it unless the cell
// to its left differs from the one above that, which ends the row's filling; cells at date positions are
// reformatted after filling. The first row is filled against `above` (the previous page's last row, already
// dense), so a group that crosses a page keeps its values.
void Densify(std::vector<Cells>& rows, const Cells* above, const std::vector<std::size_t>& date_positions,
             const DatePattern& pattern);

// The text form of a cell (a header cell, a date cell).
std::string CellText(const nlohmann::json& cell);
service::Value CellValue(const nlohmann::json& cell);

// What the load handler hands to the load's task.
struct ScenarioLoadRequest {
  std::string scenario;
  bool expand_dims = false;
  std::vector<service::ColumnInfo> columns;
  int64_t limit = 0;  // rows per chunk and per page (the frame's rule below 1)
};

class ScenarioLoad : public source_plugins::Reader {
 public:
  ScenarioLoad(std::unique_ptr<KestrovaneClient> client, ScenarioLoadRequest request)
      : client_(std::move(client)), req_(std::move(request)) {
    req_.limit = source_plugins::ChunkRows(req_.limit);
  }
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override;
  // Ends the server session (the runner calls it once the reading has ended, however).
  void Close();

 private:
  // The run and the reader's set-up: the multisphere, its size, the positions of identifiers and dates.
  Status prepare(const Ctx& ctx);
  Status read_pages(const Ctx& ctx, source_plugins::ChunkCutter& cut, bool& ended);

  std::unique_ptr<KestrovaneClient> client_;
  ScenarioLoadRequest req_;
  std::string module_;
  int64_t total_row_ = 0, total_col_ = 0, num_rows_ = 0;
  std::map<std::size_t, std::string> index_to_id_;
  std::vector<std::size_t> date_positions_;
  DatePattern pattern_;
};

}  // namespace analytics_source
