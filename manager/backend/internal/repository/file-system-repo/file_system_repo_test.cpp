/*
 * Checks both file repositories on real temporary folders. The storage tests use a manual clock
 * that stands still, so the stamped folder names are known beforehand; the temporary-file tests
 * use the system clock and a real timer service, so they wait with poll. make_zip builds archives
 * directly with libzip, which lets an entry carry any name and mode. LogLines gathers the log text
 * that both fixtures check.
 */
#include "manager/backend/internal/repository/file-system-repo/file_system_repo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/zip/zip.hpp"

namespace {

namespace fs = std::filesystem;
namespace repo = manager::internal::repository::file_system_repo;
using namespace std::chrono_literals;
using tools::platform::Ctx;

// One entry of a hand-made archive: its name, bytes and recorded Unix mode (type and permission bits).
struct RawEntry {
  std::string name;
  std::string bytes;
  // The full Unix mode in octal: 0100644 is a regular file with rw-r--r--, 0120777 a symbolic
  // link, and 0106755 a regular file with setuid and setgid.
  std::uint32_t mode = 0100644;
};

// An archive with exactly these entries and modes, as a hostile client could make it.
std::string make_zip(const std::vector<RawEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  // An empty memory source that the archive is written into and later read back from.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  // zip_close gives up the archive's reference to src. This extra one keeps the bytes readable
  // afterwards and is released by zip_source_free at the end.
  zip_source_keep(src);
  for (const auto& e : entries) {
    zip_int64_t idx;
    // A name ending in a slash becomes a folder entry, and its bytes are ignored.
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(z, e.name.c_str(), 0);
    } else {
      // The last argument 0 means libzip does not take over the buffer, so the entries must stay
      // alive until zip_close has read them.
      zip_source_t* s = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, 0);
    }
    // The Unix mode lies in the upper 16 bits of the external attributes, hence the shift.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  zip_close(z);
  zip_source_open(src);
  std::string out;
  char buf[4096];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

// A missing file also gives "", so only a comparison with non-empty text proves that the file
// exists.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A set, so comparisons do not depend on the order of the walk. Folders are left out, so an empty
// one does not show.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, which must therefore outlive whatever
  // logs through it.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& s) {
      std::lock_guard l(m);
      lines.push_back(s);
    };
  }
  bool has(std::string_view part) {
    std::lock_guard l(m);
    for (auto& s : lines) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Returns as soon as the condition holds, looking every 10 ms. The last look after the bound
// counts a change that came during the final sleep.
bool poll(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class FileStorageRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subfolder of the temporary folder, so a file that escaped it would land where
    // the tests can look for it.
    root_ = dir_.path().string() + "/storage";
    auto r = repo::NewFileStorageRepo(root_, {.info = logs_.sink()}, clock_);
    ASSERT_TRUE(r) << r.error().what();
    repo_ = *r;
  }
  tools::testing::TempDir dir_;
  std::string root_;
  LogLines logs_;
  // The clock does not move unless told to, so two SaveZip calls in one test start from the same
  // stamp.
  std::shared_ptr<tools::platform::ManualClock> clock_ = std::make_shared<tools::platform::ManualClock>(
      std::chrono::system_clock::time_point(1'700'000'000'000'000'000ns));
  std::shared_ptr<repo::FileStorageRepo> repo_;
  Ctx ctx_;
};

TEST_F(FileStorageRepoTest, SaveZipMakesANewStampedFolderWithExactlyTheEntries) {
  const auto archive = make_zip({{"styles.css", "a{}"}, {"fonts/", "", 040755}, {"fonts/b.ttf", "font"}});
  auto [folder, st] = repo_->SaveZip(ctx_, "themes", archive);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(folder, "themes/1700000000000000000");
  EXPECT_EQ(files_under(root_ + "/" + folder), (std::set<std::string>{"styles.css", "fonts/b.ttf"}));
  EXPECT_EQ(read(root_ + "/" + folder + "/fonts/b.ttf"), "font");

  // The same tick again: the folder is not shared, the next stamp is taken.
  auto [second, st2] = repo_->SaveZip(ctx_, "themes", make_zip({{"other.css", "b{}"}}));
  ASSERT_TRUE(st2);
  EXPECT_EQ(second, "themes/1700000000000000001");
  EXPECT_EQ(files_under(root_ + "/" + folder), (std::set<std::string>{"styles.css", "fonts/b.ttf"}));
}

