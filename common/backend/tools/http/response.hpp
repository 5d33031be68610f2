#pragma once
// The answer a handler builds; the engine writes it after the chain returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/backend/tools/http/message/headers.hpp"

namespace tools::http {

using message::Headers;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the file's bytes are the body (written by the engine, never read into memory).
  std::optional<std::filesystem::path> file;
  std::uintmax_t file_size = 0;
  // Set once a helper wrote an answer (status, headers and body fixed).
  bool written = false;

  // Bytes of the body as sent (file size for a file answer).
  std::uintmax_t body_size() const { return file ? file_size : body.size(); }
};

// The standard reason phrase of a status ("OK", "Not Found"), empty when unknown.
std::string_view status_text(int status);

}  // namespace tools::http
