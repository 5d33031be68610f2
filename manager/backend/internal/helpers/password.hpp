#pragma once
// Password hashes (bcrypt, version 2a, cost 10) and random strings for generated passwords.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::helpers {

// bcrypt of the password without its surrounding white space, with a fresh random salt: the 60-character
// "$2a$10$..." text. More than 72 bytes after trimming (or a NUL byte) is refused:
// "helpers - HashPassword GenerateFromPassword failed: ...".
::tools::platform::Result<std::string> HashPassword(std::string_view password);

// True when the password, exactly as given (callers trim what their forms trim), matches the bcrypt hash.
// A malformed hash, a hash of another scheme or a password HashPassword would refuse gives false.
bool CheckPassword(std::string_view hash, std::string_view password);

// n characters drawn uniformly from a-z, A-Z and 1234567890, from the operating system's cryptographic
// random source. Safe from any thread.
std::string RandomString(std::size_t n);

// The SHA-256 digest of text as 64 lower-case hexadecimal digits: the stored form of secrets the manager
// only compares (API tokens, reset codes) and of names it must not keep in the clear.
std::string Sha256Hex(std::string_view text);

inline constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

}  // namespace manager::internal::helpers
