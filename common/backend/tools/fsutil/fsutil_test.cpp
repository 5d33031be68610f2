#include "common/backend/tools/fsutil/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/backend/tools/testing/databases.hpp"

namespace {

mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(MkdirAll, MakesMissingFoldersAndLeavesExistingOnesAlone) {
  tools::testing::TempDir dir;
  std::string root = dir.path().string();
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  mode_t mask = ::umask(022);
  EXPECT_EQ(tools::fsutil::MkdirAll(root + "/a/b/c", 0775), 0);
  ::umask(mask);
  EXPECT_EQ(mode_of(root), 01777u);  // an existing parent keeps its mode
  EXPECT_EQ(mode_of(root + "/a"), 0755u);
  EXPECT_EQ(mode_of(root + "/a/b/c"), 0755u);
  EXPECT_EQ(tools::fsutil::MkdirAll(root + "/a/b/c", 0700), 0);  // there already: unchanged
  EXPECT_EQ(mode_of(root + "/a/b/c"), 0755u);
  std::ofstream(root + "/file") << "x";
  EXPECT_EQ(tools::fsutil::MkdirAll(root + "/file", 0775), ENOTDIR);
  EXPECT_EQ(tools::fsutil::MkdirAll(root + "/file/sub", 0775), ENOTDIR);
  EXPECT_EQ(tools::fsutil::MkdirAll("", 0775), ENOENT);
}

}  // namespace
