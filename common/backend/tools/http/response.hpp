#pragma once
// The answer a handler builds; the engine writes it after the chain returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  // Byte ranges of the file sent instead of the whole file (a 206 answer): each piece's own head text (the
  // part header of a multipart/byteranges body, empty for a single range), then `length` bytes from
  // `offset`; `file_tail` follows the last piece.
  struct FilePiece {
    std::string head;
    std::uintmax_t offset = 0;
    std::uintmax_t length = 0;
  };
  std::vector<FilePiece> file_pieces;
  std::string file_tail;
  // Set once a helper wrote an answer (status, headers and body fixed).
  bool written = false;

  // Bytes of the body as sent (file size for a file answer).
  std::uintmax_t body_size() const {
    if (!file) return body.size();
    if (file_pieces.empty()) return file_size;
    std::uintmax_t n = file_tail.size();
    for (const auto& p : file_pieces) n += p.head.size() + p.length;
    return n;
  }
};

// The standard reason phrase of a status ("OK", "Not Found"), empty when unknown.
std::string_view status_text(int status);

}  // namespace tools::http
