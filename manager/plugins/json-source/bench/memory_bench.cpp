// Peak resident memory of xml-source and json-source loading layout files of 50 MB and 200 MB (10 columns),
// each file in a fresh plug-in process, the chunks pushed to a receiver that counts and drops them. Both
// read their file as a stream, so the larger file's peak stays within 8 MiB of the smaller one's.
//
//   build/bench/file_sources_memory_bench

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>

#include "common/backend/source-plugins/plugin_test_support.hpp"
#include "common/backend/source-plugins/upload_file.hpp"
#include "common/backend/tools/testing/ctx.hpp"

// Handed to the plug-in process so that it sees the upload folder set just before the start.
extern char** environ;

namespace {

using source_plugins::testing::CoreServer;
using source_plugins::testing::Receiver;

// Columns with an even number hold bigint values and those with an odd number texts, in both file
// forms.
constexpr int kColumns = 10;

// Counts the rows and keeps nothing.
class Counter : public Receiver {
 public:
  using Receiver::Receiver;
  std::atomic<int64_t> rows{0};
  tools::platform::Result<bool> PushData(service::CoreTransportPushDataRequest r) override {
    rows += static_cast<int64_t>(r.Rows.size());
    // An Error ends the load too; without it the benchmark would wait for done forever.
    if (r.Complete || r.Error) done = true;
    return r.Complete;
  }
};

// Writes whole rows until the size is reached, so the file exceeds bytes by less than one row plus
// the closing text. In row 3, columns 0, 1 and 2 hold 0, "text 3" and 6.
std::string write_file(const std::string& path, bool xml, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string head, row;
  if (xml) {
    head = "<data><columns>";
    for (int c = 0; c < kColumns; ++c) head += "<item>c" + std::to_string(c) + "</item>";
    head += "</columns><field_types>";
    for (int c = 0; c < kColumns; ++c) head += c % 2 ? "<item>text</item>" : "<item>bigint</item>";
    head += "</field_types><items>";
  } else {
    head = "{\"columns\": [";
    for (int c = 0; c < kColumns; ++c) head += (c ? ",\"c" : "\"c") + std::to_string(c) + "\"";
    head += "], \"field_types\": [";
    for (int c = 0; c < kColumns; ++c) head += std::string(c ? "," : "") + (c % 2 ? "\"text\"" : "\"bigint\"");
    head += "], \"items\": [";
  }
  out << head;
  std::size_t written = head.size();
  for (int64_t i = 0; written < bytes; ++i) {
    row.clear();
    if (xml) {
      row = "<item>";
      for (int c = 0; c < kColumns; ++c)
        row += c % 2 ? "<field>text " + std::to_string(i) + "</field>" : "<field>" + std::to_string(i * c) + "</field>";
      row += "</item>";
    } else {
      // The comma goes before each record but the first, so none is left hanging before the
      // closing bracket.
      row = i ? ",{" : "{";
      for (int c = 0; c < kColumns; ++c)
        row += (c ? ",\"c" : "\"c") + std::to_string(c) +
               (c % 2 ? "\":\"text " + std::to_string(i) + "\"" : "\":" + std::to_string(i * c));
      row += "}";
    }
    out << row;
    written += row.size();
  }
  out << (xml ? "</items></data>" : "]}");
  return path;
}

// Reads the kernel's high-water mark of resident memory. stol skips the blanks after the label and
// stops at the unit. The result is 0 when the line is not found, so the process must still be
// alive.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Carries the peaks from the benchmarks to main, keyed by plug-in and size, such as
// "xml-source/50".
std::map<std::string, double>& peaks() {
  static std::map<std::string, double> p;
  return p;
}

// One load of a file of `mb` megabytes by a fresh plug-in; reports the plug-in's peak.
void BM_LoadPeak(benchmark::State& state, const char* plugin, bool xml) {
  const auto mb = static_cast<std::size_t>(state.range(0));
  service::test_plugin::TempDir uploads, dir;
  // The shift by 20 multiplies by 1048576, so 50 gives 52428800 bytes.
  const auto file = write_file(uploads.file("layout"), xml, mb << 20);
  ::setenv(source_plugins::kUploadFolderEnv, uploads.path().c_str(), 1);
  const std::string exe = source_plugins::testing::executable(plugin), sock = dir.file("p.sock");
  std::vector<std::string> argv{exe, "run", "--network", "unix", "--address", sock, "--name", plugin};
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must stay unchanged until the process has
  // started. The null ends the list, as posix_spawn requires.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    state.SkipWithError("plug-in not started");
    return;
  }
  auto client = source_plugins::testing::dial_when_listening(sock);
  auto receiver = std::make_shared<Counter>(dir.file("CORE.sock"));
  CoreServer core(receiver);
  std::vector<service::ColumnInfo> cols;
  for (int c = 0; c < kColumns; ++c) cols.push_back({"c" + std::to_string(c), std::to_string(c), "", {}});
  // done is not set back between passes, so this loop fits just the single iteration the
  // benchmarks are registered with.
  for (auto _ : state) {
    auto req = core.load_with({}, {{"file", file, {}}}, 1000);
    // The columns are named c0 to c9 like those in the file, with their positions as row keys.
    req.Columns = cols;
    // A plug-in that never listened leaves no client; that becomes an ordinary failure here, and
    // the process is still killed below.
    auto st = client ? client->call<std::string>(::tools::testing::test_ctx(), std::string(plugin) + ".LoadData", req)
                     : tools::platform::Result<std::string>(tools::platform::fail("no plug-in"));
    if (!st) {
      state.SkipWithError(st.error().what().c_str());
      break;
    }
    while (!receiver->done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken after the load has ended and before the kill, while the process still has its status
  // entry. KiB divided by 1024 gives MiB.
  const double peak = static_cast<double>(peak_kib(pid)) / 1024.0;
  state.counters["plugin_peak_MiB"] = peak;
  state.counters["rows"] = static_cast<double>(receiver->rows.load());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mb << 20)));
  peaks()[std::string(plugin) + "/" + std::to_string(mb)] = peak;
  ::kill(pid, SIGKILL);
  // Waiting collects the killed child, so no zombie stays behind for the next run.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The work is done in another process, so real time is measured; this process's CPU time would
// leave most of it out.
BENCHMARK_CAPTURE(BM_LoadPeak, xml, "xml-source", true)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LoadPeak, json, "json-source", false)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* p : {"xml-source", "json-source"}) {
    auto& m = peaks();
    const std::string name(p);
    // A benchmark filter or a failed start can leave a size out; the difference is printed only
    // when both peaks exist.
    if (m.count(name + "/50") && m.count(name + "/200"))
      std::printf("%s peak 200 MB - 50 MB: %.1f MiB (target <= 8)\n", p, m[name + "/200"] - m[name + "/50"]);
  }
  return 0;
}
