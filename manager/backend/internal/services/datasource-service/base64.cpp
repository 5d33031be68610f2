#include "manager/backend/internal/services/datasource-service/base64.hpp"

#include <array>

namespace manager::internal::services::datasource_service {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decode_table();
}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

::tools::platform::Result<std::string> base64_decode(std::string_view in) {
  namespace pf = ::tools::platform;
  if (in.size() % 4 != 0) return pf::fail("illegal base64 data: length " + std::to_string(in.size()));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int q[4];
    for (int k = 0; k < 4 - pad; ++k) {
      q[k] = kDecode[static_cast<unsigned char>(in[i + k])];
      if (q[k] < 0) return pf::fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    for (int k = 4 - pad; k < 4; ++k) q[k] = 0;
    unsigned v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
    // Non-canonical trailing bits are refused, as a strict decoder does.
    if ((pad == 1 && (q[2] & 3)) || (pad == 2 && (q[1] & 15)))
      return pf::fail("illegal base64 data at input byte " + std::to_string(i + 3 - pad));
  }
  return out;
}

}  // namespace manager::internal::services::datasource_service
