#pragma once
// Content types by file extension and HTTP dates.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tools::http {

// "text/css; charset=utf-8" for a.css; "application/octet-stream" for an unknown extension.
std::string_view mime_type(const std::filesystem::path& p);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace tools::http
