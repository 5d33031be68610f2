#pragma once
// Test support: a small OpenID Connect provider on the project's HTTP engine. It serves discovery
// (RS256 and ES256 announced), a key set (rotatable) and a token endpoint that answers the ID token the
// test asks for, signed with the key, algorithm and claims the test chooses (or any raw text).

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/jose.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/test_keys.hpp"

namespace manager::internal::services::oidc_service::oidc::testing {

class TestProvider {
 public:
  TestProvider() {
    keys_ = {TestKey::make("rsa-1", "RS256"), TestKey::make("ec-1", "ES256")};
    engine_.handle("GET", "/.well-known/openid-configuration", {[this](::tools::http::Context& c) {
                     std::lock_guard lk(mu_);
                     if (discovery_fails) {
                       c.text(500, "down");
                       return;
                     }
                     c.json(200, {{"issuer", issuer()},
                                  {"authorization_endpoint", issuer() + "/auth"},
                                  {"token_endpoint", token_endpoint.empty() ? issuer() + "/token" : token_endpoint},
                                  {"jwks_uri", issuer() + "/jwks"},
                                  {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}});
                   }});
    engine_.handle("GET", "/jwks", {[this](::tools::http::Context& c) {
                     std::lock_guard lk(mu_);
                     ++jwks_fetches;
                     nlohmann::json keys = nlohmann::json::array();
                     for (const auto& k : keys_) keys.push_back(k.jwk());
                     c.json(200, {{"keys", keys}});
                   }});
    engine_.handle(
        "POST", "/token", {[this](::tools::http::Context& c) {
          std::lock_guard lk(mu_);
          ++token_calls;
          last_authorization = std::string(c.header("Authorization"));
          last_form_secret = std::string(c.post_form("client_secret"));
          c.json(
              200,
              {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"expires_in", 300}, {"id_token", next_id_token}});
        }});
    server_ = std::make_unique<::tools::http::testing::TestServer>(engine_);
  }

  std::string issuer() const { return server_->url(""); }
  // Claims of a token that every check accepts (the nonce as stored for the state).
  nlohmann::json claims(const std::string& nonce, const std::string& audience, int expires_in = 300) const {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {{"iss", issuer()},
            {"aud", audience},
            {"sub", "sub-1"},
            {"exp", now + expires_in},
            {"iat", now},
            {"nonce", nonce},
            {"preferred_username", "frank"},
            {"email", "frank@example.test"}};
  }
  const TestKey& key(const std::string& kid) {
    std::lock_guard lk(mu_);
    for (const auto& k : keys_) {
      if (k.kid == kid) return k;
    }
    throw std::runtime_error("no key " + kid);
  }
  void set_id_token(std::string t) {
    std::lock_guard lk(mu_);
    next_id_token = std::move(t);
  }
  // Publishes a new key (the old ones stay unless replaced).
  void rotate(TestKey k, bool drop_old) {
    std::lock_guard lk(mu_);
    if (drop_old) keys_.clear();
    keys_.push_back(std::move(k));
  }
  int fetches() {
    std::lock_guard lk(mu_);
    return jwks_fetches;
  }

  std::mutex mu_;
  bool discovery_fails = false;
  std::string token_endpoint;  // empty: its own
  std::string next_id_token;
  std::string last_authorization, last_form_secret;
  int jwks_fetches = 0, token_calls = 0;

 private:
  std::vector<TestKey> keys_;
  ::tools::http::Engine engine_;
  std::unique_ptr<::tools::http::testing::TestServer> server_;
};

}  // namespace manager::internal::services::oidc_service::oidc::testing
