#pragma once
// File-system helpers shared by the services.
#include <string>
#include <sys/types.h>

namespace tools::fsutil {

// Creates the folder and its missing parents with the mode (before the umask). Folders that exist already
// keep their mode and owner, so a log file under /tmp never changes /tmp. 0, or the errno of the failure
// (ENOTDIR when a part of the path is not a folder).
int MkdirAll(const std::string& path, mode_t mode);

}  // namespace tools::fsutil
