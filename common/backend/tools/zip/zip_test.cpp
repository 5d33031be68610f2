// Unpacking bounds: archives past a bound are refused before anything is written; real packages unpack.
#include "common/backend/tools/zip/zip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/backend/tools/testing/databases.hpp"

namespace {

namespace fs = std::filesystem;
using tools::zip::Limits;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto w = tools::zip::Writer::ToMemory();
  for (const auto& [n, b] : entries) EXPECT_TRUE(w->add_bytes(n, b));
  return *w->close();
}

// Bytes that deflate hardly at all.
std::string noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::size_t entries_under(const fs::path& dir) {
  std::size_t n = 0;
  // Folders are counted as well as files, so even an empty folder left behind would show.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(ZipUnpack, ArchivesPastABoundAreRefusedWithNothingWritten) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 12; ++i) many.emplace_back("f" + std::to_string(i), "x");
  struct Case {
    const char* what;
    std::string archive;
    Limits limits;
  };
  // Each case passes one bound and stays clear of the others. Three entries of 3 MiB make 9 of the
  // 8 MiB allowed, though each is under 4 MiB, and noise keeps the ratio near 1. Two entries of
  // 600 KiB each lie under the 1 MiB floor, but their 1200 KiB together do not, so only the
  // archive's ratio can refuse them. In the second case the small entry comes first, so a check
  // made only while writing would leave a file behind.
  const Case cases[] = {
      {"size of all entries",
       zip_of({{"a", noise(3 << 20, 1)}, {"b", noise(3 << 20, 2)}, {"c", noise(3 << 20, 3)}}),
       {.max_entry_bytes = 4 << 20, .max_total_bytes = 8 << 20}},
      {"size of one entry", zip_of({{"ok", "small"}, {"big", noise(5 << 20, 4)}}), {.max_entry_bytes = 4 << 20}},
      {"entry count", zip_of(many), {.max_entries = 10}},
      {"ratio of one entry", zip_of({{"zeros", std::string(32 << 20, '\0')}}), {}},
      {"ratio of the archive",
       zip_of({{"a", std::string(600 << 10, 'a')}, {"b", std::string(600 << 10, 'b')}}),
       {.max_ratio = 50}},
  };
  for (const auto& c : cases) {
    tools::testing::TempDir dir;
    auto r = tools::zip::Reader::FromMemory(c.archive);
    ASSERT_TRUE(r) << c.what;
    auto st =
        tools::zip::Unpack(*r, dir.path().string(), {.open_file = "create", .open = "open", .copy = "copy"}, c.limits);
    ASSERT_FALSE(st) << c.what;
    // The payload must survive the wrapping with the step's message.
    EXPECT_TRUE(st.error().is<tools::zip::LimitExceeded>()) << c.what << ": " << st.error().what();
    EXPECT_EQ(entries_under(dir.path()), 0u) << c.what;
  }
}

TEST(ZipUnpack, InflatedBytesAreCountedWhileWritten) {
  // The budget ends a reading whose bytes pass the bound, whatever the directory said.
  tools::zip::InflateBudget budget({.max_entry_bytes = 10, .max_total_bytes = 15});
  budget.start_entry();
  // Exactly the bound is allowed; the next byte makes 11 of 10. The total is then 11 of 15, so the
  // message is the entry's.
  EXPECT_TRUE(budget.add(10));
  EXPECT_FALSE(budget.add(1));
  EXPECT_NE(budget.error().what().find("more than 10 bytes"), std::string::npos) << budget.error().what();
  tools::zip::InflateBudget total({.max_entry_bytes = 10, .max_total_bytes = 15});
  total.start_entry();
  EXPECT_TRUE(total.add(10));
  total.start_entry();
  // The entry itself has only 6 of 10 bytes, but the total carries over from the first entry: 10 +
  // 6 is 16, more than 15.
  EXPECT_FALSE(total.add(6));
  EXPECT_TRUE(total.error().is<tools::zip::LimitExceeded>());
}

TEST(ZipUnpack, ARealPackageUnpacksUnderTheDefaults) {
  // 50 MB in a few files, as a large component package: scripts that deflate a few times, and media.
  std::string script;
  std::mt19937_64 g(7);
  while (script.size() < (20u << 20))
    script += "var v" + std::to_string(g() % 100000) + " = " + std::to_string(g()) + ";\n";
  const std::string media = noise(30u << 20, 9);
  // The assets folder has no entry of its own, so unpacking the video must also make its parent
  // folder.
  const std::string archive = zip_of({{"index.js", script}, {"assets/video.mp4", media}, {"config.json", "{}"}});
  tools::testing::TempDir dir;
  auto r = tools::zip::Reader::FromMemory(archive);
  ASSERT_TRUE(r);
  auto st = tools::zip::Unpack(*r, dir.path().string(), {.open_file = "create", .open = "open", .copy = "copy"});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(fs::file_size(dir.path() / "index.js"), script.size());
  EXPECT_EQ(fs::file_size(dir.path() / "assets/video.mp4"), media.size());
}

}  // namespace
