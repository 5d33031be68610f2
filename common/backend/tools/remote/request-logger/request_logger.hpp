#pragma once
// The request-log transport of the shared HTTP client: one line per completed exchange, written through
// the service's line logger. Exchanges that fail before an answer write nothing and pass the error on.
//
//   client.wrap([&](TransportPtr next) {
//     return NewTransport(next, Config{.Logger = system_log, .Formatter = ClientRequestFormatter});
//   });
//
// Secrets never reach the line: URL passwords, query values and JSON body members whose names read like
// a secret (token, password, secret, cookie, session, ...) are replaced before the formatter sees them.
// Request headers are not logged at all.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/logger.hpp"

namespace tools::remote::request_logger {

// One completed exchange, as the formatter sees it.
struct LogParams {
  std::string Host{};         // host and port of the request
  std::string RemoteAddr{};   // always empty for outgoing requests
  std::string URL{};          // the full request URL with query
  std::string ContentType{};  // the request's Content-Type, empty when none
  std::string Method{};
  std::string Status{};                 // "200 OK"
  std::string Response{};               // the whole response body when WithResponse is set
  std::chrono::nanoseconds Duration{};  // from sending the request to receiving the answer's head
};

using FormatterFunc = std::function<std::string(const LogParams&)>;

struct Config {
  // Absent: no logging (the transport only forwards).
  std::shared_ptr<tools::logging::LineLogger> Logger{};
  // Absent: DefaultFormat.
  FormatterFunc Formatter;
  // Read and log the response body.
  bool WithResponse = false;
};

// A function from a request to a response that is itself a transport.
class RoundTripper : public http_client::Transport {
 public:
  using Func =
      std::function<platform::Result<http_client::Response>(const platform::Ctx&, const http_client::Request&)>;
  explicit RoundTripper(Func f) : f_(std::move(f)) {}
  platform::Result<http_client::Response> RoundTrip(const platform::Ctx& ctx, const http_client::Request& r) override {
    return f_(ctx, r);
  }

 private:
  Func f_;
};

// Without a logger: a transport that forwards to base; otherwise the logging transport.
std::shared_ptr<RoundTripper> NewTransport(http_client::TransportPtr base, Config config);

// "{Host RemoteAddr URL ContentType Method Status Response Duration}", the duration with units.
std::string DefaultFormat(const LogParams& p);
// The line of the manager and the dashboard service:
// " client request | Duration=%s | Status=%s | RemoteAddr=%s | Method=%s | URL=%s | ResponseBody=%s "
std::string ClientRequestFormatter(const LogParams& p);

// The redaction applied to every record before it is formatted.
std::string RedactURL(std::string_view url);
std::string RedactBody(std::string_view body);
bool IsSecretKey(std::string_view key);

}  // namespace tools::remote::request_logger
