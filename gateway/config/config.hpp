#pragma once
// The gateway's configuration record: built-in defaults in the member initialisers, overlaid by the
// configuration file and the environment (prefix kEnvPrefix) through the toolkit's ConfigEmbedding.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/config/sections.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace gateway::config {

inline constexpr const char* kBuildVersion = "1.4.0";
inline constexpr const char* kEnvPrefix = "kestrovane_gateway";
inline constexpr const char* kDefaultConfigPath = "/etc/kestrovane/platform/gateway/config.json";

using LogConfig = tools::config::LogSection;

struct HttpConfig : tools::config::HttpSection {
  std::int64_t body_limit = 262144000;
  std::string read_timeout = "600s";
  std::string write_timeout = "600s";
  // Networks whose peers may write the registry (with the module token) and pass module credentials and
  // forwarding headers through the proxy (addresses or CIDR ranges, comma separated).
  std::string trusted_networks = "127.0.0.1/32,::1/128";
  // Extra origins (scheme://host[:port], comma separated) whose browsers may open tunnels.
  std::string allowed_origins;
  HttpConfig() { port = 6003; }
  template <class V>
  void visit(V& v) {
    HttpSection::visit(v);
    v("body_limit", body_limit);
    v("read_timeout", read_timeout);
    v("write_timeout", write_timeout);
    v("trusted_networks", trusted_networks);
    v("allowed_origins", allowed_origins);
  }
};

// Bounds on the gateway's own calls (health checks, statistics polls, manager calls) and on proxying.
struct TimeoutsConfig {
  std::string connect = "3s";
  std::string call = "5s";
  std::string proxy_connect = "5s";
  std::string proxy_idle = "600s";
  template <class V>
  void visit(V& v) {
    v("connect", connect);
    v("call", call);
    v("proxy_connect", proxy_connect);
    v("proxy_idle", proxy_idle);
  }
};

struct Config {
  tools::config::ConfigEmbedding embedding;
  std::string shared_secret_key;
  tools::config::LogSection log{.path = "/tmp/platform/gateway.log"};
  HttpConfig http;
  TimeoutsConfig timeouts;
  // The metadata database on the PostgreSQL server of the project's set-up (scripts/servers.sh).
  tools::config::DatabaseSection database{.dsn =
                                              "postgres://postgres@127.0.0.1:55432/kestrovane_gateway?sslmode=disable"};
  tools::config::RabbitMqSection rabbit_mq;
  tools::config::PprofSection pprof;
  template <class V>
  void visit(V& v) {
    v("shared_secret_key", shared_secret_key, tools::config::kSecret);
    v("log", log);
    v("http", http);
    v("timeouts", timeouts);
    v("database", database);
    v("rabbit_mq", rabbit_mq);
    v("pprof", pprof);
  }
};

// A duration setting ("600s", "1.5s"); a text that does not parse is an error naming the key.
tools::platform::Result<std::chrono::milliseconds> duration_of(const std::string& key, const std::string& text);
// A comma-separated list without blanks and empty items.
std::vector<std::string> split_list(const std::string& text);

}  // namespace gateway::config
