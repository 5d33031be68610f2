/*
 * Turns the two message shapes into JSON text and back while keeping payload bytes exactly as they
 * arrived. Encoding pastes the raw payload between fields built by hand. Decoding lets nlohmann
 * check the whole text first, then slices it into keys and raw value views and parses only the
 * typed fields. The scanners check nothing themselves, so they may run only on accepted text, and
 * the views point into the caller's text, which must outlive the decoding call.
 */
#include "common/backend/tools/websocket/contract.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tools::websocket {

using platform::Error;
using platform::fail;
using platform::Result;

// Defined here so that the header needs only the forward declaration of the JSON type; the special
// members below must therefore stay in this file, where Value is complete.
struct Payload::Value {
  nlohmann::json v;
};

Payload::Payload() = default;
Payload::Payload(const nlohmann::json& value) : has_value_(true), value_(std::make_unique<Value>(Value{value})) {}
// A unique_ptr cannot be copied, so the copy allocates its own Value and shares nothing with the
// source.
Payload::Payload(const Payload& o)
    : raw_(o.raw_), has_value_(o.has_value_), value_(o.value_ ? std::make_unique<Value>(*o.value_) : nullptr) {}
Payload::Payload(Payload&&) noexcept = default;
Payload& Payload::operator=(const Payload& o) {
  // The copy is made first and then moved in, so an exception while copying leaves the target
  // unchanged.
  if (this != &o) *this = Payload(o);
  return *this;
}
Payload& Payload::operator=(Payload&&) noexcept = default;
Payload::~Payload() = default;

Payload Payload::Raw(std::string bytes) {
  Payload p;
  p.raw_ = std::move(bytes);
  return p;
}

Result<std::string> Payload::encode() const {
  // Raw bytes are returned without being parsed; a default payload gives an empty string, which
  // encode_event writes as null.
  if (!has_value_) return raw_;
  try {
    // dump throws on a string that is not valid UTF-8, and the catch turns that into an error
    // result.
    return value_->v.dump();
  } catch (const std::exception& e) {
    return fail(fmt::format("json: unsupported value: {}", e.what()));
  }
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
  // Event names come from peers as valid JSON strings; replace invalid UTF-8 rather than throw.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Scanners over text that nlohmann already accepted as one JSON value.
std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index after the closing quote. A backslash also skips the character behind it: in
// "a\"b" the index goes 1, 2, 4, 5 and the result is 6.
std::size_t skip_string(std::string_view s, std::size_t i) {  // at the opening quote
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Brackets are counted without matching their kinds, which is enough for valid text: for {"a":[1]}
// the depth goes 1, 2, 1, 0.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // A bracket inside a string must not change the depth.
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i;
}

struct Member {
  std::string key;
  // Points into the text given to object_members and is valid only as long as that text.
  std::string_view raw;
};

// The members of a top-level object with the raw text of each value. JSON null gives no members.
Result<std::vector<Member>> object_members(std::string_view text, std::string_view type_name) {
  if (!nlohmann::json::accept(text)) {
    // accept answers only yes or no; parsing again makes the library throw an exception whose
    // message names the problem.
    try {
      auto ignored = nlohmann::json::parse(text);
      (void)ignored;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  std::vector<Member> out;
  std::size_t i = skip_ws(text, 0);
  if (text.substr(i, 4) == "null") return out;
  if (text[i] != '{') {
    return fail(fmt::format("json: cannot unmarshal {} into a value of type {}",
                            text[i] == '['   ? "array"
                            : text[i] == '"' ? "string"
                                             : "literal",
                            type_name));
  }
  i = skip_ws(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    std::size_t kend = skip_string(text, i);
    std::string key = nlohmann::json::parse(text.substr(i, kend - i)).get<std::string>();
    i = skip_ws(text, kend);
    i = skip_ws(text, i + 1);  // the colon
    std::size_t vend = skip_value(text, i);
    out.push_back({std::move(key), text.substr(i, vend - i)});
    i = skip_ws(text, vend);
    if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
  }
  return out;
}

Error field_error(std::string_view field, std::string_view raw, std::string_view type_name) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", raw, field, type_name));
}

}  // namespace

std::string encode_contract(const Contract& c) {
  std::string out = fmt::format("{{\"action\":{},\"event\":", c.action);
  append_json_string(out, c.event);
  if (!c.clients_to_send.empty()) {
    out += ",\"clients_to_send\":[";
    for (std::size_t i = 0; i < c.clients_to_send.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(c.clients_to_send[i]);
    }
    out += ']';
  }
  if (!c.payload.empty()) {
    out += ",\"payload\":";
    out += c.payload;
  }
  out += "}\n";
  return out;
}

std::string encode_event(std::string_view event, std::string_view raw_payload) {
  std::string out = "{\"event\":";
  append_json_string(out, event);
  out += ",\"payload\":";
  // With nothing after the colon the line would not be JSON.
  out += raw_payload.empty() ? std::string_view("null") : raw_payload;
  out += "}\n";
  return out;
}

Result<Contract> decode_contract(std::string_view text) {
  auto members = KV_TRY(object_members(text, "Contract"));
  Contract c;
  for (auto& m : members) {
    // A null leaves the field at its default, so {"action":null} decodes to action 0 and a null
    // payload counts as none.
    if (m.raw == "null") continue;
    nlohmann::json v;
    if (m.key != "payload") v = nlohmann::json::parse(m.raw);
    if (m.key == "action") {
      // Both "0" and 1.0 are refused: the first is a string, the second a floating-point number.
      if (!v.is_number_integer()) return fail(field_error("Contract.action", m.raw, "int"));
      c.action = v.get<int>();
    } else if (m.key == "event") {
      if (!v.is_string()) return fail(field_error("Contract.event", m.raw, "string"));
      c.event = v.get<std::string>();
    } else if (m.key == "clients_to_send") {
      if (!v.is_array()) return fail(field_error("Contract.clients_to_send", m.raw, "[]uint64"));
      // A repeated key gets here twice; clearing lets the last list win, as assignment does for
      // the other fields.
      c.clients_to_send.clear();
      for (auto& e : v) {
        // nlohmann stores parsed non-negative integers as unsigned, so 0 passes and -1 is refused.
        if (!e.is_number_unsigned()) return fail(field_error("Contract.clients_to_send", e.dump(), "uint64"));
        c.clients_to_send.push_back(e.get<std::uint64_t>());
      }
    } else if (m.key == "payload") {
      c.payload = std::string(m.raw);
    }
  }
  return c;
}

Result<Event> decode_event(std::string_view text) {
  auto members = KV_TRY(object_members(text, "Event"));
  Event ev;
  for (auto& m : members) {
    if (m.key == "event") {
      if (m.raw == "null") continue;
      auto v = nlohmann::json::parse(m.raw);
      if (!v.is_string()) return fail(field_error("Event.event", m.raw, "string"));
      ev.event = v.get<std::string>();
    } else if (m.key == "payload") {
      // Unlike in decode_contract, a null payload is kept as the text null and not left empty.
      ev.payload = std::string(m.raw);
    }
  }
  return ev;
}

}  // namespace tools::websocket
