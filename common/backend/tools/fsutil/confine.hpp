#pragma once
// Confinement of client-given paths to a root folder.
//
//   auto full = Confine(root, "themes/../x/a.css");   // root + "/x/a.css"
//   auto bad = Confine(root, "../etc/passwd");        // error: leaves the root
//
// Rules:
// - The relative text is joined to the root and cleaned lexically: repeated separators and "." elements go,
//   each ".." takes back the element before it. A ".." with nothing left to take back leaves the root and is
//   refused; so is a NUL byte. A leading "/" is only a separator (the text stays below the root).
// - The check is component-wise on the cleaned text, never a string prefix ("/srv/a" does not hold "/srv/ab").
// - Nothing is read from the file system: a link below the root is not resolved here. Whoever opens the
//   result and must not follow links opens it with OpenBeneath.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/platform/error.hpp"

namespace tools::fsutil {

// The cleaned elements of a relative path ("a//./b/../c" -> {"a", "c"}); an error when it climbs out.
platform::Result<std::vector<std::string>> CleanRelative(std::string_view relative);

// The root joined with the cleaned relative path ("" or "." gives the root itself).
platform::Result<std::string> Confine(const std::string& root, std::string_view relative);

// The cleaned relative path joined by "/" ("" for the root itself).
platform::Result<std::string> CleanRelativeText(std::string_view relative);

// Whether the relative path, cleaned, is the path `prefix` (cleaned too) or lies below it.
bool IsUnder(std::string_view relative, std::string_view prefix);

// Opens root/relative without following a link at any element: each folder on the way is opened with
// O_NOFOLLOW relative to the one before it (missing ones made with `dir_mode` when `make_parents`), then the
// last element with `flags | O_NOFOLLOW | O_CLOEXEC` and `mode`. A link anywhere fails with ELOOP/ENOTDIR.
// The file descriptor, or the error naming the failing step.
platform::Result<int> OpenBeneath(const std::string& root, std::string_view relative, int flags, mode_t mode,
                                  bool make_parents, mode_t dir_mode = 0775);

// Makes root/relative and its missing parents as folders (`mode`), never through a link. Existing folders
// are kept as they are.
platform::Status MkdirBeneath(const std::string& root, std::string_view relative, mode_t mode);

// True when both paths name the same file (device and inode); false when either cannot be examined.
bool SameFile(const std::string& a, const std::string& b);

// An owned file descriptor, closed with the object.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now; the errno of a failed close, else 0.
  int close();
  // Writes all bytes; false (errno set) on failure.
  bool write_all(std::string_view bytes);
  // Reads the whole rest of the file.
  platform::Result<std::string> read_all();

 private:
  int fd_ = -1;
};

// Copies what is left of `from` into `to` through a fixed buffer; the errno of a failure, else 0.
int CopyFd(int from, int to);

}  // namespace tools::fsutil
