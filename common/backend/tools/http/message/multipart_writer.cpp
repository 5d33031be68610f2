/*
 * Builds the body by appending each part to one string, with its delimiter line, headers, blank
 * line and data. The boundary is fixed at construction, so content_type() agrees with the body
 * whenever it is called. Data is copied as it is, without a check that it does not contain the
 * boundary.
 */
#include "common/backend/tools/http/message/multipart_writer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace tools::http::message {

namespace {
std::string random_boundary() {
  static std::atomic<std::uint64_t> counter{0};
  auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The counter keeps two writers made in the same clock tick apart.
  return fmt::format("kvboundary{:016x}{:08x}", t, counter.fetch_add(1));
}
std::string quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // A line break inside a quoted name would end the header line early, so CR and LF are dropped
    // rather than escaped.
    if (c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return out;
}
}  // namespace

MultipartWriter::MultipartWriter() : boundary_(random_boundary()) {}
MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartWriter::field(std::string_view name, std::string_view value) {
  body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, quote(name));
  body_ += value;
  body_ += "\r\n";
}

void MultipartWriter::file(std::string_view field, std::string_view filename, std::string_view data,
                           std::string_view content_type) {
  body_ +=
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                  boundary_, quote(field), quote(filename), content_type);
  body_ += data;
  body_ += "\r\n";
}

std::string MultipartWriter::finish() {
  body_ += fmt::format("--{}--\r\n", boundary_);
  return std::move(body_);
}

std::string MultipartWriter::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

}  // namespace tools::http::message
