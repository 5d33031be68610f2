/*
 * Hashes and checks passwords with bcrypt through crypt_r, and produces random strings and SHA-256
 * digests through OpenSSL. HashPassword trims its input, while CheckPassword takes it as given, so
 * both must keep the same limits on length and NUL bytes. The functions share no mutable state;
 * the crypt work area belongs to a single call.
 */
#include "manager/backend/internal/helpers/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "manager/backend/internal/helpers/text.hpp"

namespace manager::internal::helpers {

namespace {

// bcrypt uses no more than 72 bytes; without this limit a longer password would match any other
// with the same first 72.
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr unsigned long kCost = 10;

// Looks at length and prefix only; cost, salt and digest characters are left to crypt_r.
bool bcrypt_hash_form(std::string_view h) {
  return h.size() == 60 && (h.substr(0, 4) == "$2a$" || h.substr(0, 4) == "$2b$" || h.substr(0, 4) == "$2y$");
}

}  // namespace

tools::platform::Result<std::string> HashPassword(std::string_view password) {
  const std::string context = "helpers - HashPassword GenerateFromPassword failed";
  std::string p = TrimSpace(password);
  if (p.size() > kMaxPasswordBytes)
    return tools::platform::fail(tools::platform::Error("bcrypt: password length exceeds 72 bytes").wrap(context));
  // crypt_r reads a C string, so "ab\0cd" would be hashed as "ab".
  if (p.find('\0') != std::string::npos)
    return tools::platform::fail(tools::platform::Error("bcrypt: password contains a NUL byte").wrap(context));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system's random source.
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, salt, sizeof salt) == nullptr)
    return tools::platform::fail(
        tools::platform::Error(fmt::format("bcrypt: salt: {}", std::strerror(errno))).wrap(context));
  // crypt_data is tens of kilobytes, so it goes on the heap rather than a thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(p.c_str(), salt, data.get());
  // Failure may arrive as null or as a text starting with '*', which must never be stored as a
  // hash.
  if (out == nullptr || out[0] == '*' || !bcrypt_hash_form(out))
    return tools::platform::fail(tools::platform::Error("bcrypt: hashing failed").wrap(context));
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!bcrypt_hash_form(hash)) return false;
  std::string p(password);
  if (p.size() > kMaxPasswordBytes || p.find('\0') != std::string::npos) return false;
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash doubles as the setting: crypt_r takes version, cost and salt from its start,
  // so hashes of another cost still verify.
  const char* out = crypt_r(p.c_str(), setting.c_str(), data.get());
  // Equal lengths keep the comparison below inside both buffers.
  if (out == nullptr || std::strlen(out) != hash.size()) return false;
  // Takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

std::string RandomString(std::size_t n) {
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  // 248 = 4 * 62: bytes at or above it are dropped so every character is equally likely.
  while (out.size() < n) {
    // Ends the process, because continuing would hand out predictable strings.
    if (RAND_bytes(buf, sizeof buf) != 1) {
      std::fprintf(stderr, "helpers - RandomString RAND_bytes failed\n");
      std::abort();
    }
    for (unsigned char b : buf) {
      // Without the drop, bytes 248 to 255 would map to indexes 0 to 7 and favour a to h. Byte 63
      // gives index 1, 'b'.
      if (b >= 248) continue;
      out += kRandomAlphabet[b % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  out.reserve(2 * sizeof d);
  // High half first: 0x3f becomes "3f".
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace manager::internal::helpers
