#pragma once
// chromedriver as a child process of the renderer, and the pool of browser sessions on it. When
// chromedriver ends on its own, the watcher warns and starts a new one (with back-off) and a fresh pool.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/process/process.hpp"
#include "services/renderer/internal/selenium-server/resource_pool.hpp"
#include "services/renderer/internal/webdriver/webdriver.hpp"

namespace services::renderer::selenium_server {

using Pool = ResourcePool<webdriver::Session>;
using WebDriver = Pool::Handle;

struct Options {
  std::string chrome_driver_path = "chromedriver";
  std::string port = "3030";
  std::string log_level = "ALL";
  std::string log_path = "/tmp/KESTROVANE_RENDERER_CHROMEDRIVER.log";
  int warm_start = 10;
  int max_idle = 20;
  std::chrono::milliseconds ready_interval = std::chrono::seconds(1);
  int ready_tries = 30;
  // The wait between restarts of a chromedriver that ended on its own.
  std::function<tools::backoff::SigmoidBackoff()> restart_backoff = [] { return tools::backoff::SigmoidBackoff(15); };
};

// The window size of one render (default 1024 x 768) and the options that change it.
struct WebDriverParams {
  int width = 1024;
  int height = 768;
};
using Option = std::function<void(WebDriverParams&)>;

class SeleniumServer {
 public:
  SeleniumServer(Options options, std::shared_ptr<tools::logging::Logger> log);
  ~SeleniumServer();

  // Starts chromedriver, waits until it answers, creates the pool and warms it.
  tools::platform::Status Start();
  // Ends the sessions, then kills chromedriver's process group.
  tools::platform::Status Stop(const tools::platform::Ctx& ctx);
  tools::platform::Result<WebDriver> GetWebDriver(const tools::platform::Ctx& ctx, const std::vector<Option>& options);
  PoolStats Metrics() const;

  // "http://localhost:<port>/wd/hub"
  const std::string& url() const { return url_; }
  // chromedriver's process id, or 0 (tests).
  pid_t driver_pid() const;
  // The Chrome options of every session.
  static nlohmann::json Capabilities();

 private:
  tools::platform::Status launch();
  // Removes the profile folder of a chromedriver that has ended.
  void remove_tmp(const std::shared_ptr<tools::process::Process>& proc, const std::string& dir);
  tools::platform::Status wait_for_start(const std::shared_ptr<tools::process::Process>& proc);
  tools::platform::Status make_pool();
  void watch(std::stop_token st);
  tools::platform::Result<std::unique_ptr<webdriver::Session>> new_web_driver(const tools::platform::Ctx& ctx);
  void destruct_web_driver(webdriver::Session& s);

  Options o_;
  tools::logging::LogEntry log_;
  std::string url_;
  std::shared_ptr<tools::http_client::Client> http_;
  mutable std::mutex m_;
  std::shared_ptr<tools::process::Process> cmd_;
  std::string tmp_dir_;  // chromedriver's TMPDIR: the browsers' profiles, removed once it has ended
  std::shared_ptr<Pool> pool_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::jthread watcher_;
};

}  // namespace services::renderer::selenium_server
