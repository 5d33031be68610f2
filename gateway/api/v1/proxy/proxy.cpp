#include "gateway/api/v1/proxy/proxy.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "gateway/api/v1/middleware/middleware.hpp"
#include "gateway/internal/remote/remote-manager/client.hpp"
#include "gateway/internal/remote/url.hpp"
#include "gateway/internal/user-context/user_context.hpp"

namespace gateway::api::v1::proxy {

using tools::di::NotNil;
using tools::http::Context;
using tools::http::message::iequals;
using tools::platform::Error;
namespace hc = tools::http_client;

std::string canonical_header(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& ch : out) {
    if (up && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!up && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    up = ch == '-';
  }
  return out;
}

bool is_hop_header(std::string_view n) {
  for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length", "Host", "Expect"})
    if (iequals(n, h)) return true;
  return false;
}

bool is_identity_header(std::string_view n) {
  for (const char* h : {"X-Forwarded-For", "X-Real-Ip", "Forwarded", "Module-Name", "Module-Token"})
    if (iequals(n, h)) return true;
  return false;
}

std::string raw_wildcard(std::string_view raw) {
  // "/proxy/<module>/<rest>"
  constexpr std::string_view prefix = "/proxy/";
  if (raw.substr(0, prefix.size()) != prefix) return {};
  auto slash = raw.find('/', prefix.size());
  if (slash == std::string_view::npos) return {};
  return std::string(raw.substr(slash + 1));
}

Handler::Handler(std::shared_ptr<internal::repository::Interface> cache,
                 std::shared_ptr<internal::services::rest_service::Service> rest, std::shared_ptr<hc::Client> http,
                 std::shared_ptr<UpstreamClient> upstream, std::shared_ptr<tools::logging::Logger> log,
                 Settings settings)
    : discoveryCache_(NotNil(std::move(cache))),
      restService_(NotNil(std::move(rest))),
      httpNetClient_(NotNil(std::move(http))),
      upstream_(NotNil(std::move(upstream))),
      log_(NotNil(std::move(log))),
      settings_(std::move(settings)) {
  NotNil(settings_.trusted);
}

void Handler::Proxy(Context& c) {
  auto lg = log_->with_ctx(c.ctx()).with_field("Function", "Proxy");
  lg.trace("Start proxy");
  std::string module(c.param("module_name"));
  internal::user_context::UserContext uctx(c);
  auto s = discoveryCache_->GetByName(uctx, module);
  if (!s) {
    restService_->ResponseError(c, s.error().wrap("proxy Handler Proxy GetByName failed"));
    c.next();
    return;
  }
  bool has_query = c.request().target.find('?') != std::string::npos;
  auto target = internal::remote::with_raw_target(s->BackURL, "/" + raw_wildcard(c.request().raw_path),
                                                  c.request().raw_query, has_query);
  if (!target) {
    restService_->ResponseError(c, target.error().wrap("proxy Handler Proxy Parse failed"));
    c.next();
    return;
  }
  lg.trace("Parsed URL info");
  bool trusted = middleware::from_trusted(*settings_.trusted, c.request());
  if (c.is_websocket_request()) {
    lg.trace("Update connection to websocket");
    createWebSocket(c, std::move(*target), trusted);
    c.abort();
    return;
  }
  lg.trace("Use request proxy");
  forward(c, *target, trusted);
  c.abort();
}

namespace {

// The outbound headers: one value per name (the last), canonical names, no hop-by-hop or framing
// headers; identity headers only from a trusted peer; X-Forwarded-For always ends with the peer seen.
tools::http::Headers outbound_headers(const Context& c, bool trusted) {
  tools::http::Headers out;
  for (const auto& [name, value] : c.request().headers) {
    if (is_hop_header(name)) continue;
    if (is_identity_header(name) && !trusted) continue;
    out.set(canonical_header(name), value);
  }
  std::string peer(tools::http::host_of(c.request().remote_address));
  std::string xff(out.get("X-Forwarded-For"));
  out.set("X-Forwarded-For", xff.empty() ? peer : xff + ", " + peer);
  return out;
}

}  // namespace

namespace {

// Collects the answer for the handler waiting on it.
class WaitingSink final : public UpstreamSink {
 public:
  void on_head(UpstreamHead head) override {
    std::lock_guard lk(m_);
    head_ = std::move(head);
  }
  void on_piece(std::string piece, std::function<void()> more) override {
    {
      std::lock_guard lk(m_);
      body_ += piece;
    }
    more();
  }
  void on_done(tools::platform::Status st, bool head_sent) override {
    std::lock_guard lk(m_);
    status_ = std::move(st);
    head_sent_ = head_sent;
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return done_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, head_sent_ = false;
  tools::platform::Status status_;
  UpstreamHead head_;
  std::string body_;
};

}  // namespace

void Handler::forward(Context& c, const std::string& target, bool trusted) {
  auto origin = internal::remote::origin_of(target);
  if (!origin || origin->host.empty() || (origin->scheme != "http" && origin->scheme != "https")) {
    restService_->ResponseError(c, Error("target without scheme or host").wrap("proxy Handler Proxy Do failed"));
    return;
  }
  auto& res = c.response();
  if (origin->scheme == "https") {
    hc::Request req{.method = c.method(), .url = target, .headers = outbound_headers(c, trusted), .body = c.body()};
    auto r = httpNetClient_->Do(c.ctx(), std::move(req));
    if (!r) {
      restService_->ResponseError(c, r.error().wrap("proxy Handler Proxy Do failed"));
      return;
    }
    res.headers.clear();
    for (const auto& [name, value] : r->headers)
      if (!is_hop_header(name)) res.headers.add(name, value);
    res.status = r->status;
    res.body = std::move(r->body);
    res.written = true;
    return;
  }
  UpstreamRequest up{.method = c.method(), .host = origin->host, .port = origin->port,
                     .target = target.substr(target.find('/', target.find("//") + 2)),
                     .headers = outbound_headers(c, trusted), .body = c.body()};
  auto sink = std::make_shared<WaitingSink>();
  upstream_->send(std::move(up), sink);
  sink->wait();
  if (!sink->status_) {
    // Before the head nothing was answered; a body broken off is never passed on as a whole answer.
    restService_->ResponseError(c, sink->status_.error().wrap("proxy Handler Proxy Do failed"));
    return;
  }
  res.headers = std::move(sink->head_.headers);
  res.status = sink->head_.status;
  res.body = std::move(sink->body_);
  res.written = true;
}

bool Handler::origin_allowed(Context& c) {
  auto origin = c.header("Origin");
  if (origin.empty()) return true;
  auto host = c.request().host;
  if (origin == "http://" + host || origin == "https://" + host) return true;
  for (const auto& o : settings_.allowed_origins)
    if (iequals(origin, o)) return true;
  auto fronts = discoveryCache_->GetAllWithFront(internal::user_context::UserContext(c));
  if (fronts) {
    for (const auto& s : *fronts) {
      auto u = internal::remote::with_raw_target(s.FrontURL, "", "", false);
      if (u && iequals(origin, *u)) return true;
    }
  }
  return false;
}

void Handler::createWebSocket(Context& c, std::string target, bool trusted) {
  if (!origin_allowed(c)) {
    restService_->ResponseError(c, Error("proxy Handler createWebSocket websocket.New failed: origin not allowed"));
    return;
  }
  std::string scheme = internal::remote::scheme_of(target);
  auto colon = target.find(':');
  std::string rest = scheme.empty() ? "//" + target : target.substr(colon + 1);
  if (scheme.empty() && rest.rfind("///", 0) == 0) rest = rest.substr(1);
  std::string dst = (scheme == "https" ? "wss:" : "ws:") + rest;

  // Handshake headers for the back end: the session cookie as Authorization; module headers of a trusted peer.
  tools::http::Headers headers;
  auto creds = internal::remote::remote_manager::user_credentials(c.request());
  for (const auto& [k, v] : creds)
    if (iequals(k, "Cookie")) headers.set("Authorization", "Token " + v.substr(std::string_view("token=").size()));
  if (trusted) {
    for (const char* h : {"Module-Name", "Module-Token"})
      if (auto v = c.request().headers.find(h)) headers.set(h, std::string(*v));
  }
  auto lg = log_->with_field("Function", "ProxyWs");
  auto st = c.upgrade_websocket([this, dst = std::move(dst), headers = std::move(headers), lg](
                                    tools::http::WebSocketConnectionPtr client) {
    auto query_at = dst.find('?');
    lg.tracef("Connecting to {}...", dst.substr(0, query_at));
    auto server = tools::websocket::client::Dial(dst, headers, {.handshake_timeout = settings_.ws_handshake_timeout});
    if (!server) {
      lg.errorf("proxy Handler ProxyWs Dial failed: {}", server.error().what());
      (void)client->close(1011);
      return;
    }
    lg.tracef("Server ws tunnel successfully created {}", (*server)->remote_address());
    numOfWsConnections_.fetch_add(1);
    // One direction: reads a whole message while the previous one is still being written (at most one
    // message in flight per direction), then maps the end of the reading side onto the other side.
    auto relay = [lg](tools::http::WebSocketConnectionPtr from, tools::http::WebSocketConnectionPtr to) {
      struct InFlight {
        std::mutex m;
        std::condition_variable cv;
        bool busy = false;
        bool failed = false;
      };
      auto flight = std::make_shared<InFlight>();
      auto wait_idle = [&flight]() {
        std::unique_lock lk(flight->m);
        flight->cv.wait(lk, [&] { return !flight->busy; });
        return !flight->failed;
      };
      for (;;) {
        auto m = from->read();
        if (!m) {
          if (!wait_idle()) return;
          const auto* closed = m.error().find<tools::http::WsClosed>();
          if (closed && (closed->code == 1006 || closed->code == 1015)) {
            lg.errorf("proxy ClientServerWriter ReadMessage failed: {}", m.error().what());
            (void)to->close(1000, m.error().what());
          } else if (closed && closed->code == 1005) {
            (void)to->close(0);  // a close frame without a code
          } else if (closed) {
            (void)to->close(closed->code, closed->reason);
          } else {
            (void)to->close(1000, m.error().what());
          }
          return;
        }
        if (!wait_idle()) return;
        {
          std::lock_guard lk(flight->m);
          flight->busy = true;
        }
        to->set_write_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        to->write_async(m->type, std::move(m->data), [flight, lg](tools::platform::Status w) {
          std::lock_guard lk(flight->m);
          if (!w) {
            lg.warnf("proxy ClientServerWriter WriteMessage failed: {}", w.error().what());
            flight->failed = true;
          }
          flight->busy = false;
          flight->cv.notify_all();
        });
      }
    };
    std::jthread back([&] { relay(*server, client); });
    relay(client, *server);
    back.join();
    lg.debug("Stop ClientServerWriter, close tunnels");
    numOfWsConnections_.fetch_sub(1);
    (void)(*server)->close(1000);
  });
  if (!st) restService_->ResponseError(c, st.error().wrap("proxy Handler createWebSocket websocket.New failed"));
}

}  // namespace gateway::api::v1::proxy
