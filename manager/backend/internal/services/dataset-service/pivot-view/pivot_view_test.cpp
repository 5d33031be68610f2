#include "manager/backend/internal/services/dataset-service/pivot-view/pivot_view.hpp"

#include <gtest/gtest.h>

namespace manager::internal::services::dataset_service::pivot_view {
namespace {

using ::cache_connector::common::ColumnType;
using ::cache_connector::common::RuleGroup;
using nlohmann::json;
namespace mc = ::tools::remote::manager_client;

class FixedColumns final : public BuilderHandler {
 public:
  explicit FixedColumns(std::vector<ColumnKey> keys) : keys_(std::move(keys)) {}
  std::vector<ColumnKey> GetColumnsByKey() const override { return keys_; }
  Result<RuleGroup> MakeRules(const Ctx&) override { return RuleGroup{}; }

 private:
  std::vector<ColumnKey> keys_;
};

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
    for (const auto& [k, c] : r.items()) row.push_back({k, c["type"], c["label"]});
    out.push_back(row);
  }
  return out;
}

class PivotViewTest : public ::testing::Test {
 protected:
  // Region (rows) by year (columns), value amount.
  FixedColumns builder_{
      {key("1", "columns", "year"), key("2", "rows", "region"), key("3", "values", "amount", ColumnType::Number)}};
  ::tools::platform::TimerService timers_;

  ReturnScheme grouped() {
    ReturnScheme r;
    r.rows = {{{"1", "2024"}, {"2", "north"}, {"3", 10.5}},
              {{"1", "2025"}, {"2", "north"}, {"3", 7.0}},
              {{"1", "2024"}, {"2", "south"}, {"3", 3.0}}};
    r.total = 3;
    return r;
  }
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
  EXPECT_EQ((*all)[0]["0"], nlohmann::ordered_json::parse(R"({"type":"th","label":"","colspan":1,"rowspan":2})"));
  EXPECT_EQ((*all)[1]["0"]["colspan"], 0);

  auto no_columns = make(grouped(), {{"hide_header_columns", true}});
  ASSERT_TRUE(no_columns) << no_columns.error().what();
  EXPECT_EQ(labels(*no_columns), json::parse(R"([
    [["0","th","north"],["1","td","10.5"],["2","td","7"]],
    [["0","th","south"],["1","td","3"],["2","td",""]]])"));

  auto no_rows = make(grouped(), {{"hide_header_rows", true}, {"hide_header_columns", "yes"}});
  ASSERT_TRUE(no_rows) << no_rows.error().what();
  EXPECT_EQ(labels(*no_rows), json::parse(R"([
    [["0","th","2024"],["1","th","2025"]],
    [["0","th","amount"],["1","th","amount"]],
    [["0","td","10.5"],["1","td","7"]],
    [["0","td","3"],["1","td",""]]])"));
}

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
  auto with_rows = make(r, json::object());
  ASSERT_TRUE(with_rows);
  EXPECT_NE(with_rows->dump().find(R"(\"]); throw 1; //)"), std::string::npos) << with_rows->dump();
}

TEST_F(PivotViewTest, NumberSchemaOnlyForBaseTypeOne) {
  // The same value text: a number column sums nothing away but reads "007" as 7; a text column keeps it.
  ReturnScheme r;
  r.rows = {{{"1", "a"}, {"2", "b"}, {"3", "007"}, {"4", "007"}}};
  builder_ = FixedColumns{{key("1", "columns", "c"), key("2", "rows", "r"), key("3", "values", "n", ColumnType::Number),
                           key("4", "values", "t", ColumnType::DateTime)}};
  auto got = make(r, {{"hide_header_columns", true}, {"hide_header_rows", true}});
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(labels(*got), json::parse(R"([[["0","td","7"],["1","td","007"]]])"));
}

TEST_F(PivotViewTest, BoundsFailTheirOwnCallAndTheNextCallRuns) {
  ReturnScheme big;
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
