#pragma once
// Unicode-aware text helpers and the file-name form of names.

#include <string>
#include <string_view>

namespace manager::internal::helpers {

// Removes leading and trailing white space (every Unicode white-space character).
std::string TrimSpace(std::string_view text);

// Lower-cases every letter (Unicode simple case mapping); invalid UTF-8 bytes are kept.
std::string ToLower(std::string_view text);

// The file-name form of a name: trimmed and lower-cased; Latin letters and digits stay, Cyrillic
// letters are transliterated, every other character becomes "-" (runs are kept).
// "  Отчёт 2023 (итог) " -> "otczet-2023--itog-".
std::string Translate(std::string_view text);

}  // namespace manager::internal::helpers
