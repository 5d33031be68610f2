/*
 * Encodes bytes to Base64 and back for two alphabets through one shared encoder and one shared
 * decoder. The public functions choose the alphabet and settle the padding first, so the decoder
 * sees only characters that must be in its table.
 */
#include "common/backend/tools/encoding/base64.hpp"

#include <array>

namespace tools::encoding {

namespace {

namespace pf = tools::platform;

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each possible byte to its 6-bit value, or -1 when it is outside the alphabet. The unsigned
// char cast keeps bytes above 127 from becoming negative indexes.
constexpr std::array<int, 256> decode_table(const char* alphabet) {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto kStandardDecode = decode_table(kStandard);
constexpr auto kURLDecode = decode_table(kURL);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes remain, filled up with zero bits: "fo" gives the values 25, 38 and 60, so
  // "Zm8", plus one "=" when padding.
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// Decodes unpadded text (length mod 4 of 0, 2 or 3).
pf::Result<std::string> decode(std::string_view in, const std::array<int, 256>& table) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return pf::fail("illegal base64 data: length " + std::to_string(in.size()));
  std::string out;
  out.reserve(in.size() * 3 / 4 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return pf::fail("illegal base64 data at input byte " + std::to_string(i));
    // Old bits may shift off the top of acc; only the lowest bits still waiting for output matter.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over belong to no byte: a canonical encoder leaves them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "Zm9vYh" ends in h (33), whose low four bits are 0001, so it is refused at byte 5. Leftover
    // bits imply at least one character, so the subtraction cannot wrap.
    return pf::fail("illegal base64 data at input byte " + std::to_string(in.size() - 1));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

pf::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return pf::fail("illegal base64 data: length " + std::to_string(text.size()));
  // At most two "=" are removed; a third stays in the text and fails the table look-up.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), kStandardDecode);
}

std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }

pf::Result<std::string> Base64URLDecode(std::string_view text, bool allow_padding) {
  // Without this flag a "=" reaches the decoder and is refused as an illegal character.
  if (allow_padding) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  return decode(text, kURLDecode);
}

}  // namespace tools::encoding
