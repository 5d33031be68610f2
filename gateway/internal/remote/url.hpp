#pragma once
// URL tools of the gateway's outbound calls.

#include <memory>
#include <string>
#include <string_view>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace gateway::internal::remote {

using tools::platform::Result;

// The base URL with its path replaced (scheme, user, host, port and query kept); a base without a
// scheme gets "http" when default_http. An error when the base does not parse as a URL.
Result<std::string> with_path(std::string_view base, std::string_view path, bool default_http = false);
// The base URL with path and query replaced by the raw texts given (nothing decoded or encoded again).
Result<std::string> with_raw_target(std::string_view base, std::string_view raw_path, std::string_view raw_query,
                                    bool has_query);
struct Origin {
  std::string scheme;  // lower case, "" when none
  std::string host;    // without brackets
  std::string port;    // the given one, else 80 for http and 443 for https
};
// The scheme, host and port of a URL.
Result<Origin> origin_of(std::string_view url);
// The scheme of a URL ("" when none).
std::string scheme_of(std::string_view url);
// Joins slash paths, folding repeated slashes and resolving dot segments; no trailing slash.
std::string join_paths(std::initializer_list<std::string_view> parts);
// makeUrl: the back URL's path (trailing slashes dropped) + "/api/v1/" + path, one trailing slash added.
Result<std::string> make_url(std::string_view back_url, std::string_view path);

// Fetches a registered service's log file (no caller in the system yet).
class LogsRemoteInterface {
 public:
  explicit LogsRemoteInterface(std::shared_ptr<tools::http_client::Client> http);
  // The body of GET <back_url path>/api/v1/<log_file_request_path>/ on status 200.
  Result<std::string> GetLog(const tools::platform::Ctx& ctx, const std::string& back_url,
                             const std::string& log_file_request_path);

 private:
  std::shared_ptr<tools::http_client::Client> http_;
};

}  // namespace gateway::internal::remote
