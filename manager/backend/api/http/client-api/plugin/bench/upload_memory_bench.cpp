// Peak resident memory of the running manager (build/bin/manager, its own process, signed in as the
// administrator) for one 1 GiB plug-in data upload (PUT /api/v1/plugin/upload-file, one multipart file
// part), next to the reference measured in the same run: the manager's own peak over the same span for a
// 1 KiB upload. The client writes the body from a 1 MiB buffer. The manager's peak is reset before each
// upload (/proc/<pid>/clear_refs), so each figure is that upload's peak over the resident memory just
// before it; the 1 GiB upload keeps within 64 MiB of that.
//
//   build/bench/manager_plugin_upload_memory_bench   (build the manager target first; needs the servers)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "common/backend/tools/testing/peak_memory.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

using tools::testing::reset_peak;
using tools::testing::status_bytes;

// One upload of a file part of `bytes` bytes; the answer.
std::string upload(int port, const std::string& cookie, std::uint64_t bytes) {
  const std::string boundary = "kv-bench-boundary-7f3a";
  const std::string part_head = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.csv\"\r\n"
                                "Content-Type: text/csv\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string head = fmt::format(
      "PUT /api/v1/plugin/upload-file HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      cookie, boundary, part_head.size() + bytes + tail.size());
  std::string block(1 << 20, 'a');
  for (std::size_t i = 99; i < block.size(); i += 100) block[i] = '\n';
  return tools::testing::send_streamed(port, head + part_head, bytes, block, tail);
}

void BM_PluginUpload1GiBPeak(benchmark::State& state) {
  manager::cmd::testing::SharedManager m("plugin-upload-bench");
  if (!m.ready()) return state.SkipWithError(("the manager did not start: " + m.output()).c_str());
  const std::string cookie = m.admin_cookie();
  if (cookie.empty()) return state.SkipWithError(("log-in failed: " + m.login_error()).c_str());
  const pid_t pid = [&] {
    // The process the shared manager runs: the one whose command line is build/bin/manager in its folder.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      auto cwd = std::filesystem::read_symlink(e.path() / "cwd", ec);
      auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (!ec && cwd == m.dir() && exe.filename() == "manager") return static_cast<pid_t>(std::stoi(name));
    }
    return pid_t{0};
  }();
  if (pid == 0) return state.SkipWithError("the manager's process was not found");
  auto measure = [&](std::uint64_t bytes, double& growth) {
    if (!reset_peak(pid)) return std::string("cannot reset the manager's peak (/proc/<pid>/clear_refs)");
    const double before = status_bytes(pid, "VmRSS");
    auto answer = upload(m.port(), cookie, bytes);
    growth = status_bytes(pid, "VmHWM") - before;
    if (!answer.starts_with("HTTP/1.1 200")) return "unexpected answer: " + answer.substr(0, 300);
    // The stored file, removed at once (the temporary area would keep it 12 hours).
    auto at = answer.find("\"absolute_path\":\"");
    if (at != std::string::npos) {
      at += 17;
      const std::string path = answer.substr(at, answer.find('"', at) - at);
      std::error_code ec;
      if (std::filesystem::file_size(path, ec) != bytes) return "the stored file has another size: " + path;
      std::filesystem::remove(path, ec);
    }
    return std::string();
  };
  for (auto _ : state) {
    double reference = 0, big = 0;
    if (auto e = measure(1024, reference); !e.empty()) return state.SkipWithError(e.c_str());
    if (auto e = measure(std::uint64_t(1) << 30, big); !e.empty()) return state.SkipWithError(e.c_str());
    state.counters["reference_1KiB_growth_MiB"] = reference / kMiB;
    state.counters["upload_1GiB_growth_MiB"] = big / kMiB;
    state.counters["idle_MiB"] = status_bytes(pid, "VmRSS") / kMiB;
    state.counters["growth_per_body"] = big / 1073741824.0;
    state.counters["within_64MiB"] = big <= 64 * kMiB ? 1 : 0;
  }
}
BENCHMARK(BM_PluginUpload1GiBPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
