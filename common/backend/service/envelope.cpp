/*
 * Reads and writes the msgpack map around each RPC frame. parse takes the entries in whatever
 * order they come and leaves the body encoded. The two begin functions stop right after the body's
 * key, so the caller must write exactly one value next to complete the map.
 */
#include "common/backend/service/envelope.hpp"

namespace service::envelope {

bool parse(std::string_view payload, Parsed* out, std::string* why) {
  msgpack::Reader r(payload);
  uint32_t n = r.read_map();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    std::string_view key = r.read_str_view();
    if (!r.ok()) break;
    if (key == "k") {
      out->kind = r.read_int();
    } else if (key == "id") {
      out->id = r.read_uint();
      out->has_id = true;
    } else if (key == "m") {
      // A view into payload, which must therefore outlive the parsed result.
      out->method = r.read_str_view();
    } else if (key == "a" || key == "r") {
      // In a call of four entries, "a" at i = 3 takes all remaining bytes; at an earlier position
      // skip() has to find where the value ends.
      if (i + 1 == n) {
        // The last entry (where writers put it): the rest of the frame, checked when it is decoded.
        out->body = std::string_view(payload.data() + (payload.size() - r.remaining()), r.remaining());
        out->has_body = true;
        break;
      }
      out->body = r.skip();
      out->has_body = true;
    } else if (key == "e") {
      // A nil error counts as none, so has_error stays false.
      if (r.try_nil()) continue;
      out->error = r.read_str();
      out->has_error = true;
    } else {
      // Unknown keys are stepped over, so extra entries do not make a frame invalid.
      r.skip();
    }
  }
  if (!r.ok()) {
    *why = r.error();
    return false;
  }
  if (!out->has_id) {
    *why = "frame without a sequence number";
    return false;
  }
  return true;
}

void begin_call(msgpack::Writer& w, uint64_t id, std::string_view method) {
  w.map(4);
  w.str("k");
  w.int64(kCall);
  w.str("id");
  w.uint64(id);
  w.str("m");
  w.str(method);
  w.str("a");
}

void begin_reply(msgpack::Writer& w, uint64_t id) {
  w.map(3);
  w.str("k");
  w.int64(kReply);
  w.str("id");
  w.uint64(id);
  w.str("r");
}

void error_reply(msgpack::Writer& w, uint64_t id, std::string_view text) {
  w.map(3);
  w.str("k");
  w.int64(kReply);
  w.str("id");
  w.uint64(id);
  w.str("e");
  w.str(text);
}

}  // namespace service::envelope
