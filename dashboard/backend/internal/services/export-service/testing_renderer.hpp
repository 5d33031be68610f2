#pragma once
// The renderer executable as a test runs it (`run`, a child process): a port of its own and one for its
// browser driver, one warm browser, the shared broker, its logs under the test's folder.
//
//   RunningRenderer renderer(dir.path());
//   ASSERT_TRUE(renderer.Started()) << renderer.output();
//   gateway.set("renderer", renderer.url());

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace dashboard::internal::services::export_service::testing {

class RunningRenderer {
 public:
  explicit RunningRenderer(const std::filesystem::path& dir) : port_(::tools::testing::free_port()) {
    const std::string back = "http://127.0.0.1:" + std::to_string(port_);
    nlohmann::json cfg = {{"http", {{"port", port_}}},
                          {"discovery", {{"url", "http://127.0.0.1:" + std::to_string(::tools::testing::free_port())}}},
                          {"module", {{"back_url", back}}},
                          {"rabbit_mq",
                           {{"user", "guest"},
                            {"password", "guest"},
                            {"host", "127.0.0.1"},
                            {"port", std::to_string(::tools::testing::rabbit_port())},
                            {"vhost", ""}}},
                          {"driver",
                           {{"selenium_server_port", std::to_string(::tools::testing::free_port())},
                            {"web_driver_pool_warm_start", 1},
                            {"web_driver_pool_max_idle_size", 1}}}};
    std::ofstream(dir / "renderer.json") << cfg.dump();
    child_ = std::make_unique<::tools::testing::Child>(
        std::vector<std::string>{::tools::testing::built_binary("renderer").string(), "run", "--config",
                                 (dir / "renderer.json").string()},
        ::tools::testing::environment_without(
            "KESTROVANE_", {{"KESTROVANE_RENDERER_LOG_PATH", (dir / "renderer.log").string()},
                            {"KESTROVANE_RENDERER_LOG_CHROME_DRIVER_LOG_PATH", (dir / "driver.log").string()}}),
        dir);
  }

  // Whether the renderer reported its browser driver started within the bound.
  bool Started(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    return ::tools::testing::eventually([&] { return output().find("Selenium server started") != std::string::npos; },
                                        bound);
  }
  std::string output() const { return child_->out_text() + child_->err_text(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ::tools::testing::Child& child() { return *child_; }

 private:
  int port_;
  std::unique_ptr<::tools::testing::Child> child_;
};

}  // namespace dashboard::internal::services::export_service::testing
