#include "gateway/api/v1/proxy/proxy.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/websocket/client/dial.hpp"
#include "gateway/api/v1/middleware/middleware.hpp"
#include "gateway/internal/remote/remote-manager/client.hpp"
#include "gateway/internal/remote/url.hpp"
#include "gateway/internal/user-context/user_context.hpp"

namespace gateway::api::v1::proxy {

using tools::di::NotNil;
using tools::http::Context;
using tools::http::message::iequals;
using tools::http::message::is_hop_header;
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

bool is_identity_header(std::string_view n) {
  for (const char* h : {"X-Forwarded-For", "X-Real-Ip", "Forwarded", "X-Forwarded-Proto", "X-Forwarded-Host",
                        "X-Original-Url", "Module-Name", "Module-Token"})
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

namespace {

// "." or "..", also with its dots percent-encoded ("%2e").
int dots_of(std::string_view seg) {
  int n = 0;
  for (std::size_t i = 0; i < seg.size(); ++n) {
    if (seg[i] == '.') i += 1;
    else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E'))
      i += 3;
    else return 0;
  }
  return n <= 2 ? n : 0;
}

}  // namespace

std::optional<std::string> remove_dot_segments(std::string_view path) {
  if (path.find('.') == std::string_view::npos && path.find("%2") == std::string_view::npos) return std::string(path);
  std::vector<std::string_view> kept;
  bool dir = false;  // the path ends with a slash (also after a last "." or "..")
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    int dots = dots_of(seg);
    if (dots == 2) {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (dots == 0) {
      kept.push_back(seg);
    }
    dir = dots != 0 && last;
    i = j + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (auto seg : kept) out.append("/").append(seg);
  if (dir || out.empty()) out.push_back('/');
  return out;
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

namespace {

// What a back URL gives every target proxied to it: "scheme://authority" and the origin.
struct BackTarget {
  std::string prefix;
  internal::remote::Origin origin;
};

bool hex_digit(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// True when s holds only bytes a URL's path or query keeps as they are, with well-formed escapes: such a
// rest cannot change how the whole target parses, so the back URL's own parse stands for it.
bool plain_rest(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) continue;
    if (ch == '%') {
      if (i + 2 >= s.size() || !hex_digit(s[i + 1]) || !hex_digit(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=:@/?").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// The back URL parsed once per thread (a back URL that does not parse is not kept: the caller takes the
// slow way, which reports it).
std::optional<BackTarget> back_target(const std::string& back_url) {
  thread_local std::unordered_map<std::string, BackTarget> cache;
  if (auto it = cache.find(back_url); it != cache.end()) return it->second;
  auto prefix = internal::remote::with_raw_target(back_url, "", "", false);
  if (!prefix) return std::nullopt;
  auto origin = internal::remote::origin_of(*prefix + "/");
  if (!origin) return std::nullopt;
  if (cache.size() >= 256) cache.clear();
  return cache.emplace(back_url, BackTarget{std::move(*prefix), std::move(*origin)}).first->second;
}

}  // namespace

void Handler::Proxy(Context& c) {
  // An entry with fields costs allocations on every request: it is made only when tracing.
  std::optional<tools::logging::LogEntry> lg;
  if (log_->is_level_enabled(tools::logging::Level::Trace))
    lg.emplace(log_->with_ctx(c.ctx()).with_field("Function", "Proxy"));
  auto trace = [&lg](const char* what) {
    if (lg) lg->trace(what);
  };
  trace("Start proxy");
  std::string module(c.param("module_name"));
  internal::user_context::UserContext uctx(c);
  auto s = discoveryCache_->GetByName(uctx, module);
  if (!s) {
    // A name nobody registered is the caller's mistake (404); an unreadable registry stays a failure (500).
    auto e = tools::db::is_no_rows(s.error())
                 ? Error::of(tools::server_errors::NotFound(fmt::format("no service {:?} is registered", module)))
                 : s.error();
    restService_->ResponseError(c, e.wrap("proxy Handler Proxy GetByName failed"));
    c.next();
    return;
  }
  if (s->BackURL.empty()) {
    // The gateway's own entry (and any without an address): nothing to forward to. A path under it that
    // none of the gateway's routes serve is answered as such.
    restService_->ResponseError(
        c, Error::of(tools::server_errors::NotFound(fmt::format("{} {} is no route of the service {:?}", c.method(),
                                                                c.request().raw_path, module)))
               .wrap("proxy Handler Proxy Parse failed"));
    c.next();
    return;
  }
  bool has_query = c.request().target.find('?') != std::string::npos;
  auto rest = remove_dot_segments("/" + raw_wildcard(c.request().raw_path));
  if (!rest) {
    restService_->ResponseError(c, Error::of(tools::server_errors::BadRequest("the path leaves the service's address"))
                                       .wrap("proxy Handler Proxy Parse failed"));
    c.abort();
    return;
  }
  const std::string& query = c.request().raw_query;
  std::optional<BackTarget> back;
  if (plain_rest(*rest) && (!has_query || plain_rest(query))) back = back_target(s->BackURL);
  auto target = back ? tools::platform::Result<std::string>(back->prefix + *rest + (has_query ? "?" + query : ""))
                     : internal::remote::with_raw_target(s->BackURL, *rest, query, has_query);
  if (!target) {
    restService_->ResponseError(c, target.error().wrap("proxy Handler Proxy Parse failed"));
    c.next();
    return;
  }
  trace("Parsed URL info");
  bool trusted = middleware::from_trusted(*settings_.trusted, c.request());
  if (c.is_websocket_request()) {
    trace("Update connection to websocket");
    createWebSocket(c, std::move(*target), trusted);
    c.abort();
    return;
  }
  trace("Use request proxy");
  forward(c, *target, trusted, back ? &back->origin : nullptr);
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

// Streams the back end's answer to the client as it arrives: the head first, then each piece once the
// client has taken the previous ones; a body broken off ends the client's answer without its last chunk.
class StreamSink final : public UpstreamSink {
 public:
  // Answers declared at most this long go out whole, with their length, once they have arrived.
  static constexpr std::uint64_t kWholeAnswer = 64 * 1024;

  StreamSink(tools::http::ResponseStream stream, std::shared_ptr<internal::services::rest_service::Service> rest)
      : stream_(std::move(stream)), rest_(std::move(rest)) {}
  void on_head(UpstreamHead head) override {
    if (head.content_length && *head.content_length <= kWholeAnswer) {
      held_ = std::move(head);
      return;
    }
    stream_.start(head.status, std::move(head.headers));
  }
  void on_piece(std::string piece, std::function<void(bool)> more) override {
    if (held_) {
      body_ += piece;
      return more(true);
    }
    stream_.write_async(std::move(piece), [more = std::move(more)](bool ok) { more(ok); });
  }
  void on_done(tools::platform::Status st, bool head_sent) override {
    if (st && held_) return (void)stream_.respond(held_->status, std::move(held_->headers), std::move(body_));
    if (st) return stream_.finish();
    if (head_sent && !held_) return stream_.abort();
    if (held_) {
      // Nothing was sent yet: the client's connection ends without an answer, as for a broken body.
      return stream_.abort();
    }
    auto [status, body] = rest_->Render(st.error().wrap("proxy Handler Proxy Do failed"));
    stream_.respond(status, {{"Content-Type", tools::http::kContentTypeJSON}}, std::move(body));
  }

 private:
  tools::http::ResponseStream stream_;
  std::shared_ptr<internal::services::rest_service::Service> rest_;
  std::optional<UpstreamHead> held_;
  std::string body_;
};

}  // namespace

void Handler::forward(Context& c, const std::string& target, bool trusted, const internal::remote::Origin* known) {
  auto origin = known ? tools::platform::Result<internal::remote::Origin>(*known) : internal::remote::origin_of(target);
  if (!origin || origin->host.empty() || (origin->scheme != "http" && origin->scheme != "https")) {
    restService_->ResponseError(c, Error("target without scheme or host").wrap("proxy Handler Proxy Do failed"));
    return;
  }
  UpstreamRequest up{.method = c.method(),
                     .host = origin->host,
                     .port = origin->port,
                     .target = target.substr(target.find('/', target.find("//") + 2)),
                     .headers = outbound_headers(c, trusted),
                     .body = c.request().body,
                     .body_file = c.request().body_file,
                     .tls = origin->scheme == "https"};
  // On the client connection's executor: the back end's answer reaches the client's writer on its thread.
  upstream_->send(std::move(up), std::make_shared<StreamSink>(c.stream(), restService_), c.executor());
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

namespace {

// Relays both directions between an accepted client connection and the dialed back end until both end.
void start_tunnel(const tools::http::WebSocketConnectionPtr& client, const tools::http::WebSocketConnectionPtr& server,
                  const tools::logging::LogEntry& lg, const std::shared_ptr<std::atomic<std::int64_t>>& counter) {
  lg.tracef("Server ws tunnel successfully created {}", server->remote_address());
  client->set_read_limit(0);
  server->set_read_limit(0);
  // Pings and pongs travel end to end, each written within 10 s.
  auto relay_control = [lg](const tools::http::WebSocketConnectionPtr& from,
                            const tools::http::WebSocketConnectionPtr& to) {
    std::weak_ptr<tools::http::WebSocketConnection> weak_to = to;
    from->set_ping_handler([weak_to, lg](std::string_view payload) {
      if (auto t = weak_to.lock())
        t->ping_async(std::string(payload), std::chrono::steady_clock::now() + std::chrono::seconds(10),
                      [lg](tools::platform::Status w) {
                        if (!w) lg.errorf("proxy Handler ProxyWs WriteControl failed: {}", w.error().what());
                      });
    });
    from->set_pong_handler([weak_to, lg](std::string_view payload) {
      if (auto t = weak_to.lock())
        t->pong_async(std::string(payload), std::chrono::steady_clock::now() + std::chrono::seconds(10),
                      [lg](tools::platform::Status w) {
                        if (!w) lg.errorf("proxy Handler ProxyWs WriteControl failed: {}", w.error().what());
                      });
    });
  };
  relay_control(client, server);
  relay_control(server, client);
  counter->fetch_add(1);

  // Read one message, write it to the other side, then read the next (one message in flight per
  // direction). The second direction to end closes the tunnel's count and the back end.
  struct Tunnel {
    Tunnel(tools::http::WebSocketConnectionPtr s, std::shared_ptr<std::atomic<std::int64_t>> c,
           tools::logging::LogEntry l)
        : server(std::move(s)), counter(std::move(c)), lg(std::move(l)) {}
    std::atomic<int> ended{0};
    tools::http::WebSocketConnectionPtr server;
    std::shared_ptr<std::atomic<std::int64_t>> counter;
    tools::logging::LogEntry lg;
    void direction_ended() {
      if (ended.fetch_add(1) + 1 != 2) return;
      lg.debug("Stop ClientServerWriter, close tunnels");
      counter->fetch_sub(1);
      server->end();
    }
  };
  auto tunnel = std::make_shared<Tunnel>(server, counter, lg);
  struct Direction : std::enable_shared_from_this<Direction> {
    tools::http::WebSocketConnectionPtr from, to;
    std::shared_ptr<Tunnel> tunnel;
    tools::logging::LogEntry lg;
    Direction(tools::http::WebSocketConnectionPtr f, tools::http::WebSocketConnectionPtr t, std::shared_ptr<Tunnel> tn,
              tools::logging::LogEntry l)
        : from(std::move(f)), to(std::move(t)), tunnel(std::move(tn)), lg(std::move(l)) {}
    void next() {
      from->read_async([self = shared_from_this()](tools::platform::Result<tools::http::WsMessage> m) {
        if (!m) return self->finish(m.error());
        self->to->write_async_until(
            m->type, std::move(m->data), std::chrono::steady_clock::now() + std::chrono::seconds(10),
            [self](tools::platform::Status w) {
              if (!w) {
                self->lg.warnf("proxy ClientServerWriter WriteMessage failed: {}", w.error().what());
                return self->tunnel->direction_ended();  // ends without a close frame
              }
              self->next();
            });
      });
    }
    void finish(const tools::platform::Error& e) {
      const auto* closed = e.find<tools::http::WsClosed>();
      if (closed && (closed->code == 1006 || closed->code == 1015)) {
        lg.errorf("proxy ClientServerWriter ReadMessage failed: {}", e.what());
        to->close_async(1000, e.what());
        to->end();
      } else if (closed && closed->code == 1005) {
        to->close_async(0);  // a close frame without a code
      } else if (closed) {
        to->close_async(closed->code, closed->reason);
      } else {
        to->close_async(1000, e.what());
      }
      tunnel->direction_ended();
    }
  };
  std::make_shared<Direction>(client, server, tunnel, lg)->next();
  std::make_shared<Direction>(server, client, tunnel, lg)->next();
}

}  // namespace

// GCC 12 reports the shared pointer inside the dial's std::expected result as maybe uninitialised once the
// callback is inlined here (a false positive of its std::expected support).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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
  // The whole tunnel runs asynchronously: the handshake with the back end, then both directions, on the
  // client connection's I/O thread, with no thread per tunnel. What it needs is captured by value (the counter is
  // shared), so a tunnel that outlives this handler touches nothing of it.
  auto st = c.upgrade_websocket_async([dst = std::move(dst), headers = std::move(headers), lg,
                                       timeout = settings_.ws_handshake_timeout,
                                       counter = numOfWsConnections_](tools::http::WebSocketConnectionPtr client) {
    auto query_at = dst.find('?');
    lg.tracef("Connecting to {}...", dst.substr(0, query_at));
    // The back-end leg lives on the client connection's I/O thread: relaying never crosses threads.
    tools::websocket::client::DialAsync(
        dst, headers, {.handshake_timeout = timeout, .alongside = client},
        [client, lg, counter](tools::platform::Result<tools::http::WebSocketConnectionPtr> dialed) {
          tools::http::WebSocketConnectionPtr server = dialed ? std::move(*dialed) : nullptr;
          if (!server) {
            lg.errorf("proxy Handler ProxyWs Dial failed: {}", dialed ? "no connection" : dialed.error().what());
            client->end();  // no close frame: the client sees an abnormal closure
            return;
          }
          start_tunnel(client, server, lg, counter);
        });
  });
  if (!st) restService_->ResponseError(c, st.error().wrap("proxy Handler createWebSocket websocket.New failed"));
}
#pragma GCC diagnostic pop

}  // namespace gateway::api::v1::proxy
