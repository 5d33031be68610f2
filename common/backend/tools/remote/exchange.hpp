#pragma once
// What every service client does with the shared HTTP client: build a URL on a service's base URL, send
// a request with a JSON body, and decode the answer into the caller's records.
//
//   auto url = ServiceURL(base, "api/module/v1/user/", {{"ids", {"3", "1"}}});   // sorted keys
//   std::vector<UserResponse> users;
//   auto r = SendJSON(ctx, http->GetClient(), {.method = "GET", .url = *url, .on_success = DecodeInto(users)});
//
// Decoding rules: a body of a 200 to 299 answer (not 204, not empty) goes to on_success, a body of a 400
// or higher answer to on_error when one is given; a body that does not decode fails the whole exchange
// with the decoding error (the response is then lost, as when nothing answered).

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::remote {

using platform::Ctx;
using platform::Result;
using platform::Status;

// base's path with its trailing slashes removed, one slash, then path (its leading slashes removed, its
// own trailing slash kept); with a query, the query encoded with sorted keys replaces the base's. A base
// that does not parse as a URL is an error.
Result<std::string> ServiceURL(std::string_view base, std::string_view path,
                               const http_client::QueryValues& query = {});
// The address with its path replaced by path (and its query by query when given).
Result<std::string> ReplacePath(std::string_view address, std::string_view path,
                                const http_client::QueryValues* query = nullptr);
// Whether text parses as a URL reference.
Status ParseURL(std::string_view text);

using BodyDecoder = std::function<Status(std::string_view body)>;

// Decodes a JSON body into out (parse and type errors are decoding errors; null changes nothing).
template <class T>
BodyDecoder DecodeInto(T& out) {
  return [&out](std::string_view body) -> Status {
    try {
      auto j = nlohmann::json::parse(body);
      if (!j.is_null()) j.get_to(out);  // null leaves the record as it is
    } catch (const std::exception& e) {
      return platform::fail(std::string("json decode failed: ") + e.what());
    }
    return {};
  };
}
// Keeps the body as it is after checking that it is one JSON value.
BodyDecoder DecodeRaw(std::string& out);

struct JsonCall {
  std::string method = "GET";
  std::string url{};
  http_client::Headers headers{};
  // JSON text sent as the body with Content-Type application/json (GET included).
  std::optional<std::string> json_body{};
  BodyDecoder on_success{};
  BodyDecoder on_error{};
};

Result<http_client::Response> SendJSON(const Ctx& ctx, const http_client::Client& client, JsonCall call);

// A JSON request below the base URL of a service found through discovery.
struct ServiceCall {
  std::string method = "GET";
  std::string path{};  // below the base URL's path
  http_client::QueryValues query{};
  http_client::Headers headers{};
  std::optional<std::string> json_body{};
};

// Sends call through service's attempts (service is a discovery wrapper: anything with
// Do(ctx, attempt) where attempt(ctx, base_url) returns (retry, error)). An attempt that cannot build its
// URL or gets no answer asks for another one. The answer of the attempt that got one, with its success
// body decoded into out (T = std::nullptr_t decodes nothing) and, when error_body is given, the body of
// an error answer kept as it is; nullopt when no attempt got an answer. out and *error_body change only
// with the answer.
template <class T, class Discovery>
std::optional<http_client::Response> SendToService(const Ctx& ctx, Discovery& service,
                                                   const http_client::Client& client, const ServiceCall& call, T& out,
                                                   std::string* error_body = nullptr) {
  std::optional<http_client::Response> kept;
  auto st = service.Do(ctx, [&](const Ctx& c, const std::string& base) -> std::pair<bool, Status> {
    auto url = ServiceURL(base, call.path, call.query);
    if (!url) return {true, std::unexpected(url.error())};
    T attempt{};
    std::string raw;
    JsonCall send{.method = call.method, .url = *url, .headers = call.headers, .json_body = call.json_body};
    if constexpr (!std::is_same_v<T, std::nullptr_t>) send.on_success = DecodeInto(attempt);
    if (error_body) send.on_error = DecodeRaw(raw);
    auto r = SendJSON(c, client, std::move(send));
    if (!r) return {true, std::unexpected(r.error())};
    kept = std::move(*r);
    out = std::move(attempt);
    if (error_body) *error_body = std::move(raw);
    return {false, {}};
  });
  if (!st) return std::nullopt;
  return kept;
}

}  // namespace tools::remote
