#pragma once
// Shared by the manager's command-line tests: where the built executable is, and a file's whole text.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace manager::cmd::testing {

// build/bin/manager of the build this test binary belongs to (found upwards from the test binary).
inline std::filesystem::path manager_binary() { return ::tools::testing::built_binary("manager"); }

using ::tools::testing::slurp;

using Exit = ::tools::testing::Exit;

// Runs args (args[0] is the executable) with exactly env, standard output and error into the two files;
// a child still running after 60 s is killed and the test fails.
inline Exit run_child(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& out,
                      const std::filesystem::path& err) {
  ::tools::testing::TempDir dir;
  auto e = ::tools::testing::run_to_end(std::move(args), std::move(env), dir.path());
  std::ofstream(out, std::ios::binary) << e.out;
  std::ofstream(err, std::ios::binary) << e.err;
  return e;
}

}  // namespace manager::cmd::testing
