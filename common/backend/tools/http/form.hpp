#pragma once
// Request forms: URL-encoded bodies and multipart/form-data (fields and files).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/http/message/multipart_writer.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::http {

class BodyFile;

// One uploaded file of a multipart form. A part of a body kept in memory holds its bytes in `data`; a part
// of a body spilled to a file stays there (`source`, `offset`, `length`) and is copied out by save_to()
// without passing through memory as a whole.
struct FormFile {
  std::string field;         // the form field name
  std::string filename;      // as the client sent it (never a path to trust)
  std::string content_type;  // the part's Content-Type, "application/octet-stream" when absent
  message::Headers headers;  // the part's own headers
  std::string data;          // the bytes (empty for a part left in the spilled body)
  std::shared_ptr<const BodyFile> source;
  std::uint64_t offset = 0, length = 0;
  std::uint64_t size() const { return source ? length : data.size(); }
  // Writes the part's bytes to the file descriptor; 0, or the errno of the failure.
  int save_to(int fd) const;
  // The part's bytes in memory (read from the spilled body when they are there).
  platform::Result<std::string> bytes() const;
};

struct Form {
  message::QueryValues values;  // text fields (multipart text parts or URL-encoded pairs)
  std::vector<FormFile> files;

  std::string_view value(std::string_view key) const;
  const FormFile* file(std::string_view field) const;
  std::vector<const FormFile*> files_of(std::string_view field) const;
};

// Parses "a=1&b=2" bodies.
Form parse_urlencoded(std::string_view body);
// Parses a multipart/form-data body given the request's Content-Type (which carries the boundary).
platform::Result<Form> parse_multipart(std::string_view content_type, std::string_view body);
// The same over a body spilled to a file, read through a fixed window: file parts stay in the file (their
// offset and length), text parts are read into memory (at most 10 MiB each).
platform::Result<Form> parse_multipart_file(std::string_view content_type, std::shared_ptr<const BodyFile> body);
// The value of one parameter of a header value ("multipart/form-data; boundary=x" -> "x"), unquoted.
std::string header_param(std::string_view header_value, std::string_view name);

using message::MultipartWriter;

}  // namespace tools::http
