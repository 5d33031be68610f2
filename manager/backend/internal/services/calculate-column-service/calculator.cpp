/*
 * Turns formulas into scripts opened at datashaper, runs them on rows and closes them. Preparing
 * walks a column's cascade of variables and records one script uid per calculated record in
 * script_uids_. Computing walks the same cascade, puts nested results into the rows and runs the
 * column itself last. Computing takes its uids from that map, so PrepareScriptCascade has to come
 * first. Close empties the map, which also tells the destructor that nothing is left to do.
 */
#include "manager/backend/internal/services/calculate-column-service/calculator.hpp"

#include <chrono>

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::calculate_column_service {

using ::tools::platform::fail_wrap;

namespace {
// The bound of the closing a destructor does for an operation that did not close.
constexpr std::chrono::seconds kCloseTimeout{10};
}  // namespace

// close_ctx_ is derived here because a destructor gets no context passed to it.
Calculator::Calculator(models::Dataset dataset, ::tools::remote::datashaper_client::InterfacePtr datashaper,
                       std::shared_ptr<::tools::logging::Logger> log, const Ctx& ctx)
    : dataset_(std::move(dataset)),
      datashaper_(::tools::di::NotNil(std::move(datashaper))),
      log_(::tools::di::NotNil(std::move(log))),
      close_ctx_(ctx.without_cancel()) {}

Calculator::~Calculator() {
  // After an explicit Close the map is empty, so no script is closed twice.
  if (!script_uids_.empty()) Close(close_ctx_.with_timeout(kCloseTimeout));
}

// Answers null for an id the dataset lacks. The pointer leads into dataset_, so it holds for the
// calculator's lifetime.
const models::Column* Calculator::column_by_id(std::uint64_t id) const {
  for (const auto& c : dataset_.Columns)
    if (c.Base.Id == id) return &c;
  return nullptr;
}

// The text is built first, so a refused variable name costs no remote call. The uid isn't recorded
// here: a caller who uses this method directly has to keep and close it, since Close knows only
// what is in script_uids_.
Result<std::string> Calculator::PrepareScript(const Ctx& ctx, const models::CalculateColumn& column) {
  auto text = BuildPythonMainFunc(column);
  if (!text)
    return fail_wrap(text.error(), "calculate_column_service calculator prepareScript buildPythonMainFunc failed");
  auto opened = datashaper_->OpenScript(ctx, *text);
  if (!opened) return fail_wrap(opened.error(), "calculate_column_service calculator prepareScript OpenScript failed");
  return opened->uid;
}

Status Calculator::PrepareScriptCascade(const Ctx& ctx, const models::CalculateColumn& column) {
  if (!script_uids_.contains(column.Base.Id)) {
    auto uid = PrepareScript(ctx, column);
    if (!uid) return std::unexpected(uid.error());
    script_uids_[column.Base.Id] = *uid;
  }
  auto variables = GetAllUsedVariablesCascade(column, dataset_);
  if (!variables)
    return fail_wrap(variables.error(),
                     "calculate_column_service calculator prepareScriptCascade getAllUsedVariablesCascade failed");
  for (const auto& v : *variables) {
    const models::Column* source = v.VariableColumnId ? column_by_id(*v.VariableColumnId) : nullptr;
    // Stored and saved columns need no script, as their values come with the rows. The last test
    // lets two variables on one column share a script.
    if (!source || !IsVirtualColumn(*source) || !source->CalculateId || script_uids_.contains(*source->CalculateId))
      continue;
    auto uid = PrepareScript(ctx, *source->Calculate);
    if (!uid) return std::unexpected(uid.error());
    // Recorded at once, so that a failure at a later variable still leaves this script for Close.
    script_uids_[*source->CalculateId] = *uid;
  }
  return {};
}

Result<std::vector<ExecScriptResult>> Calculator::CalculateByPython(const Ctx& ctx, const std::vector<Row>& rows,
                                                                    const models::CalculateColumn& column) {
  auto args = GetVariableValuesFromResultChunk(rows, column);
  if (!args)
    return fail_wrap(args.error(),
                     "calculate_column_service calculator calculateByPython getVariableValuesFromResultChunk failed");
  auto it = script_uids_.find(column.Base.Id);
  auto results = datashaper_->ExecScript(ctx, it == script_uids_.end() ? std::string() : it->second, "main", *args);
  if (!results)
    return fail_wrap(results.error(), "calculate_column_service calculator calculateByPython ExecScript failed");
  return results;
}

Result<std::vector<ExecScriptResult>> Calculator::CalculateByPythonCascade(const Ctx& ctx, std::vector<Row>& rows,
                                                                           const models::CalculateColumn& column) {
  // The list has inner variables ahead of the ones that depend on them. If C reads D and D reads
  // E, D's input comes before C's, so D's arguments are complete when its turn comes.
  auto variables = GetAllUsedVariablesCascade(column, dataset_);
  if (!variables)
    return fail_wrap(variables.error(),
                     "calculate_column_service calculator calculateByPythonCascade getAllUsedVariablesCascade failed");
  for (const auto& v : *variables) {
    const std::string key = VariableToKey(v);
    // The first row speaks for all, so the rows must carry the same keys. The test is on the
    // variable's key, not its column: two variables on one column run its script twice, once for
    // each key.
    if (rows.empty() || rows.front().contains(key)) continue;
    const models::Column* source = v.VariableColumnId ? column_by_id(*v.VariableColumnId) : nullptr;
    if (!source || !IsVirtualColumn(*source)) continue;
    auto nested = CalculateByPython(ctx, rows, *source->Calculate);
    if (!nested) return std::unexpected(nested.error());
    // A nested row's own error leaves its (null) result in place.
    for (std::size_t j = 0; j < rows.size(); ++j)
      rows[j][key] = j < nested->size() ? ResultToValue((*nested)[j].result) : ::cache_connector::common::Value();
  }
  return CalculateByPython(ctx, rows, column);
}

void Calculator::Close(const Ctx& ctx) {
  for (const auto& [id, uid] : script_uids_) {
    if (auto s = datashaper_->CloseScript(ctx, uid); !s)
      log_->errorf("calculate_column_service calculator close c.service.datashaperClient.CloseScript failed: {}",
                   s.error().what());
  }
  // Uids whose closing failed are dropped too, so they are not tried again.
  script_uids_.clear();
}

}  // namespace manager::internal::services::calculate_column_service
