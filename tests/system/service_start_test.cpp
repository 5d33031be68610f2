// Each service's `run` as scripts/run.sh starts one service (`scripts/run.sh SERVICE run`), with a run folder,
// ports, databases, Redis indexes and a broker virtual host of this test's own: started on a port another
// process holds it ends with a status other than 0, its reason logged once and no "listening" line; stopped by
// SIGTERM at any moment of its start-up it ends in order with status 0. Once their own cases are done, the
// gateway and the manager keep running for the others' (registrations, the manager's WebSocket through the
// gateway, mirror resynchronisations).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "tests/system/run_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace tt = tools::testing;
using namespace std::chrono_literals;
using tools::platform::Ctx;

using tests_system::HeldPort;
using tests_system::kServices;
using tests_system::source_dir;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// True when the process's main thread blocks SIGINT and SIGTERM (the kit's first step of `run`) and it is
// the service's program (no longer the script that execs it).
bool blocks_stop_signals(pid_t pid, const std::string& service) {
  std::error_code ec;
  auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec || exe.filename() != service) return false;
  std::istringstream status(tt::slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    auto mask = std::stoull(line.substr(7), nullptr, 16);
    const auto want = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    return (mask & want) == want;
  }
  return false;
}

class ServiceStart : public tests_system::RunFixture {
 protected:
  ServiceStart() : RunFixture("kvstart") {}
  // The service's own log files (logs/<service>.log, .out, -system.log; logkeeper's in its repository; the
  // renderer's browser driver's).
  std::vector<fs::path> logs_of(const std::string& service) const {
    std::vector<fs::path> out;
    for (const auto& f : tt::files_under(run_dir_)) {
      const fs::path p = run_dir_ / f;
      const std::string name = p.filename().string();
      const bool own = name.starts_with(service + ".") || name.starts_with(service + "-") ||
                       (service == "renderer" && name.starts_with("chromedriver"));
      if (own && (p.extension() == ".log" || p.extension() == ".out")) out.push_back(p);
    }
    return out;
  }
  std::unique_ptr<tt::Child> start(const std::string& service) {
    // Each start's lines alone: the service's logs of the start before are removed.
    for (const auto& p : logs_of(service)) fs::remove(p);
    const fs::path out = dir_.path() / "out" / tt::unique_name(service);
    fs::create_directories(out);
    return std::make_unique<tt::Child>(
        std::vector<std::string>{(source_dir() / "scripts/run.sh").string(), service, "run"}, run_env(), out);
  }
  // What the start wrote, one text per place: standard output, standard error, each log file (a service may
  // write the same line to its log file and to standard error).
  std::vector<std::string> texts_of(const tt::Child& c, const std::string& service) const {
    std::vector<std::string> all{c.out_text(), c.err_text()};
    for (const auto& p : logs_of(service)) all.push_back(tt::slurp(p));
    return all;
  }
  std::string text_of(const tt::Child& c, const std::string& service) const {
    std::string all;
    for (const auto& t : texts_of(c, service)) all += t;
    return all;
  }
  bool answers(const std::string& service) {
    auto r = http_.send(Ctx().with_timeout(5s), "GET", health_url(service), "", "");
    return r && r->status == 200;
  }
  // True once the service's own process has registered: the gateway registers itself in its list (a name
  // the list kept from an earlier start counts once this process answers), the others log the registry's
  // success.
  bool registered(tt::Child& c, const std::string& service) {
    if (!blocks_stop_signals(c.pid(), service) || !answers(service)) return false;
    if (service != "gateway") return lower(text_of(c, service)).find("registry success") != std::string::npos;
    auto r = http_.send(Ctx().with_timeout(5s), "GET", health_url("gateway"), "", "");
    return r && r->status == 200 && r->body.find("\"gateway\"") != std::string::npos;
  }
  std::string health_url(const std::string& service) const {
    return fmt::format("http://127.0.0.1:{}{}", ports_.at(service),
                       service == "gateway" ? "/proxy/gateway/api/v1/discovery" : "/api/health-check");
  }
  // Waits (bounded) for the moment; false when the process ended first or the bound passed.
  bool wait_for(tt::Child& c, const std::function<bool()>& moment) {
    for (int i = 0; i < 9000; ++i) {  // three minutes at least: a sanitizer build starts slowly
      if (moment()) return true;
      if (::kill(c.pid(), 0) != 0) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(ServiceStart, TakenPortFailsOnceAndStopDuringStartUpIsOrderly) {
  ASSERT_NE(script_ports_, 0);
  // Once its own cases are done, each of the two keeps running for the services after it.
  std::map<std::string, std::unique_ptr<tt::Child>> companions;
  for (const auto& service : kServices) {
    SCOPED_TRACE(service);
    for (const std::string needed : {"gateway", "manager"}) {
      if (service == needed || companions.contains(needed) ||
          std::find(kServices.begin(), kServices.end(), needed) >
              std::find(kServices.begin(), kServices.end(), service))
        continue;
      auto c = start(needed);
      ASSERT_TRUE(wait_for(*c, [&] { return registered(*c, needed); })) << text_of(*c, needed);
      companions[needed] = std::move(c);
    }
    // Another process holds the port: a status other than 0, the reason once, no "listening" line.
    {
      HeldPort held(ports_.at(service));
      ASSERT_TRUE(held.ok());
      auto c = start(service);
      auto status = c->wait_for(180s);
      ASSERT_TRUE(status.has_value()) << "still running on a taken port\n" << text_of(*c, service);
      const std::string text = text_of(*c, service);
      EXPECT_NE(*status, 0) << text;
      std::size_t most = 0;
      for (const auto& t : texts_of(*c, service)) most = std::max(most, count_of(lower(t), "address already in use"));
      EXPECT_EQ(most, 1u) << text;
      EXPECT_EQ(count_of(text, "HTTP server listening"), 0u) << text;
    }

    // SIGTERM at five moments of the start-up: each an orderly stop with status 0, nothing logged as an error.
    struct Moment {
      const char* name;
      std::function<bool(tt::Child&)> reached;
    };
    const std::vector<Moment> moments = {
        {"stop signals blocked", [&](tt::Child& c) { return blocks_stop_signals(c.pid(), service); }},
        {"first line of the run",
         [&, before = std::string::npos](tt::Child& c) mutable {
           // What the script and the migration wrote comes first: the run's own line follows (a start-up
           // that was over before the first look has written it).
           if (!blocks_stop_signals(c.pid(), service)) return false;
           const auto size = text_of(c, service).size();
           if (before == std::string::npos) before = size;
           return size > before || answers(service);
         }},
        {"port listens",
         [&](tt::Child& c) { return blocks_stop_signals(c.pid(), service) && port_accepts(ports_.at(service)); }},
        {"health check answers",
         [&](tt::Child& c) { return blocks_stop_signals(c.pid(), service) && answers(service); }},
        {"registered", [&](tt::Child& c) { return registered(c, service); }},
    };
    for (const auto& m : moments) {
      SCOPED_TRACE(m.name);
      auto c = start(service);
      ASSERT_TRUE(wait_for(*c, [&] { return m.reached(*c); })) << "never reached\n" << text_of(*c, service);
      ASSERT_TRUE(c->signal(SIGTERM));
      auto status = c->wait_for(120s);
      ASSERT_TRUE(status.has_value()) << "no end after SIGTERM\n" << text_of(*c, service);
      const std::string text = text_of(*c, service);
      EXPECT_EQ(*status, 0) << text;
      for (const char* level : {"fatal", "error"}) {
        EXPECT_EQ(lower(text).find(fmt::format("level={}", level)), std::string::npos) << text;
        EXPECT_EQ(lower(text).find(fmt::format("level\":\"{}\"", level)), std::string::npos) << text;
      }
    }
  }
  // The manager first, then the gateway.
  for (const std::string name : {"manager", "gateway"}) {
    ASSERT_TRUE(companions.contains(name));
    ASSERT_TRUE(companions[name]->signal(SIGTERM));
    EXPECT_EQ(companions[name]->wait(120s), 0) << text_of(*companions[name], name);
  }
}

}  // namespace
