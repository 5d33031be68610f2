#pragma once
// URL pieces shared by the server engine and the HTTP client: percent coding, query values (several values
// per key, encoded with keys in sorted order), and joining a base URL with a path.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::http::message {

// Query values: key -> values in the order they came. Keys iterate sorted.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// "%41+b" -> "A b" when plus_as_space (query form); nullopt on a broken escape.
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space);
// Query escaping: letters, digits and "-_.~" stay, a space becomes "+", everything else %XX.
std::string query_escape(std::string_view s);
// Path escaping of one path segment: also keeps the sub-delimiters a path may hold, a space becomes %20.
std::string path_escape(std::string_view s);

// "a=1&b=2&a=3" -> {a: [1, 3], b: [2]}. Pairs with a broken escape are skipped.
QueryValues parse_query(std::string_view raw);
// "a=1&a=3&b=2": keys sorted, each key's values in their order.
std::string encode_query(const QueryValues& values);

// Joins a base URL ("http://h:1", "http://h:1/", "http://h:1/api/") and a path ("/x", "x") with exactly one
// slash between them; a query or fragment of the path is kept as given.
std::string join_url(std::string_view base, std::string_view path);

// Lexical clean of a slash path as a file server needs it: always absolute, "." and ".." resolved without
// ever climbing above the root, repeated slashes folded; a trailing slash is kept.
std::string clean_path(std::string_view p);

}  // namespace tools::http::message
