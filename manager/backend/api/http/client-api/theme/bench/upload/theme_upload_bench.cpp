// Memory of the running manager while a 500 MB file is uploaded to POST /api/v1/themes/upload and while an
// archive of that size is posted to POST /api/v1/themes/import, each as a super user. The reference is the
// same process idle just before (its resident set), measured in the same run; the peak is the resident
// high-water mark from that moment (reset through /proc/<pid>/clear_refs).
//
//   idle_mib            resident set of the idle manager
//   upload_peak_mib     high-water mark during the upload
//   upload_growth_mib   upload_peak_mib - idle_mib (target <= 64)
//   import_peak_mib, import_growth_mib   the same for the import (target <= 64)
//   ratio               upload_peak_mib / idle_mib
//
// Needs the shared servers (scripts/servers.sh start) and build/bin/manager. KV_BENCH_UPLOAD_MB: upload size.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/peak_memory.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A value of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, const std::string& key) { return ::tools::testing::status_bytes(pid, key) / 1048576.0; }

using ::tools::testing::reset_peak;

// A file of `bytes` bytes: a run of a pattern that deflates little (made once, then repeated).
void write_file(const fs::path& p, std::size_t bytes) {
  std::string block(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), block.size());
}

// An archive of one stored (not compressed) entry holding the file: as large as the file.
void write_stored_zip(const fs::path& p, const fs::path& content, std::size_t bytes) {
  auto le = [](std::string& o, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::string name = "a.ttf";
  std::string head;
  le(head, 0x04034b50, 4), le(head, 20, 2), le(head, 0, 2), le(head, 0, 2), le(head, 0, 4), le(head, 0, 4);
  le(head, bytes, 4), le(head, bytes, 4), le(head, name.size(), 2), le(head, 0, 2);
  head += name;
  std::string central;
  le(central, 0x02014b50, 4), le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
  le(central, 0, 4), le(central, 0, 4), le(central, bytes, 4), le(central, bytes, 4), le(central, name.size(), 2);
  le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 4), le(central, 0, 4);
  central += name;
  const std::uint64_t at = head.size() + bytes;
  std::string end;
  le(end, 0x06054b50, 4), le(end, 0, 2), le(end, 0, 2), le(end, 1, 2), le(end, 1, 2), le(end, central.size(), 4);
  le(end, at, 4), le(end, 0, 2);
  std::ofstream out(p, std::ios::binary);
  out << head;
  std::ifstream in(content, std::ios::binary);
  out << in.rdbuf();
  out << central << end;
}

void ThemeUploadMemoryVersusIdle(benchmark::State& state) {
  const char* mb = std::getenv("KV_BENCH_UPLOAD_MB");
  const std::size_t bytes = static_cast<std::size_t>(mb && *mb ? std::atol(mb) : 500) << 20;
  manager::cmd::testing::OwnManager own;
  auto& manager = own.process;
  const fs::path d = own.dir.path();
  const int port = own.port;
  if (!manager.wait_ready(port)) return state.SkipWithError("manager did not start");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  ::tools::http_client::ClientSettings cs;
  cs.timeout = 600s;
  ::tools::http_client::Client client(cs);
  auto login = client.send_json(::tools::platform::Ctx(), "POST", base + "/auth/api/login",
                                {{"username", "admin"}, {"password", "pxt580"}});
  if (!login || login->status != 200) return state.SkipWithError("log-in failed");
  const std::string token = nlohmann::json::parse(login->body).value("access_token", "");

  const fs::path file = d / "upload.bin", archive = d / "theme.zip";
  write_file(file, bytes);
  write_stored_zip(archive, file, bytes);
  auto post = [&](const std::string& route, const fs::path& body, const std::string& name) {
    ::tools::http_client::Request req;
    req.method = "POST";
    req.url = base + route;
    req.headers.add("Authorization", "Bearer " + token);
    req.headers.add("Content-Type", "multipart/form-data; boundary=kvbench");
    req.body_file = std::make_shared<const ::tools::http_client::BodyFile>(::tools::http_client::BodyFile{
        .head = "--kvbench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
        .path = body.string(),
        .tail = "\r\n--kvbench--\r\n"});
    return client.Do(::tools::platform::Ctx(), std::move(req));
  };

  for (auto _ : state) {
    std::this_thread::sleep_for(1s);
    const pid_t pid = manager.pid();
    const double idle = status_mib(pid, "VmRSS");
    if (!reset_peak(pid)) return state.SkipWithError("cannot reset the high-water mark");
    auto up = post("/themes/upload", file, "font.ttf");
    if (!up || up->status != 200) return state.SkipWithError("the upload failed");
    const double upload_peak = status_mib(pid, "VmHWM");
    const double before_import = status_mib(pid, "VmRSS");
    reset_peak(pid);
    auto im = post("/themes/import", archive, "theme.zip");
    if (!im) return state.SkipWithError("the import failed");
    const double import_peak = status_mib(pid, "VmHWM");
    state.counters["idle_mib"] = idle;
    state.counters["upload_peak_mib"] = upload_peak;
    state.counters["upload_growth_mib"] = upload_peak - idle;
    state.counters["import_peak_mib"] = import_peak;
    state.counters["import_growth_mib"] = import_peak - before_import;
    state.counters["ratio"] = upload_peak / idle;
    std::printf(
        "idle %.1f MiB; %zu MB upload: peak %.1f MiB (+%.1f, target <= 64); import (status %d): peak %.1f MiB "
        "(+%.1f, target <= 64)\n",
        idle, bytes >> 20, upload_peak, upload_peak - idle, im->status, import_peak, import_peak - before_import);
  }
}

BENCHMARK(ThemeUploadMemoryVersusIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
