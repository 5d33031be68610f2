#include "common/backend/tools/fsutil/fsutil.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tools::fsutil {

int MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (path.empty()) return ENOENT;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int err = errno;
      if (err != EEXIST) return err;
      if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
    }
  }
  return 0;
}

}  // namespace tools::fsutil
