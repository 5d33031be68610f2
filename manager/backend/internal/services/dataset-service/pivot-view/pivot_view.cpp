#include "manager/backend/internal/services/dataset-service/pivot-view/pivot_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The program around the engine, run once per ready context after the engine. `pivotRun` takes the rows as
// the view encodes them (see Encoded), the schema kinds and the setup (each as JSON text); the aggregate is
// the engine's own `first`. It gives the cross table back flat: `cells` holds the number of rows, then per row
// its length and per position a code (0 an empty position, 1 "th", 2 "td", 3 another type, whose text comes
// first in `labels`), then, for a cell, its colspan and rowspan; `labels` holds the cells' labels in order.
constexpr std::string_view kProgram = R"(var pivotRun = (function () {
  var E = pivotTableEngine;

  // Adds the rows to the table a slice at a time, so that the lists made here die young.
  function addRows(table, kinds, payload, texts, count, width) {
    var i = 0;
    for (var from = 0; from < count; from += 1024) {
      var n = Math.min(1024, count - from);
      var rows = new Array(n);
      for (var r = 0; r < n; r++) {
        var row = new Array(width);
        for (var c = 0; c < width; c++, i++) {
          switch (kinds[i]) {
            case 0: row[c] = null; break;
            case 1: row[c] = false; break;
            case 2: row[c] = true; break;
            case 3: row[c] = payload[i]; break;
            case 4: row[c] = texts[payload[i]]; break;
            default: row[c] = JSON.parse(texts[payload[i]]);
          }
        }
        rows[r] = row;
      }
      table.addRows(rows);
    }
    if (count === 0) table.addRows([]);
  }

  function text(v) { return typeof v === "string" ? v : v === undefined ? "" : String(v); }

  function isCell(c) { return c !== null && typeof c === "object" && !Array.isArray(c); }

  function flatten(table) {
    var size = 1 + table.length, named = 0, r, p, row, c;
    for (r = 0; r < table.length; r++) {
      row = table[r];
      size += row.length;
      for (p = 0; p < row.length; p++)
        if (isCell(row[p])) named++;
    }
    var cells = new Int32Array(size + 2 * named);
    var labels = [];
    var at = 0;
    cells[at++] = table.length;
    for (r = 0; r < table.length; r++) {
      row = table[r];
      cells[at++] = row.length;
      for (p = 0; p < row.length; p++) {
        c = row[p];
        if (!isCell(c)) {
          cells[at++] = 0;
          continue;
        }
        var type = text(c.type);
        if (type === "th") cells[at++] = 1;
        else if (type === "td") cells[at++] = 2;
        else {
          cells[at++] = 3;
          labels.push(type);
        }
        cells[at++] = c.colspan === undefined ? 0 : c.colspan;
        cells[at++] = c.rowspan === undefined ? 0 : c.rowspan;
        labels.push(text(c.label));
      }
    }
    return { cells: cells, labels: labels };
  }

  return function (kinds, payload, texts, shape, schemasText, setupText) {
    var schemas = JSON.parse(schemasText);
    var setup = JSON.parse(setupText);
    var table = E.Table.create(schemas.map(function (k) { return k === 1 ? E.Schema.Number : E.Schema.String; }));
    addRows(table, kinds, payload, texts, shape[0], shape[1]);
    var pivot = E.PivotTable.createFor(table);
    pivot.setup({
      columns: setup.columns,
      rows: setup.rows,
      values: setup.values.map(function (v) { return { column: v.column, aggregateFunction: E.first, label: v.label }; })
    });
    return flatten(pivot.aggregate());
  };
})();
)";

constexpr std::string_view kCall =
    "pivotOutput = pivotRun(pivotInputKinds, pivotInputPayload, pivotInputTexts, pivotInputShape, "
    "pivotInputSchemas, pivotInputSetup), pivotOutput.cells";

