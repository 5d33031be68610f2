// Where data options name columns, and rebuilding them without one.
#include "dashboard/backend/internal/services/widget-service/data_option_columns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dashboard::internal::services::widget_service {
namespace {

// Builds the input from JSON text; malformed text throws and fails the calling test.
std::vector<DataOption> options(const char* json) { return nlohmann::json::parse(json).get<std::vector<DataOption>>(); }

// In the first case column 7 is named by a block and by the sort yet appears once, 8 comes from a
// top-level filter, and 9 is absent because it sits inside a group's child list.
TEST(DataOptionColumns, ColumnsPerDataset) {
  struct Case {
    const char* what;
    const char* options;
    DatasetColumns want;
  } cases[] = {
      {"block, sort and top-level filter; nested filters are not read",
       R"([{"dataset_id": 4, "method": "m", "blocks": [{"key": "k", "columns": [{"column_id": 7}]}],
            "sort": [{"column_id": 7}], "filters": [{"column_id": 8}, {"logical": "AND", "child": [{"column_id": 9}]}]}])",
       {{4, {7, 8}}}},
      {"two options on one dataset give the union",
       R"([{"dataset_id": 10, "blocks": [{"columns": [{"column_id": 1}, {"column_id": 2}]}]},
           {"dataset_id": 10, "blocks": [{"columns": [{"column_id": 3}]}]}])",
       {{10, {1, 2, 3}}}},
      {"an option without columns still names its dataset", R"([{"dataset_id": 5, "blocks": null}])", {{5, {}}}},
  };
  auto columns = NewDataOptionColumns();
  for (const auto& c : cases)
    EXPECT_EQ(columns->ExtractDatasetColumnsFromDataOptions(options(c.options)), c.want) << c.what;
}

// Removes column 7 from two options: the first names it in a block, the sort, a filter and a
// nested filter, the second does not name it.
TEST(DataOptionColumns, RebuildWithoutAColumn) {
  auto columns = NewDataOptionColumns();
  auto rebuilt =
      columns->RecreateDataOptionsWithoutColumn(options(R"([{"dataset_id": 4, "method": "m", "key": "a", "limit": 5,
                   "blocks": [{"key": "k", "agg_fn": "sum", "columns": [{"column_id": 7}]}],
                   "sort": [{"column_id": 7}],
                   "filters": [{"column_id": 7}, {"column_id": 8}, {"logical": "OR", "child": [{"column_id": 7}]}]},
                  {"dataset_id": 5, "blocks": [{"key": "z", "columns": [{"column_id": 1}]}]}])"),
                                                7);
  // Compared as JSON because that shows the difference between an absent list and an empty one.
  auto j = nlohmann::json(rebuilt);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["blocks"][0]["key"], "k");
  EXPECT_EQ(j[0]["blocks"][0]["agg_fn"], "sum");
  // The emptied block stays, with an empty array, whereas the emptied sort below disappears.
  EXPECT_EQ(j[0]["blocks"][0]["columns"], nlohmann::json::array());
  EXPECT_FALSE(j[0].contains("sort"));
  // Three filters become two: the one on 7 goes, and the group stays since it has no column_id
  // itself.
  ASSERT_EQ(j[0]["filters"].size(), 2u);
  // The filter on 8 has moved up from place 1 to place 0.
  EXPECT_EQ(j[0]["filters"][0]["column_id"], 8);
  EXPECT_EQ(j[0]["filters"][1]["child"][0]["column_id"], 7);  // nested filters are carried over
  EXPECT_EQ(j[0]["key"], "a");
  EXPECT_EQ(j[0]["limit"], 5);
  EXPECT_EQ(j[1]["blocks"][0]["columns"][0]["column_id"], 1);
  // Lists that were absent from the start must not turn into empty ones.
  EXPECT_FALSE(j[1].contains("sort"));
  EXPECT_FALSE(j[1].contains("filters"));
}

}  // namespace
}  // namespace dashboard::internal::services::widget_service
