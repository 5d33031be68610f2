/*
 * Derives a user's token and stored e-mail from the record's other fields.
 */
#include "manager/backend/internal/models/users.hpp"

#include <uuid/uuid.h>

#include <string>

namespace manager::internal::models {

void Users::GenerateAccessToken(const std::array<std::uint8_t, 16>& token_namespace) {
  // UpdateDate and Id must be set first: nanosecond 5000 and id 12 give "500012".
  std::string name = std::to_string(Base.UpdateDate.nanosecond()) + std::to_string(Base.Id);
  uuid_t ns;
  std::copy(token_namespace.begin(), token_namespace.end(), ns);
  uuid_t out;
  uuid_generate_sha1(out, ns, name.data(), name.size());
  // 36 characters of UUID text plus the closing zero.
  char text[37];
  uuid_unparse_lower(out, text);
  Token = text;
}

std::optional<std::string> Users::email_for_db() const {
  if (!Email || Email->empty()) return std::nullopt;
  return Email;
}

}  // namespace manager::internal::models
