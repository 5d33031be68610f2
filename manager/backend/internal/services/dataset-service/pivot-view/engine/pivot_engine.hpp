#pragma once
// The pivot table engine: a JavaScript library of our own (pivot_engine.js), built into the manager as one
// script text. Run in a fresh context, it defines the global `pivotTableEngine` (Table, Schema, PivotTable,
// Cell, first). The pivot view runs it under kScriptName before its own program.

#include <string_view>

namespace manager::internal::services::dataset_service::pivot_view::engine {

// The name the engine script runs under.
inline constexpr std::string_view kScriptName = "table.js";

// The script text (pivot_engine.js as it was at build time).
std::string_view script();

}  // namespace manager::internal::services::dataset_service::pivot_view::engine
