#pragma once
// Session tokens and share-link tokens: JWS compact form, HMAC-SHA under the installation's secret_key,
// claims in alphabetical key order, no expiry of their own (a session lives as long as its entry in the
// session store).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::tools::jwt_service {

using ::tools::platform::Result;

struct AuthenticationClaims {
  std::uint64_t UserID = 0;
};
struct AuthSharedDetails {
  std::string Hash;
};

// A token whose signature was checked.
struct ParsedToken {
  nlohmann::json Header;
  nlohmann::json Claims;
  bool Valid = false;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<std::string> IssueJWT(const AuthenticationClaims& claims) const = 0;
  virtual Result<std::string> JWTCreateUserToken(std::uint64_t user_id) const = 0;
  virtual Result<std::string> JWTCreateSharedToken(const AuthSharedDetails& details) const = 0;
  // The query parameter "token", else the second word of a two-word Authorization header, else the
  // cookie "token".
  virtual std::optional<std::string> JWTExtractUserToken(const ::tools::http::Context& c) const = 0;
  virtual Result<ParsedToken> JWTParseUserToken(std::string_view token) const = 0;
  virtual Result<std::uint64_t> JWTGetUserId(const ParsedToken& token) const = 0;
  virtual Result<std::uint64_t> JWTExtractUserId(std::string_view token) const = 0;
};

std::shared_ptr<Service> NewJWTService(std::string secret_key);

// Signs a token with the given claims (keys sorted) under HS256.
Result<std::string> Sign(const nlohmann::json& claims, std::string_view key);
// Checks the compact form, the algorithm (HS256, HS384 or HS512 under the one key; anything else:
// "unexpected signing method: <alg>"), present time claims and the signature.
Result<ParsedToken> Verify(std::string_view token, std::string_view key);

// The moment as RFC 3339 in the local zone with up to nine fractional digits (trailing zeros dropped).
std::string TimeClaim(std::chrono::system_clock::time_point t);

// Share-link tokens: the second word of a two-word Shared-Authorization header, else the cookie
// "shared-access-token", else empty.
std::string JWTExtractSharedToken(const ::tools::http::Context& c);
Result<ParsedToken> JWTVerifySharedToken(const ::tools::http::Context& c, std::string_view key);
Result<std::string> JWTExtractSharedTokenHash(const ::tools::http::Context& c, std::string_view key);
Result<AuthSharedDetails> JWTExtractSharedTokenDetails(const ::tools::http::Context& c, std::string_view key);

// The value of a request cookie (empty when absent); found tells whether it was present.
std::string RequestCookie(const ::tools::http::Context& c, std::string_view name, bool* found = nullptr);

}  // namespace manager::internal::tools::jwt_service
