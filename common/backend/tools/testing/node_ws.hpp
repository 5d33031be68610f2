#pragma once
// Test support: Node.js scripts that talk WebSocket through npm "ws" 8, installed on first use into the
// script's folder. The script is written aside and renamed into place, so a node process started from an
// earlier copy never reads a half-written file.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tools::testing {

// Writes `text` as `dir/name` (installing ws into `dir` when it is missing) and returns the script's path.
inline std::filesystem::path node_ws_script(const std::filesystem::path& dir, const std::string& name,
                                            std::string_view text) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  if (!fs::exists(dir / "node_modules" / "ws")) {
    std::string cmd = "cd '" + dir.string() + "' && npm install --no-audit --no-fund --silent ws@8 >npm.log 2>&1";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("npm install ws@8 failed, see " + (dir / "npm.log").string());
  }
  const fs::path script = dir / name, fresh = dir / (name + "." + std::to_string(::getpid()));
  std::ofstream(fresh) << text;
  fs::rename(fresh, script);
  return script;
}

}  // namespace tools::testing