bool flag(const Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF): such text
// reaches the engine as it stands; any other goes through the JSON writer's replacement.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

// Length of well-formed text as the JSON writer writes it (quotes and escapes included).
std::size_t json_text_size(std::string_view s) {
  std::size_t n = 2 + s.size();
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 1;
    else if (c < 0x20) n += 5;
  }
  return n;
}

// The rows as the program reads them, one entry per (row, data key), row by row: a kind (Kind) and a payload
// (the number itself, or the position of a text in `texts`, where equal texts are kept once). Each value is
// the one the engine got when the rows were handed over as JSON: integers become numbers, non-finite numbers
// null, date-times their text; a list, or text that is not well-formed UTF-8, keeps its JSON text, which the
// program parses.
struct Encoded {
  enum Kind : std::uint8_t { Null = 0, False = 1, True = 2, Number = 3, Text = 4, JsonText = 5 };
  std::vector<std::uint8_t> kinds;
  std::vector<double> payload;
  std::vector<std::string_view> texts;
  std::deque<std::string> owned;  // texts made here (instants, lists, replaced text)
  // Size of the rows' JSON text, at most: exact but for numbers, counted at their longest form.
  std::size_t json_bytes_bound = 0;

  void encode(const std::vector<Row>& rows, const std::vector<std::string>& keys) {
    const std::size_t cells = rows.size() * keys.size();
    kinds.reserve(cells);
    payload.reserve(cells);
    json_bytes_bound =
        2 + (rows.empty() ? 0 : rows.size() - 1) + rows.size() * (2 + (keys.empty() ? 0 : keys.size() - 1));
    // The keys in the rows' own order, so that each row is read in one pass.
    std::vector<std::size_t> sorted(keys.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<const Value*> found(keys.size());
    for (const auto& row : rows) {
      auto it = row.begin();
      for (std::size_t k : sorted) {
        while (it != row.end() && it->first < keys[k]) ++it;
        found[k] = it != row.end() && it->first == keys[k] ? &it->second : nullptr;
      }
      for (const Value* v : found) {
        if (v == nullptr) put(Null, 0, 4);
        else add(*v);
      }
    }
  }

 private:
  using Value = ::cache_connector::common::Value;
  static constexpr std::size_t kLongestNumber = 25;  // "-2.2250738585072014e-308" and a little room

  std::unordered_map<std::string_view, std::int32_t> index_[2];  // position in texts: of a text, of a JSON text
  std::vector<std::size_t> text_bytes_;                          // JSON size of each entry of texts

  void put(Kind k, double v, std::size_t bytes) {
    kinds.push_back(k);
    payload.push_back(v);
    json_bytes_bound += bytes;
  }

  void add(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: return put(Null, 0, 4);
      case Value::Kind::Bool: return v.get<bool>() ? put(True, 0, 4) : put(False, 0, 5);
      case Value::Kind::Int: return put(Number, static_cast<double>(v.get<std::int64_t>()), 20);
      case Value::Kind::Float: {
        const double d = v.get<double>();
        return std::isfinite(d) ? put(Number, d, kLongestNumber) : put(Null, 0, 4);
      }
      case Value::Kind::Text: return add_text(v.get<std::string>());
      case Value::Kind::Date: return add_text(v.get<::cache_connector::common::Date>().text);
      case Value::Kind::Datetime: return add_text(v.get<::cache_connector::common::Datetime>().text);
      case Value::Kind::Time: return add_text(owned.emplace_back(v.text()));
      default: {
        const std::string& j = owned.emplace_back(
            ::cache_connector::common::value_to_json(v).dump(-1, ' ', false, Json::error_handler_t::replace));
        return add_indexed(JsonText, j, [&] { return j.size(); });
      }
    }
  }

  void add_text(std::string_view t) {
    if (valid_utf8(t)) return add_indexed(Text, t, [&] { return json_text_size(t); });
    const std::string& j =
        owned.emplace_back(Json(std::string(t)).dump(-1, ' ', false, Json::error_handler_t::replace));
    add_indexed(JsonText, j, [&] { return j.size(); });
  }

