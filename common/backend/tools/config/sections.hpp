#pragma once
// The configuration sections every service shares. A service's record holds them as members under its
// own keys and gives its defaults where they differ from these:
//
//   struct Config {
//     tools::config::ConfigEmbedding embedding;
//     tools::config::LogSection log{.path = "/tmp/platform/gateway.log"};
//     tools::config::HttpServerSection http{.port = 6004};
//     tools::config::RabbitMqSection rabbit_mq;
//     template <class V> void visit(V& v) { v("log", log); v("http", http); v("rabbit_mq", rabbit_mq); }
//   };
//
// A service that needs more keys in a section derives from it, sets its own defaults in its constructor
// and lists the section's keys first with Section::visit(v). The keys, their environment names (the
// embedding's prefix, the section key, the member key) and the masking of secrets come with the section.

#include <cstdint>
#include <string>

#include "common/backend/tools/config/fields.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::config {

// The process log: its level (0 panic .. 6 trace) and its file.
struct LogSection {
  std::uint32_t lvl = 5;
  std::string path;
  template <class V>
  void visit(V& v) {
    v("lvl", lvl);
    v("path", path);
  }
};

// The address of a service's HTTP server.
struct HttpSection {
  std::string host = "127.0.0.1";
  std::int64_t port = 0;
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port, kPort);
  }
};

// The address of a service's HTTP server and the limits of its requests.
struct HttpServerSection {
  std::string host = "127.0.0.1";
  std::int64_t port = 0;
  std::int64_t max_multipart_body_size = 0;  // MiB
  std::int64_t max_header_size = 0;          // MiB, 0: the server's default
  std::int64_t read_timeout = 0;             // seconds, 0: none
  std::int64_t write_timeout = 0;            // seconds, 0: none
  template <class V>
  void visit(V& v) {
    v("host", host);
    v("port", port, kPort);
    v("max_multipart_body_size", max_multipart_body_size);
    v("max_header_size", max_header_size);
    v("read_timeout", read_timeout);
    v("write_timeout", write_timeout);
  }
};

// A service's own database: a connection string (printed with its password masked).
struct DatabaseSection {
  std::string dsn;
  template <class V>
  void visit(V& v) {
    v("dsn", dsn, kSecretDsn);
  }
};

// The message broker.
struct RabbitMqSection {
  std::string user = "dodov";
  std::string password = "dodov";
  std::string host = "127.0.0.1";
  std::string port = "5672";
  std::string vhost;
  // "amqp://user:password@host:port/vhost": user, password and virtual host percent-encoded, a host
  // holding a colon (an IPv6 address) in square brackets.
  std::string url() const;
  template <class V>
  void visit(V& v) {
    v("user", user);
    v("password", password, kSecret);
    v("host", host);
    v("port", port, kPort);
    v("vhost", vhost);
  }
};

// The gateway a service registers with and finds its peers through.
struct DiscoverySection {
  std::string url = "http://127.0.0.1:6003";
  template <class V>
  void visit(V& v) {
    v("url", url);
  }
};

// How the gateway reaches a service: the address it registers.
struct ModuleSection {
  std::string back_url;
  template <class V>
  void visit(V& v) {
    v("back_url", back_url);
  }
};

// The address a service registers and the token its module requests carry.
struct ModuleTokenSection {
  std::string token;
  std::string back_url;
  template <class V>
  void visit(V& v) {
    v("token", token, kSecret);
    v("back_url", back_url);
  }
};

// The profiling endpoints.
struct PprofSection {
  bool enabled = false;
  template <class V>
  void visit(V& v) {
    v("enabled", enabled);
  }
};

// Percent-encodes everything but the unreserved characters of URLs.
std::string url_escape(const std::string& s);
// host, or [host] when it holds a colon and is not bracketed yet (an IPv6 address).
std::string url_host(const std::string& host);

// A service's own address as others reach it (the back URL it registers): http:// or https:// and a host,
// e.g. "http://127.0.0.1:6001". Anything else (a bare path like "/", a host without a scheme) is refused
// with a line naming the setting `key`.
tools::platform::Status check_back_url(const std::string& key, const std::string& url);

}  // namespace tools::config
