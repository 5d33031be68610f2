#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the stored form of encrypted fields.

#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::services::datasource_service {

std::string base64_encode(std::string_view bytes);
// Strict: padding required, no white space, no characters outside the alphabet.
::tools::platform::Result<std::string> base64_decode(std::string_view text);

}  // namespace manager::internal::services::datasource_service