  template <class Size>
  void add_indexed(Kind k, std::string_view t, Size size) {
    auto& index = index_[k == Text ? 0 : 1];
    auto [it, made] = index.try_emplace(t, static_cast<std::int32_t>(texts.size()));
    if (made) {
      texts.push_back(t);
      text_bytes_.push_back(size());
    }
    put(k, it->second, text_bytes_[static_cast<std::size_t>(it->second)]);
  }
};

class view final : public PivotShaper {
 public:
  view(::tools::platform::TimerService& timers, Settings s)
      : settings_(s),
        runner_(js::make_v8_pool(timers, {.heap_bytes = s.heap_bytes, .time_bound = s.time_bound},
                                 {.prelude = {{std::string(engine::kScriptName), std::string(engine::script())},
                                              {"main.js", std::string(kProgram)}},
                                  .max_idle = s.ready_contexts})) {}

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

    Encoded rows;
    rows.encode(result.rows, keys);
    if (rows.json_bytes_bound > settings_.max_input_bytes) {
      // Near the bound: the rows' JSON text decides, as written.
      const std::size_t bytes = json_size(result.rows, keys);
      if (bytes > settings_.max_input_bytes)
        return fail(fmt::format("pivot_view Pivot run input of {} bytes is above the bound of {} bytes", bytes,
                                settings_.max_input_bytes));
    }
    const double shape[] = {static_cast<double>(result.rows.size()), static_cast<double>(keys.size())};

    std::vector<std::int32_t> flat;
    std::vector<std::string> labels;
    Status st = runner_->call(ctx, [&](js::Session& s) -> Status {
      KV_CHECK_WRAP(s.set_global_bytes("pivotInputKinds", rows.kinds), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.set_global_numbers("pivotInputPayload", rows.payload), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.set_global_strings("pivotInputTexts", rows.texts), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.set_global_numbers("pivotInputShape", shape), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.set_global_string("pivotInputSetup", setup.dump()), "pivot_view Pivot run prepareCode failed");
      KV_CHECK_WRAP(s.set_global_string("pivotInputSchemas", kinds.dump()), "pivot_view Pivot run prepareCode failed");
      flat = KV_TRY_WRAP(s.int32s("main.js", kCall), "pivot_view Pivot run RunScript failed");
      labels = KV_TRY_WRAP(s.strings("value.js", "pivotOutput.labels"), "pivot_view Pivot run MarshalJSON failed");
      return {};
    });
    if (!st) {
      // The engine and the program run when a context is made, under their own names.
      if (const auto* f = st.error().find<js::JsFailure>();
          f != nullptr && (f->script == engine::kScriptName || f->script == "main.js"))
        return fail_wrap(st.error(), "pivot_view Pivot run RunScript failed");
      return st;
    }

