/*
 * Builds candidates from the base name, the suffix and a growing counter until exists reports one
 * free, then shortens only the base if the result is too long.
 */
#include "dashboard/backend/internal/use-cases/project-use-case/copied_name.hpp"

#include <string_view>

#include <fmt/format.h>

namespace dashboard::internal::use_cases::project_use_case {

namespace {

// The longest prefix of text of at most n bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t n) {
  // Returning early keeps text[n] below in range. That is the first byte cut off; while it is a
  // UTF-8 continuation byte, the cut would split a character.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

::tools::platform::Result<std::string> getCopiedProjectName(
    const std::string& source, const std::function<::tools::platform::Result<bool>(const std::string&)>& exists) {
  const std::string_view suffix = kCopySuffix;
  std::string_view base = source;
  if (base.size() >= suffix.size() && base.ends_with(suffix)) base.remove_suffix(suffix.size());
  for (int k = 0;; ++k) {
    const std::string counter = k == 0 ? "" : fmt::format(" ({})", k);
    std::string candidate = fmt::format("{}{}{}", base, suffix, counter);
    auto taken = exists(candidate);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) continue;
    if (candidate.size() <= kMaxProjectNameBytes) return candidate;
    // Suffix and counter stay whole: the suffix takes 15 bytes and " (1)" takes 4, leaving 231 for
    // the base.
    return fmt::format("{}{}{}", cut_at_boundary(base, kMaxProjectNameBytes - suffix.size() - counter.size()), suffix,
                       counter);
  }
}

}  // namespace dashboard::internal::use_cases::project_use_case
