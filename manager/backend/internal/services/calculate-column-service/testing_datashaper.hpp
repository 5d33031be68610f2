#pragma once
// The datashaper executable started as a child process on a loopback port, found through a registry of its
// own, for the tests of this folder.
//
//   testing::RealDatashaper ds;          // ds.up once its health check answered
//   auto svc = ...(ds.client);           // the toolkit's datashaper client, through the registry
//   ds.stop();                           // later calls fail as an unreachable datashaper does (502)

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace manager::internal::services::calculate_column_service::testing {

namespace fs = std::filesystem;
namespace ds = ::tools::remote::datashaper_client;
namespace gw = ::tools::remote::gateway_client::testing;
using nlohmann::json;
using namespace std::chrono_literals;

inline std::string python() {
  if (const char* src = std::getenv("KV_SOURCE_DIR")) {
    fs::path venv = fs::path(src) / "build/third/datashaper-venv/bin/python";
    if (fs::exists(venv)) return venv.string();
  }
  return "/usr/bin/python3";
}

// The datashaper executable on a loopback port, found through a registry of its own; py_script holds
// settings of its script section beside the interpreter (call_timeout_sec, max_answer_mb, ...).
struct RealDatashaper {
  explicit RealDatashaper(const json& py_script = json::object()) {
    const int port = ::tools::testing::free_port();
    const int daemons = ::tools::testing::free_port_block(10);
    url = "http://127.0.0.1:" + std::to_string(port);
    json cfg = {{"http", {{"port", port}}},
                {"discovery", {{"url", registry.address()}}},
                {"module", {{"back_url", url}}},
                {"log", {{"path", (dir.path() / "datashaper.log").string()}}},
                {"py_script", {{"python_path", python()}}}};
    cfg["py_script"].update(py_script);
    std::ofstream(dir.path() / "config.json") << cfg.dump();
    child = std::make_unique<::tools::testing::Child>(
        std::vector<std::string>{::tools::testing::built_binary("datashaper").string(), "run", "--config",
                                 (dir.path() / "config.json").string()},
        ::tools::testing::environment_without(
            "KESTROVANE_", {{"KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MIN", std::to_string(daemons)},
                            {"KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MAX", std::to_string(daemons + 9)}}),
        dir.path());
    ::tools::http_client::Client http;
    for (int i = 0; i < 300 && !up; ++i) {
      auto r = http.get(::tools::platform::Ctx().with_timeout(1s), url + "/api/health-check");
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    registry.set("datashaper", url);
    client =
        ds::NewClient(gw::TestHTTP(), gw::TestGatewayClient(registry, gw::TestHTTP()), "manager", gw::FastOptions());
  }
  ~RealDatashaper() { stop(); }
  void stop() {
    if (stopped) return;
    stopped = true;
    child->signal(SIGTERM);
    child->wait();
  }

  ::tools::testing::TempDir dir;
  gw::FakeGateway registry;
  std::string url;
  std::unique_ptr<::tools::testing::Child> child;
  bool up = false;
  bool stopped = false;
  ds::InterfacePtr client;
};

}  // namespace manager::internal::services::calculate_column_service::testing
