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
Result<std::string> ServiceURL(std::string_view base, std::string_view path, const http_client::QueryValues& query = {});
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

}  // namespace tools::remote