    auto cells = decode(flat, labels);
    if (!cells) return std::unexpected(cells.error());
    // Header rows: one per column dimension, plus the value-label row when the engine writes it.
    const std::size_t header_rows = std::min(cells->size(), nc + (has_label_row(by_block[2]) ? 1 : 0));
    result.pivot_rows = CellsToRows(*cells, header_rows, nr, option.pivot_params);
    return {};
  }

  // The program's flat cells as rows of cells.
  static Result<std::vector<std::vector<PivotCell>>> decode(const std::vector<std::int32_t>& flat,
                                                            std::vector<std::string>& labels) {
    std::size_t at = 0, label = 0;
    auto next = [&]() -> std::optional<std::int32_t> {
      if (at >= flat.size()) return std::nullopt;
      return flat[at++];
    };
    auto text = [&]() -> std::optional<std::string> {
      if (label >= labels.size()) return std::nullopt;
      return std::move(labels[label++]);
    };
    const auto broken = [] { return fail("pivot_view Pivot run Unmarshal failed: the cells are cut short"); };
    auto count = next();
    if (!count || *count < 0) return broken();
    std::vector<std::vector<PivotCell>> rows(static_cast<std::size_t>(*count));
    for (auto& row : rows) {
      auto len = next();
      if (!len || *len < 0) return broken();
      row.resize(static_cast<std::size_t>(*len));
      for (auto& cell : row) {
        auto code = next();
        if (!code) return broken();
        if (*code == 0) continue;
        if (*code == 1) cell.type = "th";
        else if (*code == 2) cell.type = "td";
        else if (auto t = text()) cell.type = std::move(*t);
        else return broken();
        auto colspan = next(), rowspan = next();
        auto l = text();
        if (!colspan || !rowspan || !l) return broken();
        cell.colspan = *colspan;
        cell.rowspan = *rowspan;
        cell.label = std::move(*l);
      }
    }
    return rows;
  }

  // Length of the rows' JSON text as the engine used to receive it.
  static std::size_t json_size(const std::vector<Row>& rows, const std::vector<std::string>& keys) {
    Json data = Json::array();
    for (const auto& row : rows) {
      Json values = Json::array();
      for (const auto& key : keys) {
        auto it = row.find(key);
        values.push_back(it == row.end() ? Json(nullptr) : ::cache_connector::common::value_to_json(it->second));
      }
      data.push_back(std::move(values));
    }
    return data.dump(-1, ' ', false, Json::error_handler_t::replace).size();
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

// Keys "0" .. "n-1" in the order a map of text keys holds them ("0", "1", "10", "2"), each with its position.
const std::vector<std::pair<std::string, std::size_t>>& key_order(std::size_t n) {
  thread_local std::map<std::size_t, std::vector<std::pair<std::string, std::size_t>>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.emplace_back(std::to_string(i), i);
  std::sort(keys.begin(), keys.end());
  if (cache.size() >= 64) cache.clear();
  return cache.emplace(n, std::move(keys)).first->second;
}

}  // namespace

OJson CellsToRows(const std::vector<std::vector<PivotCell>>& cells, std::size_t header_rows, std::size_t row_dimensions,
                  const Json& pivot_params) {
  using Members = OJson::object_t::Container;  // appended to directly: the keys are known to be distinct
  const bool hide_columns = flag(pivot_params, "hide_header_columns");
  const bool hide_rows = flag(pivot_params, "hide_header_rows");
  OJson out = OJson::array();
  auto& list = out.get_ref<OJson::array_t&>();
  const std::size_t first = hide_columns ? std::min(header_rows, cells.size()) : 0;
  list.reserve(cells.size() - first);
  for (std::size_t r = first; r < cells.size(); ++r) {
    const auto& row = cells[r];
    const std::size_t from = hide_rows ? std::min(row_dimensions, row.size()) : 0;
    OJson om(OJson::value_t::object);
    auto& members = static_cast<Members&>(om.get_ref<OJson::object_t&>());
    members.reserve(row.size() - from);
    for (const auto& [key, i] : key_order(row.size() - from)) {
      const auto& c = row[from + i];
      OJson cell(OJson::value_t::object);
      auto& fields = static_cast<Members&>(cell.get_ref<OJson::object_t&>());
      fields.reserve(4);
      fields.emplace_back("type", c.type);
      fields.emplace_back("label", c.label);
      fields.emplace_back("colspan", c.colspan);
      fields.emplace_back("rowspan", c.rowspan);
      members.emplace_back(key, std::move(cell));
    }
    list.push_back(std::move(om));
  }
  return out;
}

std::shared_ptr<PivotShaper> NewPivotView(::tools::platform::TimerService& timers, Settings settings) {
  return std::make_shared<view>(timers, settings);
}

}  // namespace manager::internal::services::dataset_service::pivot_view
