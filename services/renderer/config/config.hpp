#pragma once
// The renderer's configuration record: built-in defaults, overlaid by the configuration file and the
// environment (prefix KESTROVANE_RENDERER: KESTROVANE_RENDERER_HTTP_PORT, ...).
#include <cstdint>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"

namespace services::renderer::config {

inline constexpr const char* kEnvPrefix = "kestrovane_renderer";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/renderer/config.json";
inline constexpr const char* kVersion = "1.3.0";

struct LogConfig {
  std::uint32_t lvl = 4;
  std::string path = "/tmp/KESTROVANE_RENDERER.log";
  std::string chrome_driver_log_path = "/tmp/KESTROVANE_RENDERER_CHROMEDRIVER.log";
  std::string chrome_driver_log_level = "ALL";
  template <class V>
  void visit(V& v) {
    v("lvl", lvl);
    v("path", path);
    v("chrome_driver_log_path", chrome_driver_log_path);
    v("chrome_driver_log_level", chrome_driver_log_level);
  }
};

struct HttpConfig {
  std::string host = "localhost";
  std::int64_t port = 3031;
  std::string mode = "test";
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port);
    v("mode", mode);
  }
};

struct RabbitMqConfig {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string vhost;
  // "amqp://user:password@host:port/vhost" (user, password, vhost percent-encoded; an IPv6 host bracketed).
  std::string url() const;
  template <class V>
  void visit(V& v) {
    v("user", user);
    v("password", password, tools::config::kSecret);
    v("host", host);
    v("port", port);
    v("vhost", vhost);
  }
};

struct DiscoveryConfig {
  std::string url = "http://127.0.0.1:6003";
  template <class V>
  void visit(V& v) {
    v("url", url);
  }
};

struct ModuleConfig {
  std::string back_url = "http://localhost:3031";
  template <class V>
  void visit(V& v) {
    v("back_url", back_url);
  }
};

struct DriverConfig {
  std::string chrome_driver_path = "chromedriver";
  std::string selenium_server_port = "3030";
  std::int64_t web_driver_pool_warm_start = 10;
  std::int64_t web_driver_pool_max_idle_size = 20;
  std::int64_t render_timeout_sec = 300;
  template <class V>
  void visit(V& v) {
    v("chrome_driver_path", chrome_driver_path);
    v("selenium_server_port", selenium_server_port);
    v("web_driver_pool_warm_start", web_driver_pool_warm_start);
    v("web_driver_pool_max_idle_size", web_driver_pool_max_idle_size);
    v("render_timeout_sec", render_timeout_sec);
  }
};

struct PprofConfig {
  bool enabled = false;
  template <class V>
  void visit(V& v) {
    v("enabled", enabled);
  }
};

struct Config {
  tools::config::ConfigEmbedding embedding;
  LogConfig log;
  HttpConfig http;
  RabbitMqConfig rabbit_mq;
  DiscoveryConfig discovery;
  ModuleConfig module;
  DriverConfig driver;
  PprofConfig pprof;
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

}  // namespace services::renderer::config
