/*
 * Checks the export writers end to end: each test fills requests, runs them through a service over
 * its own temporary folder, and compares the resulting bytes, sheets or archive entries with exact
 * expected values. Text formats are read straight from the returned handle, while workbooks go
 * through the toolkit reader and, for sheet names and blank rows, through openpyxl as a second
 * opinion. The joining tests feed files made by the single-table writers into the concatenating
 * calls, so a change in one writer can show up there too. Deletion is checked on paths noted
 * before the handles are moved or closed.
 */
#include "dashboard/backend/internal/services/export-service/export_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/xlsx-reader/xlsx.hpp"

namespace dashboard::internal::services::export_service {
namespace {

using nlohmann::json;

// The service's temporary-file area over a folder of the test's own.
std::shared_ptr<tools::tmp_files::TmpFileRepo> area(tools::platform::TimerService& timers,
                                                    const std::filesystem::path& root) {
  // The timer service is taken by reference and drives later deletions, so callers declare it
  // before the store that uses it.
  auto repo = tools::tmp_files::NewFileSystemRepo(root, timers, {}, std::make_shared<tools::platform::SystemClock>());
  EXPECT_TRUE(repo.has_value());
  // On a failed start the null pointer goes on to the TmpFilesStore constructor, which does not
  // accept a missing area.
  return repo ? *repo : nullptr;
}

// Member order matters: the store is built from timers and dir, and the service from store and
// log. Destruction runs the other way, so the service goes before the store, and the store before
// its folder and timers.
struct Fixture {
  tools::platform::TimerService timers;
  tools::testing::TempDir dir;
  TmpFilesStore store{area(timers, dir.path())};
  std::shared_ptr<tools::logging::Logger> log = std::make_shared<tools::logging::Logger>();
  ExportService svc{store, log};
};

// Reads from the handle's current position to the end, in pieces of at most 1000 bytes. The
// position is used up, so a second call on the same handle would yield nothing.
std::string slurp(ExportFile& f) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = f.Read(buf);
    EXPECT_TRUE(n.has_value());
    // A read error also ends the loop, with what was gathered so far, so a failing file cannot
    // keep the test spinning.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A one-column table "v" holding each value in one row.
ExportDataRequest column_of(const std::vector<json>& values) {
  ExportDataRequest r{.ColumnNames = {"v"}, .DataKeyToColumnName = {{"k", "v"}}, .ColumnTypes = {"string"}};
  // The data key "k" maps to the title "v". An empty list adds no rows and leaves a table that is
  // only its header, which the multi-table tests use on purpose.
  for (const auto& v : values) r.Data.push_back(json{{"k", v}});
  return r;
}

// A sheet's rows by number, as the toolkit reader sees them.
std::vector<std::pair<uint32_t, std::vector<std::string>>> sheet_rows(int fd) {
  std::vector<std::pair<uint32_t, std::vector<std::string>>> out;
  auto x = tools::xlsx_reader::Xlsx::Open(fd);
  EXPECT_TRUE(x.has_value()) << x.error().what();
  if (!x) return out;
  auto st = (*x)->Rows([&](uint32_t n, std::vector<tools::xlsx_reader::Cell>& cells) {
    for (const auto& c : cells) EXPECT_EQ(c.type, 'i') << "every cell is a text cell";
    // Dense puts an empty text where a cell is absent before a later one: a row with only column B
    // filled comes back as {"", "3"}. Absent cells at the end of a row add nothing, so rows may
    // differ in length.
    auto t = tools::xlsx_reader::Dense(cells, [&](const tools::xlsx_reader::Cell& c) { return (*x)->Raw(c); });
    out.emplace_back(n, *t);
    return true;
  });
  EXPECT_TRUE(st.has_value());
  return out;
}

constexpr const char* kNoOpenpyxl = "python3-openpyxl is not installed (scripts/install.sh installs it)";

// The workbook read back by openpyxl: [[sheet name, [[cells...] per row up to max_row]], ...]; nullopt, with
// the test failed, when the module is missing: the read-back is part of what these tests check.
std::optional<json> openpyxl_read(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Probes the module first, so a machine without it reports a clear reason instead of a Python
  // traceback.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << kNoOpenpyxl;
    return std::nullopt;
  }
  auto script = dir / "read.py";
  // The stream is a temporary that closes at the end of this statement, so the script is fully on
  // disk before Python runs it. Empty cells become '' there, which makes a blank row of a
  // one-column sheet read as [""].
  std::ofstream(script) << "import json, sys, openpyxl\n"
                           "wb = openpyxl.load_workbook(open(sys.argv[1], \"rb\"), read_only=True)\n"
                           "out = []\n"
                           "for ws in wb.worksheets:\n"
                           "    rows = [['' if v is None else v for v in r] for r in ws.iter_rows(values_only=True)]\n"
                           "    out.append([ws.title, rows])\n"
                           "print(json.dumps(out))\n";
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // pclose waits for the script and gives its exit status. Only standard output is captured; if
  // that is not JSON, the parse below throws and the test fails.
  EXPECT_EQ(::pclose(p), 0) << text;
  return json::parse(text);
}

// Pairs each value with its CSV and XML text. CSV turns the decimal point into a comma and quotes
// a field holding the separator, a quote, a line break, a leading space (plain or no-break) or
// exactly "\.". XML keeps the point, writes quotes, tabs and line breaks as character references,
// and puts U+FFFD in place of a control character or an invalid byte.
TEST(ExportCells, CsvAndXmlTextOfEachValue) {
  struct Case {
    json value;
    std::string csv, xml;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {1234.5, "1234,5", "1234.5"},
      {-1234.25, "-1234,25", "-1234.25"},
      {0.5, "0,5", "0.5"},
      {1e21, "1000000000000000000000", "1000000000000000000000"},
      {json(3), "3", "3"},
      {nullptr, "<nil>", "&lt;nil&gt;"},
      {true, "true", "true"},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"a;b", "\"a;b\"", "a;b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say &#34;hi&#34;"},
      {" lead", "\" lead\"", " lead"},
      {"\\.", "\"\\.\"", "\\."},
      {"l1\r\nl2", "\"l1\r\nl2\"", "l1&#xD;&#xA;l2"},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\"", "\xc2\xa0nbsp"},
      {"it's <&>\t", "it's <&>\t", "it&#39;s &lt;&amp;&gt;&#x9;"},
      {"bad\x01" "byte\xff", "bad\x01" "byte\xff", "bad\xef\xbf\xbd" "byte\xef\xbf\xbd"},
      {"", "", ""},
  };
  // clang-format on
  Fixture f;
  for (const auto& c : cases) {
    // The replace handler is needed because one case holds the byte 0xFF; a plain dump throws on
    // invalid UTF-8.
    SCOPED_TRACE(c.value.dump(-1, ' ', false, json::error_handler_t::replace));
    auto req = column_of({c.value});
    auto csv = f.svc.ExportCSV(req);
    ASSERT_TRUE(csv.has_value());
    EXPECT_EQ(slurp(**csv), "v\n" + c.csv + "\n");
    // The same request is exported a second time, so ExportCSV has to leave Data as it found it.
    auto xml = f.svc.ExportXML(req);
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(slurp(**xml),
              "<xmlExportScheme><columns><item>v</item></columns><field_types><item>string</item>"
              "</field_types><items><item><field>" +
                  c.xml + "</field></item></items></xmlExportScheme>");
  }
}

