/*
 * Generates key pairs and produces the two things the verifying side consumes: a public JWK for
 * ParseJWKS and a compact token for ParseJWS and VerifySignature. A TestKey comes from make, after
 * which jwk and sign only read it. Its alg field selects the key type, the JWK layout and the
 * signature encoding, so it must keep matching the key.
 */
#pragma once
// Test and benchmark support: signing keys (RSA 2048, EC P-256) with their JWK form, and compact JWS
// signing with them.

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "manager/backend/internal/services/oidc-service/oidc/jose.hpp"

namespace manager::internal::services::oidc_service::oidc::testing {

struct TestKey {
  std::string kid;
  std::string alg;  // "RS256" or "ES256"
  std::shared_ptr<EVP_PKEY> key;

  // Every alg other than "ES256" gets an RSA key. The bit count is cast because the variadic call
  // reads a size_t, and a plain int has a different width on 64-bit platforms.
  static TestKey make(std::string kid, std::string alg) {
    EVP_PKEY* k = alg == "ES256" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    return {std::move(kid), std::move(alg), std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
  }
  // Returns the big-endian bytes of a key number, left-padded with zeros to at least pad bytes. An
  // EC coordinate that happens to fit in 31 bytes still comes out as 32, the width ec_key insists
  // on; the RSA numbers use no padding.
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
      return {{"kty", "EC"},
              {"crv", "P-256"},
              {"kid", kid},
              {"use", "sig"},
              {"alg", alg},
              {"x", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
              {"y", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
    }
    return {{"kty", "RSA"},
            {"kid", kid},
            {"use", "sig"},
            {"alg", alg},
            {"n", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_N))},
            {"e", Base64URLEncode(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
  }
  // The compact JWS of the claims with this key (header alg may be overridden to forge tokens).
  std::string sign(const nlohmann::json& claims, const std::string& header_alg = "") const {
    // header_alg changes only the announced name: the signature below is still made with this key
    // and SHA-256.
    nlohmann::json h{{"alg", header_alg.empty() ? alg : header_alg}, {"kid", kid}, {"typ", "JWT"}};
    std::string input = Base64URLEncode(h.dump()) + "." + Base64URLEncode(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    size_t len = 0;
    // A null buffer asks for the maximum length only. The DER form of an ECDSA signature varies in
    // size, so the second call reports the real length and the string is cut to it.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    // Reverses what VerifySignature does: the DER signature becomes r || s, each padded to 32
    // bytes.
    if (alg == "ES256") {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      std::string raw(64, '\0');
      // The get0 calls lend r and s, which es still owns, so they are copied out before it is
      // freed.
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + 32), 32);
      ECDSA_SIG_free(es);
      sig = raw;
    }
    return input + "." + Base64URLEncode(sig);
  }
};

}  // namespace manager::internal::services::oidc_service::oidc::testing
