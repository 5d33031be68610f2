#pragma once
// Logkeeper's configuration record: built-in defaults, then the file, then the environment
// (prefix kestrovane_logkeeper: KESTROVANE_LOGKEEPER_HTTP_PORT, ...). Read once at start-up.

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/config/sections.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace logkeeper::config {

inline constexpr const char* kEnvPrefix = "kestrovane_logkeeper";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/service/logkeeper/config.json";
inline constexpr const char* kBuildVersion = "1.1.0";
inline constexpr const char* kServiceName = "logkeeper";

using HttpConfig = tools::config::HttpServerSection;

struct RepositoryConfig {
  // Relative paths are taken from the working folder.
  std::string path = "repository/";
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

struct Config {
  tools::config::ConfigEmbedding embedding;
  // The path is kept for older files; the service log lies in the repository.
  tools::config::LogSection log{.path = "/tmp/platform/logkeeper.log"};
  tools::config::HttpServerSection http{.port = 6004};
  tools::config::DatabaseSection database{
      .dsn = "postgres://postgres@127.0.0.1:55432/kestrovane_logkeeper?sslmode=disable"};
  tools::config::ModuleTokenSection module{.back_url = "http://127.0.0.1:6004"};
  tools::config::RabbitMqSection rabbit_mq;
  RepositoryConfig repository;
  RedisConfig redis;
  tools::config::DiscoverySection discovery;
  tools::config::PprofSection pprof;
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

// The settings `run` cannot start with: a module.back_url without a scheme and a host.
tools::platform::Status CheckRun(const Config& cfg);

}  // namespace logkeeper::config
