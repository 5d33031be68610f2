// The JSON columns read back from what the database hands over, and written as the bytes of their value.
#include "dashboard/backend/internal/models/columns.hpp"

#include <gtest/gtest.h>

namespace dashboard::internal::models {
namespace {

using ::tools::db::Bytes;
using ::tools::db::Value;

// Success gives an empty string, so a read that should be refused but succeeds fails the prefix
// check below.
std::string error_of(const ::tools::platform::Status& st) { return st ? "" : st.error().message(); }

TEST(JsonColumns, ReadWhatTheColumnAllows) {
  DataOptions options;
  EXPECT_TRUE(options.from_db(Value(Bytes{R"([{"dataset_id": 3, "method": "table", "extra": 1}])"})));
  ASSERT_TRUE(options.items && options.items->size() == 1);
  EXPECT_EQ(options.items->front().dataset_id, 3u);
  // The same object is read again, so JSON null has to clear the list left by the first read.
  EXPECT_TRUE(options.from_db(Value(Bytes{"null"})));
  EXPECT_FALSE(options.items.has_value());
  EXPECT_EQ(options.to_db().as_bytes().value_or(""), "null");

  struct {
    const char* name;
    ::tools::platform::Status st;
    const char* error;  // the start of the message
  } refused[] = {
      {"data options from text", DataOptions{}.from_db(Value("[]")), "failed to unmarshal data_options field"},
      {"data options not JSON", DataOptions{}.from_db(Value(Bytes{"[1"})), "models DataOptions Scan Unmarshal failed"},
      {"component config from text",
       [] {
         // The reader fills an argument, so it needs a named object, unlike the temporaries in the
         // other rows.
         ComponentConfig c;
         return component_config_from_db(Value("{}"), c);
       }(),
       "failed to unmarshal settings"},
      {"display payload from text", SettingsDisplayBindingPayload{}.from_db(Value("{}")),
       "SettingsDisplayBinding SettingsDisplayBindingPayload: unexpected data type"},
      {"dataset filters from a number", FilterDatasetFilters{}.from_db(Value(std::int64_t{7})),
       "Failed to unmarshal FilterDatasetFilters value:7"},
  };
  for (const auto& r : refused) {
    // rfind from position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text; what the JSON library adds after it is left open.
    EXPECT_EQ(error_of(r.st).rfind(r.error, 0), 0u) << r.name << ": " << error_of(r.st);
  }
}

TEST(JsonColumns, WrittenAsJsonBytes) {
  FilterDatasetFilters filters;
  // Read from text but written as bytes; logical is empty and therefore missing from the output.
  ASSERT_TRUE(filters.from_db(Value(R"([{"column_id": 4, "action": "eq", "value": 1}])")));
  EXPECT_EQ(filters.to_db().as_bytes().value_or(""), R"([{"column_id":4,"action":"eq","value":1}])");
  SettingsDisplayBindingPayload payload;
  // Only two known members are given, yet the output lists the others with their defaults and
  // drops the key unknown.
  ASSERT_TRUE(payload.from_db(Value(Bytes{R"({"template": 2, "value": [1], "unknown": true})"})));
  EXPECT_EQ(payload.to_db().as_bytes().value_or(""),
            R"({"template":2,"has_filter":false,"fixed":false,"favorite":false,"cols":0,"col_size":"","rows":0,)"
            R"("row_size":"","condition":"","value":[1],"grid_style":"","item_style":"","show_areas":false,)"
            R"("extra":null})");
}

TEST(JsonColumns, FilterAndTablePayloadJson) {
  Filter filter;
  filter.id = 3;
  filter.name = "f";
  filter.default_value = RawJSON("[1]");
  filter.dataset_select.dataset_id = 8;
  // Column, action and value are empty here, so only logical is expected in the output.
  filter.dataset_select.filters = {DatasetFilter{"AND", std::nullopt, "", nullptr}};
  nlohmann::ordered_json j = filter;
  // The two times are removed so that the expected text need not contain them.
  j.erase("create_date");
  j.erase("update_date");
  EXPECT_EQ(
      j.dump(),
      R"({"id":3,"name":"f","key":"","position":"","type":"","sub_type":"","action":"","has_default_value":false,)"
      R"("default_value":[1],"dataset_select":{"dataset_id":8,"view_column_id":null,"key_column_id":null,)"
      R"("order_by":null,"order_direction":"","filters":[{"logical":"AND"}]},"custom_select":null})");
  // The keys are in camel case here; x belongs to no member and is ignored, and members without a
  // key do not fail the read.
  auto table = nlohmann::json::parse(R"({"lineIndex": 2, "dataOption": {"dataset_id": 5, "sort": []}, "x": 1})")
                   .get<SettingsItemTable>();
  EXPECT_EQ(table.line_index, 2);
  EXPECT_EQ(table.data_option.dataset_id, 5u);
}

}  // namespace
}  // namespace dashboard::internal::models
