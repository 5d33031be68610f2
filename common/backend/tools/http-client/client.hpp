#pragma once
// The HTTP client of the services: one Client per process, shared by all its service clients and safe
// for concurrent use. Each exchange goes through a chain of Transports (decorators such as tracing and
// request logging wrap the libcurl transport at the bottom); the Client follows redirects on top, so every
// hop passes the chain.
//
//   Client client;                                       // 120 s per exchange, up to 10 redirects
//   auto r = client.get(ctx, join_url(base, "/api/v1/x"));
//   auto r2 = client.send_json(ctx, "POST", url, body, {{"Module-Name", "dashboard"}});
//   if (r2 && r2->status == 200) auto j = parse_json(*r2);
//   client.wrap([&](std::shared_ptr<Transport> next) { return std::make_shared<LogTransport>(next); });

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/http/message/multipart_writer.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http_client {

using http::message::Headers;
using http::message::join_url;
using http::message::MultipartWriter;
using http::message::QueryValues;
using platform::Ctx;
using platform::Result;

struct Response;

// An answer taken as a stream: the head first, then the body block by block as it arrives. A callback that
// waits holds the transfer (nothing more is read meanwhile); an error from one ends the exchange with it.
// Such an exchange has no total bound of its own: it fails when the peer sends nothing for `idle` (the time
// spent in the callbacks does not count), and ends with the caller's context.
struct BodyStream {
  std::function<platform::Status(const Response& head)> on_head;
  std::function<platform::Status(std::string_view block)> on_block;
  std::chrono::milliseconds idle{30'000};
};

// The error of a streamed exchange whose peer was silent past BodyStream::idle.
struct AnswerIdle : platform::ErrorPayload {
  explicit AnswerIdle(std::chrono::milliseconds idle) : idle(idle) {}
  std::chrono::milliseconds idle;
  std::string text() const override { return "no answer bytes for " + std::to_string(idle.count()) + " ms"; }
};

// A request body read from a file between a head and a tail (a multipart form around an uploaded file).
// Every exchange opens the file and reads it from its start, so a retried request sends all of it again;
// the file is sent in blocks and never held in memory whole. A file that cannot be opened fails the
// exchange before anything is sent.
struct BodyFile {
  std::string head;
  std::string path;
  std::string tail;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent whenever not empty (GET included); POST/PUT/PATCH send it even when empty
  // An answer whose body grows past this many bytes fails the exchange as it arrives; 0: no bound.
  std::size_t max_body_bytes = 0;
  // Set: the answer goes to the stream (Response::body stays empty); see BodyStream.
  std::shared_ptr<const BodyStream> stream;
  // Set: the request body (`body` is then ignored); see BodyFile.
  std::shared_ptr<const BodyFile> body_file;
};

// The error of an exchange whose answer body grew past Request::max_body_bytes.
struct BodyTooLarge : platform::ErrorPayload {
  explicit BodyTooLarge(std::size_t limit) : limit(limit) {}
  std::size_t limit;
  std::string text() const override { return "answer body larger than " + std::to_string(limit) + " bytes"; }
};

struct Response {
  int status = 0;
  std::string reason;  // "OK"
  Headers headers;
  std::string body;
  std::string url;                      // the URL that answered
  std::chrono::nanoseconds duration{};  // from sending the request to the answer's head

  // "200 OK"
  std::string status_line() const;
};

// One exchange, no redirects. Implementations must be safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Ctx& ctx, const Request& request) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

enum class RedirectPolicy { follow, none };

struct ClientSettings {
  // The whole exchange, redirects and body included (0: none beyond the caller's context).
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  RedirectPolicy redirects = RedirectPolicy::follow;
  int max_redirects = 10;
  // http_proxy / https_proxy / no_proxy (either case); loopback addresses never go through a proxy.
  bool proxy_from_environment = true;
  std::size_t max_idle_connections = 100;
  std::chrono::seconds idle_connection_timeout{90};
  std::chrono::seconds tls_handshake_timeout{10};
  bool verify_tls = true;
  std::string user_agent{};  // empty: no User-Agent header
};

// The libcurl transport (one easy handle per exchange from a small pool; connections are reused, no
// cookie is ever kept between exchanges).
TransportPtr new_curl_transport(const ClientSettings& settings = {});

class Client {
 public:
  explicit Client(ClientSettings settings = {}, TransportPtr transport = nullptr);

  // One request, following redirects by the policy: 301/302/303 turn into a GET without body (HEAD stays
  // HEAD); 307/308 keep method, headers and body; credentials are dropped when the host changes.
  Result<Response> Do(const Ctx& ctx, Request request) const;

  Result<Response> get(const Ctx& ctx, std::string url, Headers headers = {}) const;
  Result<Response> send(const Ctx& ctx, std::string method, std::string url, std::string body, std::string content_type,
                        Headers headers = {}) const;
  // The body encoded as JSON with Content-Type application/json (GET may carry one).
  Result<Response> send_json(const Ctx& ctx, std::string method, std::string url, const nlohmann::json& body,
                             Headers headers = {}) const;
  Result<Response> send_multipart(const Ctx& ctx, std::string method, std::string url, MultipartWriter form,
                                  Headers headers = {}) const;
  // One request whose answer is streamed (BodyStream): not redirected (a 3xx head goes to on_head like any
  // other) and bounded by the stream's idle time and the caller's context, not by the client's timeout.
  // Answers the head (without body) once the body has ended.
  Result<Response> stream(const Ctx& ctx, Request request, BodyStream stream) const;

  // Replaces the transport chain by wrap(current chain). Call while setting up, before requests run.
  void wrap(const std::function<TransportPtr(TransportPtr)>& wrap);
  const TransportPtr& transport() const { return transport_; }
  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
  TransportPtr transport_;
};

// The body as JSON (an error names the decoding failure).
Result<nlohmann::json> parse_json(const Response& r);
// base joined with path, plus "?" and the query encoded with sorted keys when not empty.
std::string build_url(std::string_view base, std::string_view path, const QueryValues& query = {});
// The proxy URL for a request URL by the environment (empty: none).
std::string proxy_from_environment(std::string_view url);
// Resolves a redirect's Location against the URL that answered.
std::string resolve_reference(std::string_view base, std::string_view location);

}  // namespace tools::http_client
