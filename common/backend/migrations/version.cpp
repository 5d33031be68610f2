/*
 * Turns text into a four-number schema version and back. Parsing moves one cursor through the
 * trimmed text, each number read carrying it forward, and the first failure ends it, so a
 * half-filled version is never returned.
 */
#include "common/backend/migrations/version.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace migrations {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at pos; false when there is none or it does not fit.
bool read_number(std::string_view s, std::size_t& pos, std::uint64_t& out) {
  if (pos >= s.size() || !is_digit(s[pos])) return false;
  std::uint64_t v = 0;
  for (; pos < s.size() && is_digit(s[pos]); ++pos) {
    auto d = static_cast<std::uint64_t>(s[pos] - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

tools::platform::Result<Version> Version::parse(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::size_t pos = 0;
  while (pos < text.size() && !is_digit(text[pos])) ++pos;
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return tools::platform::fail("version parse failed");
      ++pos;
    }
    if (!read_number(text, pos, *parts[i])) return tools::platform::fail("version parse failed");
  }
  // The dot is taken only with a digit behind it, so "1.2.3." keeps pre at 0, but a fourth number
  // too big for 64 bits fails the whole parse.
  if (pos + 1 < text.size() && text[pos] == '.' && is_digit(text[pos + 1])) {
    ++pos;
    if (!read_number(text, pos, v.pre)) return tools::platform::fail("version parse failed");
  }
  return v;
}

std::string Version::text() const { return fmt::format("{}.{}.{}.{}", major, minor, patch, pre); }

}  // namespace migrations
