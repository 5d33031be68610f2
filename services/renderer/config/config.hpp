#pragma once
// The renderer's configuration record: built-in defaults, overlaid by the configuration file and the
// environment (prefix KESTROVANE_RENDERER: KESTROVANE_RENDERER_HTTP_PORT, ...).

#include <cstdint>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/config/sections.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace services::renderer::config {

inline constexpr const char* kEnvPrefix = "kestrovane_renderer";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/renderer/config.json";
inline constexpr const char* kVersion = "1.3.0";

// The service log and the WebDriver's own log.
struct LogConfig : tools::config::LogSection {
  std::string chrome_driver_log_path = "/tmp/KESTROVANE_RENDERER_CHROMEDRIVER.log";
  std::string chrome_driver_log_level = "ALL";
  LogConfig() {
    lvl = 4;
    path = "/tmp/KESTROVANE_RENDERER.log";
  }
  template <class V>
  void visit(V& v) {
    LogSection::visit(v);
    v("chrome_driver_log_path", chrome_driver_log_path);
    v("chrome_driver_log_level", chrome_driver_log_level);
  }
};

struct HttpConfig : tools::config::HttpSection {
  std::string mode = "test";
  HttpConfig() {
    host = "localhost";
    port = 3031;
  }
  template <class V>
  void visit(V& v) {
    HttpSection::visit(v);
    v("mode", mode);
  }
};

struct DriverConfig {
  std::string chrome_driver_path = "chromedriver";
  std::string selenium_server_port = "3030";
  std::int64_t web_driver_pool_warm_start = 10;
  std::int64_t web_driver_pool_max_idle_size = 20;
  std::int64_t render_timeout_sec = 300;
  // The largest window width or height a render may ask for, in pixels.
  std::int64_t max_window_size = 8192;
  // The most entries one render-zip/ batch may hold.
  std::int64_t max_batch_entries = 100;
  template <class V>
  void visit(V& v) {
    v("chrome_driver_path", chrome_driver_path);
    v("selenium_server_port", selenium_server_port);
    v("web_driver_pool_warm_start", web_driver_pool_warm_start);
    v("web_driver_pool_max_idle_size", web_driver_pool_max_idle_size);
    v("render_timeout_sec", render_timeout_sec);
    v("max_window_size", max_window_size);
    v("max_batch_entries", max_batch_entries);
  }
};

struct Config {
  tools::config::ConfigEmbedding embedding;
  LogConfig log;
  HttpConfig http;
  // The broker that takes the copies of the log records: no built-in login, `run` refuses an empty host or user.
  tools::config::RabbitMqSection rabbit_mq{.user = "", .password = "", .host = "", .port = ""};
  tools::config::DiscoverySection discovery;
  tools::config::ModuleTokenSection module{.back_url = "http://localhost:3031"};
  DriverConfig driver;
  tools::config::PprofSection pprof;
  template <class V>
  void visit(V& v) {
    v("log", log);
    v("http", http);
    v("rabbit_mq", rabbit_mq);
    v("discovery", discovery);
    v("module", module);
    v("driver", driver);
    v("pprof", pprof);
  }
};

// The settings `run` cannot start with: a module.back_url without a scheme and a host, no broker host or user.
tools::platform::Status CheckRun(const Config& cfg);

}  // namespace services::renderer::config
