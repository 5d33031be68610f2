// The cleaner's pass over 100,000 files (half older than 24 h, in 100 folders) next to
// `find ROOT -type f -mmin +1440 -delete` on an identical copy, in the same run. Reports both rates in
// files looked at per second and their ratio (cleaner / find).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "manager/backend/internal/tools/background-tasks/clear_tmp_job.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using manager::internal::tools::background_tasks::ClearTmpJob;

namespace {

// 100 folders of 1,000 files make the 100,000 files that both rates are computed from.
constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;

// Starts from an empty root each time. Even-numbered files are set back 48 hours and odd ones keep
// the current time, so each folder holds 500 of each and a correct pass leaves 50,000 files.
void make_tree(const fs::path& root) {
  fs::remove_all(root);
  const auto old_t = system_clock::to_time_t(system_clock::now() - hours(48));
  const timespec old_ts[2] = {{old_t, 0}, {old_t, 0}};
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kPerFolder; ++f) {
      std::string p = (dir / ("f" + std::to_string(f))).string();
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)::write(fd, "x", 1);
        // Must come after the write, which would otherwise set the modification time back to now.
        if (f % 2 == 0) ::futimens(fd, old_ts);
        ::close(fd);
      }
    }
  }
}

std::size_t count_files(const fs::path& root) {
  std::size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
  return n;
}

void BM_CleanerVersusFind(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / ("kv-clean-bench-" + std::to_string(::getpid()));
  const fs::path a = base / "cleaner", b = base / "find";
  double cleaner_rate = 0, find_rate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    make_tree(a);
    // The target must not exist: cp would then place the copy inside it, as find/cleaner, instead
    // of making find the copy itself.
    fs::remove_all(b);
    // The -a option keeps modification times; with a plain copy every file would look new and find
    // would delete nothing.
    std::system(("cp -a '" + a.string() + "' '" + b.string() + "'").c_str());
    const double files = double(kFolders) * kPerFolder;
    ::sync();  // both passes start with the creation written out
    state.ResumeTiming();

    // The library's timer spans both passes together, so each one is timed separately with
    // steady_clock.
    auto t0 = steady_clock::now();
    ClearTmpJob job(a.string(), std::make_shared<::tools::platform::SystemClock>(), {});
    job.Do(::tools::platform::Ctx());
    auto t1 = steady_clock::now();
    std::string cmd = "find '" + b.string() + "' -type f -mmin +1440 -delete";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
    auto t2 = steady_clock::now();

    state.PauseTiming();
    cleaner_rate = files / duration<double>(t1 - t0).count();
    find_rate = files / duration<double>(t2 - t1).count();
    // Equal counts alone would also hold if neither pass removed anything (100,000 on both sides),
    // so the count is checked against 50,000 too.
    if (count_files(a) != count_files(b) || count_files(a) != std::size_t(files / 2)) {
      state.SkipWithError("the two trees differ after the pass");
    }
    state.ResumeTiming();
  }
  fs::remove_all(base);
  state.counters["cleaner_files_per_s"] = cleaner_rate;
  state.counters["find_files_per_s"] = find_rate;
  // Above 1 means the cleaner was faster.
  state.counters["ratio"] = cleaner_rate / find_rate;
}

}  // namespace

// One iteration is fixed because each one rebuilds and copies the whole tree.
BENCHMARK(BM_CleanerVersusFind)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