TEST_F(FileStorageRepoTest, HostileArchivesWriteNothingOutsideAndNoSpecialBits) {
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    bool ok;
    std::set<std::string> files;  // what lies in the folder afterwards
  };
  // The cases share one root and one clock, so each one lands in its own folder by taking the next
  // stamp.
  const std::vector<Case> cases = {
      {"climbing entry", {{"a.txt", "a"}, {"../../escape.txt", "x"}}, false, {"a.txt"}},
      {"absolute entry stays inside", {{"/abs.txt", "x"}}, true, {"abs.txt"}},
      {"link entry becomes a plain file", {{"link", "/etc/passwd", 0120777}}, true, {"link"}},
      {"setuid dropped", {{"run.sh", "#!/bin/sh", 0106755}}, true, {"run.sh"}},
  };
  for (const auto& c : cases) {
    auto [folder, st] = repo_->SaveZip(ctx_, "component", make_zip(c.entries));
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.what;
    // Checked after failures too: the climbing archive is refused at its second entry, while a.txt
    // from the first stays.
    EXPECT_EQ(files_under(root_ + "/" + folder), c.files) << c.what;
  }
  // From component/<stamp>, "../../escape.txt" would resolve to the root itself, so the root and
  // its parent are both checked.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "escape.txt"));
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    struct stat s {};
    ASSERT_EQ(::lstat(e.path().c_str(), &s), 0);
    EXPECT_FALSE(S_ISLNK(s.st_mode)) << e.path();
    // The mask 07000 covers setuid, setgid and the sticky bit.
    EXPECT_EQ(s.st_mode & 07000, 0u) << e.path();
    if (e.path().filename() == "link") {
      // The link's target text has become plain file content.
      EXPECT_EQ(read(e.path()), "/etc/passwd");
    }
  }
  // A link already in the folder is never followed by an entry of that name.
  fs::create_directories(root_ + "/themes/global");
  // The link leads out of the root to dir_, so following it would create x.ttf there, which the
  // check below would find.
  fs::create_directory_symlink(dir_.path(), root_ + "/themes/global/fonts");
  EXPECT_FALSE(repo_->SaveZipToStaticStorage(ctx_, "themes/global", make_zip({{"fonts/x.ttf", "x"}})));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.ttf"));
  EXPECT_FALSE(repo_->SaveZipToStaticStorage(ctx_, "../out", make_zip({{"x", "x"}})));
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
}

TEST_F(FileStorageRepoTest, SaveZipToStaticStorageOverwritesNamedFilesAndKeepsOthers) {
  fs::create_directories(root_ + "/themes/global");
  std::ofstream(root_ + "/themes/global/styles.css") << "old";
  std::ofstream(root_ + "/themes/global/logo.svg") << "keep";
  ASSERT_TRUE(repo_->SaveZipToStaticStorage(ctx_, "themes/global", make_zip({{"styles.css", "new"}})));
  EXPECT_EQ(read(root_ + "/themes/global/styles.css"), "new");
  EXPECT_EQ(read(root_ + "/themes/global/logo.svg"), "keep");
}

TEST_F(FileStorageRepoTest, Delete) {
  fs::create_directories(root_ + "/x/sub");
  std::ofstream(root_ + "/x/sub/f") << "f";
  std::ofstream(root_ + "/keep") << "k";
  struct Case {
    const char* path;
    const char* error;  // nullptr: succeeds
  };
  // The cases run in order on one tree. "../storage" names the root again but climbs out of it on
  // the way, so it is refused; " x " is trimmed and removes the folder x.
  const Case cases[] = {
      {"", nullptr},
      {".", nullptr},
      {"missing", "file_system_repo fileStorageRepo Delete Stat failed"},
      {"../storage", "file_system_repo fileStorageRepo Delete Stat failed"},
      {" x ", nullptr},
  };
  for (const auto& c : cases) {
    auto st = repo_->Delete(ctx_, c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.error) << c.path;
    }
    // Checked after each case, because a wrongly accepted root path would take this file with it.
    EXPECT_TRUE(fs::exists(root_ + "/keep")) << c.path;
  }
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_TRUE(logs_.has("Storage Delete removing: [" + root_ + "/x]"));
}

TEST_F(FileStorageRepoTest, ZipDirectoryWalksInOrderWithoutFolderEntries) {
  fs::create_directories(root_ + "/themes/1/fonts");
  // Created in another order than the expected one, so the result cannot depend on creation order.
  std::ofstream(root_ + "/themes/1/script.js") << "js";
  std::ofstream(root_ + "/themes/1/a.css") << "css";
  std::ofstream(root_ + "/themes/1/fonts/b.ttf") << "ttf";
  auto bytes = repo_->ZipDirectory(ctx_, "themes/1");
  ASSERT_TRUE(bytes) << bytes.error().what();
  auto r = tools::zip::Reader::FromMemory(*bytes);
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < r->size(); ++i) names.push_back(r->entry(i)->name);
  // The folder fonts sorts between a.css and script.js, and its content appears at that place.
  EXPECT_EQ(names, (std::vector<std::string>{"a.css", "fonts/b.ttf", "script.js"}));
  std::string content;
  // Entry 1 is fonts/b.ttf. The content may come in pieces, and returning true asks for the next.
  ASSERT_TRUE(r->read(1, [&](std::string_view p) {
    content += p;
    return true;
  }));
  EXPECT_EQ(content, "ttf");
}

