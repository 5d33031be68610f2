// The display name of an export file and the widget-or-project choice of an image export.
#include <gtest/gtest.h>

#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

namespace dashboard::internal::use_cases::project_use_case {
namespace {

// The double endings pin the order of the suffix list: "a.csv.png" loses both, "a.png.csv" only
// the last. "f.pdf.pdf" shows that a suffix comes off once, and "report.XLSX" that case counts.
TEST(ProjectExports, DisplayName) {
  struct {
    const char* file;
    const char* shown;
  } cases[] = {
      {"report.xlsx", "report"},
      {"report.XLSX", "report.XLSX"},
      {"a.csv.png", "a"},
      {"a.png.csv", "a.png"},
      {"report.json", "report.json"},
      {"b.xml", "b.xml"},
      {"c.jpg", "c.jpg"},
      {"d.zip", "d.zip"},
      {"e.jpeg", "e"},
      {"f.pdf.pdf", "f.pdf"},
      {"g.jpeg.png", "g"},
      {".png", ""},
      {"h.png.png", "h.png"},
      {"", ""},
  };
  // The file name is streamed so that a failure tells which row broke.
  for (const auto& c : cases) EXPECT_EQ(ParseExportName(c.file), c.shown) << c.file;
}

// Only a non-empty string type makes a widget; missing, null, malformed and wrongly typed payloads
// all mean a project.
TEST(ProjectExports, WidgetOrProjectImage) {
  struct {
    std::optional<std::string> payload;
    bool widget;
  } cases[] = {
      {R"({"setting":{"type":"table"}})", true},
      {R"({"setting":{"type":""}})", false},
      {R"({"setting":{}})", false},
      {R"({"other":1})", false},
      {"null", false},
      {std::nullopt, false},
      {"not json", false},
      {"[1]", false},
      {R"({"setting":{"type":5}})", false},
      {R"({"setting":"x"})", false},
  };
  // Called without a logger, so the malformed rows also cover the null log path.
  for (const auto& c : cases) EXPECT_EQ(IsWidgetExport(c.payload), c.widget) << c.payload.value_or("<none>");
}

}  // namespace
}  // namespace dashboard::internal::use_cases::project_use_case
