#pragma once
// The notification service's configuration record: built-in defaults, then the file, then the
// environment (prefix KESTROVANE_NOTIFICATIONS: KESTROVANE_NOTIFICATIONS_HTTP_PORT, ...).

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"

namespace services::notifications::config {

inline constexpr const char* kEnvPrefix = "KESTROVANE_NOTIFICATIONS";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/notifications/config.json";
inline constexpr const char* kBuildVersion = "1.2.0";
inline constexpr const char* kServiceName = "notifications";

struct LogConfig {
  std::uint32_t lvl = 5;
  std::string path = "/tmp/platform/notifications.log";
  template <class V>
  void visit(V& v) {
    v("lvl", lvl);
    v("path", path);
  }
};

struct HttpConfig {
  std::string host = "127.0.0.1";
  std::uint32_t port = 9606;
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port);
  }
};

struct AccessConfig {
  std::string shared_secret_key;
  template <class V>
  void visit(V& v) {
    v("shared_secret_key", shared_secret_key, tools::config::kSecret);
  }
};

struct DatabaseConfig {
  std::string dsn = "postgres:///platform_notifications";
  std::string struct_db_type = "postgres";
  template <class V>
  void visit(V& v) {
    v("dsn", dsn, tools::config::kSecretDsn);
    v("struct_db_type", struct_db_type);
  }
};

struct ModuleConfig {
  std::string back_url = "http://127.0.0.1:9606";
  template <class V>
  void visit(V& v) {
    v("back_url", back_url);
  }
};

struct DiscoveryConfig {
  std::string url = "http://127.0.0.1:9690/";
  template <class V>
  void visit(V& v) {
    v("url", url);
  }
};

struct RabbitMqConfig {
  std::string user = "dodov";
  std::string password = "dodov";
  std::string host = "127.0.0.1";
  std::string port = "5672";
  std::string exchange = "notifications";
  std::string queue = "notifications.user_notifications";
  std::int64_t worker_pool_size = 10;
  std::string vhost;
  // "amqp://user:password@host:port/vhost", the host in square brackets when it holds a colon.
  std::string url() const;
  template <class V>
  void visit(V& v) {
    v("user", user);
    v("password", password, tools::config::kSecret);
    v("host", host);
    v("port", port);
    v("exchange", exchange);
    v("queue", queue);
    v("worker_pool_size", worker_pool_size);
    v("vhost", vhost);
  }
};

// Limits of the deletion of exported files in the manager's storage.
struct StorageConfig {
  std::int64_t connect_timeout = 10;    // seconds per connection attempt
  std::int64_t request_timeout = 60;    // seconds per request
  std::int64_t cleanup_deadline = 300;  // seconds for one clean-up task, look-ups and attempts included
  template <class V>
  void visit(V& v) {
    v("connect_timeout", connect_timeout);
    v("request_timeout", request_timeout);
    v("cleanup_deadline", cleanup_deadline);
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
  AccessConfig access;
  DatabaseConfig database;
  ModuleConfig module;
  DiscoveryConfig discovery;
  RabbitMqConfig rabbit_mq;
  StorageConfig storage;
  PprofConfig pprof;

  template <class V>
  void visit(V& v) {
    v("log", log);
    v("http", http);
    v("access", access);
    v("database", database);
    v("module", module);
    v("discovery", discovery);
    v("rabbit_mq", rabbit_mq);
    v("storage", storage);
    v("pprof", pprof);
  }
};

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options = {});

// The manager's service WebSocket through the gateway: ws:// for an http gateway, wss:// for https,
// "/proxy/manager/api/v1/ws-server" after the host (one trailing slash of the URL dropped).
std::string WebSocketAddress(const std::string& discovery_url);

}  // namespace services::notifications::config
