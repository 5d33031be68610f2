#pragma once
// The pivot view: the grouped rows of a "pivot" option laid out as a cross table by the pivot table
// engine. The engine and the view's program run once in each of a few ready script contexts, which calls
// borrow in turn (a context whose call failed or was stopped is disposed of). The rows reach the engine as
// data, never as program text, so no label can become code: typed arrays and a list of the distinct texts,
// which the program turns into the same values the rows' JSON text gave; the setup and the schema kinds as
// JSON text. The cells come back as a typed array and a list of labels.
//
//   auto view = NewPivotView(timers, {.heap_bytes = 256 << 20, .time_bound = 30s, .max_input_bytes = 64 << 20});
//   KV_CHECK(view->Make(ctx, result, builder, option));   // result.rows: maps "0", "1", ... -> cell
//
// An input above max_input_bytes fails its option before the engine starts; the heap cap and the time
// bound fail a call that exceeds them, and the next call runs as usual.

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/backend/tools/platform/timer_service.hpp"
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"

namespace manager::internal::services::dataset_service::pivot_view {

struct Settings {
  std::size_t heap_bytes = std::size_t{512} << 20;
  std::chrono::milliseconds time_bound{30'000};
  // Bound of the rows' JSON text (as nlohmann writes it), checked before the engine starts.
  std::size_t max_input_bytes = std::size_t{64} << 20;
  // Ready script contexts kept between calls (each holds an engine instance and its heap).
  std::size_t ready_contexts = 2;
};

// One cell of the cross table; a position covered by a span is an empty cell (no type, spans 0).
struct PivotCell {
  std::string type;
  std::string label;
  std::int64_t colspan = 0;
  std::int64_t rowspan = 0;
};

// The engine's cells as answer rows: header rows (before the body) left out with hide_header_columns, the
// first row-dimension cells of every kept row with hide_header_rows (a shorter row loses what it has);
// only a JSON true hides.
nlohmann::ordered_json CellsToRows(const std::vector<std::vector<PivotCell>>& cells, std::size_t header_rows,
                                   std::size_t row_dimensions, const nlohmann::json& pivot_params);

// The timer service runs the time bounds and must outlive the view.
std::shared_ptr<PivotShaper> NewPivotView(::tools::platform::TimerService& timers, Settings settings = {});

}  // namespace manager::internal::services::dataset_service::pivot_view
