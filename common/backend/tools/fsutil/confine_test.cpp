#include "common/backend/tools/fsutil/confine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/backend/tools/testing/databases.hpp"

namespace {

using tools::fsutil::Confine;

TEST(Confine, CleansAndRefusesWhatLeavesTheRoot) {
  struct Case {
    const char* rel;
    const char* want;  // nullptr: refused
  };
  // clang-format off
  const Case cases[] = {
      {"a/b.css", "/srv/a/b.css"}, {"a//./b/../c", "/srv/a/c"}, {"/x", "/srv/x"}, {"", "/srv"}, {".", "/srv"},
      {"a/..", "/srv"}, {"..", nullptr}, {"../srv/x", nullptr}, {"a/../../x", nullptr}, {"/../x", nullptr},
      {"a\0b", nullptr}, {"%2e%2e", "/srv/%2e%2e"}, {"..a/b", "/srv/..a/b"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // "a\0b" keeps its NUL byte
    std::string_view rel(c.rel, std::strcmp(c.rel, "a") == 0 ? 3 : std::strlen(c.rel));
    auto r = Confine("/srv", rel);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.rel;
    } else {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(*r, c.want) << c.rel;
    }
  }
  EXPECT_TRUE(tools::fsutil::IsUnder("themes/global/x", "themes"));
  EXPECT_TRUE(tools::fsutil::IsUnder("./themes", "themes/"));
  EXPECT_FALSE(tools::fsutil::IsUnder("themes2", "themes"));
  EXPECT_FALSE(tools::fsutil::IsUnder("a/../b", "a"));
}

TEST(OpenBeneath, NeverFollowsALink) {
  tools::testing::TempDir dir;
  const std::string root = dir.path().string() + "/root";
  const std::string outside = dir.path().string() + "/outside";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root + "/up");
  std::filesystem::create_symlink(outside + "/f", root + "/file-link");

  EXPECT_FALSE(tools::fsutil::OpenBeneath(root, "up/f", O_WRONLY | O_CREAT, 0600, true));
  EXPECT_FALSE(tools::fsutil::OpenBeneath(root, "file-link", O_WRONLY | O_CREAT, 0600, true));
  EXPECT_FALSE(std::filesystem::exists(outside + "/f"));

  auto fd = tools::fsutil::OpenBeneath(root, "new/deep/f", O_WRONLY | O_CREAT | O_EXCL, 0600, true);
  ASSERT_TRUE(fd) << fd.error().what();
  tools::fsutil::File f(*fd);
  EXPECT_TRUE(f.write_all("hi"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root + "/new/deep/f"));
  EXPECT_FALSE(tools::fsutil::OpenBeneath(root, "../outside/g", O_WRONLY | O_CREAT, 0600, true));
}

}  // namespace