class TmpFileRepoTest : public ::testing::Test {
 protected:
  std::string area() { return dir_.path().string() + "/tmp"; }
  std::shared_ptr<repo::TmpFileRepo> make(repo::TmpSettings s = {}) {
    // The start-up clean-up runs inside this call, so a test must put its leftovers in place
    // before make().
    auto r = repo::NewFileSystemRepo(area(), timers_, {.error = logs_.sink(), .line = logs_.sink()},
                                     std::make_shared<tools::platform::SystemClock>(), s);
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : nullptr;
  }
  // Sets the modification time back. For a folder this must come after its files are created,
  // since adding an entry renews the folder's time.
  void age(const std::string& name, std::chrono::seconds by) {
    const auto t = fs::file_time_type::clock::now() - by;
    fs::last_write_time(area() + "/" + name, t);
  }
  tools::testing::TempDir dir_;
  LogLines logs_;
  // Declared after logs_, so it is destroyed first and the log sink outlives the timer service.
  tools::platform::TimerService timers_;
  Ctx ctx_;
};

TEST_F(TmpFileRepoTest, SaveTempNamesAreDigitsOwnerOnlyAndGoAtTheirTimeToLive) {
  auto tmp = make();
  std::istringstream src("plug-in bytes");
  auto t = tmp->SaveTemp(ctx_, "*", src, 300ms);
  ASSERT_TRUE(t) << t.error().what();
  ASSERT_FALSE(t->name.empty());
  EXPECT_EQ(t->name.find_first_not_of("0123456789"), std::string::npos) << t->name;
  const std::string path = tmp->RelativeToAbsolutePath(t->name);
  EXPECT_TRUE(fs::path(path).is_absolute());
  EXPECT_EQ(read(path), "plug-in bytes");
  struct stat s {};
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  auto opened = tmp->OpenRelative(ctx_, t->name);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened->read_all(), "plug-in bytes");

  EXPECT_TRUE(poll([&] { return !fs::exists(path); }));
  // Polled separately, since the log line may come a moment after the file is gone.
  EXPECT_TRUE(poll([&] { return logs_.has("repository/TmpFileRepo SaveTemp deleted file: " + t->name); }));

  // The timer has already removed the file, so a second removal is an error.
  auto gone = tmp->DeleteRelative(ctx_, t->name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "file_system_repo fileSystemRepo DeleteRelative Remove failed");
  EXPECT_FALSE(tmp->DeleteRelative(ctx_, "../x"));
  EXPECT_TRUE(tmp->DeleteRelative(ctx_, "."));  // the area itself: nothing happens
  EXPECT_TRUE(fs::exists(area()));
}

TEST_F(TmpFileRepoTest, StartUpCleanUpRemovesOldLeftoversAndTimesYoungOnes) {
  // Ages are measured against an injected leftover age of 3 s: "old" is 20 s, "young" 1 s.
  fs::create_directories(area() + "/old-dir/sub");
  fs::create_directories(area() + "/young-dir");
  std::ofstream(area() + "/old-file") << "o";
  std::ofstream(area() + "/young-file") << "y";
  std::ofstream(area() + "/old-dir/sub/f") << "f";
  std::ofstream(area() + "/young-dir/f") << "f";
  age("old-file", 20s);
  age("old-dir", 20s);
  age("young-file", 1s);
  age("young-dir", 1s);

  auto tmp = make({.leftover_age = 3s});
  EXPECT_FALSE(fs::exists(area() + "/old-file"));
  EXPECT_FALSE(fs::exists(area() + "/old-dir"));
  EXPECT_TRUE(fs::exists(area() + "/young-file"));
  EXPECT_TRUE(fs::exists(area() + "/young-dir/f"));
  // One timer for each young top-level entry; the old ones were removed during make() and need
  // none.
  EXPECT_EQ(timers_.pending(), 2u);

  // With an age of about 1 s and a limit of 3 s, the timer is due after some 2 s, well inside
  // poll's 10 s.
  EXPECT_TRUE(poll([&] { return !fs::exists(area() + "/young-file"); }));
  // A non-empty folder survives its timer: the single-entry removal fails and is logged.
  EXPECT_TRUE(poll([&] { return logs_.has("repository/TmpFileRepo SaveTemp delete error:"); }));
  EXPECT_TRUE(fs::exists(area() + "/young-dir/f"));
}

}  // namespace
