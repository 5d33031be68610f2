#pragma once
// Requests to the tracker: GET with the bearer token and the `fields` value of the target's kind, one
// path segment per id part. Error texts ("Bad request, ..." pieces) as the calls answer them; an answer
// that is refused, redirected or not JSON is an error, never an empty target.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/source-plugins/web.hpp"
#include "manager/plugins/youtrack-source/entities.hpp"

namespace youtrack_source {

using tools::platform::Status;

// The API base: the address without trailing "/", then "/api"; its path is cleaned, the id segments are
// appended encoded.
struct Base {
  std::string origin;  // "https://host:port"
  std::string path;    // "/youtrack/api"
  static Result<Base> parse(std::string_view address);
  std::string url(const std::vector<std::string>& segments) const;
};

// The languages whose words the plug-in has: "ru" and "en".
bool KnownLanguage(std::string_view language);

class Api {
 public:
  explicit Api(const source_plugins::WebClient& web) : web_(web) {}
  // A list of records of the kind (the answer must be a JSON array).
  Result<nlohmann::json> list(Rec r, const Base& base, const std::string& token, std::string_view id) const;
  // One record of the kind.
  Result<nlohmann::json> one(Rec r, const Base& base, const std::string& token, std::string_view id) const;
  // The server's language code ("" when it names none).
  Result<std::string> language(const Base& base, const std::string& token) const;
  // The connection check: the global settings answer an entity with an id or a type.
  Status check(const Base& base, const std::string& token) const;

 private:
  Result<nlohmann::json> get(const std::string& url, const std::string& fields, const std::string& token,
                             bool want_list) const;
  const source_plugins::WebClient& web_;
};

}  // namespace youtrack_source
