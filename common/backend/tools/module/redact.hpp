#pragma once
// Keeps credentials out of access-log lines: tokens, cookies, passwords, share hashes and the module
// secret are replaced by "[REDACTED]" wherever a line could carry them.

#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/request.hpp"
#include "common/backend/tools/logging/redact.hpp"

namespace tools::module {

// The logs' own replacement text.
inline constexpr std::string_view kRedacted = tools::logging::kRedacted;

// True for a query, form or JSON key that names a credential ("token", "password", "secret", ...).
bool is_sensitive_key(std::string_view key);
// The query text with the values of sensitive keys replaced.
std::string redact_query(std::string_view raw_query);
// A copy of the request whose sensitive headers, sensitive query values and body are replaced.
http::Request redact_request(const http::Request& r);
// A JSON body with the values of sensitive keys replaced at any depth; any other text as it is.
std::string redact_json_text(std::string_view body);
// The credential values the request carries (sensitive header values, their bearer parts, cookie values,
// sensitive query values), longest first: each must not appear in a log line.
std::vector<std::string> request_secrets(const http::Request& r);
// text with every occurrence of each secret (of four bytes or more) replaced.
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace tools::module
