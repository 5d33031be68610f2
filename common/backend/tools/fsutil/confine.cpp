#include "common/backend/tools/fsutil/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tools::fsutil {

using platform::fail;

platform::Result<std::vector<std::string>> CleanRelative(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return fail("path holds a NUL byte");
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= relative.size()) {
    std::size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    std::string_view part = relative.substr(i, j - i);
    if (part == "..") {
      if (out.empty()) return fail("path leaves its root");
      out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

namespace {
std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}
}  // namespace

platform::Result<std::string> CleanRelativeText(std::string_view relative) {
  auto parts = CleanRelative(relative);
  if (!parts) return std::unexpected(parts.error());
  return join(*parts);
}

platform::Result<std::string> Confine(const std::string& root, std::string_view relative) {
  auto rel = CleanRelativeText(relative);
  if (!rel) return std::unexpected(rel.error());
  if (rel->empty()) return root;
  std::string full = root;
  if (full.empty()) return *rel;
  if (full.back() != '/') full += '/';
  return full + *rel;
}

bool IsUnder(std::string_view relative, std::string_view prefix) {
  auto a = CleanRelative(relative);
  auto b = CleanRelative(prefix);
  if (!a || !b || b->size() > a->size()) return false;
  for (std::size_t i = 0; i < b->size(); ++i) {
    if ((*a)[i] != (*b)[i]) return false;
  }
  return true;
}

platform::Result<int> OpenBeneath(const std::string& root, std::string_view relative, int flags, mode_t mode,
                                  bool make_parents, mode_t dir_mode) {
  auto parts = CleanRelative(relative);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return fail("path names its root");
  int dir = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(fmt::format("open {}: {}", root, std::strerror(errno)));
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const char* name = (*parts)[i].c_str();
    int next = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make_parents) {
      if (::mkdirat(dir, name, dir_mode) != 0 && errno != EEXIST) {
        const int e = errno;
        ::close(dir);
        return fail(fmt::format("mkdir {}: {}", name, std::strerror(e)));
      }
      next = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int e = errno;
    ::close(dir);
    if (next < 0) return fail(fmt::format("open {}: {}", name, std::strerror(e)));
    dir = next;
  }
  int fd = ::openat(dir, parts->back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int e = errno;
  ::close(dir);
  if (fd < 0) return fail(fmt::format("open {}: {}", parts->back(), std::strerror(e)));
  return fd;
}

platform::Status MkdirBeneath(const std::string& root, std::string_view relative, mode_t mode) {
  auto parts = CleanRelative(relative);
  if (!parts) return std::unexpected(parts.error());
  int dir = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(fmt::format("open {}: {}", root, std::strerror(errno)));
  for (const auto& p : *parts) {
    if (::mkdirat(dir, p.c_str(), mode) != 0 && errno != EEXIST) {
      const int e = errno;
      ::close(dir);
      return fail(fmt::format("mkdir {}: {}", p, std::strerror(e)));
    }
    int next = ::openat(dir, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(dir);
    if (next < 0) return fail(fmt::format("open {}: {}", p, std::strerror(e)));
    dir = next;
  }
  ::close(dir);
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

File::~File() { close(); }

int File::close() {
  if (fd_ < 0) return 0;
  const int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

bool File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

platform::Result<std::string> File::read_all() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int CopyFd(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      off += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace tools::fsutil
