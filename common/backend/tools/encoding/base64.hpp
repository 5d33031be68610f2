#pragma once
// Base64 in its two alphabets (RFC 4648): the standard one with "=" padding (stored encrypted fields), and
// the URL one without padding (tokens, key sets). Decoders are strict: no white space, no characters outside
// the alphabet, and no stray bits in the last character.
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace tools::encoding {

std::string Base64Encode(std::string_view bytes);
// Padding required.
tools::platform::Result<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view bytes);
// Without padding; with allow_padding, trailing "=" are accepted too (some key sets carry them).
tools::platform::Result<std::string> Base64URLDecode(std::string_view text, bool allow_padding = false);

}  // namespace tools::encoding
