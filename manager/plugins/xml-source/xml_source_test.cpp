/*
 * Runs the plug-in through FileSourceHarness: a test writes an xml file to a path given by the
 * harness, asks for its columns or starts a load under an id, and compares the answers and chunks.
 * The well-formed case pins down how columns are named and how fields become rows. The others
 * cover files refused before any row is read, paths outside the upload folder, and a file that
 * breaks in the middle of a load. Loads are told apart by their id, so each id is used for one
 * purpose within a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/file_source_test_support.hpp"
#include "manager/plugins/xml-source/helpers.hpp"

namespace xml_source {
namespace {

using service::ColumnInfo;
using service::Value;
using source_plugins::testing::FileSourceHarness;

std::string write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// Writes a well-formed file with the given number of records, ids counting up from 0. The count is
// part of the file name, so files of different sizes do not overwrite each other in one folder.
std::string rows_file(const std::string& folder, int rows) {
  std::string x =
      "<data><columns><item>id</item><item>name</item></columns>"
      "<field_types><item>bigint</item><item>text</item></field_types><items>";
  for (int i = 0; i < rows; ++i) x += "<item><field>" + std::to_string(i) + "</field><field>n</field></item>";
  x += "</items></data>";
  return write(folder + "/rows-" + std::to_string(rows), x);
}

const std::vector<ColumnInfo> kTwo = {{"id", "0", "bigint", {}}, {"name", "1", "text", {}}};

TEST(XmlSource, FrameContract) {
  source_plugins::testing::ExpectFrameContract("xml-source", rows_file, kTwo,
                                               source_plugins::FileSourceInfo("xml", "1.0.1"));
}

TEST(XmlSource, ColumnsAndRows) {
  FileSourceHarness h("xml-source");
  ASSERT_TRUE(h.ok());
  // Attributes, other elements and nested elements' text are not values; CDATA is.
  const auto file = write(h.upload("layout"), R"(<?xml version="1.0"?>
<root x="1"><columns><item>id</item><item></item><item>when</item></columns>
<data_types><item>ignored</item></data_types><other><item>no</item></other>
<field_types><item>BIGINT</item><item>uuid</item><item>TIMESTAMP</item></field_types>
<items>
  <item><field>1</field><field a="b"><![CDATA[x<y]]></field><field>2024-01-02</field></item>
  <item><field>2</field></item>
  <item><field>3</field><field><b>inner</b>own</field><field>t</field><field>extra</field></item>
  <item></item>
</items></root>)");
  auto cols = h.columns(file);
  ASSERT_TRUE(cols) << cols.error().what();
  using cache_connector::common::ColumnType;
  // The second item of `columns` is empty, so its name is its position 1 plus one, "2", while its
  // path stays "1". Types keep their spelling: "BIGINT" is answered in capitals and still has the
  // base type Number.
  const std::vector<ColumnInfo> want = {{"id", "0", "BIGINT", ColumnType::Number},
                                        {"2", "1", "uuid", ColumnType::Text},
                                        {"when", "2", "TIMESTAMP", ColumnType::DateTime}};
  EXPECT_EQ(cols->Columns, want);
  auto got = h.load(file, want, 1000, "rows");
  // Four records are far below the 1000 of the request, so the rows and the Complete mark come in
  // a single chunk.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Complete);
  // In the third record "inner" belongs to the nested element, so the value is "own"; its fourth
  // field sits at position 3, which no load column asks for, and is dropped.
  const std::vector<service::DataItem> rows = {
      {{"0", Value("1")}, {"1", Value("x<y")}, {"2", Value("2024-01-02")}},
      {{"0", Value("2")}, {"1", Value()}, {"2", Value()}},  // fewer fields: null
      {{"0", Value("3")}, {"1", Value("own")}, {"2", Value("t")}},
      {{"0", Value()}, {"1", Value()}, {"2", Value()}},  // no row is skipped
  };
  EXPECT_EQ(got[0].Rows, rows);
}

TEST(XmlSource, RefusedFiles) {
  FileSourceHarness h("xml-source");
  ASSERT_TRUE(h.ok());
  service::test_plugin::TempDir outside;
  const auto secret = write(outside.file("secret"), "<data><columns><item>TOP-SECRET</item></columns></data>");
  const auto climbing =
      h.upload("../" + std::filesystem::path(outside.path()).filename().string() + "/secret");  // through ".."
  // The name serves as file name and as label in a failure; `want` is only a part of the error, as
  // the parser adds its own details. The case "short" is well-formed but has two columns and one
  // type.
  struct Case {
    std::string name, text, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"short", "<d><columns><item>a</item><item>b</item></columns><field_types><item>int</item></field_types></d>",
       kInvalidFieldTypes},
      {"doctype", "<!DOCTYPE d [<!ENTITY x SYSTEM \"file://" + secret + "\">]><d><columns><item>&x;</item></columns></d>",
       "document type declaration"},
      {"bomb", "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><d>&b;</d>",
       "document type declaration"},
      {"not xml", "{\"columns\": []}", "xml: "},
      {"unclosed", "<d><columns><item>a</item>", "xml: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto cols = h.columns(write(h.upload(c.name), c.text));
    ASSERT_FALSE(cols) << c.name;
    EXPECT_NE(cols.error().what().find(c.want), std::string::npos) << c.name << ": " << cols.error().what();
  }
  // A "file" outside the upload folder is refused, by any of the calls, and none of it is answered.
  for (const auto& path : {secret, climbing, std::string("/etc/passwd")}) {
    auto cols = h.columns(path);
    ASSERT_FALSE(cols) << path;
    // The whole text is compared, not a part of it, so nothing read from the file can be in the
    // error.
    EXPECT_EQ(cols.error().what(), source_plugins::kOutsideUploads);
    EXPECT_FALSE(h.start(h.request(path, kTwo, 1000, "outside")));
    auto check =
        h.plugin().call<std::string>("CheckConnection", service::MsTransportConnectRequest{{{"file", path, {}}}});
    EXPECT_FALSE(check);
  }
  // The three paths share the load id "outside", so one look after the loop covers them all.
  EXPECT_TRUE(h.chunks("outside").empty());
  EXPECT_EQ(h.plugin().log().find("TOP-SECRET"), std::string::npos);
  // A load column whose path is no position fails the call.
  EXPECT_FALSE(h.start(h.request(rows_file(h.uploads(), 3), {{"id", "x", "", {}}}, 1000, "bad-path")));
}

// A file that breaks after the first chunk ends the load with an Error chunk.
TEST(XmlSource, BrokenFileEndsTheLoadWithAnError) {
  FileSourceHarness h("xml-source");
  ASSERT_TRUE(h.ok());
  // There is no heading in this file: a load takes its columns from the request and needs only
  // `items`.
  std::string x = "<d><items>";
  // With 1500 good records and chunks of 1000, the first chunk is full and sent before the parser
  // reaches the bad record. The second ends the load with Error set and Complete unset.
  for (int i = 0; i < 1500; ++i) x += "<item><field>" + std::to_string(i) + "</field></item>";
  // The field is closed by the tag of its item, which the parser reports as a mismatched tag.
  x += "<item><field>oops</item></items></d>";
  auto got = h.load(write(h.upload("broken"), x), {{"id", "0", "int", {}}}, 1000, "broken");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Rows.size(), 1000u);
  ASSERT_TRUE(got[1].Error);
  EXPECT_NE(got[1].Error->find("xml: mismatched tag"), std::string::npos) << *got[1].Error;
  EXPECT_FALSE(got[1].Complete);
}

}  // namespace
}  // namespace xml_source
