#pragma once
// The envelope of one frame of the plug-in RPC (docs/plugin-rpc.md):
//   call  {"k":0, "id":<seq>, "m":"<Service>.<Method>", "a":<argument>}
//   reply {"k":1, "id":<seq>, "r":<reply>}  or  {"k":1, "id":<seq>, "e":"<error text>"}

#include <cstdint>
#include <string>
#include <string_view>

#include "common/backend/service/msgpack.hpp"

namespace service::envelope {

inline constexpr int64_t kCall = 0;
inline constexpr int64_t kReply = 1;

struct Parsed {
  int64_t kind = -1;
  uint64_t id = 0;
  bool has_id = false;
  std::string_view method;
  std::string_view body;  // "a" or "r": encoded bytes
  bool has_body = false;
  std::string error;
  bool has_error = false;
};

// Parses a frame payload; false (with why) when it is not an envelope.
bool parse(std::string_view payload, Parsed* out, std::string* why);

// Writes the envelope head; the caller then writes the argument / reply value.
void begin_call(msgpack::Writer& w, uint64_t id, std::string_view method);
void begin_reply(msgpack::Writer& w, uint64_t id);
void error_reply(msgpack::Writer& w, uint64_t id, std::string_view text);

}  // namespace service::envelope
