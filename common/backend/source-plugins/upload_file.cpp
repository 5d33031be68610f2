/*
 * Opens a path given from outside and hands back an owned descriptor once the file behind it has
 * proved to be a regular one inside a given folder. The path is checked twice: as a resolved name
 * before the open, and through the descriptor's own link after it. Reads then go through that
 * descriptor and never look the path up again.
 */
#include "common/backend/source-plugins/upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace source_plugins {

namespace {

using tools::platform::fail;

// The resolved form of p, or "" when it does not resolve.
std::string resolved(const std::string& p) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

// Both arguments must already be resolved, since this compares characters only. The byte after the
// root has to be a slash: with root "/u/a", "/u/a/x" passes, while "/u/ab/x" fails on 'b' and the
// root itself fails on length.
bool inside(const std::string& root, const std::string& p) {
  if (root == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > root.size() + 1 && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

}  // namespace

UploadFile& UploadFile::operator=(UploadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source gives up its descriptor, otherwise both destructors would close the same number.
    o.fd_ = -1;
  }
  return *this;
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UploadFile::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

tools::platform::Result<std::size_t> UploadFile::read(char* out, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, out, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    // A signal that interrupts the call is no failure; the read is simply tried again.
    if (errno != EINTR) return fail(std::string("read the file: ") + std::strerror(errno));
  }
}

tools::platform::Result<std::size_t> UploadFile::pread(char* out, std::size_t n, uint64_t offset) const {
  for (;;) {
    ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(std::string("read the file: ") + std::strerror(errno));
  }
}

tools::platform::Result<uint64_t> UploadFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(std::string("stat the file: ") + std::strerror(errno));
  return static_cast<uint64_t>(st.st_size);
}

tools::platform::Result<UploadFile> OpenInside(std::string_view folder, std::string_view path) {
  if (folder.empty()) return fail(kNoUploadFolder);
  if (path.empty()) return fail("no file given");
  const std::string root = resolved(std::string(folder));
  if (root.empty()) return fail(std::string(kNoUploadFolder) + ": the folder does not resolve");
  // Refused before anything is opened; the open descriptor is checked again below, so a path changed in
  // between does not get through either.
  const std::string target = resolved(std::string(path));
  // A missing file and one outside get the same answer: the plug-in tells nothing about other folders.
  if (target.empty()) return fail(kOutsideUploads);
  if (!inside(root, target)) return fail(kOutsideUploads);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW fails if the last
  // component, already resolved, has since become a link.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return fail(std::string("open the file: ") + std::strerror(errno));
  // From here the object owns the descriptor, so every early return below closes it.
  UploadFile file(fd);
  struct stat st {};
  // A folder can be opened read-only too, so this is where one is turned away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("the upload is not a regular file");
  char buf[PATH_MAX + 1];
  const std::string self = file.proc_path();
  ssize_t n = ::readlink(self.c_str(), buf, PATH_MAX);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (n <= 0 || !inside(root, std::string(buf, static_cast<std::size_t>(n)))) return fail(kOutsideUploads);
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted for the open alone; readers get an ordinary descriptor.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

tools::platform::Result<UploadFile> OpenUpload(std::string_view path) {
  const char* folder = std::getenv(kUploadFolderEnv);
  if (!folder || !*folder) return fail(kNoUploadFolder);
  return OpenInside(folder, path);
}

}  // namespace source_plugins
