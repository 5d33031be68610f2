/*
 * Stateless helpers that report failure through Result or Status, so callers test the answer
 * before using it. GetUniqueName takes its uniqueness test and its suffix format from the caller,
 * and GetVersion fills a Version from its Major field on.
 */
#include "dashboard/backend/internal/tools/tools.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "common/backend/tools/platform/task_group.hpp"

namespace dashboard::internal::tools {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

Status WaitFirstError(const Ctx& ctx, std::vector<Awaitable> tasks) {
  if (tasks.empty()) return {};
  ::tools::platform::TaskGroup group(ctx, nullptr, "wait-first-error");
  for (auto& t : tasks) group.go(std::move(t));
  return group.wait();
}

Result<std::string> GetUniqueName(const std::string& base, const UniqueCheck& is_unique, const SuffixFn& suffix,
                                  std::size_t max_len) {
  std::string name = base;
  std::string tail;
  // There is no upper bound on k: the loop ends when the check accepts a name or fails, so suffix
  // has to keep giving new texts.
  for (int k = 0;; ++k) {
    if (k > 0) {
      tail = suffix(k);
      name = base + tail;
    }
    auto unique = is_unique(name);
    if (!unique) return fail_wrap(unique.error(), "tools GetUniqueName isNameUnique failed");
    if (*unique) break;
  }
  if (max_len == 0 || name.size() <= max_len) return name;
  std::size_t d = name.size() - max_len;
  if (base.empty() || d + 1 >= base.size()) return fail("unable to generate unique name with provided limit");
  // The two extra bytes make room for "..". A 10-byte base with a 4-byte suffix and a limit of 12
  // gives d = 2 and keep = 6, and 6 + 2 + 4 = 12. The test above keeps this subtraction from going
  // below zero.
  std::size_t keep = base.size() - d - 2;
  // Back the cut off to the start of a character.
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return base.substr(0, keep) + ".." + tail;
}

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

Result<Version> GetVersion(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The first run of digits that starts three dot-separated numbers; leading text has no digits.
  std::size_t at = 0;
  while (at < text.size() && !digit(text[at])) ++at;
  Version v;
  std::int64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  const char* p = text.data() + at;
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return fail("version parse failed");
      ++p;
    }
    // Parsing stops at the first character outside the number, so "3-beta" yields 3. A number too
    // large for 64 bits sets ec and fails the whole parse.
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return fail("version parse failed");
    p = next;
  }
  return v;
}

std::string GetLanguage(std::string_view accept_language) { return accept_language == "en" ? "en" : "ru"; }

}  // namespace dashboard::internal::tools
