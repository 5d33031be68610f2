#pragma once
// Content types by file extension and HTTP dates.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tools::http {

// "text/css; charset=utf-8" for a.css; "application/octet-stream" for an unknown extension.
std::string_view mime_type(const std::filesystem::path& p);
// The content type of a file's first bytes (at most 512 are looked at): HTML, XML, PDF, PNG, JPEG, GIF, ZIP,
// plain text, else "application/octet-stream".
std::string_view sniff_type(std::string_view head);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string http_date(std::chrono::system_clock::time_point t);
// An HTTP date in any of its three forms (RFC 1123, RFC 850, asctime); nullopt when it is none.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace tools::http
