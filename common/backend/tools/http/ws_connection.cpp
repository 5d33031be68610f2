// Texts of WebSocket close codes (the connection itself is ws_core.hpp).
#include <fmt/format.h>

#include "common/backend/tools/http/websocket.hpp"

namespace tools::http {

namespace {
// Returns an empty name for codes without an entry, such as 4000; text() then leaves the
// parentheses out.
std::string_view close_code_name(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return "";
  }
}
}  // namespace

// Code 1012 with reason "restart" gives "websocket: close 1012 (service restart): restart". Code
// 4000 with "bye" gives "websocket: close 4000: bye", and an empty reason drops the last part.
std::string WsClosed::text() const {
  std::string s = fmt::format("websocket: close {}", code);
  if (auto n = close_code_name(code); !n.empty()) s += fmt::format(" ({})", n);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

}  // namespace tools::http
