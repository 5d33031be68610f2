#pragma once
// One-pass checks of the texts that travel between the script API and the daemons. A call's request and
// its answer hold a thousand argument lists or results each; they go through as text, so they are
// checked without being decoded into values and are never encoded again.
#include <cstddef>
#include <string>
#include <string_view>

namespace services::datashaper::py_script_client {

// Containers nested deeper than this make a text count as malformed.
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when the text is one well-formed JSON object whose "function" member, if present, is a text or
// null (what the daemon takes as a call; other members are left to the daemon).
bool WellFormedCall(std::string_view text);

// Checks that the daemon's answer is a well-formed JSON object whose "results" member is an array, and
// writes the null "error" of every result item (a call that succeeded) as "" in place, the rest of the
// text unchanged (results that are themselves objects keep their own members). False, the text left as
// it was, when the answer is malformed.
bool ErrorsAsText(std::string& answer);

}  // namespace services::datashaper::py_script_client
