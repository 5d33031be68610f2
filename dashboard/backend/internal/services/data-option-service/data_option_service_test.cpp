// Column ids named by data options, and options rebuilt without a column, checked as the JSON they are
// stored as.
#include "dashboard/backend/internal/services/data-option-service/data_option_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dashboard::internal::services::data_option_service {
namespace {

DataOption parse(const char* text) { return nlohmann::ordered_json::parse(text).get<DataOption>(); }
// ordered_json keeps members in the order they were written, so the tests can compare whole texts;
// expected strings must therefore follow the serializer's member order and have no spaces between
// tokens.
std::string dump(const DataOption& o) { return nlohmann::ordered_json(o).dump(); }

// Column 7 in a block, the only sort and one of two filters; 9 only inside a nested filter.
constexpr const char* kUsesSeven =
    R"({"dataset_id":5,"method":"table","pivot_params":{"rows":[7]},"payload":{"p":1},"limit":10,"offset":2,)"
    R"("key":"k","filters":[{"column_id":7,"action":"eq","value":1},{"logical":"OR","child":[{"column_id":9,)"
    R"("action":"gt","value":3}]},{"column_id":8,"action":"lt","value":"x"}],"sort":[{"column_id":7,)"
    R"("direction":"asc","agg_fn":""}],"blocks":[{"key":"b","agg_fn":"sum","columns":[{"filter_target":null,)"
    R"("formula":"x+7","agg_fn":"","column_id":7,"action":"","value":null}]},{"key":"c","agg_fn":"",)"
    R"("columns":[{"filter_target":1,"formula":null,"agg_fn":"max","column_id":8,"action":"a","value":[1]}]}]})";

TEST(DataOptionService, ExtractsColumnsOfBlocksSortsAndTopLevelFilters) {
  auto s = NewDataOptionService();
  // 7 comes from a block, the sort and a filter, 8 from the other block and another filter; 9 sits
  // in a child filter and is left out.
  EXPECT_EQ(s.ExtractColumnsFromDataOption(parse(kUsesSeven)), (ColumnSet{7, 8}));
  EXPECT_EQ(s.ExtractColumnsFromDataOption(parse(R"({"dataset_id":5})")), ColumnSet{});

  // Two options share dataset 10, one naming 1 and 2 in a block and one naming 3 in a sort, so
  // their ids join. The option on dataset 5 names no column and still has its entry.
  auto map = s.ExtractDatasetColumnsFromDataOptions(
      {parse(R"({"dataset_id":10,"blocks":[{"columns":[{"column_id":1},{"column_id":2}]}]})"),
       parse(R"({"dataset_id":10,"sort":[{"column_id":3}]})"), parse(R"({"dataset_id":5})")});
  EXPECT_EQ(map, (DatasetColumns{{10, {1, 2, 3}}, {5, {}}}));
  EXPECT_TRUE(s.ExtractDatasetColumnsFromDataOptions({}).empty());
}

// Results are compared as strings, so that null, absent and [] are told apart. In the first case
// the 7 in pivot_params and in the formula "x+7" stays, as removal goes by column_id, and the
// block left without columns keeps its place. The unused-column case shows that an option can
// change even when nothing is removed: empty lists turn null, and null or missing columns are
// written as [].
TEST(DataOptionService, RebuildsWithoutColumnAsGoldenJson) {
  struct {
    const char* name;
    const char* in;
    std::uint64_t column;
    // nullptr means that the option must come back as the same text as in.
    const char* out;
  } cases[] = {
      {"column 7 everywhere", kUsesSeven, 7,
       R"({"dataset_id":5,"method":"table","pivot_params":{"rows":[7]},"payload":{"p":1},"limit":10,"offset":2,)"
       R"("key":"k","filters":[{"logical":"OR","child":[{"column_id":9,"action":"gt","value":3}]},)"
       R"({"column_id":8,"action":"lt","value":"x"}],"sort":null,"blocks":[{"key":"b","agg_fn":"sum",)"
       R"("columns":[]},{"key":"c","agg_fn":"","columns":[{"filter_target":1,"formula":null,"agg_fn":"max",)"
       R"("column_id":8,"action":"a","value":[1]}]}]})"},
      {"column only in a nested filter stays", kUsesSeven, 9, nullptr},
      {"last filter gone, group filter kept",
       R"({"dataset_id":1,"method":"","pivot_params":null,"filters":[{"logical":"AND","child":[{"column_id":4}]},)"
       R"({"column_id":4}]})",
       4,
       R"({"dataset_id":1,"method":"","pivot_params":null,"filters":[{"logical":"AND","child":[{"column_id":4}]}]})"},
      {"only filter gone",
       R"({"dataset_id":1,"method":"","pivot_params":null,"filters":[{"column_id":4}],"blocks":[]})", 4,
       R"({"dataset_id":1,"method":"","pivot_params":null,"filters":null,"blocks":[]})"},
      {"absent sort and filters stay absent", R"({"dataset_id":1,"method":"","pivot_params":null,"blocks":[]})", 4,
       nullptr},
      {"null sort and filters stay null",
       R"({"dataset_id":1,"method":"","pivot_params":null,"filters":null,"sort":null,"blocks":null})", 4, nullptr},
      {"unused column: empty lists become null, null columns []",
       R"({"dataset_id":1,"method":"","pivot_params":null,"filters":[],"sort":[],"blocks":[{"key":"","agg_fn":"",)"
       R"("columns":null},{"key":"","agg_fn":""}]})",
       4,
       R"({"dataset_id":1,"method":"","pivot_params":null,"filters":null,"sort":null,"blocks":[{"key":"","agg_fn":"",)"
       R"("columns":[]},{"key":"","agg_fn":"","columns":[]}]})"},
      {"absent blocks stay absent", R"({"dataset_id":1,"method":"","pivot_params":null})", 4, nullptr},
  };
  auto s = NewDataOptionService();
  for (const auto& c : cases) {
    // Adds the case name to a failure, which would otherwise point just at the shared line below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(s.RecreateDataOptionWithoutColumn(parse(c.in), c.column)), c.out ? c.out : c.in);
  }
}

TEST(DataOptionService, RebuildsEveryOptionOfAList) {
  auto s = NewDataOptionService();
  auto out = s.RecreateDataOptionsWithoutColumn(
      {parse(R"({"dataset_id":1,"sort":[{"column_id":2}]})"), parse(R"({"dataset_id":2,"sort":[{"column_id":3}]})")},
      2);
  // Stops the test on a wrong size, since out[0] and out[1] below could then read past the end.
  ASSERT_EQ(out.size(), 2u);
  // The list lost its one sort, so it must be an explicit null and not merely absent, which
  // Nullable keeps as different states.
  EXPECT_TRUE(out[0].sort.is_explicit_null());
  EXPECT_EQ(out[1].sort->size(), 1u);
  EXPECT_TRUE(s.RecreateDataOptionsWithoutColumn({}, 2).empty());
}

}  // namespace
}  // namespace dashboard::internal::services::data_option_service
