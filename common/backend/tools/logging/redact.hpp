#pragma once
// Keeps secrets out of log lines and audit records: values of fields (and of audit parameters) whose
// name reads like a secret are replaced, and the password of a URL ("scheme://user:password@host") is
// masked in messages and text values. Every logger applies it before hooks and formatters run.

#include <string>
#include <string_view>

#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging {

inline constexpr const char* kRedacted = "[REDACTED]";

// Whether a field or parameter name reads like a secret (password, token, secret, authorization, ...).
bool is_secret_name(std::string_view name);
// The text with URL passwords masked.
std::string mask_url_credentials(std::string_view text);
void redact_entry(Entry& e);

}  // namespace tools::logging
