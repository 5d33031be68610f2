#include "manager/backend/internal/services/dataset-service/pivot-view/pivot_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "manager/backend/internal/services/dataset-service/pivot-view/engine/pivot_engine.hpp"
#include "manager/backend/internal/tools/js-runner/js_runner.hpp"

namespace manager::internal::services::dataset_service::pivot_view {

namespace js = ::manager::internal::tools::js_runner;
namespace mc = ::tools::remote::manager_client;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// The program around the engine. Its data are the globals the view sets before it runs: the rows, the
// setup and the schema kinds, each as JSON text, parsed here; the aggregate is the engine's own `first`.
constexpr std::string_view kProgram = R"(var result = (function () {
  var E = pivotTableEngine;
  var kinds = JSON.parse(pivotInputSchemas);
  var setup = JSON.parse(pivotInputSetup);
  var table = E.Table.create(kinds.map(function (k) { return k === 1 ? E.Schema.Number : E.Schema.String; }));
  table.addRows(JSON.parse(pivotInputRows));
  var pivot = E.PivotTable.createFor(table);
  pivot.setup({
    columns: setup.columns,
    rows: setup.rows,
    values: setup.values.map(function (v) { return { column: v.column, aggregateFunction: E.first, label: v.label }; })
  });
  return pivot.aggregate();
})();
)";

bool flag(const Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

class view final : public PivotShaper {
 public:
  view(::tools::platform::TimerService& timers, Settings s)
      : settings_(s), runner_(js::make_v8_runner(timers, {.heap_bytes = s.heap_bytes, .time_bound = s.time_bound})) {}

  Status Make(const Ctx& ctx, ReturnScheme& result, const BuilderHandler& builder,
              const mc::DataOption& option) override {
    if (auto st = run(ctx, result, builder, option); !st) return fail_wrap(st.error(), "pivot_view - Make run failed");
    return {};
  }

 private:
  Status run(const Ctx& ctx, ReturnScheme& result, const BuilderHandler& builder, const mc::DataOption& option) {
    // The setup: the "columns" block, then "rows", then "values", each in the builder's order.
    std::vector<ColumnKey> by_block[3];
    for (const auto& k : builder.GetColumnsByKey()) {
      if (k.BlockKey == "columns") by_block[0].push_back(k);
      else if (k.BlockKey == "rows") by_block[1].push_back(k);
      else if (k.BlockKey == "values") by_block[2].push_back(k);
    }
    const std::size_t nc = by_block[0].size(), nr = by_block[1].size();
    std::vector<std::string> keys;
    Json kinds = Json::array(),
         setup = {{"columns", Json::array()}, {"rows", Json::array()}, {"values", Json::array()}};
    for (int b = 0; b < 3; ++b)
      for (const auto& k : by_block[b]) {
        const std::size_t pos = keys.size();
        keys.push_back(k.Key);
        kinds.push_back(static_cast<std::int64_t>(k.Column.BaseType));
        if (b == 0) setup["columns"].push_back(pos);
        if (b == 1) setup["rows"].push_back(pos);
        if (b == 2) setup["values"].push_back({{"column", pos}, {"label", k.Column.Name}});
      }

    Json data = Json::array();
    for (const auto& row : result.rows) {
      Json values = Json::array();
      for (const auto& key : keys) {
        auto it = row.find(key);
        values.push_back(it == row.end() ? Json(nullptr) : ::cache_connector::common::value_to_json(it->second));
      }
      data.push_back(std::move(values));
    }
    std::string rows_text;
    try {
      rows_text = data.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return fail(fmt::format("pivot_view Pivot makeData Marshal failed: {}", e.what()));
    }
    if (rows_text.size() > settings_.max_input_bytes)
      return fail(fmt::format("pivot_view Pivot run input of {} bytes is above the bound of {} bytes", rows_text.size(),
                              settings_.max_input_bytes));

    std::string out;
    Status st = runner_->call(ctx, [&](js::Session& s) -> Status {
      KV_CHECK_WRAP(s.run(engine::kScriptName, engine::script()), "pivot_view Pivot run RunScript failed");
      KV_CHECK_WRAP(s.set_global_string("pivotInputRows", rows_text), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.set_global_string("pivotInputSetup", setup.dump()), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.set_global_string("pivotInputSchemas", kinds.dump()), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.run("main.js", kProgram), "pivot_view Pivot run RunScript failed");
      out = KV_TRY_WRAP(s.json("value.js", "result"), "pivot_view Pivot run MarshalJSON failed");
      return {};
    });
    if (!st) return st;

    std::vector<std::vector<PivotCell>> cells;
    std::size_t header_rows = 0;
    try {
      Json parsed = Json::parse(out);
      for (const auto& r : parsed) {
        std::vector<PivotCell> row;
        for (const auto& c : r) {
          PivotCell cell;
          if (c.is_object()) {
            cell.type = c.value("type", "");
            cell.label = c.value("label", "");
            cell.colspan = c.value("colspan", std::int64_t{0});
            cell.rowspan = c.value("rowspan", std::int64_t{0});
          }
          row.push_back(std::move(cell));
        }
        cells.push_back(std::move(row));
      }
    } catch (const std::exception& e) {
      return fail(fmt::format("pivot_view Pivot run Unmarshal failed: {}", e.what()));
    }
    // Header rows: one per column dimension, plus the value-label row when the engine writes it.
    header_rows = std::min(cells.size(), nc + (has_label_row(by_block[2]) ? 1 : 0));
    result.pivot_rows = CellsToRows(cells, header_rows, nr, option.pivot_params);
    return {};
  }

  static bool has_label_row(const std::vector<ColumnKey>& values) {
    if (values.empty()) return true;
    for (const auto& v : values)
      if (v.Column.Name.empty()) return false;
    return true;
  }

  Settings settings_;
  std::unique_ptr<js::JsRunner> runner_;
};

}  // namespace

OJson CellsToRows(const std::vector<std::vector<PivotCell>>& cells, std::size_t header_rows, std::size_t row_dimensions,
                  const Json& pivot_params) {
  const bool hide_columns = flag(pivot_params, "hide_header_columns");
  const bool hide_rows = flag(pivot_params, "hide_header_rows");
  OJson out = OJson::array();
  for (std::size_t r = hide_columns ? header_rows : 0; r < cells.size(); ++r) {
    const auto& row = cells[r];
    const std::size_t from = hide_rows ? std::min(row_dimensions, row.size()) : 0;
    // Keys "0", "1", ... in the order a map of text keys writes them ("0", "1", "10", "2").
    std::map<std::string, OJson> m;
    for (std::size_t i = from; i < row.size(); ++i) {
      const auto& c = row[i];
      OJson cell;
      cell["type"] = c.type;
      cell["label"] = c.label;
      cell["colspan"] = c.colspan;
      cell["rowspan"] = c.rowspan;
      m.emplace(std::to_string(i - from), std::move(cell));
    }
    OJson om = OJson::object();
    for (auto& [k, v] : m) om[k] = std::move(v);
    out.push_back(std::move(om));
  }
  return out;
}

std::shared_ptr<PivotShaper> NewPivotView(::tools::platform::TimerService& timers, Settings settings) {
  return std::make_shared<view>(timers, settings);
}

}  // namespace manager::internal::services::dataset_service::pivot_view
