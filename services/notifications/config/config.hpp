#pragma once
// The notification service's configuration record: built-in defaults, then the file, then the
// environment (prefix KESTROVANE_NOTIFICATIONS: KESTROVANE_NOTIFICATIONS_HTTP_PORT, ...).

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/config/sections.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace services::notifications::config {

inline constexpr const char* kEnvPrefix = "KESTROVANE_NOTIFICATIONS";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/notifications/config.json";
inline constexpr const char* kBuildVersion = "1.2.0";
inline constexpr const char* kServiceName = "notifications";

struct AccessConfig {
  std::string shared_secret_key;
  template <class V>
  void visit(V& v) {
    v("shared_secret_key", shared_secret_key, tools::config::kSecret);
  }
};

struct DatabaseConfig : tools::config::DatabaseSection {
  std::string struct_db_type = "postgres";
  DatabaseConfig() { dsn = "postgres://postgres@127.0.0.1:55432/kestrovane_notifications?sslmode=disable"; }
  template <class V>
  void visit(V& v) {
    DatabaseSection::visit(v);
    v("struct_db_type", struct_db_type);
  }
};

// The broker, the exchange and queue of user notifications and the consumers of that queue.
struct RabbitMqConfig : tools::config::RabbitMqSection {
  std::string exchange = "notifications";
  std::string queue = "notifications.user_notifications";
  std::int64_t worker_pool_size = 10;
  template <class V>
  void visit(V& v) {
    RabbitMqSection::visit(v);
    v("exchange", exchange);
    v("queue", queue);
    v("worker_pool_size", worker_pool_size);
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

struct Config {
  tools::config::ConfigEmbedding embedding;
  tools::config::LogSection log{.path = "/tmp/platform/notifications.log"};
  tools::config::HttpSection http{.port = 9606};
  AccessConfig access;
  DatabaseConfig database;
  tools::config::ModuleSection module{.back_url = "http://127.0.0.1:9606"};
  tools::config::DiscoverySection discovery;
  RabbitMqConfig rabbit_mq;
  StorageConfig storage;
  tools::config::PprofSection pprof;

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

// The settings `run` cannot start with: a module.back_url without a scheme and a host.
tools::platform::Status CheckRun(const Config& cfg);

// The manager's service WebSocket through the gateway: ws:// for an http gateway, wss:// for https,
// "/proxy/manager/api/v1/ws-server" after the host (one trailing slash of the URL dropped).
std::string WebSocketAddress(const std::string& discovery_url);

}  // namespace services::notifications::config
