#pragma once
// Logkeeper's configuration record: built-in defaults, then the file, then the environment
// (prefix kestrovane_logkeeper: KESTROVANE_LOGKEEPER_HTTP_PORT, ...). Read once at start-up.

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"

namespace logkeeper::config {

inline constexpr const char* kEnvPrefix = "kestrovane_logkeeper";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/logkeeper/config.json";
inline constexpr const char* kBuildVersion = "1.1.0";
inline constexpr const char* kServiceName = "logkeeper";

struct LogConfig {
  std::uint64_t lvl = 5;
  std::string path = "/tmp/platform/logkeeper.log";  // kept for older files; the service log lies in the repository
  template <class V>
  void visit(V& v) {
    v("lvl", lvl);
    v("path", path);
  }
};

struct HttpConfig {
  std::string host = "127.0.0.1";
  std::uint32_t port = 6004;
  std::int64_t max_multipart_body_size = 0;
  std::int64_t max_header_size = 0;  // MiB, 0: the server's default
  std::int64_t read_timeout = 0;     // seconds, 0: none
  std::int64_t write_timeout = 0;    // seconds, 0: none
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

struct DatabaseConfig {
  std::string dsn = "postgres://logkeeper:qevor@127.0.0.1:5432/logkeeper?sslmode=disable";
  template <class V>
  void visit(V& v) {
    v("dsn", dsn, tools::config::kSecretDsn);
  }
};

struct ModuleConfig {
  std::string token;
  std::string back_url = "http://127.0.0.1:6004";
  template <class V>
  void visit(V& v) {
    v("token", token, tools::config::kSecret);
    v("back_url", back_url);
  }
};

struct RabbitMqConfig {
  std::string user = "dodov";
  std::string password = "dodov";
  std::string host = "127.0.0.1";
  std::string port = "5672";
  std::string vhost;
  // "amqp://user:password@host:port/vhost" (user, password and virtual host percent-encoded; an IPv6
  // host is written in square brackets).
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

struct RepositoryConfig {
  std::string path = "/usr/share/kestrovane/platform/logkeeper/";
  template <class V>
  void visit(V& v) {
    v("path", path);
  }
};

struct RedisConfig {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  std::string password;
  std::string username;
  std::int64_t db = 3;
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port);
    v("password", password, tools::config::kSecret);
    v("username", username);
    v("db", db);
  }
};

struct DiscoveryConfig {
  std::string url = "http://127.0.0.1:6003";
  template <class V>
  void visit(V& v) {
    v("url", url);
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
  DatabaseConfig database;
  ModuleConfig module;
  RabbitMqConfig rabbit_mq;
  RepositoryConfig repository;
  RedisConfig redis;
  DiscoveryConfig discovery;
  PprofConfig pprof;
  std::uint64_t id = 0;

  template <class V>
  void visit(V& v) {
    v("log", log);
    v("http", http);
    v("database", database);
    v("module", module);
    v("rabbit_mq", rabbit_mq);
    v("repository", repository);
    v("redis", redis);
    v("discovery", discovery);
    v("pprof", pprof);
    v("id", id);
  }
};

std::unique_ptr<Config> Initialize(const std::string& path, tools::config::ConfigEmbedding::Options options = {});

// Percent-encodes everything but the unreserved characters of URLs.
std::string url_escape(const std::string& s);
// host, or [host] when it holds a colon (an IPv6 address).
std::string url_host(const std::string& host);

}  // namespace logkeeper::config
