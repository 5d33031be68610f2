#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the stored form of encrypted fields.

#include <string>
#include <string_view>

#include "common/backend/tools/encoding/base64.hpp"

namespace manager::internal::services::datasource_service {

inline std::string base64_encode(std::string_view bytes) { return ::tools::encoding::Base64Encode(bytes); }
// Strict: padding required, no white space, no characters outside the alphabet.
inline ::tools::platform::Result<std::string> base64_decode(std::string_view text) {
  return ::tools::encoding::Base64Decode(text);
}

}  // namespace manager::internal::services::datasource_service
