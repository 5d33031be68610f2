/*
 * Compares the cross tables the pivot view answers with literal tables and with a second, simpler
 * route to the same answer. Grouped rows map a column key to a value, the builder stub says
 * whether a key belongs to the columns, rows or values block, and a call leaves its answer in
 * pivot_rows of the result it was given. The second route sends everything as JSON text through a
 * fresh script runner and ends in the same CellsToRows as the tests call directly. The literal
 * tables therefore pin the cell layout, and the comparison pins how values are handed over.
 */
#include "manager/backend/internal/services/dataset-service/pivot-view/pivot_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manager/backend/internal/services/dataset-service/pivot-view/engine/pivot_engine.hpp"
#include "manager/backend/internal/tools/js-runner/js_runner.hpp"

namespace manager::internal::services::dataset_service::pivot_view {
namespace {

using ::cache_connector::common::ColumnType;
using ::cache_connector::common::RuleGroup;
using nlohmann::json;
namespace mc = ::tools::remote::manager_client;

// A builder whose column list is all a test varies; its rules are an empty group.
class FixedColumns final : public BuilderHandler {
 public:
  explicit FixedColumns(std::vector<ColumnKey> keys) : keys_(std::move(keys)) {}
  std::vector<ColumnKey> GetColumnsByKey() const override { return keys_; }
  Result<RuleGroup> MakeRules(const Ctx&) override { return RuleGroup{}; }

 private:
  std::vector<ColumnKey> keys_;
};

// The order of these keys within one block is the order of the dimensions in the table.
ColumnKey key(std::string k, std::string block, std::string name, ColumnType type = ColumnType::Text) {
  ColumnKey c;
  c.Key = std::move(k);
  c.BlockKey = std::move(block);
  c.Column.Name = std::move(name);
  c.Column.BaseType = type;
  return c;
}

// Cells as [type, label] per key, in the order of the row's keys.
json labels(const nlohmann::ordered_json& rows) {
  json out = json::array();
  for (const auto& r : rows) {
    json row = json::array();
    // ordered_json keeps the order of insertion, so a cell at the wrong position shows as a
    // difference. A plain json object would sort its keys as text, "10" before "2".
    for (const auto& [k, c] : r.items()) row.push_back({k, c["type"], c["label"]});
    out.push_back(row);
  }
  return out;
}

// The timer service is a fixture member, so it outlives the views, which live only inside a test
// or inside make().
class PivotViewTest : public ::testing::Test {
 protected:
  // Region (rows) by year (columns), value amount.
  FixedColumns builder_{
      {key("1", "columns", "year"), key("2", "rows", "region"), key("3", "values", "amount", ColumnType::Number)}};
  ::tools::platform::TimerService timers_;

