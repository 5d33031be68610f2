#pragma once
// datashaper's configuration record: built-in defaults, overlaid by the configuration file and the
// environment (prefix KESTROVANE_DATASHAPER: KESTROVANE_DATASHAPER_HTTP_PORT, ...).
#include <cstdint>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/config/sections.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace services::datashaper::config {

inline constexpr const char* kEnvPrefix = "KESTROVANE_DATASHAPER";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/datashaper/config.json";
inline constexpr const char* kVersion = "1.1.0";

using LogConfig = tools::config::LogSection;

// The module's token (when set, script requests must carry it in Module-Token), its key and name in the
// gateway's registry.
struct ModuleConfig : tools::config::ModuleTokenSection {
  std::int64_t key = 6;
  std::string name = "datashaper";
  ModuleConfig() { back_url = "http://127.0.0.1:6008"; }
  template <class V>
  void visit(V& v) {
    ModuleTokenSection::visit(v);
    v("key", key);
    v("name", name);
  }
};

struct PyScriptConfig {
  std::int64_t port_range_min = 5000;
  std::int64_t port_range_max = 6000;
  // An interpreter that has Flask and RestrictedPython (scripts/install.sh makes build/third/datashaper-venv);
  // `run` refuses one that is no executable file.
  std::string python_path = "/usr/share/kestrovane/platform/datashaper/python/venv/bin/python";
  // Limits of every daemon: one call's time, address space, processor time over its life, the time of the
  // script's top level when it loads, the length of one answer.
  std::int64_t call_timeout_sec = 120;
  std::int64_t memory_limit_mb = 1024;
  std::int64_t cpu_limit_sec = 3600;
  std::int64_t init_timeout_sec = 30;
  std::int64_t max_answer_mb = 64;
  // Scripts open at once; an open beyond it is answered 429.
  std::int64_t max_open_scripts = 50;
  template <class V>
  void visit(V& v) {
    v("port_range_min", port_range_min);
    v("port_range_max", port_range_max);
    v("python_path", python_path);
    v("call_timeout_sec", call_timeout_sec);
    v("memory_limit_mb", memory_limit_mb);
    v("cpu_limit_sec", cpu_limit_sec);
    v("init_timeout_sec", init_timeout_sec);
    v("max_answer_mb", max_answer_mb);
    v("max_open_scripts", max_open_scripts);
  }
};

struct Config {
  tools::config::ConfigEmbedding embedding;
  tools::config::LogSection log{.path = "/tmp/platform/datashaper.log"};
  // max_multipart_body_size is accepted and has no effect.
  tools::config::HttpServerSection http{.port = 6008};
  ModuleConfig module;
  tools::config::DiscoverySection discovery;
  PyScriptConfig py_script;
  tools::config::PprofSection pprof;
  // The daemon program, built into the service: never read from the file or the environment, never printed.
  std::string PythonDaemonCode;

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
  }
};

// The settings `run` cannot start with: a module.back_url without a scheme and a host, a
// py_script.python_path that is no executable file.
tools::platform::Status CheckRun(const Config& cfg);

}  // namespace services::datashaper::config