// Column positions: a missing key leaves its cell empty, a key of no column is dropped, a second column of
// the same title stays empty.
ExportDataRequest positions_table() {
  return {.ColumnNames = {"A", "B", "A"},
          .DataKeyToColumnName = {{"a", "A"}, {"b", "B"}, {"x", "X"}},
          .ColumnTypes = {"string", "float64", "string"},
          .Data = {json{{"a", "1"}, {"b", 2.5}, {"x", "dropped"}}, json{{"b", 3}}}};
}

TEST(ExportWriters, CsvJsonXmlDocuments) {
  Fixture f;
  auto req = positions_table();
  auto csv = f.svc.ExportCSV(req);
  ASSERT_TRUE(csv.has_value());
  // The second row has only "b", so column A is empty, B is 3 and the repeated A is empty again:
  // ";3;". The separator is a semicolon, which is why 2,5 needs no quotes.
  EXPECT_EQ(slurp(**csv), "A;B;A\n1;2,5;\n;3;\n");
  auto xml = f.svc.ExportXML(req);
  ASSERT_TRUE(xml.has_value());
  EXPECT_EQ(slurp(**xml),
            "<xmlExportScheme><columns><item>A</item><item>B</item><item>A</item></columns><field_types>"
            "<item>string</item><item>float64</item><item>string</item></field_types><items>"
            "<item><field>1</field><field>2.5</field><field></field></item>"
            "<item><field></field><field>3</field><field></field></item></items></xmlExportScheme>");

  // Items are keyed by column title rather than data key and come out sorted by title. "m" is in
  // the key map but not among the columns, and still appears with its null; "k9" is in neither, so
  // its row becomes {}.
  ExportDataRequest j{.ColumnNames = {"z", "a<&>"},
                      .DataKeyToColumnName = {{"k1", "z"}, {"k2", "a<&>"}, {"k3", "m"}},
                      .ColumnTypes = {"float64", "string"},
                      .Data = {json{{"k1", 1e21}, {"k2", "x\u2028y\u2029<b>&"}, {"k3", nullptr}},
                               json{{"k1", 1e-7}, {"k2", 1234.5}}, json{{"k9", 1}}}};
  auto js = f.svc.ExportJSON(j);
  ASSERT_TRUE(js.has_value());
  // Numbers stay numbers here, so 1e21 is written as 1e+21, whereas the CSV and XML cells spell
  // out all its digits. The characters <, > and & and the separators U+2028 and U+2029 are escaped
  // in titles and values alike.
  EXPECT_EQ(slurp(**js), R"({"columns":["z","a\u003c\u0026\u003e"],"field_types":["float64","string"],"items":[)"
                         R"({"a\u003c\u0026\u003e":"x\u2028y\u2029\u003cb\u003e\u0026","m":null,"z":1e+21},)"
                         R"({"a\u003c\u0026\u003e":1234.5,"z":1e-7},{}]})");
}

