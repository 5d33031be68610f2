#pragma once
// datashaper's configuration record: built-in defaults, overlaid by the configuration file and the
// environment (prefix KESTROVANE_DATASHAPER: KESTROVANE_DATASHAPER_HTTP_PORT, ...).
#include <cstdint>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"

namespace services::datashaper::config {

inline constexpr const char* kEnvPrefix = "KESTROVANE_DATASHAPER";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/datashaper/config.json";
inline constexpr const char* kVersion = "1.1.0";

struct LogConfig {
  std::uint32_t lvl = 5;
  std::string path = "/tmp/platform/datashaper.log";
  template <class V>
  void visit(V& v) {
    v("lvl", lvl);
    v("path", path);
  }
};

struct HttpConfig {
  std::string host = "127.0.0.1";
  std::uint32_t port = 6008;
  std::int64_t max_multipart_body_size = 0;  // accepted, no effect
  std::int64_t max_header_size = 0;          // MiB; 0: the server's own limit
  std::int64_t read_timeout = 0;             // seconds; 0: none
  std::int64_t write_timeout = 0;            // seconds; 0: none
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port);
    v("max_multipart_body_size", max_multipart_body_size);
    v("max_header_size", max_header_size);
    v("read_timeout", read_timeout);
    v("write_timeout", write_timeout);
  }
};

struct ModuleConfig {
  std::string token;  // when set, script requests must carry it in Module-Token
  std::int64_t key = 6;
  std::string name = "datashaper";
  std::string back_url = "http://127.0.0.1:6008";
  template <class V>
  void visit(V& v) {
    v("token", token, tools::config::kSecret);
    v("key", key);
    v("name", name);
    v("back_url", back_url);
  }
};

struct DiscoveryConfig {
  std::string url = "http://127.0.0.1:6003";
  template <class V>
  void visit(V& v) {
    v("url", url);
  }
};

struct PyScriptConfig {
  std::int64_t port_range_min = 5000;
  std::int64_t port_range_max = 6000;
  std::string python_path = "/usr/share/kestrovane/platform/datashaper/python/venv/bin/python";
  // Limits of every daemon: one call's time, address space, processor time over its life.
  std::int64_t call_timeout_sec = 120;
  std::int64_t memory_limit_mb = 1024;
  std::int64_t cpu_limit_sec = 3600;
  template <class V>
  void visit(V& v) {
    v("port_range_min", port_range_min);
    v("port_range_max", port_range_max);
    v("python_path", python_path);
    v("call_timeout_sec", call_timeout_sec);
    v("memory_limit_mb", memory_limit_mb);
    v("cpu_limit_sec", cpu_limit_sec);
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
  ModuleConfig module;
  DiscoveryConfig discovery;
  PyScriptConfig py_script;
  PprofConfig pprof;
  // The daemon program, built into the service: never read from the file or the environment, never printed.
  std::string PythonDaemonCode;
  std::uint64_t GatewayID = 0;

  Config();
  template <class V>
  void visit(V& v) {
    v("log", log);
    v("http", http);
    v("module", module);
    v("discovery", discovery);
    v("py_script", py_script);
    v("pprof", pprof);
    v.skip("PythonDaemonCode", PythonDaemonCode);
    v.skip("GatewayID", GatewayID);
  }
};

}  // namespace services::datashaper::config
