#pragma once
// Shared by the manager's command-line tests: where the built executable is, and a file's whole text.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace manager::cmd::testing {

// build/bin/manager of the build this test binary belongs to (found upwards from the test binary).
inline std::filesystem::path manager_binary() {
  namespace fs = std::filesystem;
  for (fs::path p = fs::read_symlink("/proc/self/exe").parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) return p / "bin" / "manager";
  }
  return {};
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace manager::cmd::testing