  // Three of the four pairs of year and region: south has no 2025 row, which gives the expected
  // tables their one td with an empty label.
  ReturnScheme grouped() {
    ReturnScheme r;
    r.rows = {{{"1", "2024"}, {"2", "north"}, {"3", 10.5}},
              {{"1", "2025"}, {"2", "north"}, {"3", 7.0}},
              {{"1", "2024"}, {"2", "south"}, {"3", 3.0}}};
    r.total = 3;
    return r;
  }
  // Takes the result by value because Make writes the answer into it, so a test can pass the same
  // rows again. Each call builds its own view, and pivot_rows is read only after Make succeeded.
  Result<nlohmann::ordered_json> make(ReturnScheme r, json params, Settings s = {}) {
    auto view = NewPivotView(timers_, s);
    mc::DataOption option;
    option.method = "pivot";
    option.pivot_params = std::move(params);
    KV_CHECK(view->Make(Ctx(), r, builder_, option));
    return *r.pivot_rows;
  }
};

TEST_F(PivotViewTest, CellsBecomeRowMapsWithEachHideFlag) {
  auto all = make(grouped(), json::object());
  ASSERT_TRUE(all) << all.error().what();
  // Header rows: the year level, then the value labels; the corner first. Holes are empty cells.
  EXPECT_EQ(labels(*all), json::parse(R"([
    [["0","th",""],["1","th","2024"],["2","th","2025"]],
    [["0","",""],["1","th","amount"],["2","th","amount"]],
    [["0","th","north"],["1","td","10.5"],["2","td","7"]],
    [["0","th","south"],["1","td","3"],["2","td",""]]])"))
      << all->dump();
  // The corner spans the one row dimension across and both header rows down, hence 1 and 2. The
  // position under it, in row 1, is covered by that span and has spans of 0.
  EXPECT_EQ((*all)[0]["0"], nlohmann::ordered_json::parse(R"({"type":"th","label":"","colspan":1,"rowspan":2})"));
  EXPECT_EQ((*all)[1]["0"]["colspan"], 0);

  // Both header rows go, the years and the value labels; the body keeps its region cells at key 0.
  auto no_columns = make(grouped(), {{"hide_header_columns", true}});
  ASSERT_TRUE(no_columns) << no_columns.error().what();
  EXPECT_EQ(labels(*no_columns), json::parse(R"([
    [["0","th","north"],["1","td","10.5"],["2","td","7"]],
    [["0","th","south"],["1","td","3"],["2","td",""]]])"));

  // The text "yes" is not a JSON true, so the header rows stay. The first cell of each row is
  // removed by position and not by type: in row 1 that is the hole under the corner. The cells
  // left are numbered from 0 again.
  auto no_rows = make(grouped(), {{"hide_header_rows", true}, {"hide_header_columns", "yes"}});
  ASSERT_TRUE(no_rows) << no_rows.error().what();
  EXPECT_EQ(labels(*no_rows), json::parse(R"([
    [["0","th","2024"],["1","th","2025"]],
    [["0","th","amount"],["1","th","amount"]],
    [["0","td","10.5"],["1","td","7"]],
    [["0","td","3"],["1","td",""]]])"));
}

// The texts name an engine object, close a string and a call, or end a script tag. Each has to
// come back as a label, letter for letter.
TEST_F(PivotViewTest, LabelsStayDataNeverCode) {
  ReturnScheme r;
  r.rows = {{{"1", "pivotTableEngine.first"}, {"2", "\"]); throw 1; //"}, {"3", 1.0}},
            {{"1", "</script>"}, {"2", "x"}}};  // a row without a value passes null
  builder_ = FixedColumns{{key("1", "columns", "c"), key("2", "rows", "r"),
                           key("3", "values", "pivotTableEngine.first", ColumnType::Number)}};
  auto got = make(r, {{"hide_header_rows", true}});
  ASSERT_TRUE(got) << got.error().what();
  const std::string text = got->dump();
  EXPECT_NE(text.find(R"("label":"pivotTableEngine.first")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("label":"</script>")"), std::string::npos) << text;
  // The row text sits in a row header cell, which the call above hid, so it takes a call without
  // the flag to see it. dump() escapes the quote, hence the backslash in the text searched for.
  auto with_rows = make(r, json::object());
  ASSERT_TRUE(with_rows);
  EXPECT_NE(with_rows->dump().find(R"(\"]); throw 1; //)"), std::string::npos) << with_rows->dump();
}

TEST_F(PivotViewTest, NumberSchemaOnlyForBaseTypeOne) {
  // The same value text: a number column sums nothing away but reads "007" as 7; a text column keeps it.
  ReturnScheme r;
  r.rows = {{{"1", "a"}, {"2", "b"}, {"3", "007"}, {"4", "007"}}};
  // Key 4 is a DateTime column: a base type other than Number gets the string schema, whatever it
  // is.
  builder_ = FixedColumns{{key("1", "columns", "c"), key("2", "rows", "r"), key("3", "values", "n", ColumnType::Number),
                           key("4", "values", "t", ColumnType::DateTime)}};
  // With both kinds of header hidden, one body row with a cell for each value column is left.
  auto got = make(r, {{"hide_header_columns", true}, {"hide_header_rows", true}});
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(labels(*got), json::parse(R"([[["0","td","7"],["1","td","007"]]])"));
}

// Each bound is broken in a view of its own with the other settings at their defaults, so that a
// failure comes from the bound being tested.
TEST_F(PivotViewTest, BoundsFailTheirOwnCallAndTheNextCallRuns) {
  ReturnScheme big;
  // 20000 row labels by 300 column labels span 6 million body positions, too many for a heap of 8
  // MiB or a time of 1 ms. The rows' own text stays far below the default input bound, so those
  // two calls do reach the engine.
  for (int i = 0; i < 20000; ++i)
    big.rows.push_back({{"1", std::to_string(i % 300)}, {"2", std::to_string(i)}, {"3", double(i)}});

  auto over_input = make(big, json::object(), {.max_input_bytes = 1024});
  ASSERT_FALSE(over_input);
  EXPECT_NE(over_input.error().what().find("pivot_view - Make run failed"), std::string::npos);
  EXPECT_NE(over_input.error().what().find("above the bound"), std::string::npos) << over_input.error().what();

  auto over_time = make(big, json::object(), {.time_bound = std::chrono::milliseconds(1)});
  ASSERT_FALSE(over_time);
  auto over_heap = make(big, json::object(), {.heap_bytes = std::size_t{8} << 20});
  ASSERT_FALSE(over_heap);
  EXPECT_NE(over_heap.error().what().find("pivot_view - Make run failed"), std::string::npos);

  auto next = make(grouped(), json::object());
  EXPECT_TRUE(next) << next.error().what();
}

// The rows handed over as JSON text to a fresh context and the cells read back as JSON text: how the view
// worked before it kept ready contexts. The view must answer byte for byte as this does.
Result<nlohmann::ordered_json> pivot_through_json(::tools::platform::TimerService& timers, const ReturnScheme& in,
                                                  const std::vector<ColumnKey>& columns, const json& params,
                                                  std::size_t max_input_bytes) {
  namespace js = ::manager::internal::tools::js_runner;
  // The setup names columns by their position, which must mean the same place in the kinds and in
  // each row array. E.first keeps the first of several rows with the same column and row labels:
  // with 10.5 and later 99 for 2024 and north, the cell shows 10.5.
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
  // Positions are given block by block, columns, rows, then values, whatever the order in the
  // list. A key of another block is left out.
  std::vector<ColumnKey> by_block[3];
  for (const auto& k : columns) {
    if (k.BlockKey == "columns") by_block[0].push_back(k);
    else if (k.BlockKey == "rows") by_block[1].push_back(k);
    else if (k.BlockKey == "values") by_block[2].push_back(k);
  }
  std::vector<std::string> keys;
  json kinds = json::array(), setup = {{"columns", json::array()}, {"rows", json::array()}, {"values", json::array()}};
  for (int b = 0; b < 3; ++b)
    for (const auto& k : by_block[b]) {
      // A key used in two blocks gets two positions. In the second layout below the keys become 1,
      // 4, 2, 5, 3, 5, so key 5 stands at position 3 as a Boolean row and at 5 as a DateTime
      // value.
      const std::size_t pos = keys.size();
      keys.push_back(k.Key);
      kinds.push_back(static_cast<std::int64_t>(k.Column.BaseType));
      if (b == 0) setup["columns"].push_back(pos);
      if (b == 1) setup["rows"].push_back(pos);
      if (b == 2) setup["values"].push_back({{"column", pos}, {"label", k.Column.Name}});
    }
  json data = json::array();
  for (const auto& row : in.rows) {
    json values = json::array();
    for (const auto& key : keys) {
      auto it = row.find(key);
      // A missing key becomes null to hold its place; leaving it out would shift the later values
      // of the row into the wrong columns.
      values.push_back(it == row.end() ? json(nullptr) : ::cache_connector::common::value_to_json(it->second));
    }
    data.push_back(std::move(values));
  }
  // Bytes that are not UTF-8 become replacement characters; the default handler would throw on the
  // row of broken texts in the test below.
  const std::string rows_text = data.dump(-1, ' ', false, json::error_handler_t::replace);
  // The size is taken after the replacement, so it counts the bytes written and not those of the
  // source text. The message must equal the view's own, as the bound test compares both.
  if (rows_text.size() > max_input_bytes)
    return ::tools::platform::fail(fmt::format(
        "pivot_view - Make run failed: pivot_view Pivot run input of {} bytes is above the bound of {} bytes",
        rows_text.size(), max_input_bytes));
  auto runner = js::make_v8_runner(timers);
  std::string out;
  KV_CHECK(runner->call(Ctx(), [&](js::Session& s) -> Status {
    // The order matters: the engine script has to define pivotTableEngine and the three texts have
    // to be set before main.js uses them, and the result exists only after it ran.
    KV_CHECK(s.run(engine::kScriptName, engine::script()));
    KV_CHECK(s.set_global_string("pivotInputRows", rows_text));
    KV_CHECK(s.set_global_string("pivotInputSetup", setup.dump()));
    KV_CHECK(s.set_global_string("pivotInputSchemas", kinds.dump()));
    KV_CHECK(s.run("main.js", kProgram));
    out = KV_TRY(s.json("value.js", "result"));
    return {};
  }));
  std::vector<std::vector<PivotCell>> cells;
  for (const auto& r : json::parse(out)) {
    std::vector<PivotCell> row;
    for (const auto& c : r) {
      PivotCell cell;
      // An entry that is not an object is a position covered by a span and stays a default cell.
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
  // The value labels fill a header row only if no value has an empty name. One column dimension
  // with labelled values gives 2 header rows, with one unlabelled value 1; without values the row
  // is counted too.
  bool label_row = true;
  for (const auto& v : by_block[2])
    if (v.Column.Name.empty()) label_row = false;
  // min keeps the count inside a table that has fewer rows than its header would take.
  const std::size_t header_rows = std::min(cells.size(), by_block[0].size() + (label_row ? 1 : 0));
  return CellsToRows(cells, header_rows, by_block[1].size(), params);
}

// Seven layouts, six option sets, rows or none, and two rounds make 168 comparisons. They compare
// the dumped text, so the order of keys and the form of each label count as well.
TEST_F(PivotViewTest, AnswersAsTheJsonTextHandOverDidForEveryKindOfValueAndOption) {
  namespace cc = ::cache_connector::common;
  const double inf = std::numeric_limits<double>::infinity();
  ReturnScheme r;
  // The values are ones that a typed hand-over could easily treat differently from JSON text: nan
  // and the infinities, negative zero, 2^53 + 1, which a double cannot hold, broken UTF-8, a text
  // with a NUL inside, lists, times, and doubles at both ends of the range.
  r.rows = {
      {{"1", "2024"}, {"2", "north"}, {"3", 10.5}, {"4", "a"}, {"5", "x"}},
      {{"1", "2025"}, {"2", "north"}, {"3", 7}, {"4", "b"}, {"5", "x"}},
      {{"1", "2024"}, {"2", "south"}, {"3", "007"}, {"4", "a"}, {"5", 0.0}},
      {{"1", "2024"}, {"2", "north"}, {"3", 99.0}, {"4", "a"}, {"5", "x"}},  // a repeated pair: the first stays
      {{"1", 0.0}, {"2", "zero in a text column"}, {"3", 1}},
      {{"1", true}, {"2", false}, {"3", true}, {"4", false}, {"5", true}},
      {{"1", std::int64_t{9007199254740993}}, {"2", "\xc3\xa9\"\\\n\x01"}, {"3", -0.0}, {"4", std::int64_t{-3}}},
      {{"1", std::nan("")}, {"2", "nan"}, {"3", 1}},
      {{"1", "2026"}, {"2", "non-finite"}, {"3", inf}, {"4", -inf}, {"5", std::nan("")}},
      {{"1", "2026"}, {"2", "large"}, {"3", 1e21}, {"4", inf}, {"5", 1e21}},
      {{"1", "\xff\xfe"}, {"2", "\xed\xa0\x80"}, {"3", "\xc0\xaf"}, {"4", "ok\xf4\x90\x80\x80"}, {"5", "\xe2\x82"}},
      {{"1", cc::Date{"2024-01-02"}},
       {"2", cc::Datetime{"2024-01-02T03:04:05.000Z"}},
       {"3", cc::TimeValue{1700000000, 5}},
       {"4", cc::TimeValue{}}},
      {{"1", cc::TextList{"a", "b"}}, {"2", cc::ValueList{1.0, "x", nullptr}}, {"3", cc::TextList{"12"}}},
      {{"1", std::string("a\0b", 3)}, {"2", "north"}, {"3", 0.1}, {"4", ""}, {"5", "0"}},
      {{"2", "keys missing"}},
      {{"1", "2025"}, {"2", "south"}, {"3", 1.7976931348623157e308}, {"4", 5e-324}, {"5", "1e3"}},
  };
  // Differs from the 16 rows above, so a total counted anew from the rows would be noticed.
  r.total = 99;
  // Besides the plain layout these reach an empty block, a key used twice with different types, a
  // block name outside the three, an unlabelled value and a key absent from the rows.
  const std::vector<std::pair<const char*, std::vector<ColumnKey>>> layouts = {
      {"one of each",
       {key("1", "columns", "year"), key("2", "rows", "region"), key("3", "values", "n", ColumnType::Number)}},
      {"two of each, values of every base type",
       {key("1", "columns", "c1"), key("4", "columns", "c2", ColumnType::Number), key("2", "rows", "r1"),
        key("5", "rows", "r2", ColumnType::Boolean), key("3", "values", "n", ColumnType::Number),
        key("5", "values", "t", ColumnType::DateTime), key("9", "other", "ignored")}},
      {"no values", {key("1", "columns", "c"), key("2", "rows", "r")}},
      {"a value without a label",
       {key("1", "columns", "c"), key("2", "rows", "r"), key("3", "values", "", ColumnType::Number),
        key("4", "values", "t")}},
      {"rows only", {key("2", "rows", "r"), key("1", "rows", "r2"), key("3", "values", "v")}},
      {"columns only", {key("1", "columns", "c"), key("3", "values", "v", ColumnType::Number)}},
      {"a key no row has", {key("8", "columns", "c"), key("2", "rows", "r"), key("3", "values", "v")}},
  };
  // The first two and the last must give the full table: no flags, null in place of an object, and
  // flags that are not a JSON true.
  const std::vector<json> options = {json::object(),
                                     nullptr,
                                     {{"hide_header_columns", true}},
                                     {{"hide_header_rows", true}},
                                     {{"hide_header_columns", true}, {"hide_header_rows", true}},
                                     {{"hide_header_columns", "yes"}, {"hide_header_rows", 1}}};
  // With a single ready context the calls reuse the same one, so anything an earlier layout left
  // behind would show against the reference, which starts afresh each time.
  auto view = NewPivotView(timers_, {.ready_contexts = 1});
  for (int round = 0; round < 2; ++round)  // the second round runs in the contexts the first one left ready
    for (const auto& [name, columns] : layouts)
      for (const auto& params : options)
        for (bool no_rows : {false, true}) {
          SCOPED_TRACE(::testing::Message() << name << " " << params.dump() << (no_rows ? " no rows" : ""));
          ReturnScheme in = no_rows ? ReturnScheme{} : r;
          const auto total = in.total;
          // The reference runs first, on rows that Make has not touched yet.
          auto want = pivot_through_json(timers_, in, columns, params, Settings{}.max_input_bytes);
          ASSERT_TRUE(want) << want.error().what();
          FixedColumns builder(columns);
          mc::DataOption option;
          option.method = "pivot";
          option.pivot_params = params;
          auto st = view->Make(Ctx(), in, builder, option);
          ASSERT_TRUE(st) << st.error().what();
          ASSERT_TRUE(in.pivot_rows.has_value());
          EXPECT_EQ(in.pivot_rows->dump(), want->dump());
          EXPECT_EQ(in.total, total);
        }

  // The input bound is the rows' JSON text, to the byte, with the same message.
  const auto& columns = layouts[1].second;
  FixedColumns builder(columns);
  mc::DataOption option;
  option.method = "pivot";
  std::size_t text_size = 0;
  // The reference states the exact size in its error, so the first bound that is too small is
  // enough to learn it; for these rows that is 64 already, and the loop ends there.
  for (std::size_t bound = 64; text_size == 0; bound *= 2) {
    auto probe = pivot_through_json(timers_, r, columns, json::object(), bound);
    if (probe) break;
    auto at = probe.error().what().find("input of ");
    // "input of " is 9 characters long, so the number starts at at + 9, and stoul stops at the
    // blank behind it.
    if (at != std::string::npos) text_size = std::stoul(probe.error().what().substr(at + 9));
  }
  ASSERT_GT(text_size, 0u);
  // One byte below the size must fail on both sides with the same message; a bound equal to the
  // size passes, because only a larger text is refused.
  for (std::size_t bound : {text_size - 1, text_size}) {
    ReturnScheme in = r;
    auto bounded = NewPivotView(timers_, {.max_input_bytes = bound});
    auto got = bounded->Make(Ctx(), in, builder, option);
    auto want = pivot_through_json(timers_, r, columns, json::object(), bound);
    ASSERT_EQ(got.has_value(), want.has_value()) << bound;
    if (!want) {
      EXPECT_EQ(got.error().what(), want.error().what());
    } else {
      EXPECT_EQ(in.pivot_rows->dump(), want->dump());
    }
  }
}

// Two cells are to go from each row. Row 0 has only one and ends as an empty object, but stays in
// the answer, so the number of rows holds. In row 1 r1 and r2 go, and v moves from position 2 to
// key 0.
TEST(PivotCells, HideHeaderRowsOnAShortRowRemovesWhatItHas) {
  std::vector<std::vector<PivotCell>> cells = {{{"th", "a", 1, 1}},
                                               {{"th", "r1", 1, 1}, {"th", "r2", 1, 1}, {"td", "v", 1, 1}}};
  auto rows = CellsToRows(cells, 1, 2, {{"hide_header_rows", true}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].empty());
  EXPECT_EQ(rows[1].dump(), R"({"0":{"type":"td","label":"v","colspan":1,"rowspan":1}})");
}

}  // namespace
}  // namespace manager::internal::services::dataset_service::pivot_view
