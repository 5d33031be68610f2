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

namespace manager::internal::services::oidc_service::oidc::testing {

struct TestKey {
  std::string kid;
  std::string alg;  // "RS256" or "ES256"
  std::shared_ptr<EVP_PKEY> key;

  static TestKey make(std::string kid, std::string alg) {
    EVP_PKEY* k = alg == "ES256" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    return {std::move(kid), std::move(alg), std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
  }
  static std::string bn_bytes(EVP_PKEY* k, const char* name, int pad = 0) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    std::string out(static_cast<size_t>(std::max(BN_num_bytes(bn), pad)), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
  }
  nlohmann::json jwk() const {
    if (alg == "ES256") {
      return {{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid}, {"use", "sig"}, {"alg", alg},
              {"x", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
              {"y", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
    }
    return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"alg", alg},
            {"n", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_N))},
            {"e", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
  }
  // The compact JWS of the claims with this key (header alg may be overridden to forge tokens).
  std::string sign(const nlohmann::json& claims, const std::string& header_alg = "") const {
    nlohmann::json h{{"alg", header_alg.empty() ? alg : header_alg}, {"kid", kid}, {"typ", "JWT"}};
    std::string input = Base64URLEncode(h.dump()) + "." + Base64URLEncode(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    if (alg == "ES256") {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      std::string raw(64, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + 32), 32);
      ECDSA_SIG_free(es);
      sig = raw;
    }
    return input + "." + Base64URLEncode(sig);
  }
};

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
    engine_.handle("POST", "/token", {[this](::tools::http::Context& c) {
      std::lock_guard lk(mu_);
      ++token_calls;
      last_authorization = std::string(c.header("Authorization"));
      last_form_secret = std::string(c.post_form("client_secret"));
      c.json(200, {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"expires_in", 300}, {"id_token", next_id_token}});
    }});
    server_ = std::make_unique<::tools::http::testing::TestServer>(engine_);
  }

  std::string issuer() const { return server_->url(""); }
  // Claims of a token that every check accepts (the nonce as stored for the state).
  nlohmann::json claims(const std::string& nonce, const std::string& audience, int expires_in = 300) const {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {{"iss", issuer()}, {"aud", audience}, {"sub", "sub-1"}, {"exp", now + expires_in}, {"iat", now},
            {"nonce", nonce}, {"preferred_username", "frank"}, {"email", "frank@example.test"}};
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
