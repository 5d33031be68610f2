// Theme packages: what the reader takes from crafted archives (root names exact, JSON members in any case,
// repeated entries, bounds on inflated entries), and the download read back.
#include "dashboard/backend/internal/services/theme-service/theme_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "dashboard/backend/internal/services/theme-service/testing_manager.hpp"
#include "dashboard/backend/internal/services/theme-service/testing_packages.hpp"

namespace dashboard::internal::services::theme_service {
namespace {

using testing::craft_zip;
using testing::CraftedEntry;

// Shared setup with small bounds, so that crafted entries of a few megabytes are enough to cross
// them: 1u << 20 is 1048576 bytes for one entry and 3u << 19 is 1572864 bytes for all entries
// together. One entry at its limit therefore still leaves room for half as much again.
struct Packages : ::testing::Test {
  ::tools::testing::TempDir dir;
  UserContext uc = UserContext::New(::tools::testing::test_ctx());
  // The constructor refuses a null manager, so a fake is passed although the package tests never
  // reach it: only LoadOwners uses the manager.
  std::shared_ptr<Interface> service =
      NewThemeService(std::make_shared<testing::FakeManager>(), ::tools::logging::new_logger(),
                      PackageBounds{.entry_bytes = 1u << 20, .total_bytes = 3u << 19});
};

// Runs crafted archives through the reader and compares either the whole content or the kind of
// error. For the total bound, two texts of 900u << 10 = 921600 bytes each fit the entry bound, but
// with the 2 bytes of "{}" they make 1843202, more than 1572864. The 4 MiB "big.bin" would break
// both bounds if it were read, so its success shows that skipped entries are not counted.
TEST_F(Packages, ReaderTable) {
  constexpr int kOk = 200;
  // Rows leave out trailing members, which are then empty: a row ending at its status expects no
  // message, and a successful one expects empty texts and no pallets.
  struct Case {
    const char* what;
    std::vector<CraftedEntry> entries;
    // 500 is not a code found in the result; it stands for an error in which no service error can
    // be found.
    int status;  // 200, 400 (with message) or 500 (an error without a service error)
    std::string message;
    std::string name, description, css, js;
    std::vector<std::string> pallets;
  } cases[] = {
      {"json named with a capital", {{"Theme.json", R"({"name":"a"})"}}, 400, "json file not found"},
      {"json inside a folder", {{"t/theme.json", R"({"name":"a"})"}, {"t/theme.css", "x"}}, 400, "json file not found"},
      {"json alone",
       {{"theme.json", R"({"name":"a","description":"d","pallets":["p1","p2"]})"}},
       kOk,
       "",
       "a",
       "d",
       "",
       "",
       {"p1", "p2"}},
      {"pallets missing", {{"theme.json", R"({"name":"a"})"}}, kOk, "", "a"},
      {"pallets as a text", {{"theme.json", R"({"name":"a","pallets":"p"})"}}, 500},
      {"a name of the wrong type", {{"theme.json", R"({"name":5})"}}, 500},
      {"not an object", {{"theme.json", R"(["a"])"}}, 500},
      {"bad JSON", {{"theme.json", "{"}}, 500},
      {"an empty object", {{"theme.json", "{}"}}, kOk},
      {"blanks kept",
       {{"theme.json", R"({"name":"  "})"}, {"theme.css", "  a {}  "}, {"theme.js", " f() "}},
       kOk,
       "",
       "  ",
       "",
       "  a {}  ",
       " f() "},
      {"members in other case, unknown ones ignored",
       {{"theme.json", R"({"NAME":"n","Description":"d","PALLETS":["p"],"extra":{"x":1}})"}},
       kOk,
       "",
       "n",
       "d",
       "",
       "",
       {"p"}},
      {"an exact match first", {{"theme.json", R"({"name":"exact","NAME":"folded"})"}}, kOk, "", "exact"},
      {"a repeated json overwrites member by member",
       {{"theme.json", R"({"name":"a","description":"d","pallets":["p"]})"}, {"theme.json", R"({"name":"b"})"}},
       kOk,
       "",
       "b",
       "d",
       "",
       "",
       {"p"}},
      {"a repeated style sheet replaces",
       {{"theme.css", "first"}, {"theme.json", "{}"}, {"theme.css", "second"}, {"other.css", "x"}},
       kOk,
       "",
       "",
       "",
       "second"},
      {"an entry inflating beyond its bound", {{"theme.json", "{}"}, {"theme.css", "", 2u << 20}}, 400, "bad request"},
      {"entries beyond the total bound",
       {{"theme.json", "{}"}, {"theme.css", "", 900u << 10}, {"theme.js", "", 900u << 10}},
       400,
       "bad request"},
      {"a skipped entry is never read", {{"theme.json", "{}"}, {"big.bin", "", 4u << 20}}, kOk},
  };
  for (const auto& c : cases) {
    // Each case writes over the same files in dir, which works because craft_zip returns the bytes
    // before the next case starts.
    auto r = service->ValidateZipFile(uc, craft_zip(dir.path(), c.entries));
    if (c.status == kOk) {
      // ASSERT ends the whole test at this case, since r cannot be dereferenced without a value;
      // the EXPECT lines below go on and name the case through what.
      ASSERT_TRUE(r) << c.what << ": " << r.error().what();
      EXPECT_EQ(r->Main.name, c.name) << c.what;
      EXPECT_EQ(r->Main.description, c.description) << c.what;
      EXPECT_EQ(r->Main.pallets, c.pallets) << c.what;
      EXPECT_EQ(r->Css, c.css) << c.what;
      EXPECT_EQ(r->Js, c.js) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // Searches the error for a service error; a null answer means there is none.
    const auto* se = ::tools::server_errors::find_service_error(r.error());
    if (c.status == 500) {
      EXPECT_EQ(se, nullptr) << c.what << ": " << r.error().what();
      continue;
    }
    ASSERT_NE(se, nullptr) << c.what;
    EXPECT_EQ(se->HttpCode, 400) << c.what;
    EXPECT_EQ(se->Type, "bad request") << c.what;
    EXPECT_EQ(se->Title, "Bad request") << c.what;
    EXPECT_EQ(se->Message, c.message) << c.what;
  }
  // Bytes that are no archive give a plain error, like bad JSON, and not a 400.
  auto not_zip = service->ValidateZipFile(uc, "not a zip archive");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(::tools::server_errors::find_service_error(not_zip.error()), nullptr);
}

TEST_F(Packages, DownloadReadBackAndItsEntries) {
  // The name mixes Cyrillic letters and quotes to exercise JSON escaping, the first pallet holds a
  // comma that must not split it in two, and the style sheet has outer blanks that must survive.
  ResponseBody full{{"Тема \"1\"", "d", {"#fff,#000", "p2"}}, " a {} ", "f()"};
  auto bytes = WritePackage(full);
  ASSERT_TRUE(bytes) << bytes.error().what();
  // The written archive has to satisfy this package's own reader, under the small bounds of the
  // fixture.
  auto back = service->ValidateZipFile(uc, *bytes);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(back->Main.name, full.Main.name);
  EXPECT_EQ(back->Main.description, "d");
  EXPECT_EQ(back->Main.pallets, full.Main.pallets);
  EXPECT_EQ(back->Css, " a {} ");
  EXPECT_EQ(back->Js, "f()");

  // Written to disk so that an independent tool can judge the archive, not only the code that made
  // it.
  const auto path = dir.path() / "full.zip";
  std::ofstream(path, std::ios::binary) << *bytes;
  const auto listing = dir.path() / "listing.txt";
  // Needs zipinfo on the PATH; a missing tool gives a non-zero status and fails here.
  ASSERT_EQ(std::system(("zipinfo '" + path.string() + "' > '" + listing.string() + "'").c_str()), 0);
  std::string text = testing::read_file(listing);
  // The newline after "theme.js" is needed: without it the search would stop at "theme.json",
  // which begins with the same letters.
  auto json_at = text.find("theme.json"), css_at = text.find("theme.css"), js_at = text.find("theme.js\n");
  ASSERT_NE(json_at, std::string::npos) << text;
  // find answers npos, the largest value, for a missing name. A missing style sheet would pass
  // this comparison but fail the next one.
  EXPECT_LT(json_at, css_at) << text;
  EXPECT_LT(css_at, js_at) << text;
  EXPECT_NE(text.find("3 files"), std::string::npos) << text;
  // zipinfo shows the method of each entry, "def..." for deflated and "stor" for stored; the two
  // checks together want deflated entries and no stored one.
  EXPECT_NE(text.find(" def"), std::string::npos) << text;
  EXPECT_EQ(text.find("stor"), std::string::npos) << text;

  // Without style sheet and script: one entry; without palettes: [].
  auto bare = WritePackage(ResponseBody{{"n", "", {}}, "", ""});
  ASSERT_TRUE(bare);
  // Reuses the path of the first archive, so the old content has to be cut off.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << *bare;
  const auto json_out = dir.path() / "theme.out";
  // "zipinfo -1" prints bare entry names, one a line, and "unzip -p" sends the entry's content to
  // standard output with nothing added.
  ASSERT_EQ(std::system(("zipinfo -1 '" + path.string() + "' > '" + listing.string() + "' && unzip -p '" +
                         path.string() + "' theme.json > '" + json_out.string() + "'")
                            .c_str()),
            0);
  // Comparing the whole listing also proves that no entry was written for the empty style sheet
  // and script.
  EXPECT_EQ(testing::read_file(listing), "theme.json\n");
  // An exact text comparison, so it fixes the member order and the absence of blanks as well as
  // the values.
  EXPECT_EQ(testing::read_file(json_out), R"({"name":"n","description":"","pallets":[]})");
}

}  // namespace
}  // namespace dashboard::internal::services::theme_service
