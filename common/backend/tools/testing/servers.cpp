#include "common/backend/tools/testing/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <fmt/format.h>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace tools::testing {

namespace {
int env_port(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int p = std::atoi(v);
  return p > 0 && p < 65536 ? p : fallback;
}
}  // namespace

namespace {
bool bindable(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Test processes run side by side and each picks its ports at random: a port one of them picked may stay
// unbound for seconds (a service still starting), so each pick is also claimed across processes by an
// exclusive lock on a file named after it, held until this process ends (the kernel drops it then).
bool claim(int port) {
  static std::set<int> claimed;  // under the caller's lock
  if (claimed.contains(port)) return true;
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto d = std::filesystem::temp_directory_path(ec) / "kv-test-ports";
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no shared folder: the bind check alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  claimed.insert(port);
  return true;  // the descriptor stays open: the claim lasts as long as the process
}

// The low end of the kernel's ephemeral port range (32768 when it cannot be read).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 0 ? low : 32768;
}
}  // namespace

int free_port_block(int n) {
  constexpr int kLowest = 10000;
  const int top = std::max(ephemeral_low(), kLowest + 2 * n);  // one past the last usable port
  static std::mt19937 rng{std::random_device{}() ^ static_cast<unsigned>(getpid())};
  static std::mutex mu;
  static std::set<int> handed_out;  // a test may ask for several ports before it binds any
  std::lock_guard l(mu);
  std::uniform_int_distribution<int> pick(kLowest, top - n);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = pick(rng);
    bool all = true;
    for (int p = first; p < first + n && all; ++p) all = !handed_out.contains(p) && bindable(p);
    if (!all) continue;
    for (int p = first; p < first + n && all; ++p) all = claim(p);
    if (!all) continue;  // the ports claimed before the refusal stay this process's, for a later pick
    for (int p = first; p < first + n; ++p) handed_out.insert(p);
    return first;
  }
  return 0;
}

int free_port() { return free_port_block(1); }

int pg_port() { return env_port("KV_PG_PORT", 55432); }
int redis_port() { return env_port("KV_REDIS_PORT", 56379); }
int mariadb_port() { return env_port("KV_MARIADB_PORT", 53306); }
int rabbit_port() { return env_port("KV_RABBIT_PORT", 55672); }
int clickhouse_http_port() { return env_port("KV_CLICKHOUSE_HTTP_PORT", 58123); }

std::string amqp_url() { return fmt::format("amqp://guest:guest@{}:{}/", kHost, rabbit_port()); }
std::string clickhouse_url() { return fmt::format("http://{}:{}", kHost, clickhouse_http_port()); }

std::string unique_name(std::string_view prefix) {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 20));
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(prefix);
  s += '_';
  for (int i = 0; i < 12; ++i) s += alphabet[rng() % 36];
  return s;
}

void server_unavailable(std::string_view server, std::string_view script_name, int port, std::string_view detail) {
  std::string msg = fmt::format("{} is not reachable on {}:{} ({}); start it with scripts/servers.sh start {}", server,
                                kHost, port, detail, script_name);
  ADD_FAILURE() << msg;
  throw ServerUnavailable(msg);
}

}  // namespace tools::testing
