#pragma once
// Builds a multipart/form-data body (file uploads of the HTTP client, tests of the server).
//
//   MultipartWriter w;
//   w.field("name", "report");
//   w.file("file", "a.csv", bytes, "text/csv");
//   std::string body = w.finish();   // send with Content-Type: w.content_type()

#include <string>
#include <string_view>

namespace tools::http::message {

class MultipartWriter {
 public:
  MultipartWriter();
  explicit MultipartWriter(std::string boundary);
  void field(std::string_view name, std::string_view value);
  void file(std::string_view field, std::string_view filename, std::string_view data,
            std::string_view content_type = "application/octet-stream");
  // The body with its closing delimiter (call once, after the last part).
  std::string finish();
  // "multipart/form-data; boundary=..."
  std::string content_type() const;

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace tools::http::message
