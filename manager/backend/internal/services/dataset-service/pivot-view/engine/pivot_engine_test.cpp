#include "manager/backend/internal/services/dataset-service/pivot-view/engine/pivot_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "manager/backend/internal/tools/js-runner/js_runner.hpp"

namespace manager::internal::services::dataset_service::pivot_view::engine {
namespace {

namespace js = manager::internal::tools::js_runner;
using nlohmann::json;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The program the manager writes around the engine: a table from the schemas and rows, a pivot table with
// `first` for every value, and the cross table kept in `result`.
constexpr std::string_view kHarness = R"(
const result = (function (c) {
  var E = pivotTableEngine;
  var table = E.Table.create(c.schemas.map(function (n) { return E.Schema[n]; }));
  table.addRows(c.rows);
  var pivot = E.PivotTable.createFor(table);
  pivot.setup({
    columns: c.setup.columns,
    rows: c.setup.rows,
    values: c.setup.values.map(function (v) {
      return { column: v.column, aggregateFunction: E.first, label: v.label };
    })
  });
  return pivot.aggregate();
})()";

// Runs one pivot through the engine in a fresh context; the input goes into the program as a literal.
Result<std::string> pivot(js::JsRunner& runner, const std::string& input_json) {
  std::string out;
  std::string program = std::string(kHarness) + input_json + ");";
  Status st = runner.call(Ctx(), [&](js::Session& s) -> Status {
    KV_CHECK(s.run(kScriptName, script()));
    KV_CHECK(s.run("main.js", program));
    out = KV_TRY(s.json("value.js", "result"));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// [type, label, colspan, rowspan] per cell, null for an empty position.
json compact(const json& rows) {
  json out = json::array();
  for (const auto& row : rows) {
    json r = json::array();
    for (const auto& c : row) {
      r.push_back(c.is_null() ? json(nullptr) : json::array({c["type"], c["label"], c["colspan"], c["rowspan"]}));
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(PivotEngine, LayoutCasesThroughTheEmbeddedEngine) {
  std::ifstream in(KV_PIVOT_ENGINE_CASES);
  ASSERT_TRUE(in) << "cannot read " << KV_PIVOT_ENGINE_CASES;
  json cases = json::parse(in)["cases"];
  ASSERT_GT(cases.size(), 5u);
  ::tools::platform::TimerService timers;
  auto runner = js::make_v8_runner(timers);
  for (const auto& c : cases) {
    std::string name = c["name"];
    auto got = pivot(*runner, c.dump());
    ASSERT_TRUE(got) << name << ": " << got.error().what();
    EXPECT_EQ(compact(json::parse(*got)), c["expected"]) << name << "\n  got: " << *got;
  }
}

// A source of n rows [row label, column label, number] with every row label distinct.
std::string wide_input(int n) {
  std::ostringstream rows;
  for (int i = 0; i < n; ++i) rows << (i ? "," : "") << "[\"row " << i << "\",\"c" << i % 7 << "\"," << i << "]";
  return R"({"schemas":["String","String","Number"],"rows":[)" + rows.str() +
         R"(],"setup":{"columns":[1],"rows":[0],"values":[{"column":2,"label":"n"}]}})";
}

const js::JsFailure* failure_of(const ::tools::platform::Error& e) { return e.find<js::JsFailure>(); }

TEST(PivotEngine, APivotOverTheHeapCapOrTimeBoundFailsOnlyItsOwnCall) {
  const std::string small = R"({"schemas":["String","Number"],"rows":[["a",1]],
    "setup":{"columns":[],"rows":[0],"values":[{"column":1,"label":"n"}]}})";
  const std::string small_expected =
      R"([[{"type":"th","label":"","colspan":1,"rowspan":1},{"type":"th","label":"n","colspan":1,"rowspan":1}],)"
      R"([{"type":"th","label":"a","colspan":1,"rowspan":1},{"type":"td","label":"1","colspan":1,"rowspan":1}]])";
  const std::string big = wide_input(300'000);

  ::tools::platform::TimerService timers;
  auto capped =
      js::make_v8_runner(timers, {.heap_bytes = std::size_t{64} << 20, .time_bound = std::chrono::seconds(120)});
  auto heavy = pivot(*capped, big);
  ASSERT_FALSE(heavy);
  ASSERT_NE(failure_of(heavy.error()), nullptr) << heavy.error().what();
  EXPECT_EQ(failure_of(heavy.error())->kind, js::JsFailure::Kind::HeapLimit) << heavy.error().what();
  auto next = pivot(*capped, small);
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(*next, small_expected);

  // A bound the wide input always overruns and the small one (with the engine set up again after the stop)
  // keeps, in a sanitizer build on a loaded machine too.
  auto bounded =
      js::make_v8_runner(timers, {.heap_bytes = std::size_t{1} << 30, .time_bound = std::chrono::milliseconds(200)});
  auto slow = pivot(*bounded, big);
  ASSERT_FALSE(slow);
  ASSERT_NE(failure_of(slow.error()), nullptr) << slow.error().what();
  EXPECT_EQ(failure_of(slow.error())->kind, js::JsFailure::Kind::TimeLimit) << slow.error().what();
  auto after = pivot(*bounded, small);
  ASSERT_TRUE(after) << after.error().what();
  EXPECT_EQ(*after, small_expected);
}

}  // namespace
}  // namespace manager::internal::services::dataset_service::pivot_view::engine
