#pragma once
// The per-request context handed along the chain of middleware and the handler.
//
//   engine.use([](Context& c) { auto t0 = now(); c.next(); log(c.response().status, now() - t0); });
//   api.GET("/user/:id", [](Context& c) { c.json(200, {{"id", c.param("id")}}); });
//
// A step calls next() to run the rest of the chain inside it, or abort() so no later step runs; a step
// that returns without either lets the chain go on with the next step.

#include <any>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/http/request.hpp"
#include "common/backend/tools/http/response.hpp"
#include "common/backend/tools/http/stream.hpp"
#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http {

class Context;
struct IoExecutor;  // io_executor.hpp
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

inline constexpr const char* kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr const char* kContentTypeText = "text/plain; charset=utf-8";

// Error payload of a request body larger than the server's limit (the engine answers 413).
struct BodyTooLarge : platform::ErrorPayload {
  explicit BodyTooLarge(std::size_t l = 0) : limit(l) {}
  std::size_t limit = 0;
  std::string text() const override;
};

class Context {
 public:
  Context(Request& req, Response& res, platform::Ctx ctx);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the request
  Request& request() { return req_; }
  const Request& request() const { return req_; }
  const std::string& method() const { return req_.method; }
  const std::string& path() const { return req_.path; }
  std::string_view header(std::string_view name) const { return req_.headers.get(name); }
  std::string_view query(std::string_view key) const { return req_.query_value(key); }
  std::string_view param(std::string_view name) const { return params_.get(name); }
  const Params& params() const { return params_; }
  Params& mutable_params() { return params_; }
  // The pattern of the matched route ("/api/v1/user/:id"), empty when no route matched.
  const std::string& full_path() const { return full_path_; }
  // The client's address: X-Forwarded-For / X-Real-IP when the peer is a trusted proxy, else the peer.
  const std::string& client_ip() const { return client_ip_; }
  // The body (one spilled to a temporary file is read into memory on the first call; see body_size()).
  const std::string& body() const;
  std::uint64_t body_size() const { return req_.body_size(); }
  // The body as JSON; an empty body is the error "EOF".
  platform::Result<nlohmann::json> json_body() const;
  // The URL-encoded or multipart form of the body (parsed once). Any other content type gives an empty form.
  platform::Result<const Form*> form();
  // The form's text value, or an empty text.
  std::string_view post_form(std::string_view key);

  // ---- the chain
  void next();
  void abort();
  bool is_aborted() const;
  void abort_with_status(int status);
  void abort_with_json(int status, const nlohmann::json& body);
  void abort_with_json_ordered(int status, const nlohmann::ordered_json& body);

  // ---- request values
  // The request's context (base of every call the handler makes); steps may replace it with a child.
  const platform::Ctx& ctx() const { return ctx_; }
  void set_ctx(platform::Ctx ctx) { ctx_ = std::move(ctx); }
  // Typed values ride on ctx() (so use cases see them).
  template <class T>
  void set_value(std::shared_ptr<T> v) {
    ctx_ = ctx_.with_value(std::move(v));
  }
  template <class T>
  T* value() const {
    return ctx_.value<T>();
  }
  // The string-keyed store ("user", "userAccessInfo", "moduleName", ...).
  void set(std::string key, std::any value);
  const std::any* get(std::string_view key) const;
  template <class T>
  const T* get_as(std::string_view key) const {
    const std::any* a = get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  // True when the key holds the bool true.
  bool get_bool(std::string_view key) const {
    const bool* b = get_as<bool>(key);
    return b && *b;
  }

  // Errors attached to the request (the access log writes them).
  void add_error(platform::Error e) { errors_.push_back(std::move(e)); }
  const std::vector<platform::Error>& errors() const { return errors_; }
  // "Error #01: <text>\n" per attached error.
  std::string errors_text() const;

  // ---- the answer
  Response& response() { return res_; }
  const Response& response() const { return res_; }
  bool written() const { return res_.written; }
  void status(int code);
  void set_header(std::string name, std::string value) { res_.headers.set(std::move(name), std::move(value)); }
  void json(int status, const nlohmann::json& body);
  // Keys in the order they were inserted.
  void json_ordered(int status, const nlohmann::ordered_json& body);
  // JSON text already encoded.
  void json_text(int status, std::string body);
  void text(int status, std::string body);
  void data(int status, std::string content_type, std::string bytes);
  // The file's bytes with a content type from its extension; 404 text when it is missing or not a file.
  void file(const std::filesystem::path& path);
  // As file(), with Content-Disposition: attachment; filename="name".
  void file_attachment(const std::filesystem::path& path, std::string_view name);
  void redirect(int status, std::string location);
  // Takes the answer over: the engine writes nothing when the chain returns, and the answer goes out
  // through the stream (see stream.hpp), from any thread, also after the handler has returned. A second
  // call gives an empty stream.
  ResponseStream stream();

  // The connection's executor (see io_executor.hpp), for work that goes on after the handler returned
  // (the pointer is good while the handler runs: copy the executor to keep it); null for a context the
  // server did not make.
  const IoExecutor* executor() const { return executor_; }

  // ---- WebSocket
  bool is_websocket_request() const;
  // Accepts the upgrade once the chain returns; the handler then runs on a thread of its own. A request
  // that is not a WebSocket upgrade gets 400 and an error.
  platform::Status upgrade_websocket(WebSocketHandler handler);
  // As upgrade_websocket, but the handler runs on the connection's I/O thread and must not block (see
  // WebSocketHandler): no thread per connection.
  platform::Status upgrade_websocket_async(WebSocketHandler handler);

  // ---- engine internals
  void set_route(const HandlersChain* chain, std::string full_path) {
    chain_ = chain;
    full_path_ = std::move(full_path);
    index_ = -1;
  }
  void set_client_ip(std::string ip) { client_ip_ = std::move(ip); }
  void set_executor(const IoExecutor* e) { executor_ = e; }
  WebSocketHandler& websocket_handler() { return ws_handler_; }
  bool websocket_async() const { return ws_async_; }
  void set_body_limit(std::size_t n) { body_limit_ = n; }
  // The connection's meeting point with a stream (made on first use when the connection gave none).
  void set_stream_state(std::shared_ptr<detail::StreamState> s) { stream_ = std::move(s); }
  void set_stream_window(std::size_t bytes) { stream_window_ = bytes; }
  // Set once the handler took the answer over.
  const std::shared_ptr<detail::StreamState>& stream_state() const { return stream_; }
  bool streamed() const;

 private:
  Request& req_;
  Response& res_;
  platform::Ctx ctx_;
  Params params_;
  std::string full_path_;
  std::string client_ip_;
  const HandlersChain* chain_ = nullptr;
  std::ptrdiff_t index_ = -1;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<platform::Error> errors_;
  std::unique_ptr<Form> form_;
  WebSocketHandler ws_handler_;
  bool ws_async_ = false;
  std::size_t body_limit_ = 0;
  std::shared_ptr<detail::StreamState> stream_;
  std::size_t stream_window_ = std::size_t(1) << 20;
  const IoExecutor* executor_ = nullptr;
};

}  // namespace tools::http
