#include "common/backend/tools/logging/rotating_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace tools::logging {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path dir =
      fs::temp_directory_path() / ("kv-rotate-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
  std::set<std::string> names() const {
    std::set<std::string> s;
    for (auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
  }
};

std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

TEST(RotatingFile, BackupNameUsesUtcMilliseconds) {
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(3) + std::chrono::minutes(4) +
           std::chrono::seconds(5) + std::chrono::milliseconds(6);
  EXPECT_EQ(RotatingFile::backup_name("logs/system.log", t), "logs/system-2024-01-02T03-04-05.006.log");
}

TEST(RotatingFile, RotatesBySizeCompressesAndKeepsThreeBackups) {
  TempDir td;
  auto clock = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::hours(0);
  std::chrono::system_clock::time_point now = clock;
  RotatingFile f({.filename = (td.dir / "sys.log").string(),
                  .max_size_bytes = 10,
                  .max_backups = 3,
                  .max_age_days = 28,
                  .compress = true,
                  .now = [&] { return now; }});
  for (int i = 0; i < 6; ++i) {
    now += std::chrono::seconds(1);
    ASSERT_TRUE(f.write("line-" + std::to_string(i) + "\n"));  // 7 bytes: each write after the first rotates
    f.wait_idle();
  }
  EXPECT_EQ(td.names(),
            (std::set<std::string>{"sys.log", "sys-2024-01-01T00-00-04.000.log.gz",
                                   "sys-2024-01-01T00-00-05.000.log.gz", "sys-2024-01-01T00-00-06.000.log.gz"}));
  EXPECT_EQ(gunzip(td.dir / "sys-2024-01-01T00-00-06.000.log.gz"), "line-4\n");
  std::ifstream cur(td.dir / "sys.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cur), {}), "line-5\n");
  auto big = f.write(std::string(11, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().what(), "write length 11 exceeds maximum file size 10");
}

TEST(RotatingFile, AppendsToAnExistingFileAndDropsOldBackups) {
  TempDir td;
  std::string name = (td.dir / "a.log").string();
  { std::ofstream(name) << "old\n"; }
  auto now = std::chrono::system_clock::now();
  std::string stale = RotatingFile::backup_name(name, now - std::chrono::hours(24 * 30));
  { std::ofstream(stale) << "stale\n"; }
  RotatingFile f(
      {.filename = name, .max_size_bytes = 100, .max_backups = 3, .max_age_days = 28, .compress = false, .now = [&] {
         return now;
       }});
  ASSERT_TRUE(f.write("new\n"));
  f.wait_idle();
  std::ifstream cur(name);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cur), {}), "old\nnew\n");
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace tools::logging
