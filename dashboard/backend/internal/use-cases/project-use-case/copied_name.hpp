#pragma once
// The name of a project's copy: the source name (without a trailing copy suffix) with " — копия" and,
// when that is taken, " (1)", " (2)", ...; at most 250 bytes, the base cut at a character boundary.

#include <functional>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace dashboard::internal::use_cases::project_use_case {

inline constexpr const char* kCopySuffix = " — копия";
inline constexpr std::size_t kMaxProjectNameBytes = 250;

// exists answers whether a project has exactly the candidate name; its error is returned.
::tools::platform::Result<std::string> getCopiedProjectName(
    const std::string& source, const std::function<::tools::platform::Result<bool>(const std::string&)>& exists);

}  // namespace dashboard::internal::use_cases::project_use_case
