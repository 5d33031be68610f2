#pragma once
// Copying and removing files and folder trees (file storage, themes).

#include <functional>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::helpers {

// Where the copies' lines about failed closes go (the caller's application log).
using ErrorLog = std::function<void(const std::string&)>;

// Copies a file or a folder tree: "helpers - Copy Stat failed", "... CopyDir failed", "... CopyFile failed".
tools::platform::Status Copy(const std::string& src, const std::string& dst, const ErrorLog& log);

// Copies a folder tree: the destination and its missing parents get the source's permission bits (an
// existing folder is kept); entries are copied in listing order and the first failure ends the copy.
// Symbolic links are not followed as folders: they are copied as files, read through the link.
// A destination inside the source is refused.
tools::platform::Status CopyDir(const std::string& src, const std::string& dst, const ErrorLog& log);

// Copies one file's content into the destination (created with 0666 before the umask, or truncated).
// The source is opened first, so a missing source leaves no destination behind; a destination this call
// created is removed again when the copy fails.
tools::platform::Status CopyFile(const std::string& src, const std::string& dst, const ErrorLog& log);

// Removes a file, or a folder with everything in it: "helpers - Remove Stat failed" (also for a
// missing path), "helpers - Remove Remove failed".
tools::platform::Status Remove(const std::string& path);

}  // namespace manager::internal::helpers