TEST(ExportWriters, EmptyTables) {
  Fixture f;
  // Neither rows nor a key map are given; every format must still produce a complete document with
  // its column titles.
  ExportDataRequest req{.ColumnNames = {"A", "B"}, .ColumnTypes = {"string", "string"}};
  auto csv = f.svc.ExportCSV(req);
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(slurp(**csv), "A;B\n");
  auto js = f.svc.ExportJSON(req);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(slurp(**js), R"({"columns":["A","B"],"field_types":["string","string"],"items":[]})");
  auto xml = f.svc.ExportXML(req);
  ASSERT_TRUE(xml.has_value());
  EXPECT_EQ(slurp(**xml),
            "<xmlExportScheme><columns><item>A</item><item>B</item></columns><field_types><item>string</item>"
            "<item>string</item></field_types><items></items></xmlExportScheme>");
  auto xlsx = f.svc.ExportExcel(req);
  ASSERT_TRUE(xlsx.has_value());
  // The sheet holds the title row alone, not zero rows.
  auto rows = sheet_rows((*xlsx)->fd());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, (std::vector<std::string>{"A", "B"}));
}

TEST(ExportWriters, StreamedRowsAreTakenOneByOne) {
  Fixture f;
  ExportDataRequest req{.ColumnNames = {"n"}, .DataKeyToColumnName = {{"k", "n"}}, .ColumnTypes = {"float64"}};
  int i = 0;
  // Hands out 0.5, 1.5 and 2.5, then reports the end at the fourth call. Data stays empty, so the
  // rows in the file can only have come from this source.
  req.Rows = [&](Row& row) -> Result<bool> {
    if (i == 3) return false;
    row = json{{"k", 0.5 + i++}};
    return true;
  };
  auto csv = f.svc.ExportCSV(req);
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(slurp(**csv), "n\n0,5\n1,5\n2,5\n");
  i = 0;
  // A source that fails must fail the export as a whole: the caller gets the source's message
  // behind the writer's prefix, and no file.
  req.Rows = [&](Row&) -> Result<bool> { return tools::platform::fail("answer cut"); };
  auto failed = f.svc.ExportJSON(req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "export_service exportService ExportJSON Copy failed: answer cut");
}

