/*
 * Exercises the file, password, random-string and text helpers against the real file system and
 * crypto library. The Files tests share a fixture whose SetUp makes an empty directory and whose
 * TearDown deletes it, so paths in a test are relative to that root. Copies receive a log callback
 * that turns a reported close failure into a test failure. The password, random-string and text
 * tests keep no shared state and call the functions directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "manager/backend/internal/helpers/files.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/helpers/text.hpp"

namespace manager::internal::helpers {
namespace {

namespace fs = std::filesystem;
// A copy that closes every file it opened writes no line.
const ErrorLog no_close_failure = [](const std::string& line) { ADD_FAILURE() << line; };

// Gives a test its own directory, named from the process id and the test name, so test processes
// running side by side do not touch one another's files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-helpers-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by a killed run with the same process id would break the checks that a path
    // does not exist.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  // Creates missing parents and truncates an existing file. The temporary stream closes at the end
  // of its statement, so the content is on disk before the copy under test starts.
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }
  // A missing file reads as "", just like an empty one, so the tests compare with non-empty text.
  std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(Files, CopyTreeTwiceOverwritesAndKeepsOtherFiles) {
  write("src/a.txt", "A");
  write("src/sub/b.txt", "B");
  fs::create_directories(p("src/empty"));
  fs::create_symlink(p("src/sub/b.txt"), p("src/link"));  // a link is copied as the file it points to
  ::chmod(p("src/sub").c_str(), 0750);
  // Neither dst nor dst/deep exists yet, so this first copy also covers creating missing parents.
  ASSERT_TRUE(Copy(p("src"), p("dst/deep"), no_close_failure));
  EXPECT_EQ(read("dst/deep/a.txt"), "A");
  EXPECT_EQ(read("dst/deep/sub/b.txt"), "B");
  EXPECT_TRUE(fs::is_directory(p("dst/deep/empty")));
  // The umask can only be read by setting it, hence the set to 0 and the immediate restore. The
  // expected bits depend on it: 0750 stays 0750 under 022 but becomes 0700 under 077.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(p("dst/deep/sub")).permissions() & fs::perms::all, fs::perms(0750 & ~mask));
  EXPECT_FALSE(fs::is_symlink(p("dst/deep/link")));
  EXPECT_EQ(read("dst/deep/link"), "B");

  // The second copy merges into the existing tree: a.txt is replaced, while mine.txt, which the
  // source lacks, must survive.
  write("src/a.txt", "A2");
  write("dst/deep/mine.txt", "M");
  ASSERT_TRUE(Copy(p("src"), p("dst/deep"), no_close_failure));
  EXPECT_EQ(read("dst/deep/a.txt"), "A2");
  EXPECT_EQ(read("dst/deep/mine.txt"), "M");

  write("one.txt", "1");
  ASSERT_TRUE(Copy(p("one.txt"), p("two.txt"), no_close_failure));
  EXPECT_EQ(read("two.txt"), "1");
}

TEST_F(Files, FailuresNameTheStepAndLeaveNothingBehind) {
  auto r = Copy(p("missing"), p("x"), no_close_failure);
  ASSERT_FALSE(r);
  // rfind(text, 0) == 0 is a prefix test; the system's own error text after the prefix is left
  // open.
  EXPECT_EQ(r.error().what().rfind("helpers - Copy Stat failed: stat ", 0), 0u) << r.error().what();

  // The source is opened before the destination is created: no empty file is left.
  auto f = CopyFile(p("missing"), p("out.txt"), no_close_failure);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().what().rfind("helpers - CopyFile Open failed: open ", 0), 0u) << f.error().what();
  EXPECT_FALSE(fs::exists(p("out.txt")));

  // A copy that fails while reading removes the file it created.
  fs::create_directories(p("adir"));
  // A directory can be opened for reading but not read, so the failure comes after the destination
  // was created and exercises its removal.
  auto d = CopyFile(p("adir"), p("out2.txt"), no_close_failure);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what().rfind("helpers - CopyFile Copy failed", 0), 0u) << d.error().what();
  EXPECT_FALSE(fs::exists(p("out2.txt")));

  // nodir does not exist, so the destination cannot be created; an error from either the open or
  // the create step is accepted.
  auto c = CopyFile(p("adir"), p("nodir/x.txt"), no_close_failure);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().what().rfind("helpers - CopyFile Open failed", 0) == 0 ||
                c.error().what().rfind("helpers - CopyFile Create failed", 0) == 0,
            true)
      << c.error().what();

  // Copying a file onto itself or a tree into itself would destroy or never end.
  write("self.txt", "keep");
  auto s = CopyFile(p("self.txt"), p("self.txt"), no_close_failure);
  ASSERT_FALSE(s);
  // Unchanged content shows that the refusal comes before the destination is truncated, which here
  // would empty the source.
  EXPECT_EQ(read("self.txt"), "keep");
  write("tree/f.txt", "x");
  auto t = Copy(p("tree"), p("tree/inner"), no_close_failure);
  ASSERT_FALSE(t);
  // Wrapped errors read from the outermost step inwards: Copy, then the CopyDir step that refused.
  EXPECT_EQ(t.error().what().rfind("helpers - Copy CopyDir failed: helpers - CopyDir MkdirAll failed", 0), 0u);
  EXPECT_FALSE(fs::exists(p("tree/inner")));

  // The first failing entry ends the tree copy; what came before stays.
  write("bad/a.txt", "a");
  write("bad/z/b.txt", "b");
  // bad/z is a folder but out/z is a file, so the nested CopyDir fails when it makes its folder.
  write("out/z", "a file where a folder should go");
  auto b = CopyDir(p("bad"), p("out"), no_close_failure);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().what().find("helpers - CopyDir CopyDir failed: helpers - CopyDir MkdirAll failed"),
            std::string::npos)
      << b.error().what();
}

TEST_F(Files, Remove) {
  write("t/a/b.txt", "x");
  write("f.txt", "x");
  EXPECT_TRUE(Remove(p("t")));
  EXPECT_TRUE(Remove(p("f.txt")));
  EXPECT_FALSE(fs::exists(p("t")));
  EXPECT_FALSE(fs::exists(p("f.txt")));
  // The tree is already gone, so a second removal must report an error instead of succeeding
  // silently.
  auto r = Remove(p("t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().rfind("helpers - Remove Stat failed", 0), 0u);
  // A link to a folder goes, the folder stays.
  write("keep/x.txt", "x");
  fs::create_directory_symlink(p("keep"), p("lnk"));
  EXPECT_TRUE(Remove(p("lnk")));
  EXPECT_TRUE(fs::exists(p("keep/x.txt")));
}

TEST(Passwords, HashAndCheck) {
  auto h1 = HashPassword("  secret1\t");
  auto h2 = HashPassword("secret1");
  ASSERT_TRUE(h1) << h1.error().what();
  ASSERT_TRUE(h2);
  // 7 characters of version and cost, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(h1->size(), 60u);
  EXPECT_EQ(h1->substr(0, 7), "$2a$10$");
  EXPECT_NE(*h1, *h2);  // fresh salt each time
  // h1 came from the padded text and h2 from the bare one; both accepting "secret1" shows that
  // hashing trims.
  for (const auto& h : {*h1, *h2}) {
    EXPECT_TRUE(CheckPassword(h, "secret1"));
    EXPECT_FALSE(CheckPassword(h, " secret1 "));  // compared as sent: blanks are part of a guess
    EXPECT_FALSE(CheckPassword(h, "secret2"));
    EXPECT_FALSE(CheckPassword(h, ""));
  }
  EXPECT_FALSE(CheckPassword("not a hash", "secret1"));
  EXPECT_FALSE(CheckPassword("$1$abcdefgh$", "secret1"));
  // One character short, so the form check rejects it before any hashing.
  EXPECT_FALSE(CheckPassword(h1->substr(0, 59), "secret1"));

  // Unicode white space is trimmed too; bytes count, not letters.
  auto u = HashPassword("\u00a0пароль\u3000");
  ASSERT_TRUE(u);
  EXPECT_TRUE(CheckPassword(*u, "пароль"));

  // Exactly at the limit: 72 bytes hash and match, 73 are refused by both functions.
  std::string p72(72, 'x');
  auto ok = HashPassword(p72);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(CheckPassword(*ok, p72));
  EXPECT_FALSE(CheckPassword(*ok, p72 + "y"));  // never matches what could not be hashed
  auto too_long = HashPassword(p72 + "y");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().what().rfind("helpers - HashPassword GenerateFromPassword failed: ", 0), 0u);
  // The explicit length 5 keeps the NUL and what follows; a plain literal would end at "ab".
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)));
}

TEST(RandomStrings, AlphabetLengthAndSpread) {
  EXPECT_EQ(RandomString(0), "");
  std::set<std::string> seen;
  std::map<char, int> counts;
  // 200 strings of 31 characters average 100 draws for each of the 62 characters, so one missing
  // by chance is practically impossible.
  for (int i = 0; i < 200; ++i) {
    auto s = RandomString(31);
    ASSERT_EQ(s.size(), 31u);
    for (char c : s) {
      ASSERT_NE(kRandomAlphabet.find(c), std::string_view::npos) << c;
      ++counts[c];
    }
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(counts.size(), 62u);  // 6200 draws reach every character
  // The jthreads join when the vector is destroyed, so the test ends only after all 400 concurrent
  // calls.
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 100; ++i) (void)RandomString(16);
    });
}

TEST(Text, TranslateTrimAndLower) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Dashes count characters, not bytes: "日本" is six bytes but gives two, and " (" in the first
  // case gives two in a row. The literal with \xff is split because a following b would be read as
  // part of the hex escape.
  for (const auto& c : std::vector<Case>{{"  Отчёт 2023 (итог)  ", "otczet-2023--itog-"},
                                         {"Ъ", ""},
                                         {"Щука Ёж ЯМА", "sczuka-ezh-jama"},
                                         {"Report_Q1.xlsx", "report-q1-xlsx"},
                                         {"日本", "--"},
                                         {"", ""},
                                         {"a\xff"
                                          "b",
                                          "a-b"}}) {
    EXPECT_EQ(Translate(c.in), c.out) << c.in;
  }
  // Only the ends are trimmed; the blank between a and b stays.
  EXPECT_EQ(TrimSpace("\u2003 a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(ToLower("ÄÖÜ АБВ Abc"), "äöü абв abc");
}

}  // namespace
}  // namespace manager::internal::helpers
