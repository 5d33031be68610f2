#pragma once
// The cipher of data-source connection fields: AES in Galois/Counter Mode with a 12-byte random nonce and
// a 16-byte tag, no additional data. The byte form is nonce || cipher text || tag; it is a stored format
// (every value ever written must stay readable under the same key).
//
//   auto svc = NewGCMEncryptionService(cfg.datasource_field_key);   // 16, 24 or 32 key bytes
//   auto sealed = (*svc)->Encrypt("secret");                         // 12 + 6 + 16 bytes
//   auto plain = (*svc)->Decrypt(*sealed);

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::tools::encryption {

using ::tools::platform::Result;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<std::string> Encrypt(std::string_view plain) = 0;
  virtual Result<std::string> Decrypt(std::string_view sealed) = 0;
};

// The key selects AES-128, AES-192 or AES-256 by its length; any other length fails.
Result<std::shared_ptr<Service>> NewGCMEncryptionService(std::span<const std::uint8_t> key);

}  // namespace manager::internal::tools::encryption
