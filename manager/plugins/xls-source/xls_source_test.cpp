/*
 * Tests the spreadsheet source by running the plugin through FileSourceHarness on workbooks made
 * on the spot, and tests the date helpers by calling them directly. XLSX fixtures come mostly from
 * libxlsxwriter; Python scripts make the legacy workbook, the 1904 one and the hand-built package.
 * The harness tests place their files through h.upload and then ask for columns, a load or both,
 * comparing the answers with written-out values.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/file_source_test_support.hpp"
#include "manager/plugins/xls-source/dates.hpp"

namespace xls_source {
namespace {

using cache_connector::common::ColumnType;
using service::ColumnInfo;
using service::Value;
using source_plugins::testing::FileSourceHarness;

// A cell to write: a number, a text, or a number shown with a date format; monostate leaves it out.
struct Date {
  double serial;
};
using CellIn = std::variant<std::monostate, double, std::string, Date>;

// An XLSX file of the rows given (row 0 first). constant_memory writes inline strings, else shared ones.
std::string xlsx(const std::string& path, const std::vector<std::vector<CellIn>>& rows, bool constant_memory = false) {
  lxw_workbook_options opt = {};
  opt.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const auto row = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      const CellIn& v = rows[r][c];
      // A monostate matches none of the three tests, so no cell is written and the sheet has a gap
      // there.
      if (auto* d = std::get_if<double>(&v)) worksheet_write_number(ws, row, col, *d, nullptr);
      if (auto* s = std::get_if<std::string>(&v)) worksheet_write_string(ws, row, col, s->c_str(), nullptr);
      if (auto* d = std::get_if<Date>(&v)) worksheet_write_number(ws, row, col, d->serial, date);
    }
  }
  // libxlsxwriter writes the file when the workbook is closed, so a failure to create it shows up
  // here.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return path;
}

// Runs a python3 script with the output path as its argument (fixtures from the Debian python modules).
std::string python(const std::string& path, const std::string& script) {
  // Holds the script's stderr, which is printed if the script exits with anything but 0.
  service::test_plugin::TempDir dir;
  service::test_plugin::Child child({"/usr/bin/python3", "-c", script, path}, dir.file("stderr"));
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << service::test_plugin::read_file(dir.file("stderr"));
  return path;
}

// Writes a header and then the given number of data rows, with inline strings. The count is part
// of the file name, so files of different sizes can share a folder.
std::string rows_file(const std::string& folder, int rows) {
  std::vector<std::vector<CellIn>> data = {{std::string("id"), std::string("name")}};
  for (int i = 0; i < rows; ++i) data.push_back({double(i), std::string("n")});
  return xlsx(folder + "/rows-" + std::to_string(rows), data, true);
}

// The columns expected of rows_file: id holds whole numbers, name holds texts and has no base
// type.
const std::vector<ColumnInfo> kTwo = {{"id", "0", "int64", ColumnType::Number}, {"name", "1", "string", {}}};

TEST(XlsSource, FrameContract) {
  source_plugins::testing::ExpectFrameContract("xls-source", rows_file, kTwo,
                                               source_plugins::FileSourceInfo("xls", "1.0.2"));
}

service::TimeInstant utc(int64_t seconds) { return {seconds, 0, 0, "UTC"}; }

// Each case lists the columns of its file and then loads it with the expected columns, so the
// table checks both calls against one sheet.
TEST(XlsSource, SheetsTable) {
  FileSourceHarness h("xls-source");
  ASSERT_TRUE(h.ok());
  const std::string S = "string";
  struct Case {
    std::string name;
    std::string file;  // in the upload folder
    std::vector<ColumnInfo> columns;
    std::vector<service::DataItem> rows;  // the load over `columns`
  };
  // The empty third header ends the columns, so neither "d" nor "never" may appear. Row 2 is not
  // written and must be skipped. The 12 in the first data row makes column a int64, although 1.5
  // follows.
  const std::string legacy_script = R"(
import sys, xlwt
wb = xlwt.Workbook(); ws = wb.add_sheet("s")
for c, v in enumerate(["a", "b", "", "d"]): ws.write(0, c, v)
for c, v in enumerate([12, "x", "", "never"]): ws.write(1, c, v)
for c, v in enumerate([1.5, "y"]): ws.write(3, c, v)
wb.save(sys.argv[1]))";
  // Written without an extension (the manager stores uploads so): picked by its signature.
  python(h.upload("legacy"), legacy_script);
  // In the "typed" sheet the second header is missing, so the column is named "2", and its type
  // comes from the 3.0 two rows below the first data row. The blank row vanishes from the load.
  // Serial 44941 is 1673740800 seconds, and the half day in 44941.5 adds 43200. The last column
  // never has a value, so it is a string and, lying past each row's last cell, is absent from the
  // loaded rows.
  std::vector<Case> cases = {
      {"legacy a, b, empty, d",
       h.upload("legacy"),
       {{"a", "0", "int64", ColumnType::Number}, {"b", "1", "string", {}}},
       {{{"0", Value("12")}, {"1", Value("x")}}, {{"0", Value("1.5")}, {"1", Value("y")}}}},
      {"xlsx id, empty, name; first value decides; empty column string; dates by format, loaded from serials",
       xlsx(h.upload("typed"),
            {{std::string("id"), std::monostate{}, std::string("name"), std::string("when"), std::string("none")},
             {12.0, std::monostate{}, std::string("n1"), Date{44941}},
             {},
             {std::string("text"), 3.0, std::string("n2"), std::string("no number")},
             {std::monostate{}, std::monostate{}, std::monostate{}, Date{44941.5}}}),
       {{"id", "0", "int64", ColumnType::Number},
        {"2", "1", "int64", ColumnType::Number},
        {"name", "2", S, {}},
        {"when", "3", "time.time", ColumnType::DateTime},
        {"none", "4", S, {}}},
       {{{"0", Value("12")}, {"1", Value("")}, {"2", Value("n1")}, {"3", Value(utc(1673740800))}},
        {{"0", Value("text")}, {"1", Value("3")}, {"2", Value("n2")}, {"3", Value("no number")}},
        {{"0", Value("")}, {"1", Value("")}, {"2", Value("")}, {"3", Value(utc(1673740800 + 43200))}}}},
      {"header only",
       xlsx(h.upload("header"), {{std::string("a"), std::string("b")}}),
       {{"a", "0", S, {}}, {"b", "1", S, {}}},
       {}},
      {"no rows", xlsx(h.upload("empty"), {}), {}, {}},
      {"1904 workbook",
       python(h.upload("mac"), R"(
import sys, datetime, openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904
wb = openpyxl.Workbook(); wb.epoch = CALENDAR_MAC_1904; ws = wb.active
ws.append(["when"]); ws.append([datetime.datetime(2023, 1, 15, 6, 30)])
wb.save(sys.argv[1]))"),
       {{"when", "0", "time.time", ColumnType::DateTime}},
       {{{"0", Value(utc(1673740800 + 6 * 3600 + 1800))}}}},
  };
  for (const auto& c : cases) {
    auto cols = h.columns(c.file);
    ASSERT_TRUE(cols) << c.name << ": " << cols.error().what();
    EXPECT_EQ(cols->Columns, c.columns) << c.name;
    auto got = h.load(c.file, c.columns, 1000, c.name);
    // A sheet without data rows still answers one chunk, Complete and with no rows.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_TRUE(got[0].Complete) << c.name << ": " << got[0].Error.value_or("");
    EXPECT_EQ(got[0].Rows, c.rows) << c.name;
  }
  // The extension decides only for a file with neither signature: XLS in capitals is an XML workbook.
  std::filesystem::copy_file(h.upload("legacy"), h.upload("copy.XLS"));
  // The copy keeps its OLE2 signature, so it opens as a legacy workbook whatever its extension.
  EXPECT_TRUE(h.columns(h.upload("copy.XLS")));
  std::ofstream(h.upload("plain.XLS")) << "not a workbook";
  auto bad = h.columns(h.upload("plain.XLS"));
  ASSERT_FALSE(bad);
  // The prefix tells which reader was tried. "xlsx: " does not contain "xls: ", so neither check
  // can pass on the other reader's message.
  EXPECT_NE(bad.error().what().find("xlsx: "), std::string::npos) << bad.error().what();
  std::ofstream(h.upload("plain.xls")) << "not a workbook";
  bad = h.columns(h.upload("plain.xls"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("xls: "), std::string::npos) << bad.error().what();
}

// Serials 59 and 61 lie either side of 60, the 29 February 1900 that spreadsheets count though it
// never existed, so they are 28 February and 1 March. The 1904 calendar starts 1462 days later:
// 43479 + 1462 = 44941, the same day as in the first case. 0.999999999 is less than a millisecond
// short of midnight and must round up to the next day.
TEST(XlsSource, SerialDatesAndFormats) {
  struct Case {
    double serial;
    bool date1904;
    const char* want;
  };
  // clang-format off
  for (const auto& c : std::vector<Case>{
           {44941, false, "2023-01-15 00:00:00"}, {44941.75, false, "2023-01-15 18:00:00"},
           {61, false, "1900-03-01 00:00:00"}, {59, false, "1900-02-28 00:00:00"}, {1, false, "1900-01-01 00:00:00"},
           {43479, true, "2023-01-15 00:00:00"}, {0, true, "1904-01-01 00:00:00"},
           {0.999999999, false, "1900-01-01 00:00:00"}, {0.5, false, "1899-12-31 12:00:00"},
       }) {
    // clang-format on
    EXPECT_EQ(SerialText(c.serial, c.date1904, DateKind::date_time).value_or("?"), c.want) << c.serial;
  }
  // A negative serial has no instant.
  EXPECT_FALSE(SerialToInstant(-1, false));
  // Built-in formats are known by id alone, so their code is empty; custom ids start at 164 and
  // are judged by code. Letters in quotes or in a colour such as [Red] must not count as date
  // parts, though both hold a d. A locale prefix like [$-409] is passed over, and the elapsed
  // hours of [h]:mm count as a time.
  struct Format {
    int id;
    const char* code;
    DateKind want;
  };
  // clang-format off
  for (const auto& f : std::vector<Format>{
           {14, "", DateKind::date}, {22, "", DateKind::date_time}, {46, "", DateKind::date_time},
           {0, "", DateKind::none}, {2, "", DateKind::none}, {49, "", DateKind::none},
           {164, "yyyy-mm-dd", DateKind::date}, {165, "dd/mm/yy hh:mm", DateKind::date_time},
           {166, "[h]:mm", DateKind::date_time}, {167, "[Red]0.00", DateKind::none},
           {168, "\"days\" 0", DateKind::none}, {169, "0.00;[Red]-0.00", DateKind::none},
           {170, "[$-409]mmmm d", DateKind::date}, {171, "General", DateKind::none},
       }) {
    // clang-format on
    EXPECT_EQ(DateKindOfFormat(f.id, f.code), f.want) << f.id << " " << f.code;
  }
}

// A sheet that breaks after the first chunk ends the load with an Error chunk, not a Complete one.
TEST(XlsSource, BrokenSheetEndsTheLoadWithAnError) {
  FileSourceHarness h("xls-source");
  ASSERT_TRUE(h.ok());
  // A package whose sheet refers to a shared string the workbook does not hold, after 1500 good rows.
  std::vector<std::vector<CellIn>> rows = {{std::string("id")}};
  // Numbers sit in the sheet itself, so these rows stay readable once the shared strings are gone.
  for (int i = 0; i < 1500; ++i) rows.push_back({double(i)});
  // The header text is a shared string as well, but a load passes over row 1 without reading its
  // cells. The break therefore shows only here, in row 1502.
  rows.push_back({std::string("only string")});
  const auto file = xlsx(h.upload("broken.xlsx"), rows);
  // Drop the shared strings part's entry: the sheet's one string reference dangles.
  ASSERT_EQ(std::system(("cd " + h.uploads() + " && zip -q -d broken.xlsx xl/sharedStrings.xml").c_str()), 0);
  auto got = h.load(file, {{"id", "0", "int64", {}}}, 1000, "broken");
  // One chunk with the first 1000 rows, then one that carries the error.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Rows.size(), 1000u);
  ASSERT_TRUE(got[1].Error);
  EXPECT_NE(got[1].Error->find("shared string"), std::string::npos) << *got[1].Error;
  // The line XlsxReader::Read logs before it fails the load.
  EXPECT_NE(h.plugin().log().find("GetColumns XLS reed row"), std::string::npos);
}

}  // namespace
}  // namespace xls_source

namespace xls_source {
namespace {

// A part read whole is cut off at its cap however small it is packed (the styles here, 70 MiB of one
// repeated byte packed into well under a megabyte), so a zip bomb fails the call instead of filling memory.
TEST(XlsSource, OversizedPartIsRefused) {
  FileSourceHarness h("xls-source");
  ASSERT_TRUE(h.ok());
  // The package is built by hand with only the parts needed to reach the styles. The padding is
  // written in 70 blocks of 1 MiB, so the script never holds it whole.
  const auto file = python(h.upload("bomb"), R"(
import sys, zipfile
ct = '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'
rels = ('<Relationships><Relationship Id="r1" Type="http://x/officeDocument" Target="xl/workbook.xml"/>'
        '</Relationships>')
wb = '<workbook><sheets><sheet name="s" sheetId="1" r:id="rId1" xmlns:r="r"/></sheets></workbook>'
wbrels = ('<Relationships><Relationship Id="rId1" Type="http://x/worksheet" Target="worksheets/sheet1.xml"/>'
          '<Relationship Id="rId2" Type="http://x/styles" Target="styles.xml"/></Relationships>')
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", ct)
    z.writestr("_rels/.rels", rels)
    z.writestr("xl/workbook.xml", wb)
    z.writestr("xl/_rels/workbook.xml.rels", wbrels)
    z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>")
    with z.open("xl/styles.xml", "w", force_zip64=True) as f:
        f.write(b"<styleSheet>")
        block = b" " * (1 << 20)
        for _ in range(70):
            f.write(block)
        f.write(b"</styleSheet>")
)");
  // Shows that the file itself is under 1 MiB, so the refusal below is about the unpacked size.
  ASSERT_LT(std::filesystem::file_size(file), 1u << 20);
  auto cols = h.columns(file);
  ASSERT_FALSE(cols);
  EXPECT_NE(cols.error().what().find("is larger than"), std::string::npos) << cols.error().what();
  // The plugin still answers another call, so the refusal ended one request and not the process.
  EXPECT_TRUE(h.plugin().call<service::MsTransportInfoResponse>("Info", std::string()));  // still serving
}

}  // namespace
}  // namespace xls_source