TEST(ExportExcel, TextCellsAndTablesOnOneSheet) {
  Fixture f;
  auto single = positions_table();
  auto one = f.svc.ExportExcel(single);
  ASSERT_TRUE(one.has_value());
  using Rows = std::vector<std::pair<uint32_t, std::vector<std::string>>>;
  // Columns that get no value have no cell in the sheet: row 2 ends after "2,5", and row 3 starts
  // with the gap that Dense fills.
  EXPECT_EQ(sheet_rows((*one)->fd()), (Rows{{1, {"A", "B", "A"}}, {2, {"1", "2,5"}}, {3, {"", "3"}}}));

  // Tables are stacked with one blank row between them. The first takes rows 1 to 3, the empty one
  // only its title in row 5, and the last rows 7 and 8; rows 4 and 6 are missing from the toolkit
  // reader's list.
  std::vector<ExportDataRequest> tables;
  tables.push_back(column_of({"r1", "r2"}));
  tables.push_back(column_of({}));
  tables.push_back(column_of({1.5}));
  auto many = f.svc.ExportExcelMultipleSamePage(tables);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(sheet_rows((*many)->fd()),
            (Rows{{1, {"v"}}, {2, {"r1"}}, {3, {"r2"}}, {5, {"v"}}, {7, {"v"}}, {8, {"1,5"}}}));

  // openpyxl walks every row up to the last, so the two blank rows that the other reader leaves
  // out show up here as [""].
  auto back = openpyxl_read((*many)->path(), f.dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, json::parse(R"([["Sheet1",[["v"],["r1"],["r2"],[""],["v"],[""],["v"],["1,5"]]]])"));
}

TEST(ExportExcel, SheetNames) {
  // One character over the limit of 31. When its cut form is taken, the name shrinks to 27
  // characters so that the four of " (2)" still fit.
  const std::string long32 = "abcdefghijklmnopqrstuvwxyz012345";  // 32 characters
  struct Case {
    std::string wanted;
    std::vector<std::string> taken;
    std::string name;
  };
  // Clashes ignore case but the wanted spelling is kept, and the number climbs until it is free:
  // with "SALES" and "sales (2)" taken, "Sales" becomes "Sales (3)". A name that loses all its
  // characters falls back to "Sheet".
  const std::vector<Case> cases = {
      {"Sales: Q1/Q2 [draft]?*\\", {}, "Sales Q1Q2 draft"},
      {long32, {}, long32.substr(0, 31)},
      {long32, {long32.substr(0, 31)}, long32.substr(0, 27) + " (2)"},
      {"sales", {"Sales"}, "sales (2)"},
      {"Sales", {"SALES", "sales (2)"}, "Sales (3)"},
      {"\xd0\x96", {}, "\xd0\x96"},
      {std::string(40, 'x') + "\xd0\x96", {}, std::string(31, 'x')},
      {"[]", {}, "Sheet"},
  };
  for (const auto& c : cases) EXPECT_EQ(SheetName(c.wanted, c.taken), c.name) << c.wanted;
}

TEST(ExportConcat, SheetsPerPartInputsDeleted) {
  Fixture f;
  const std::string long_name = "Layer element with a rather long name";
  std::vector<ConcatRequest> parts;
  std::vector<std::filesystem::path> inputs;
  // Two equal long names and two names differing only in case force both kinds of clash when the
  // sheets are named.
  for (auto name : {long_name, long_name, std::string("sales"), std::string("SALES")}) {
    std::vector<ExportDataRequest> t;
    t.push_back(column_of({name, "second"}));
    t.push_back(column_of({}));
    auto part = f.svc.ExportExcelMultipleSamePage(t);
    ASSERT_TRUE(part.has_value());
    // The path has to be noted before the handle moves into the part, since it is needed later to
    // check that the input is gone.
    inputs.push_back((*part)->path());
    parts.push_back({.Filename = name, .Filetype = "xlsx", .File = std::move(*part)});
  }
  auto out = f.svc.ConcatExcelDifferentPages(parts);
  ASSERT_TRUE(out.has_value()) << out.error().what();
  for (const auto& p : inputs) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  using Rows = std::vector<std::pair<uint32_t, std::vector<std::string>>>;
  // The result shows the rows of the first part alone, with the blank row 4 between its two tables
  // kept by the copy. The other sheets are checked through openpyxl.
  EXPECT_EQ(sheet_rows((*out)->fd()), (Rows{{1, {"v"}}, {2, {long_name}}, {3, {"second"}}, {5, {"v"}}}));

  auto back = openpyxl_read((*out)->path(), f.dir.path());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 4u);
  // The second long name is cut to 27 characters plus its suffix, and "SALES" gets a suffix
  // because "sales" came before it.
  const std::vector<std::string> names = {long_name.substr(0, 31), long_name.substr(0, 27) + " (2)", "sales",
                                          "SALES (2)"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*back)[i][0], names[i]);
    // Each part keeps its own rows: nothing overwritten by a later part of the same name.
    EXPECT_EQ((*back)[i][1][1][0], i < 2 ? long_name : (i == 2 ? "sales" : "SALES"));
    // Index 3 is the fourth row, the blank one between the part's two tables.
    EXPECT_EQ((*back)[i][1][3][0], "");
  }
}

