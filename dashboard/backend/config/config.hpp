#pragma once
// The dashboard's configuration record: built-in defaults, then the file, then the environment
// (prefix kestrovane_dashboard: KESTROVANE_DASHBOARD_HTTP_PORT, KESTROVANE_DASHBOARD_ID, ...). Read once
// at start-up; only the gateway registration writes ID afterwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/config/sections.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace dashboard::config {

inline constexpr const char* kEnvPrefix = "kestrovane_dashboard";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/dashboards/config.json";
inline constexpr const char* kBuildVersion = "1.7.0.5";
// The name towards the gateway and the manager, and the consuming service of the replication queues.
inline constexpr const char* kServiceName = "dashboard";
inline constexpr const char* kConsumerName = "dashboards";
// How long a caller's accepted token is taken without asking the manager again: a burst of requests (a
// dashboard page loads tens of widgets at once) costs one check, and a revoked token is refused again
// within this bound.
inline constexpr std::chrono::milliseconds kUserTokenTtl{1000};

struct ServiceSection {
  std::string front_url = "/dashboard/";
  std::string back_url = "http://127.0.0.1:6002/";
  template <class V>
  void visit(V& v) {
    v("front_url", front_url);
    v("back_url", back_url);
  }
};

struct HttpSection {
  std::string secret_key;         // accepted and echoed (masked); read by no component
  std::string shared_secret_key;  // the module secret sent as Module-Token
  std::string host = "127.0.0.1";
  std::string port = "6002";
  template <class V>
  void visit(V& v) {
    v("secret_key", secret_key, tools::config::kSecret);
    v("shared_secret_key", shared_secret_key, tools::config::kSecret);
    v("host", host);
    v("port", port);
  }
};

struct DatabaseSection {
  std::string type = "postgres";
  // The operator supplies the user and the password.
  std::string dsn = "postgres://127.0.0.1:5432/dashboard?sslmode=disable";
  template <class V>
  void visit(V& v) {
    v("type", type);
    v("dsn", dsn, tools::config::kSecretDsn);
  }
};

struct RedisSection {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  std::string password;
  std::string username;
  std::int64_t db = 2;
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port);
    v("password", password, tools::config::kSecret);
    v("username", username);
    v("db", db);
  }
};

struct PathSection {
  // Relative to the working folder unless absolute; also served read-only under /api/v1/svg/static.
  std::string tmp_storage = "storage/tmp";
  std::string system_components;
  template <class V>
  void visit(V& v) {
    v("tmp_storage", tmp_storage);
    v("system_components", system_components);
  }
};

struct LogSection {
  std::uint32_t lvl = 4;
  std::string path = "/tmp/KESTROVANE_DASHBOARD.log";
  std::string mode = "release";  // "debug", "release" or "test"; empty: "debug"
  bool with_response = false;
  std::string system_log_file = "/tmp/KESTROVANE_SYSTEM_DASHBOARD.log";
  template <class V>
  void visit(V& v) {
    v("lvl", lvl);
    v("path", path);
    v("mode", mode);
    v("with_response", with_response);
    v("system_log_file", system_log_file);
  }
};

struct MapsSection {
  std::string tile_server_base_url;
  bool tile_server_skip_insecure = false;
  std::string tile_server_url_postfix;
  // The tile proxy's bounds: connecting to the tile server, silence while an answer is awaited or read,
  // and the idle connections kept for reuse.
  std::int64_t tile_server_connect_timeout_ms = 5000;
  std::int64_t tile_server_idle_timeout_ms = 30000;
  std::int64_t tile_server_max_idle_connections = 32;
  template <class V>
  void visit(V& v) {
    v("tile_server_base_url", tile_server_base_url);
    v("tile_server_skip_insecure", tile_server_skip_insecure);
    v("tile_server_url_postfix", tile_server_url_postfix);
    v("tile_server_connect_timeout_ms", tile_server_connect_timeout_ms);
    v("tile_server_idle_timeout_ms", tile_server_idle_timeout_ms);
    v("tile_server_max_idle_connections", tile_server_max_idle_connections);
  }
};

