#pragma once
// Path helpers of the command line.

#include <string>
#include <sys/types.h>

namespace manager::cmd {

// The path made absolute: relative to the working folder; a leading "~/" stands for the home folder.
std::string absolute_path(const std::string& path);

// Joins a folder and a name with one "/" between them.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace manager::cmd
