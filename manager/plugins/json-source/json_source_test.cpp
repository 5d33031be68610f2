/*
 * Drives the json-source plug-in through the shared test harness with small files written into its
 * upload folder, and compares what comes back. One test checks derived columns and loaded rows
 * value by value; another goes through files that have to be refused and a load that breaks
 * midway. A file is written first and then named by its path in a request for columns or for a
 * load.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/file_source_test_support.hpp"
#include "manager/plugins/json-source/helpers.hpp"

namespace json_source {
namespace {

using service::ColumnInfo;
using service::Value;
using source_plugins::testing::FileSourceHarness;

// The stream is a temporary, so the text is flushed and the file closed before the path goes back
// to a caller that uses it at once.
std::string write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

std::string rows_file(const std::string& folder, int rows) {
  std::string j = R"({"columns": ["id", "name"], "field_types": ["bigint", "text"], "items": [)";
  // Only the first record has no comma before it; with rows = 0 the list is empty and still valid
  // json.
  for (int i = 0; i < rows; ++i)
    j += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(i) + R"(, "name": "n"})";
  j += "]}";
  // The row count is part of the name, so files of different sizes can lie in one folder.
  return write(folder + "/rows-" + std::to_string(rows), j);
}

const std::vector<ColumnInfo> kTwo = {{"id", "0", "bigint", {}}, {"name", "1", "text", {}}};

TEST(JsonSource, FrameContract) {
  source_plugins::testing::ExpectFrameContract("json-source", rows_file, kTwo,
                                               source_plugins::FileSourceInfo("json", "1.0.2"));
}

TEST(JsonSource, ColumnsAndRows) {
  FileSourceHarness h("json-source");
  ASSERT_TRUE(h.ok());
  // Top keys in any case; items before the lists they are read by; field types beyond the columns ignored.
  const auto file = write(h.upload("layout"), R"({
    "ITEMS": [
      {"id": 1, "Name": "other case", "when": "2024-01-02", "tags": ["a", 2, null], "meta": {"k": true}},
      {"id": 2.5, "id": 3},
      null
    ],
    "Columns": ["id", "", "when", "tags", "meta", "Name"],
    "skipped": {"columns": ["no"], "items": [1, 2]},
    "Data_Types": ["x"],
    "field_types": ["BIGINT", "Point", "DateTime", "text", "uuid", "bit", "extra"]
  })");
  auto cols = h.columns(file);
  ASSERT_TRUE(cols) << cols.error().what();
  using cache_connector::common::ColumnType;
  // The empty second name becomes "2", its position 1 plus one, while its path stays "1". Types
  // keep the case they were written in, and the lists nested under "skipped" must leave no trace.
  const std::vector<ColumnInfo> want = {
      {"id", "0", "BIGINT", ColumnType::Number},       {"2", "1", "Point", ColumnType::Number},
      {"when", "2", "DateTime", ColumnType::DateTime}, {"tags", "3", "text", ColumnType::Text},
      {"meta", "4", "uuid", ColumnType::Text},         {"Name", "5", "bit", ColumnType::Boolean}};
  EXPECT_EQ(cols->Columns, want);
  // The load finds members by the load columns' names, exactly.
  const std::vector<ColumnInfo> load = {{"id", "0", "", {}},   {"name", "1", "", {}}, {"when", "2", "", {}},
                                        {"tags", "3", "", {}}, {"meta", "4", "", {}}, {"Name", "5", "", {}}};
  auto got = h.load(file, load, 1000, "rows");
  // Three records stay below the limit of 1000, so a single chunk carries them all.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Complete);
  // Numbers come back as doubles. Of the two id members in the second record the later wins, hence
  // 3 and not 2.5; the null record still makes a row, null under each path.
  const std::vector<service::DataItem> rows = {
      {{"0", Value(1.0)},
       {"1", Value()},  // "name" is not "Name"
       {"2", Value("2024-01-02")},
       {"3", Value(service::ValueList{Value("a"), Value(2.0), Value()})},
       {"4", Value(service::ValueMap{{"k", Value(true)}})},
       {"5", Value("other case")}},
      {{"0", Value(3.0)}, {"1", Value()}, {"2", Value()}, {"3", Value()}, {"4", Value()}, {"5", Value()}},
      {{"0", Value()}, {"1", Value()}, {"2", Value()}, {"3", Value()}, {"4", Value()}, {"5", Value()}},
  };
  EXPECT_EQ(got[0].Rows, rows);
}

TEST(JsonSource, RefusedFiles) {
  FileSourceHarness h("json-source");
  ASSERT_TRUE(h.ok());
  // `want` is only a part of the error text, so the parser's own words after "json: " may vary;
  // `name` also names the uploaded file.
  struct Case {
    std::string name, text, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"short", R"({"columns": ["a", "b"], "field_types": ["int"]})", kInvalidFieldTypes},
      {"no types", R"({"columns": ["a"]})", kInvalidFieldTypes},
      {"not an object", R"([{"columns": []}])", "json: the file is not an object"},
      {"scalar", R"(12)", "json: the file is not an object"},
      {"columns of numbers", R"({"columns": [1]})", "not a text"},
      {"columns an object", R"({"columns": {"a": 1}})", "columns is not a list"},
      {"cut", R"({"columns": ["a")", "json: "},
      {"not json", "<d/>", "json: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto cols = h.columns(write(h.upload(c.name), c.text));
    ASSERT_FALSE(cols) << c.name;
    EXPECT_NE(cols.error().what().find(c.want), std::string::npos) << c.name << ": " << cols.error().what();
  }
  // Zero columns need zero field types, so an object without keys is accepted.
  auto empty = h.columns(write(h.upload("empty"), "{}"));
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_TRUE(empty->Columns.empty());
  // Records that break after the first chunk end the load with an Error chunk.
  std::string j = R"({"items": [)";
  // The first 1000 of the 1500 good records fill a chunk; the other 500 are still pending when the
  // number 7 stops the walk, and they are not delivered: the second chunk is the error.
  for (int i = 0; i < 1500; ++i) j += std::string(i ? "," : "") + R"({"id": 1})";
  j += R"(, 7]})";
  auto got = h.load(write(h.upload("broken"), j), {{"id", "0", "", {}}}, 1000, "broken");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Rows.size(), 1000u);
  // ASSERT, because the next line dereferences the error.
  ASSERT_TRUE(got[1].Error);
  EXPECT_NE(got[1].Error->find("an item is not an object"), std::string::npos) << *got[1].Error;
  // Outside the upload folder nothing is read.
  EXPECT_EQ(h.columns("/etc/hostname").error().what(), source_plugins::kOutsideUploads);
  EXPECT_FALSE(h.start(h.request("/etc/hostname", kTwo, 1000, "outside")));
}

}  // namespace
}  // namespace json_source
