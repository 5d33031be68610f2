/*
 * Copies and removes files and folder trees, returning errors that name the failed system call and
 * path and are wrapped with each helper's context. Copy picks CopyDir or CopyFile by what the path
 * leads to; CopyDir calls itself for subfolders and CopyFile for other entries. The first failed
 * entry ends a copy. Failures to close a source go to the log and leave the result as it is.
 */
#include "manager/backend/internal/helpers/files.hpp"

#include "common/backend/tools/fsutil/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace manager::internal::helpers {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::Status;

namespace {

// Takes the error number as an argument, so callers can save errno before a cleanup call
// overwrites it.
Error os_error(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::unexpected<Error> failed(const Error& cause, const char* context) { return fail(cause.wrap(context)); }

// Also true when both paths are the same folder, and false when either cannot be resolved. Links
// are resolved first; dst may not exist yet, hence the weak form.
bool is_inside(const std::string& dst, const std::string& src) {
  std::error_code ec;
  auto s = std::filesystem::canonical(src, ec);
  if (ec) return false;
  auto d = std::filesystem::weakly_canonical(dst, ec);
  if (ec) return false;
  auto si = s.begin();
  auto di = d.begin();
  // Compares whole path components, so /a/bc does not count as inside /a/b, which a plain prefix
  // test would claim.
  for (; si != s.end(); ++si, ++di) {
    if (di == d.end() || *si != *di) return false;
  }
  return true;
}

// Writes all of buf, going on after short writes and interruptions.
bool write_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // If 4096 of 65536 bytes were written, the next round goes on at offset 4096 with 61440 left.
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Status Copy(const std::string& src, const std::string& dst, const ErrorLog& log) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return failed(os_error("stat", src, errno), "helpers - Copy Stat failed");
  if (S_ISDIR(st.st_mode)) {
    if (auto r = CopyDir(src, dst, log); !r) return failed(r.error(), "helpers - Copy CopyDir failed");
    return {};
  }
  if (auto r = CopyFile(src, dst, log); !r) return failed(r.error(), "helpers - Copy CopyFile failed");
  return {};
}

Status CopyDir(const std::string& src, const std::string& dst, const ErrorLog& log) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return failed(os_error("stat", src, errno), "helpers - CopyDir Stat failed");
  // Has to come before the folder is created: dst would otherwise turn up among the entries of src
  // and the copy would descend into its own output.
  if (is_inside(dst, src))
    return failed(Error(fmt::format("{} lies inside {}", dst, src)), "helpers - CopyDir MkdirAll failed");
  // The mask drops the file type and keeps the permission bits: octal 040755 becomes 0755.
  if (int err = tools::fsutil::MkdirAll(dst, st.st_mode & 07777); err != 0)
    return failed(os_error("mkdir", dst, err), "helpers - CopyDir MkdirAll failed");
  DIR* dir = ::opendir(src.c_str());
  if (dir == nullptr) return failed(os_error("open", src, errno), "helpers - CopyDir Open failed");
  struct Entry {
    std::string name;
    bool is_dir;
  };
  // The whole listing is read before any entry is copied, so a read error here leaves no partly
  // copied entries.
  std::vector<Entry> entries;
  errno = 0;
  bool read_failed = false;
  int read_errno = 0;
  while (true) {
    // readdir returns null both at the end and on error; errno tells them apart only if it was
    // cleared just before the call.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        read_failed = true;
        read_errno = errno;
      }
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    // Some file systems do not report the entry type. lstat does not follow links, so a link to a
    // folder counts as a non-folder here, as it does through d_type.
    if (d->d_type == DT_UNKNOWN) {
      struct stat est {};
      is_dir = ::lstat((src + "/" + name).c_str(), &est) == 0 && S_ISDIR(est.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  auto close_dir = [&] {
    if (::closedir(dir) != 0)
      log(fmt::format("helpers CopyDir directory.Close failed: close {}: {}", src, std::strerror(errno)));
  };
  if (read_failed) {
    close_dir();
    return failed(os_error("readdirent", src, read_errno), "helpers - CopyDir Readdir failed");
  }
  Status result;
  // Stops at the first failure; entries copied before it stay in dst.
  for (const auto& e : entries) {
    std::string s = src + "/" + e.name, d = dst + "/" + e.name;
    if (e.is_dir) {
      if (auto r = CopyDir(s, d, log); !r) {
        result = failed(r.error(), "helpers - CopyDir CopyDir failed");
        break;
      }
    } else if (auto r = CopyFile(s, d, log); !r) {
      result = failed(r.error(), "helpers - CopyDir CopyFile failed");
      break;
    }
  }
  close_dir();
  return result;
}

Status CopyFile(const std::string& src, const std::string& dst, const ErrorLog& log) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed(os_error("open", src, errno), "helpers - CopyFile Open failed");
  struct stat in_st {
  }, out_st{};
  // Equal device and inode mean one file, even when reached through a link. Opening it with
  // O_TRUNC would empty the source before it was read.
  if (::fstat(in, &in_st) == 0 && ::stat(dst.c_str(), &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
      in_st.st_ino == out_st.st_ino) {
    ::close(in);
    return failed(Error(fmt::format("{} and {} are the same file", src, dst)), "helpers - CopyFile Create failed");
  }
  // O_EXCL makes success proof that this call created the file. On EEXIST the existing file is
  // emptied and reused, and created stays false so that the cleanup at the end does not delete it.
  bool created = true;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0 && errno == EEXIST) {
    created = false;
    out = ::open(dst.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    return failed(os_error("open", dst, err), "helpers - CopyFile Create failed");
  }
  Status result;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = failed(os_error("read", src, errno), "helpers - CopyFile Copy failed");
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) {
      result = failed(os_error("write", dst, errno), "helpers - CopyFile Copy failed");
      break;
    }
  }
  // All needed data has been read or the copy has failed already, so an error here does not change
  // the result.
  if (::close(in) != 0) log(fmt::format("helpers CopyFile in.Close failed: close {}: {}", src, std::strerror(errno)));
  if (::close(out) != 0) {
    int err = errno;
    log(fmt::format("helpers CopyFile out.Close failed: close {}: {}", dst, std::strerror(err)));
    // The written bytes may not have reached the file: the copy did not succeed.
    if (result) result = failed(os_error("close", dst, err), "helpers - CopyFile Copy failed");
  }
  if (!result && created) ::unlink(dst.c_str());
  return result;
}

Status Remove(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(os_error("stat", path, errno), "helpers - Remove Stat failed");
  // The stat above makes a path that does not exist a failure; remove_all alone would report
  // success with nothing removed.
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // a link to a folder is removed itself, never followed
    if (ec) return failed(Error(fmt::format("unlinkat {}: {}", path, ec.message())), "helpers - Remove Remove failed");
    return {};
  }
  if (::unlink(path.c_str()) != 0) return failed(os_error("remove", path, errno), "helpers - Remove Remove failed");
  return {};
}

}  // namespace manager::internal::helpers
