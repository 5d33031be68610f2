#pragma once
// Internal to the server: the head of an answer whose body goes from memory, written straight into a
// text, byte for byte as Beast's serializer writes the same answer.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/backend/tools/http/message/headers.hpp"

namespace tools::http::detail {

// Appends to out the head of an answer of status (100..999) to a request of HTTP/1.<version % 10> whose
// body is body_bytes long: the status line; Date: date unless the answer has its own Date; the answer's
// headers in their order (Content-Length, Transfer-Encoding and invalid names left out, a line break in a
// value turned into a blank); "Connection: close" for an HTTP/1.1 answer not kept alive, "Connection:
// keep-alive" for an HTTP/1.0 one kept alive; Content-Length; the blank line. False, with out untouched,
// for an answer that carries a Connection header of its own (its tokens are merged by the caller).
bool append_answer_head(std::string& out, int status, int version, std::string_view date,
                        const message::Headers& headers, bool keep, std::size_t body_bytes);

// Whether n is a header name (a token).
bool valid_header_name(std::string_view n);

}  // namespace tools::http::detail
