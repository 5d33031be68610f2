#pragma once
// An OpenID Connect provider as the log-in sees it (Provider), and the plain implementation that
// discovers the provider, sends the browser to it, exchanges the code and verifies the ID token.
//
//   auto p = NewBaseProvider(ctx, {.issuer = "https://id.example", .client_id = "kv", ...});
//   auto url = (*p)->AuthorizeRedirect(state_cache);           // the browser goes there
//   auto [token, raw_id_token] = *(*p)->FetchTokens(ctx, code);
//   auto id = (*p)->VerifyIDToken(ctx, raw_id_token);           // signature, iss, aud, exp

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "manager/backend/internal/cache/openid-state-cache/openid_state_cache.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/jose.hpp"

namespace manager::internal::services::oidc_service::oidc {

using ::tools::platform::Ctx;

// The OAuth 2.0 token answer.
struct Token {
  std::string AccessToken, TokenType, RefreshToken;
  std::optional<std::chrono::system_clock::time_point> Expiry;
  nlohmann::json Extra = nlohmann::json::object();  // every member of the answer
};

struct IDToken {
  std::string Issuer;
  std::vector<std::string> Audience;
  std::string Subject;
  std::chrono::system_clock::time_point Expiry, IssuedAt;
  std::string Nonce;
  nlohmann::json Claims;  // all claims
};

struct CommonClaims {
  std::string PreferredUsername, Email;
};

struct AuthenticationDetails {
  Token token;
  nlohmann::json Claims;
  models::Users User;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> AuthorizeRedirect(const ::tools::platform::Ctx& ctx,
                                                cache::openid_state_cache::SessionDataProvider& state) = 0;
  // The token and the raw ID token.
  virtual Result<std::pair<Token, std::string>> FetchTokens(const Ctx& ctx, const std::string& code) = 0;
  virtual CommonClaims GetCommonClaims(const nlohmann::json& claims) const = 0;
  // Runs inside the log-in transaction, after the user is found or created.
  virtual Status SetAuthenticationDetails(const Ctx& ctx, const AuthenticationDetails& details) = 0;
  virtual Result<IDToken> VerifyIDToken(const Ctx& ctx, const std::string& raw) = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;

struct ProviderSettings {
  std::string issuer;
  std::string preferred_username_key, email_key;
  std::string client_id, client_secret, redirect_url;
  std::vector<std::string> scopes;
  // Time-outs of the calls to the provider.
  std::chrono::milliseconds connect_timeout{5000}, timeout{10000};
  // An unknown key id fetches the key set again, at most once per this interval.
  std::chrono::milliseconds jwks_refetch_interval{60000};
  // Tokens expiring sooner than this count as expired.
  std::chrono::milliseconds min_remaining{1000};
};

// Discovery of the issuer ("oidc - NewBaseProvider NewProvider failed" around a failure), scopes
// ("openid" first, else "openid" alone), client and verifier.
Result<ProviderPtr> NewBaseProvider(const Ctx& ctx, ProviderSettings settings);

// What the plain provider holds, for variants that wrap it.
class BaseProvider : public Provider {
 public:
  struct Discovery {
    std::string issuer, authorization_endpoint, token_endpoint, userinfo_endpoint, jwks_uri;
    std::vector<std::string> algorithms;
  };
  BaseProvider(ProviderSettings s, Discovery d);

  Result<std::string> AuthorizeRedirect(const ::tools::platform::Ctx& ctx,
                                        cache::openid_state_cache::SessionDataProvider& state) override;
  Result<std::pair<Token, std::string>> FetchTokens(const Ctx& ctx, const std::string& code) override;
  CommonClaims GetCommonClaims(const nlohmann::json& claims) const override;
  Status SetAuthenticationDetails(const Ctx&, const AuthenticationDetails&) override { return {}; }
  Result<IDToken> VerifyIDToken(const Ctx& ctx, const std::string& raw) override;

  const Discovery& discovery() const { return d_; }
  const std::vector<std::string>& scopes() const { return s_.scopes; }

 private:
  Result<std::vector<JWK>> keys(const Ctx& ctx, bool refresh);
  Result<::tools::http_client::Response> exchange(const Ctx& ctx, const std::string& code, bool basic) const;

  ProviderSettings s_;
  Discovery d_;
  ::tools::http_client::Client http_;
  // 0: not known yet, 1: HTTP Basic, 2: in the form body.
  mutable std::atomic<int> auth_style_{0};
  std::mutex keys_mu_;
  std::vector<JWK> keys_;
  bool have_keys_ = false;
  bool refreshed_ = false;
  std::chrono::steady_clock::time_point fetched_at_{};
};

// 16 random bytes, base64url without padding.
Result<std::string> RandString();

}  // namespace manager::internal::services::oidc_service::oidc