TEST(ExportConcat, EmptyListAndBrokenPart) {
  Fixture f;
  // No parts still give a valid workbook, with a single empty sheet named "Sheet1".
  std::vector<ConcatRequest> none;
  auto empty = f.svc.ConcatExcelDifferentPages(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(sheet_rows((*empty)->fd()).empty());
  auto back = openpyxl_read((*empty)->path(), f.dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, json::parse(R"([["Sheet1",[]]])"));

  auto req = column_of({"x"});
  auto csv = f.svc.ExportCSV(req);
  ASSERT_TRUE(csv.has_value());
  const auto kept = (*csv)->path();
  std::vector<ConcatRequest> parts;
  // The part claims to be a workbook but holds CSV text, so opening it as one fails. Its file must
  // then remain, because a part is deleted only after it has been copied.
  parts.push_back({.Filename = "csv", .Filetype = "xlsx", .File = std::move(*csv)});
  auto failed = f.svc.ConcatExcelDifferentPages(parts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().what().starts_with("export_service exportService ConcatExcelDifferentPages OpenReader "
                                        "failed"))
      << failed.error().what();
  EXPECT_TRUE(std::filesystem::exists(kept));
}

// Reads an archive back: entry name -> (method, dos date, contents).
std::map<std::string, std::tuple<int, std::string>> zip_entries(const std::filesystem::path& p) {
  std::map<std::string, std::tuple<int, std::string>> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer is sized from the entry's uncompressed size, so a single read can take the whole
    // entry.
    std::string data(st.size, '\0');
    zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(zf, data.data(), st.size);
    zip_fclose(zf);
    out[st.name] = {st.comp_method, data};
  }
  // Discarding closes the archive without writing anything back.
  zip_discard(z);
  return out;
}

TEST(ExportZip, EntriesAndFailures) {
  Fixture f;
  std::vector<ConcatRequest> parts;
  std::vector<std::filesystem::path> inputs;
  auto a = column_of({"a;1"});
  auto b = column_of({2.5});
  // The entry names come from Filename and Filetype, not from the temporary files' own names. The
  // result is compared as a map, so the order of the entries is not checked.
  for (auto* r : {&a, &b}) {
    auto file = f.svc.ExportCSV(*r);
    ASSERT_TRUE(file.has_value());
    inputs.push_back((*file)->path());
    parts.push_back({.Filename = r == &a ? "Sales" : "Costs", .Filetype = "csv", .File = std::move(*file)});
  }
  auto zip = f.svc.ConcatToZip(parts);
  ASSERT_TRUE(zip.has_value()) << zip.error().what();
  for (const auto& p : inputs) EXPECT_FALSE(std::filesystem::exists(p));
  auto entries = zip_entries((*zip)->path());
  EXPECT_EQ(entries,
            (std::map<std::string, std::tuple<int, std::string>>{{"Sales.csv", {ZIP_CM_DEFLATE, "v\n\"a;1\"\n"}},
                                                                 {"Costs.csv", {ZIP_CM_DEFLATE, "v\n2,5\n"}}}));

  // A part that cannot be read fails the archive: no cut archive is handed on.
  auto c = column_of({"c"});
  auto good = f.svc.ExportCSV(c);
  ASSERT_TRUE(good.has_value());
  const auto path = f.dir.path() / "write-only";
  // The descriptor is open for writing only, so reading through it fails even though the file
  // exists and has content.
  int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(::write(wfd, "xyz", 3), 3);
  std::vector<ConcatRequest> bad;
  bad.push_back({.Filename = "good", .Filetype = "csv", .File = std::move(*good)});
  bad.push_back({.Filename = "bad", .Filetype = "csv", .File = std::make_unique<ExportFile>(path, wfd)});
  const auto before = std::distance(std::filesystem::directory_iterator(f.dir.path()), {});
  auto failed = f.svc.ConcatToZip(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().what().starts_with("export_service exportService ConcatToZip")) << failed.error().what();
  // Neither the archive nor anything of it stays behind (the inputs went with their entries).
  EXPECT_LE(std::distance(std::filesystem::directory_iterator(f.dir.path()), {}), before);

  // A part whose file the store already deleted fails too.
  auto d = column_of({"d"});
  auto gone = f.svc.ExportCSV(d);
  ASSERT_TRUE(gone.has_value());
  // The descriptor stays open, so the content can still be read after this on a POSIX system. It
  // is the deletion step that fails, as the expected "Remove failed" shows.
  std::filesystem::remove((*gone)->path());
  std::vector<ConcatRequest> late;
  late.push_back({.Filename = "late", .Filetype = "csv", .File = std::move(*gone)});
  auto removed = f.svc.ConcatToZip(late);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().what().starts_with("export_service exportService ConcatToZip Remove failed"));
}

