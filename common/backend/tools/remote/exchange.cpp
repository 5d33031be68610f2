#include "common/backend/tools/remote/exchange.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tools::remote {

using platform::fail;

namespace {

Result<boost::urls::url> parse(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return fail("parse \"" + std::string(text) + "\": " + r.error().message());
  return boost::urls::url(*r);
}

}  // namespace

Status ParseURL(std::string_view text) {
  auto r = parse(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> ServiceURL(std::string_view base, std::string_view path, const http_client::QueryValues& query) {
  auto u = parse(base);
  if (!u) return std::unexpected(u.error());
  std::string p(u->encoded_path());
  while (!p.empty() && p.back() == '/') p.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  p += '/';
  p += path;
  u->set_encoded_path(p);
  if (!query.empty()) u->set_encoded_query(http::message::encode_query(query));
  return std::string(u->buffer());
}

Result<std::string> ReplacePath(std::string_view address, std::string_view path,
                                const http_client::QueryValues* query) {
  auto u = parse(address);
  if (!u) return std::unexpected(u.error());
  u->set_encoded_path(path);
  if (query) {
    std::string q = http::message::encode_query(*query);
    if (q.empty()) {
      u->remove_query();
    } else {
      u->set_encoded_query(q);
    }
  }
  return std::string(u->buffer());
}

BodyDecoder DecodeRaw(std::string& out) {
  return [&out](std::string_view body) -> Status {
    if (!nlohmann::json::accept(body)) {
      try {
        auto j = nlohmann::json::parse(body);
        (void)j;
      } catch (const std::exception& e) {
        return fail(std::string("json decode failed: ") + e.what());
      }
    }
    out = std::string(body);
    return {};
  };
}

Result<http_client::Response> SendJSON(const Ctx& ctx, const http_client::Client& client, JsonCall call) {
  http_client::Request req;
  req.method = std::move(call.method);
  req.url = std::move(call.url);
  req.headers = std::move(call.headers);
  if (call.json_body) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(*call.json_body);
  }
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp;
  const int s = resp->status;
  if (!resp->body.empty()) {
    BodyDecoder* d = nullptr;
    if (s >= 200 && s <= 299 && s != 204 && call.on_success) d = &call.on_success;
    if (s >= 400 && call.on_error) d = &call.on_error;
    if (d) {
      if (auto st = (*d)(resp->body); !st) return std::unexpected(st.error());
    }
  }
  return resp;
}

}  // namespace tools::remote
