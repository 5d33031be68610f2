// File plug-ins through the manager's load path (testing_host.hpp).

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>

#include "manager/plugins/xls-source/host/testing_host.hpp"

namespace {

namespace fs = std::filesystem;
namespace mi = manager::internal;
using xls_source::testing::Host;

TEST(FileSourcesThroughTheHost, UploadedWorkbookLandsInItsCollection) {
  Host h;
  ASSERT_TRUE(h.ok());
  // As the upload route stores it: a random name without extension.
  const std::string file = h.uploads() + "/0123456789abcdef";
  lxw_workbook* wb = workbook_new(file.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  worksheet_write_string(ws, 0, 0, "id", nullptr);
  worksheet_write_string(ws, 0, 1, "name", nullptr);
  // Row 0 holds the headings, so the number in a data row equals its row index and the last row is
  // 2500.
  for (int i = 1; i <= 2500; ++i) {
    worksheet_write_number(ws, static_cast<lxw_row_t>(i), 0, i, nullptr);
    worksheet_write_string(ws, static_cast<lxw_row_t>(i), 1, ("n" + std::to_string(i)).c_str(), nullptr);
  }
  // The close writes the workbook to disk and frees it, so it has to succeed before the load
  // starts.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  // Each column is its name, base type and source path; base type 1 makes "id" the number column
  // checked below.
  const auto id = h.dataset("xls-source", {{"file", file}}, {{"id", 1, "0"}, {"name", 0, "1"}});
  ASSERT_TRUE(h.start(id));
  auto d = h.ended(id);
  ASSERT_EQ(d.State, mi::models::DatasetState::Loaded) << d.ErrorMessage;
  EXPECT_EQ(d.Metadata.Count, 2500);
  ASSERT_TRUE(d.Local);
  auto rows = h.collection(d.Local->CollectionName, 2);
  // Stops the test on a short collection, as rows[2499] would otherwise read past its end.
  ASSERT_EQ(rows.size(), 2500u);
  // A number column is stored as the store's number.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1.0", "n1"}));
  EXPECT_EQ(rows[2499], (std::vector<std::string>{"2500.0", "n2500"}));
}

// A failure after LoadData answered fails the load at once, with the plug-in's reason.
TEST(FileSourcesThroughTheHost, FailuresAfterTheAnswerFailTheLoad) {
  Host h;
  ASSERT_TRUE(h.ok());
  struct Case {
    std::string name, mode, want;
  };
  for (const auto& c :
       std::vector<Case>{{"file removed", "wait-gone", "plugin: " + std::string(source_plugins::kOutsideUploads)},
                         {"reader throws", "throw", "plugin: the load's reader failed: the reader broke"}}) {
    // The mode also names the file, which keeps the cases apart in the one upload folder.
    const std::string file = h.uploads() + "/" + c.mode;
    std::ofstream(file) << "a\nb\n";
    const auto id =
        h.dataset("source-test-plugin", {{"file", file}, {"mode", std::string(c.mode)}}, {{"line", 0, "0"}});
    // The start must succeed in both cases: the failure is expected later, in the dataset's state
    // and message.
    ASSERT_TRUE(h.start(id)) << c.name;
    // Removed only after the load was accepted, so the path was still valid at the call itself.
    fs::remove(file);
    auto d = h.ended(id);
    EXPECT_EQ(d.State, mi::models::DatasetState::Error) << c.name;
    EXPECT_NE(d.ErrorMessage.find(c.want), std::string::npos) << c.name << ": " << d.ErrorMessage;
  }
}

// A "file" outside the upload folder is refused at the load's call; none of it is answered.
TEST(FileSourcesThroughTheHost, FileOutsideTheUploadFolderIsRefused) {
  Host h;
  ASSERT_TRUE(h.ok());
  tools::testing::TempDir outside;
  const std::string secret = (outside.path() / "secret.xml").string();
  std::ofstream(secret) << "TOP-SECRET-LINE\n";
  // The second path begins with the upload folder and leaves it through "..", so comparing
  // prefixes alone would not refuse it.
  for (const auto& path :
       {secret, h.uploads() + "/../" + fs::path(outside.path()).filename().string() + "/x/../secret.xml"}) {
    const auto id = h.dataset("source-test-plugin", {{"file", path}}, {{"line", 0, "0"}});
    auto st = h.start(id);
    // The refusal is the result of the start itself, so there is no load to wait for.
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().what().find(source_plugins::kOutsideUploads), std::string::npos) << st.error().what();
    // The error may name the reason but must not carry the file's content.
    EXPECT_EQ(st.error().what().find("TOP-SECRET"), std::string::npos);
  }
}

}  // namespace
