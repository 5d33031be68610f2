/*
 * Builds an upload folder and a neighbour in a temporary directory, joins them with links in both
 * directions, and checks which paths open. What decides is where a path ends up after resolving,
 * not how it is spelled.
 */
#include "common/backend/source-plugins/upload_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/backend/service/test-plugin/test_support.hpp"

namespace source_plugins {
namespace {

namespace fs = std::filesystem;

// Only regular files that resolve inside the folder open; everything else gets one answer that names no path.
TEST(UploadFile, OpensOnlyInsideTheFolder) {
  service::test_plugin::TempDir dir;
  const fs::path uploads = fs::path(dir.file("uploads")), other = fs::path(dir.file("other"));
  fs::create_directories(uploads / "sub");
  fs::create_directories(other);
  std::ofstream(uploads / "data") << "inside";
  std::ofstream(other / "secret") << "outside";
  fs::create_symlink(other / "secret", uploads / "link-out");
  fs::create_symlink(uploads / "data", uploads / "link-in");
  // A link outside that leads in: a path through it is accepted, because its resolved form lies in
  // the uploads.
  fs::create_symlink(uploads, other / "uploads-link");
  struct Case {
    fs::path path;
    bool opens;
  };
  // clang-format off
  for (const auto& c : std::vector<Case>{
           {uploads / "data", true},
           {uploads / "sub" / ".." / "data", true},
           {uploads / "link-in", true},
           {other / "uploads-link" / "data", true},
           {other / "secret", false},
           {uploads / ".." / "other" / "secret", false},
           {uploads / "link-out", false},
           {uploads / "missing", false},
           {uploads / "sub", false},
           {uploads, false},
           {"/etc/passwd", false},
           {"", false},
       }) {
    // clang-format on
    auto f = OpenInside(uploads.string(), c.path.string());
    // An assertion that ends the test, as the branches below use the value or the error according
    // to c.opens.
    ASSERT_EQ(bool(f), c.opens) << c.path;
    if (c.opens) {
      char buf[16];
      auto n = f->read(buf, sizeof buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buf, *n), "inside");
    } else if (!c.path.empty()) {
      // The empty path is left out because a search for an empty string succeeds at position 0.
      EXPECT_EQ(f.error().what().find(c.path.string()), std::string::npos) << f.error().what();
    }
  }
  // A folder name that is a prefix of another's does not cover it.
  fs::create_directories(dir.file("uploads2"));
  // "uploads2" starts with all the characters of "uploads", so a bare prefix comparison would let
  // this file through.
  std::ofstream(fs::path(dir.file("uploads2")) / "x") << "x";
  EXPECT_FALSE(OpenInside(uploads.string(), dir.file("uploads2") + "/x"));
  EXPECT_FALSE(OpenInside("", (uploads / "data").string()));
}

}  // namespace
}  // namespace source_plugins
