/*
 * Maps files to content types and converts HTTP dates. A type comes either from the path's
 * extension through a fixed table or, without any path, from the leading bytes through ordered
 * signature checks; both fall back to "application/octet-stream". The returned views point at
 * static text, so callers may keep them. The two date functions are inverses to the second and
 * work in UTC whatever the local time zone.
 */
#include "common/backend/tools/http/mime.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <ctime>
#include <utility>

namespace tools::http {

std::string_view mime_type(const std::filesystem::path& p) {
  // The array size must equal the number of rows: a spare row would have an empty key, which
  // matches a path without an extension and returns an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xls", "application/vnd.ms-excel"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".yaml", "application/yaml"},
  }};
  // Only the last suffix counts: "a.tar.gz" gives ".gz", so "application/gzip". A name such as
  // ".html" is all stem and has no extension.
  std::string ext = p.extension().string();
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

std::string_view sniff_type(std::string_view head) {
  head = head.substr(0, 512);
  // Markup may follow leading blanks, so t skips them; the binary signatures below are tested on
  // head, where they must start at byte 0.
  std::string_view t = head;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) {
    t.remove_prefix(1);
  }
  // Upper-cases only s, so prefix must be given in upper case.
  auto starts_ci = [&](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    // The byte after the tag must end it: "<br>" passes over "<B" because "r" follows, then
    // matches "<BR". A head that stops right after the tag name does not count.
    if (starts_ci(t, tag) && t.size() > tag.size() && (t[tag.size()] == ' ' || t[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  // Control bytes that text does not hold mark the data as binary; tab, LF, FF, CR and ESC (0x1B)
  // are let through. An empty head reaches the end and counts as plain text.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  const std::string s(text);
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, so fields filled by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    // The whole text must be consumed; trailing characters reject the format. timegm reads the
    // fields as UTC, where mktime would apply the local zone.
    if (end != nullptr && *end == '\0') return std::chrono::system_clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", tm);
}

}  // namespace tools::http
