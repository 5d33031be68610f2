#include "common/backend/tools/logging/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/backend/tools/logging/text_formatter.hpp"

namespace tools::logging {

namespace fs = std::filesystem;
using tools::platform::fail;

namespace {
constexpr const char* kBackupLayout = "%Y-%m-%dT%H-%M-%S.%f";

std::pair<std::string, std::string> prefix_and_ext(const std::string& filename) {
  fs::path p(filename);
  std::string ext = p.extension().string();
  std::string base = p.filename().string();
  base = base.substr(0, base.size() - ext.size());
  return {base + "-", ext};
}

// Parses the time of a backup name, or nullopt.
std::optional<std::chrono::system_clock::time_point> parse_stamp(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7 ||
      s.size() != 23)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

Status gzip_file(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(fmt::format("failed to open log file: {}", std::strerror(errno)));
  struct stat st {};
  ::fstat(in, &st);
  gzFile out = gzopen(dst.c_str(), "wb");
  if (!out) {
    ::close(in);
    return fail("failed to open compressed log file");
  }
  char buf[64 * 1024];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(in, buf, sizeof buf)) > 0)
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  ::close(in);
  if (gzclose(out) != Z_OK || !ok || n < 0) {
    ::unlink(dst.c_str());
    return fail("failed to compress log file");
  }
  ::chmod(dst.c_str(), st.st_mode & 0777);
  if (::unlink(src.c_str()) != 0) return fail(fmt::format("failed to delete old log file: {}", std::strerror(errno)));
  return {};
}
}  // namespace

std::string RotatingFile::backup_name(const std::string& filename, std::chrono::system_clock::time_point t) {
  auto [prefix, ext] = prefix_and_ext(filename);
  fs::path dir = fs::path(filename).parent_path();
  return (dir / (prefix + format_time(t, kBackupLayout, true) + ext)).string();
}

RotatingFile::RotatingFile(RotatingFileOptions o) : o_(std::move(o)) {
  mill_ = std::jthread([this] { mill_loop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(mill_m_);
    stopping_ = true;
    mill_cv_.notify_all();
  }
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::open_new() {
  fs::path p(o_.filename);
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(o_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string bk = backup_name(o_.filename, o_.now());
    if (::rename(o_.filename.c_str(), bk.c_str()) != 0)
      return fail(fmt::format("can't rename log file: {}", std::strerror(errno)));
  }
  int fd = ::open(o_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("can't open new logfile: {}", std::strerror(errno)));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  return {};
}

Status RotatingFile::open_existing_or_new(size_t write_len) {
  {
    std::lock_guard lock(mill_m_);
    mill_requested_ = true;
    mill_cv_.notify_all();
  }
  struct stat st {};
  if (::stat(o_.filename.c_str(), &st) != 0) return open_new();
  if (static_cast<uint64_t>(st.st_size) + write_len >= o_.max_size_bytes) return rotate_locked();
  int fd = ::open(o_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return open_new();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

Status RotatingFile::write(std::string_view b) {
  std::lock_guard lock(m_);
  if (b.size() > o_.max_size_bytes)
    return fail(fmt::format("write length {} exceeds maximum file size {}", b.size(), o_.max_size_bytes));
  if (fd_ < 0) {
    KV_CHECK(open_existing_or_new(b.size()));
  }
  if (size_ + b.size() > o_.max_size_bytes) KV_CHECK(rotate_locked());
  while (!b.empty()) {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write {}: {}", o_.filename, std::strerror(errno)));
    }
    size_ += static_cast<uint64_t>(n);
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RotatingFile::rotate() {
  std::lock_guard lock(m_);
  return rotate_locked();
}

Status RotatingFile::rotate_locked() {
  KV_CHECK(open_new());
  std::lock_guard lock(mill_m_);
  mill_requested_ = true;
  mill_cv_.notify_all();
  return {};
}

void RotatingFile::wait_idle() {
  std::unique_lock lock(mill_m_);
  mill_cv_.wait(lock, [&] { return !mill_requested_ && !mill_busy_; });
}

void RotatingFile::mill_loop() {
  std::unique_lock lock(mill_m_);
  while (true) {
    mill_cv_.wait(lock, [&] { return stopping_ || mill_requested_; });
    if (mill_requested_) {
      mill_requested_ = false;
      mill_busy_ = true;
      lock.unlock();
      try {
        mill_once();
      } catch (...) {}
      lock.lock();
      mill_busy_ = false;
      mill_cv_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

void RotatingFile::mill_once() {
  if (o_.max_backups == 0 && o_.max_age_days == 0 && !o_.compress) return;
  fs::path p(o_.filename);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  auto [prefix, ext] = prefix_and_ext(o_.filename);
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point t;
    bool gz;
  };
  std::vector<Backup> files;
  std::error_code ec;
  for (auto& de : fs::directory_iterator(dir, ec)) {
    if (!de.is_regular_file(ec)) continue;
    std::string name = de.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    bool gz = false;
    if (rest.ends_with(ext + ".gz")) {
      gz = true;
      rest = rest.substr(0, rest.size() - ext.size() - 3);
    } else if (rest.ends_with(ext)) {
      rest = rest.substr(0, rest.size() - ext.size());
    } else {
      continue;
    }
    if (auto t = parse_stamp(rest)) files.push_back({de.path(), *t, gz});
  }
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.t > b.t; });  // newest first

  std::vector<Backup> keep;
  std::vector<fs::path> remove;
  if (o_.max_backups > 0) {
    std::vector<std::string> seen;
    for (auto& f : files) {
      // A file and its compressed twin count once.
      std::string stem = f.path.string();
      if (f.gz) stem = stem.substr(0, stem.size() - 3);
      if (std::find(seen.begin(), seen.end(), stem) != seen.end()) {
        keep.push_back(f);
        continue;
      }
      seen.push_back(stem);
      if (static_cast<int>(seen.size()) <= o_.max_backups) keep.push_back(f);
      else remove.push_back(f.path);
    }
  } else {
    keep = files;
  }
  if (o_.max_age_days > 0) {
    auto cutoff = o_.now() - std::chrono::hours(24) * o_.max_age_days;
    std::vector<Backup> young;
    for (auto& f : keep) {
      if (f.t < cutoff) remove.push_back(f.path);
      else young.push_back(f);
    }
    keep.swap(young);
  }
  for (auto& r : remove) fs::remove(r, ec);
  if (o_.compress)
    for (auto& f : keep)
      if (!f.gz) {
        auto s = gzip_file(f.path.string(), f.path.string() + ".gz");
        if (!s) std::fprintf(stderr, "%s\n", s.error().what().c_str());
      }
}

}  // namespace tools::logging