// The video-information endpoints (the providers' public hosts unless set) and the look-up bounds.
struct EmbedVideoSection {
  std::string mail_ru_api_url = "https://my.mail.ru";
  std::string rutube_api_url = "https://rutube.ru";
  std::string vimeo_api_url = "https://vimeo.com";
  std::string youtube_api_url = "https://www.youtube.com";
  std::int64_t connect_timeout_ms = 5000;
  std::int64_t timeout_ms = 15000;
  template <class V>
  void visit(V& v) {
    v("mail_ru_api_url", mail_ru_api_url);
    v("rutube_api_url", rutube_api_url);
    v("vimeo_api_url", vimeo_api_url);
    v("youtube_api_url", youtube_api_url);
    v("connect_timeout_ms", connect_timeout_ms);
    v("timeout_ms", timeout_ms);
  }
};

// The bounds of the export payloads parked for the renderer's browser (a save beyond either fails).
struct RendererSection {
  std::int64_t max_payloads = 1000;
  std::int64_t max_payload_bytes = std::int64_t(256) << 20;
  template <class V>
  void visit(V& v) {
    v("max_payloads", max_payloads);
    v("max_payload_bytes", max_payload_bytes);
  }
};

// The project exports: the workers, the exports that may wait for one (one more is refused), and the
// origins besides the front address's whose pages the renderer may be sent to ("https://host:port", comma
// separated).
struct ExportSection {
  std::int64_t workers = 4;
  std::int64_t queue = 64;
  std::string allowed_origins;
  template <class V>
  void visit(V& v) {
    v("workers", workers);
    v("queue", queue);
    v("allowed_origins", allowed_origins);
  }
};

struct Config {
  tools::config::ConfigEmbedding embedding;
  // The instance identifier the gateway assigns at registration; not meant to be configured.
  std::uint64_t ID = 0;
  ServiceSection service;
  HttpSection http;
  DatabaseSection database;
  RedisSection redis;
  // No built-in broker account.
  tools::config::RabbitMqSection rabbit_mq{.user = "", .password = ""};
  PathSection path;
  // The most a component package's config.json may inflate to when it is checked.
  std::int64_t component_config_max_bytes = std::int64_t(1) << 20;
  // The most one entry of an uploaded theme package, and all its entries together, may inflate to.
  std::int64_t theme_package_entry_max_bytes = std::int64_t(32) << 20;
  std::int64_t theme_package_max_bytes = std::int64_t(64) << 20;
  std::int64_t cache_request_time = 600;  // accepted and echoed; read by no component
  LogSection log;
  MapsSection maps;
  EmbedVideoSection embed_video;
  RendererSection renderer;
  ExportSection exports;
  tools::config::DiscoverySection discovery;
  tools::config::PprofSection pprof;  // accepted; no profiling endpoints are served

  template <class V>
  void visit(V& v) {
    v("ID", ID);
    v("service", service);
    v("http", http);
    v("database", database);
    v("redis", redis);
    v("rabbit_mq", rabbit_mq);
    v("path", path);
    v("component_config_max_bytes", component_config_max_bytes);
    v("theme_package_entry_max_bytes", theme_package_entry_max_bytes);
    v("theme_package_max_bytes", theme_package_max_bytes);
    v("cache_request_time", cache_request_time);
    v("log", log);
    v("maps", maps);
    v("embed_video", embed_video);
    v("renderer", renderer);
    v("exports", exports);
    v("discovery", discovery);
    v("pprof", pprof);
  }
};

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options = {});

// The settings `run` cannot start with: a service.back_url without a scheme and a host, a log.mode other
// than "debug", "release", "test" (or empty), a database.type other than "postgres", a
// maps.tile_server_base_url that is not an http(s) URL.
tools::platform::Status CheckRun(const Config& cfg);

}  // namespace dashboard::config