TEST(ExportFileStream, CloseDeletesAndTwiceFails) {
  Fixture f;
  auto req = column_of({"x"});
  auto file = f.svc.ExportCSV(req);
  ASSERT_TRUE(file.has_value());
  // A copy is taken so the test can look for the file after Close.
  const auto path = (*file)->path();
  EXPECT_EQ(slurp(**file), "v\nx\n");
  ASSERT_TRUE((*file)->Close(f.log.get()).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The first Close gave up the descriptor, so both a second Close and a later Read must return an
  // error instead of touching a closed file.
  auto again = (*file)->Close(f.log.get());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().what().starts_with("export_service exportFileResponse Close Close failed"));
  char buf[4];
  auto read = (*file)->Read(buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().what().starts_with("export_service exportFileResponse Read Read failed"));
}

TEST(ExportFailures, StoreAndSheetLimits) {
  tools::platform::TimerService timers;
  tools::testing::TempDir dir;
  TmpFilesStore store(area(timers, dir.path() / "gone"));
  // With the folder gone after the area was set up, creating the temporary file is the first step
  // to fail.
  std::filesystem::remove(dir.path() / "gone");
  ExportService svc(store, std::make_shared<tools::logging::Logger>());
  auto req = column_of({"x"});
  auto csv = svc.ExportCSV(req);
  ASSERT_FALSE(csv.has_value());
  EXPECT_TRUE(csv.error().what().starts_with("export_service exportService ExportCSV CreateTemp failed"));

  Fixture f;
  auto big = column_of({std::string(40000, 'x')});  // past a cell's 32,767 characters
  auto xlsx = f.svc.ExportExcel(big);
  ASSERT_FALSE(xlsx.has_value());
  EXPECT_TRUE(xlsx.error().what().starts_with("export_service exportService ExportExcel SetSheetRow failed"));
  // A failed export must leave neither the half-made workbook nor the writer's working files in
  // the folder.
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

TEST(ExportFiles, GoneAtTheirLifetimeUnlessTakenBefore) {
  tools::platform::TimerService timers;
  tools::testing::TempDir dir;
  TmpFilesStore store(area(timers, dir.path()));
  // The short lifetime of 200 ms replaces the default of 300 s, so the timer's deletion can be
  // seen within the test.
  ExportService svc(store, std::make_shared<tools::logging::Logger>(), std::chrono::milliseconds(200));
  auto req = column_of({"x"});
  auto file = svc.ExportCSV(req);
  ASSERT_TRUE(file.has_value());
  const auto path = (*file)->path();
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_TRUE(std::filesystem::exists(path));
  // The handle is never closed here, so it is the store's timer that removes the file. Polling
  // avoids depending on the exact moment.
  EXPECT_TRUE(tools::testing::eventually([&] { return !std::filesystem::exists(path); }));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace dashboard::internal::services::export_service
