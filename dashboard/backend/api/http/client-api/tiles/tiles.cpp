/*
 * Relays each tile request to the tile server named in Settings and passes the answer back. New
 * parses the base address once, and the shown methods leave settings_ and base_ unchanged after
 * that. TileServerProxy picks the way by scheme, with forwarded_target and outbound building the
 * request for both. For http the upstream client drives a StreamSink through on_head, on_piece and
 * on_done. For https a task on https_lane_ runs a transfer that writes to the client from its
 * callbacks. A failure before any answer head gives a 502; a later one aborts the stream, as the
 * status can no longer change.
 */
#include "dashboard/backend/api/http/client-api/tiles/tiles.hpp"

#include <re2/re2.h>

#include <atomic>

#include <fmt/format.h>

#include "common/backend/tools/http/stream.hpp"

namespace dashboard::api::http::client_api::tiles {

namespace {

using ::tools::http::message::Headers;
using ::tools::http::message::iequals;
using ::tools::http::message::is_hop_header;
using ::tools::http::message::named_in_connection;
using ::tools::platform::fail;

// Without a trailing slash, so that stripping it from "/api/v1/tiles/5" leaves a path that still
// begins with one.
constexpr std::string_view kPrefix = "/api/v1/tiles";

// Compared without regard to case, since HTTP header names may arrive in any case.
bool is_credential(std::string_view n) {
  return iequals(n, "Authorization") || iequals(n, "Cookie") || iequals(n, "Shared-Hash");
}

// The tile server's answer headers passed back: hop-by-hop ones and those named in Connection left out.
// Filtered in place: the usual answer has none of them and passes without a copy.
Headers inbound(Headers h) {
  // Names are collected first and removed afterwards: removing inside the loop would disturb the
  // iteration, and dropping Connection early would lose the names it lists.
  std::vector<std::string> drop;
  for (const auto& [name, value] : h)
    if (is_hop_header(name) || named_in_connection(h, name)) drop.push_back(name);
  for (const auto& name : drop) h.remove(name);
  return h;
}

// A postfix is part of the path: what would end the path or start an escape is percent-encoded.
std::string escape_postfix(std::string_view p) {
  std::string out;
  for (char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    // The percent sign is escaped too, so a postfix is taken literally: "?v=1" becomes "%3Fv=1"
    // and "%20" becomes "%2520". A slash passes unchanged.
    if (c == '?' || c == '#' || c == '%' || c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Streams the tile server's answer (upstream client) as it arrives.
class StreamSink final : public ::tools::http_upstream::UpstreamSink {
 public:
  // Answers with a declared length up to 64 KiB are held and sent in one respond call; longer
  // ones, and those without a length, are streamed.
  static constexpr std::uint64_t kWholeAnswer = 64 * 1024;
  StreamSink(::tools::http::ResponseStream stream, std::shared_ptr<::tools::logging::Logger> log)
      : stream_(std::move(stream)), log_(std::move(log)) {}
  void on_head(::tools::http_upstream::UpstreamHead head) override {
    // Filtered before the branch, so the held and the streamed head both lose the same headers.
    head.headers = inbound(std::move(head.headers));
    if (head.content_length && *head.content_length <= kWholeAnswer) {
      held_ = std::move(head);
      return;
    }
    stream_.start(head.status, std::move(head.headers));
  }
  void on_piece(std::string piece, std::function<void(bool)> more) override {
    if (held_) {
      // The first piece is moved in, so a body that arrives in one piece is not copied here.
      if (body_.empty()) body_ = std::move(piece);
      else body_ += piece;
      // Nothing is written to the client yet, so the next piece is asked for at once.
      return more(true);
    }
    // The next piece is asked for only when this write completes, which holds the tile server to
    // the client's pace. A failed write passes false on, so the upstream learns that the client no
    // longer takes data.
    stream_.write_async(std::move(piece), [more = std::move(more)](bool ok) { more(ok); });
  }
  void on_done(::tools::platform::Status st, bool head_sent) override {
    // The held head and body go out together only after the exchange ended well.
    if (st && held_) return (void)stream_.respond(held_->status, std::move(held_->headers), std::move(body_));
    if (st) return stream_.finish();
    log_->errorf("tiles Handler TileServerProxy failed: {}", st.error().what());
    // A held head also leads to an abort, although the client has seen nothing of it. The 502
    // below is for exchanges that failed before any head came.
    if (head_sent || held_) return stream_.abort();
    stream_.respond(502, {}, "");
  }

 private:
  ::tools::http::ResponseStream stream_;
  std::shared_ptr<::tools::logging::Logger> log_;
  std::optional<::tools::http_upstream::UpstreamHead> held_;
  std::string body_;
};

}  // namespace

tools::platform::Result<Base> ParseBase(const std::string& url) {
  if (url.empty()) return Base{};
  // Compiled once and shared by later calls. The query group is optional and leaves b.query empty
  // when there is none; a fragment is matched but not kept.
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)(?:\?([^#]*))?(?:#.*)?)");
  Base b;
  if (!RE2::FullMatch(url, re, &b.scheme, &b.authority, &b.path, &b.query))
    return fail(fmt::format("tiles NewHandler: maps.tile_server_base_url {:?} is not a URL", url));
  // Lower case here lets the later comparisons with "http" and "https" be exact.
  for (auto& ch : b.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // User information before the last '@' is cut off: "u:p@host:81" becomes "host:81". The https
  // URL is later built from this shortened authority.
  std::string hostport =
      b.authority.substr(b.authority.rfind('@') == std::string::npos ? 0 : b.authority.rfind('@') + 1);
  b.authority = hostport;
  std::string port;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string::npos) return fail("tiles NewHandler: maps.tile_server_base_url has a bad IPv6 host");
    // The host loses its brackets while authority keeps them: "[::1]:8080" gives host "::1" and
    // port "8080".
    b.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return fail("tiles NewHandler: maps.tile_server_base_url has a bad port");
      port = hostport.substr(close + 2);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    b.host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  } else {
    b.host = hostport;
  }
  if (b.host.empty()) return fail(fmt::format("tiles NewHandler: maps.tile_server_base_url {:?} has no host", url));
  for (char ch : port)
    if (ch < '0' || ch > '9')
      return fail(fmt::format("tiles NewHandler: maps.tile_server_base_url {:?} has a bad port", url));
  b.port = !port.empty() ? port : b.scheme == "https" ? "443" : "80";
  return b;
}

Handler::Handler(Settings s, Base b, std::shared_ptr<tools::logging::Logger> log)
    : settings_(std::move(s)), base_(std::move(b)), log_(std::move(log)) {
  upstream_ = std::make_unique<tools::http_upstream::UpstreamClient>(
      tools::http_upstream::UpstreamSettings{.connect_timeout = settings_.connect_timeout,
                                             .idle_timeout = settings_.idle_timeout,
                                             .max_idle_per_backend = settings_.max_idle_connections});
  tools::http_client::ClientSettings cs;
  // The bound for a silent tile server is set on each transfer, through bs.idle in
  // TileServerProxy.
  cs.timeout = std::chrono::milliseconds(0);
  cs.connect_timeout = settings_.connect_timeout;
  cs.redirects = tools::http_client::RedirectPolicy::none;
  cs.proxy_from_environment = false;
  cs.max_idle_connections = settings_.max_idle_connections;
  cs.verify_tls = !settings_.skip_insecure;
  https_ = std::make_unique<tools::http_client::Client>(cs);
  // Each running https exchange occupies a thread, so max_threads bounds how many run at once; up
  // to 1024 more wait in the queue.
  https_lane_ = std::make_unique<tools::platform::Executor>(tools::platform::Executor::Options{
      .name = "tile-https", .threads = 1, .max_threads = settings_.https_threads, .queue_capacity = 1024});
}

Handler::~Handler() {
  // Queued tasks hold a bare this and use https_, settings_ and log_, so the lane must finish
  // before those members are destroyed.
  if (https_lane_) https_lane_->stop(tools::platform::Executor::StopMode::drain);
}

tools::platform::Result<std::unique_ptr<Handler>> Handler::New(Settings s,
                                                               std::shared_ptr<tools::logging::Logger> log) {
  if (!log) return fail("tiles NewHandler: log is nil!");
  // Parsed before s is moved into the constructor below. An empty base address passes here and is
  // answered with 502 on each request.
  auto b = ParseBase(s.base_url);
  if (!b) return fail(b.error());
  return std::unique_ptr<Handler>(new Handler(std::move(s), std::move(*b), std::move(log)));
}

std::string Handler::forwarded_target(std::string_view raw_path, std::string_view raw_query) const {
  // The base path and the incoming one joined with one slash.
  std::string path = base_.path;
  if (path.ends_with('/') && raw_path.starts_with('/')) {
    path.append(raw_path.substr(1));
  } else if (!path.ends_with('/') && !raw_path.starts_with('/') && !path.empty()) {
    path.append("/").append(raw_path);
  } else {
    path.append(raw_path);
  }
  // The prefix is cut only if the joined path begins with it, that is, when the base has no path
  // of its own or just "/". With base path "/osm" the result stays "/osm/api/v1/tiles/1".
  if (path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
  path += escape_postfix(settings_.url_postfix);
  // A bare "/api/v1/tiles" leaves an empty path after the cut, and a request target needs a
  // leading slash.
  if (path.empty() || path.front() != '/') path = std::string("/") + path;
  std::string query = base_.query;
  if (!query.empty() && !raw_query.empty()) query += "&";
  query += raw_query;
  return query.empty() ? path : path + "?" + query;
}

Headers Handler::outbound(::tools::http::Context& c) const {
  const Headers& in = c.request().headers;
  Headers out;
  for (const auto& [name, value] : in) {
    if (is_hop_header(name) || named_in_connection(in, name) || is_credential(name)) continue;
    out.add(name, value);
  }
  // The peer's own address (not one a forwarded header names).
  std::string peer = c.request().remote_address;
  if (peer.starts_with('[')) {
    peer = peer.substr(1, peer.find(']') - 1);
  } else if (auto colon = peer.rfind(':'); colon != std::string::npos) {
    peer.resize(colon);
  }
  std::string xff(out.get("X-Forwarded-For"));
  out.set("X-Forwarded-For", xff.empty() ? peer : xff + ", " + peer);
  return out;
}

void Handler::bad_gateway(::tools::http::Context& c, const std::string& why) {
  log_->errorf("tiles Handler TileServerProxy failed: {}", why);
  c.data(502, "", "");
}

void Handler::TileServerProxy(::tools::http::Context& c) {
  if (base_.scheme != "http" && base_.scheme != "https")
    return bad_gateway(c, base_.scheme.empty() ? "no tile server base address" : "unsupported scheme " + base_.scheme);
  const std::string target = forwarded_target(c.request().raw_path, c.request().raw_query);
  if (base_.scheme == "http") {
    tools::http_upstream::UpstreamRequest up{.method = c.method(),
                                             .host = base_.host,
                                             .port = base_.port,
                                             .target = target,
                                             .headers = outbound(c),
                                             .body = c.request().body,
                                             .body_file = c.request().body_file,
                                             .tls = false};
    // On the client connection's executor: the tile reaches the client's writer on its thread.
    upstream_->send(std::move(up), std::make_shared<StreamSink>(c.stream(), log_), c.executor());
    return;
  }
  // https through libcurl, on the lane: its blocking writes hold the transfer while the client is slow.
  tools::http_client::Request req;
  req.method = c.method();
  req.url = fmt::format("https://{}{}", base_.authority, target);
  req.headers = outbound(c);
  req.body = c.body();
  auto stream = std::make_shared<::tools::http::ResponseStream>(c.stream());
  auto ctx = c.ctx().without_cancel();
  // The task may run after this method has returned, so it captures the request, stream and
  // context but never c.
  auto task = [this, req = std::move(req), stream, ctx]() mutable {
    bool started = false;
    tools::http_client::BodyStream bs;
    bs.idle = settings_.idle_timeout;
    bs.on_head = [&](const tools::http_client::Response& head) -> tools::platform::Status {
      started = stream->start(head.status, inbound(head.headers));
      return {};
    };
    bs.on_block = [&](std::string_view block) -> tools::platform::Status {
      // Failing from the callback ends the transfer; the context above is detached from
      // cancellation, so this is how a departed client stops it.
      if (!stream->write(std::string(block))) return fail("the client is gone");
      return {};
    };
    auto r = https_->stream(ctx, std::move(req), std::move(bs));
    if (r) return stream->finish();
    log_->errorf("tiles Handler TileServerProxy failed: {}", r.error().what());
    // With the head already sent, an abort keeps a cut-off tile from looking complete.
    if (started) return stream->abort();
    stream->respond(502, {}, "");
  };
  if (!https_lane_->try_submit(std::move(task))) return bad_gateway(c, "too many tile requests at once");
}

}  // namespace dashboard::api::http::client_api::tiles
