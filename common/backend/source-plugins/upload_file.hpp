#pragma once
// The files a file plug-in reads are the manager's uploads: the manager hands its upload folder to every
// plug-in in the environment (kUploadFolderEnv), and a plug-in opens a "file" value only when it resolves,
// symbolic links and ".." followed, to a regular file inside that folder. Without the folder nothing is
// opened. Errors never quote the path.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace source_plugins {

inline constexpr const char* kUploadFolderEnv = "KV_PLUGIN_UPLOAD_DIR";
inline constexpr const char* kOutsideUploads = "the file is not in the upload folder";
inline constexpr const char* kNoUploadFolder = "the plug-in has no upload folder";

// An open, read-only upload (the descriptor is closed with the object).
class UploadFile {
 public:
  UploadFile() = default;
  explicit UploadFile(int fd) : fd_(fd) {}
  UploadFile(UploadFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UploadFile& operator=(UploadFile&& o) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile();

  int fd() const { return fd_; }
  // The descriptor's name for libraries that open by path ("/proc/self/fd/N"): the same file, whatever
  // happens to the path meanwhile.
  std::string proc_path() const;
  // Reads up to n bytes; 0 at the end; an error fails.
  tools::platform::Result<std::size_t> read(char* out, std::size_t n);
  // Reads from the given offset without moving the descriptor.
  tools::platform::Result<std::size_t> pread(char* out, std::size_t n, uint64_t offset) const;
  tools::platform::Result<uint64_t> size() const;

 private:
  int fd_ = -1;
};

// Opens `path` when it lies inside `folder` (both resolved), else fails.
tools::platform::Result<UploadFile> OpenInside(std::string_view folder, std::string_view path);
// OpenInside the folder named by kUploadFolderEnv; fails with kNoUploadFolder when it is unset or empty.
tools::platform::Result<UploadFile> OpenUpload(std::string_view path);

}  // namespace source_plugins
