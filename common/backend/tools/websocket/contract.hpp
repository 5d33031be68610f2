#pragma once
// The messages exchanged on service WebSocket connections: one text message holding one JSON object
// followed by a line feed.
//   Contract (peer -> server): action, event, clients_to_send (left out when empty), payload (left out
//   when empty). Event (server -> peer): event, payload (null when there is none).
// Payloads travel as raw JSON bytes: the server never decodes a payload it forwards.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/platform/error.hpp"

namespace tools::websocket {

enum class ActionType : int {
  Emit = 0,                // broadcast to the room's other members
  CallServer = 1,          // run the server's handlers of the event
  On = 2,                  // join the room
  Unbind = 3,              // leave the room
  SendToClientsByIDs = 4,  // deliver the event to the listed connection identifiers
};

struct Contract {
  int action = 0;
  std::string event;
  std::vector<std::uint64_t> clients_to_send;
  std::string payload;  // raw JSON; empty: none
};

struct Event {
  std::string event;
  std::string payload;  // raw JSON; empty: none (written as null)
};

// A payload to send: raw JSON bytes used unchanged, or a value encoded as JSON.
class Payload {
 public:
  Payload();                             // none
  Payload(const nlohmann::json& value);  // NOLINT: implicit on purpose
  Payload(const Payload&);
  Payload(Payload&&) noexcept;
  Payload& operator=(const Payload&);
  Payload& operator=(Payload&&) noexcept;
  ~Payload();
  static Payload Raw(std::string bytes);

  // The JSON bytes (empty for none); the encoder's error for a value that cannot be encoded.
  platform::Result<std::string> encode() const;

 private:
  struct Value;
  std::string raw_;
  bool has_value_ = false;
  std::unique_ptr<Value> value_;
};

// Encoded with the trailing line feed.
std::string encode_contract(const Contract& c);
std::string encode_event(std::string_view event, std::string_view raw_payload);

platform::Result<Contract> decode_contract(std::string_view text);
platform::Result<Event> decode_event(std::string_view text);

}  // namespace tools::websocket
