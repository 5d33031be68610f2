#pragma once
// Small tools the dashboard's use cases share: parallel loads until the first error, a free name with
// numbered suffixes, the three-part version of a text, and the language of default texts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace dashboard::internal::tools {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A parallel load; it gets the group's context, which ends at the first failure.
using Awaitable = std::function<Status(const Ctx&)>;

// Runs the tasks in parallel and returns the first error in time order (the context's when it ends
// first), success when every task succeeded. It returns only once every task has ended, so tasks may
// write into the caller's records until then.
Status WaitFirstError(const Ctx& ctx, std::vector<Awaitable> tasks);

using UniqueCheck = std::function<Result<bool>(const std::string& candidate)>;
using SuffixFn = std::function<std::string(int k)>;

// The base, then base + suffix(1), base + suffix(2), ...: the first the check reports unique. With
// max_len > 0 (bytes) a longer result keeps the base's first bytes, "..", then the suffix, max_len in all,
// never cutting inside a UTF-8 character (the name is then shorter); too short a limit is an error.
Result<std::string> GetUniqueName(const std::string& base, const UniqueCheck& is_unique, const SuffixFn& suffix,
                                  std::size_t max_len = 0);

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::string String() const;
  bool Equals(const Version& o) const { return Major == o.Major && Minor == o.Minor && Patch == o.Patch; }
};

// Leading non-digits, then three dot-separated numbers, then anything; else "version parse failed".
Result<Version> GetVersion(std::string_view text);

// "en" only for exactly "en" (the Accept-Language header), else "ru".
std::string GetLanguage(std::string_view accept_language);

}  // namespace dashboard::internal::tools
