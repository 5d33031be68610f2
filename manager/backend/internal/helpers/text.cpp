/*
 * Trims, lower-cases and transliterates UTF-8 text by code point, using ICU for decoding and
 * character properties. The three public functions decode through code_points, which keeps byte
 * offsets so that original bytes can be cut out or copied unchanged. Translate runs TrimSpace,
 * then ToLower, then maps what is left.
 */
#include "manager/backend/internal/helpers/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace manager::internal::helpers {

namespace {

// begin and end are byte offsets into the decoded text, end exclusive.
struct CodePoint {
  UChar32 c;  // negative for a byte that is not valid UTF-8
  std::size_t begin;
  std::size_t end;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // Moves i past at least one byte even on invalid input, so the loop ends.
    U8_NEXT(p, i, len, c);
    out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)});
  }
  return out;
}

void append(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// Knows lower-case letters only. An empty string means the letter is dropped, while nullptr means
// it is not in the table; Translate turns the latter into "-".
const char* cyrillic(UChar32 c) {
  switch (c) {
    case 0x430: return "a";
    case 0x431: return "b";
    case 0x432: return "v";
    case 0x433: return "g";
    case 0x434: return "d";
    case 0x435: return "e";
    case 0x451: return "e";
    case 0x436: return "zh";
    case 0x437: return "z";
    case 0x438: return "i";
    case 0x439: return "i";
    case 0x43A: return "k";
    case 0x43B: return "l";
    case 0x43C: return "m";
    case 0x43D: return "n";
    case 0x43E: return "o";
    case 0x43F: return "p";
    case 0x440: return "r";
    case 0x441: return "s";
    case 0x442: return "t";
    case 0x443: return "u";
    case 0x444: return "f";
    case 0x445: return "h";
    case 0x446: return "c";
    case 0x447: return "cz";
    case 0x448: return "sh";
    case 0x449: return "scz";
    case 0x44A: return "";
    case 0x44B: return "y";
    case 0x44C: return "";
    case 0x44D: return "e";
    case 0x44E: return "u";
    case 0x44F: return "ja";
    default: return nullptr;
  }
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  auto cps = code_points(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && cps[b].c >= 0 && u_isUWhiteSpace(cps[b].c)) ++b;
  while (e > b && cps[e - 1].c >= 0 && u_isUWhiteSpace(cps[e - 1].c)) --e;
  // Empty or all-blank text must leave here, since cps[e - 1] below needs an element.
  if (b == e) return {};
  return std::string(text.substr(cps[b].begin, cps[e - 1].end - cps[b].begin));
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& cp : code_points(text)) {
    if (cp.c < 0) {
      out.append(text.substr(cp.begin, cp.end - cp.begin));
    } else {
      // Re-encoded because the lower-case form can differ in byte length.
      append(out, u_tolower(cp.c));
    }
  }
  return out;
}

std::string Translate(std::string_view text) {
  // Lower-casing comes first because the ranges and table below hold no capitals: "Щука" becomes
  // "щука", then "sczuka".
  std::string lowered = ToLower(TrimSpace(text));
  std::string out;
  for (const auto& cp : code_points(lowered)) {
    UChar32 c = cp.c;
    // An invalid byte is negative, matches neither range nor table, and ends as "-".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (const char* latin = cyrillic(c)) {
      out += latin;
    } else {
      out += '-';
    }
  }
  return out;
}

}  // namespace manager::internal::helpers
