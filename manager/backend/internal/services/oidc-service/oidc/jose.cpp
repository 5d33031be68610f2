/*
 * Turns the keys of a JWKS document into OpenSSL public keys and checks compact JWS tokens against
 * them. ParseJWKS picks rsa_key or ec_key by key type, and both gather their parameters in a
 * builder that key_from_params consumes. Tokens take a separate path: ParseJWS splits and decodes
 * without judging the signature, so the claims stay unverified until VerifySignature has accepted
 * signing_input and signature under a key. Nothing is kept between calls.
 */
#include "manager/backend/internal/services/oidc-service/oidc/jose.hpp"

#include "common/backend/tools/encoding/base64.hpp"
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

namespace manager::internal::services::oidc_service::oidc {

using ::tools::platform::fail;

void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::string Base64URLEncode(std::string_view in) { return ::tools::encoding::Base64URLEncode(in); }

Result<std::string> Base64URLDecode(std::string_view in) { return ::tools::encoding::Base64URLDecode(in, true); }

namespace {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// Reads one member as an unsigned big-endian integer: "AQAB" decodes to the bytes 01 00 01, which
// is 65537. A missing, non-string or empty member is an error, never zero.
Result<BN> bn_of(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return fail(fmt::format("jwk without {}", name));
  auto raw = Base64URLDecode(it->get<std::string>());
  if (!raw || raw->empty()) return fail(fmt::format("jwk {} is not base64url", name));
  BN b(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<int>(raw->size()), nullptr));
  if (!b) return fail("BN_bin2bn failed");
  return b;
}

// Takes ownership of bld and frees it on every path, so callers must not touch it afterwards. The
// builder refers to the pushed numbers and strings without copying them, so these must stay alive
// until OSSL_PARAM_BLD_to_param has run.
Result<PKey> key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return fail("OSSL_PARAM_BLD_to_param failed");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  // The && chain stops at the first failure, so key stays null unless the import ran; both frees
  // below accept null.
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok || !key) return fail(fmt::format("{} key from the jwk failed", type));
  return PKey(key, PKeyFree{});
}

Result<PKey> rsa_key(const nlohmann::json& jwk) {
  auto n = bn_of(jwk, "n");
  if (!n) return std::unexpected(n.error());
  auto e = bn_of(jwk, "e");
  if (!e) return std::unexpected(e.error());
  // Counts significant bits of the value, so leading zero bytes in the encoded modulus do not help
  // a short key pass.
  if (BN_num_bits(n->get()) < 2048) return fail("RSA key shorter than 2048 bits");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n->get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e->get());
  return key_from_params("RSA", bld);
}

Result<PKey> ec_key(const nlohmann::json& jwk) {
  std::string crv = jwk.value("crv", "");
  const char* group = crv == "P-256"   ? "prime256v1"
                      : crv == "P-384" ? "secp384r1"
                      : crv == "P-521" ? "secp521r1"
                                       : nullptr;
  if (!group) return fail(fmt::format("unsupported curve {:?}", crv));
  // Coordinate width in bytes, rounded up from the curve size: 521 bits need 66 bytes.
  std::size_t size = crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66;
  auto x = Base64URLDecode(jwk.value("x", ""));
  auto y = Base64URLDecode(jwk.value("y", ""));
  // Exact widths matter because the point has no separators: a shortened x would shift the
  // boundary between x and y.
  if (!x || !y || x->size() != size || y->size() != size) return fail("jwk x or y has the wrong size");
  // 0x04 marks an uncompressed point, followed by x and y; for P-256 that makes 1 + 32 + 32 = 65
  // bytes.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return key_from_params("EC", bld);
}

// Maps the part after the two-letter family to a hash, "ES384" giving SHA-384, and returns null
// for other suffixes. substr(2) throws on a text shorter than two characters, so
// SupportedAlgorithm checks the length first.
const EVP_MD* digest_of(std::string_view alg) {
  auto bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

}  // namespace

Result<std::vector<JWK>> ParseJWKS(const nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) return fail("jwks without keys");
  std::vector<JWK> out;
  for (const auto& k : doc["keys"]) {
    if (!k.is_object()) continue;
    JWK j;
    j.kty = k.value("kty", "");
    j.kid = k.value("kid", "");
    j.alg = k.value("alg", "");
    j.use = k.value("use", "");
    // A key without "use" is kept; only one that names another purpose is dropped.
    if (!j.use.empty() && j.use != "sig") continue;
    Result<PKey> key = j.kty == "RSA" ? rsa_key(k) : j.kty == "EC" ? ec_key(k) : fail("unsupported kty");
    // One unusable key does not spoil the set, so the result can be an empty list without an
    // error.
    if (!key) continue;
    j.key = std::move(*key);
    out.push_back(std::move(j));
  }
  return out;
}

Result<JWS> ParseJWS(std::string_view token) {
  auto d1 = token.find('.');
  // Without a first dot the search is skipped, since npos + 1 would wrap to 0 and start over at
  // the beginning.
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return fail("oidc: malformed jwt: expected three parts");
  }
  auto h = Base64URLDecode(token.substr(0, d1));
  // For "aa.bb.cc" the dots are at 2 and 5, so the payload is the 2 characters from position 3.
  auto p = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto s = Base64URLDecode(token.substr(d2 + 1));
  if (!h || !p || !s) return fail("oidc: malformed jwt: illegal base64 data");
  JWS out;
  // With exceptions switched off, bad JSON yields a discarded value, which the is_object checks
  // below reject.
  out.header = nlohmann::json::parse(*h, nullptr, false);
  out.claims = nlohmann::json::parse(*p, nullptr, false);
  if (!out.header.is_object()) return fail("oidc: malformed jwt: header is not a JSON object");
  if (!out.claims.is_object()) return fail("oidc: malformed jwt payload: not a JSON object");
  // The signature covers the encoded text exactly as received; serialising the parsed JSON again
  // could give different bytes.
  out.signing_input = std::string(token.substr(0, d2));
  out.signature = std::move(*s);
  return out;
}

bool SupportedAlgorithm(std::string_view alg) {
  if (alg.size() != 5) return false;
  auto fam = alg.substr(0, 2);
  return (fam == "RS" || fam == "PS" || fam == "ES") && digest_of(alg) != nullptr;
}

Status VerifySignature(std::string_view alg, EVP_PKEY* key, std::string_view input, std::string_view signature) {
  if (!SupportedAlgorithm(alg)) return fail(fmt::format("oidc: unsupported signing algorithm {:?}", std::string(alg)));
  const EVP_MD* md = digest_of(alg);
  const bool ec = alg.starts_with("ES");
  const int base = EVP_PKEY_get_base_id(key);
  // The first half rejects ES* with a non-EC key and RS* or PS* with an EC key; the second rejects
  // the remaining non-RSA types for RS* and PS*.
  if (ec != (base == EVP_PKEY_EC) || (!ec && base != EVP_PKEY_RSA))
    return fail("oidc: key type does not match the algorithm");
  std::string sig(signature);
  if (ec) {
    // JWS carries r || s; OpenSSL wants the DER form.
    const int bits = EVP_PKEY_get_bits(key);
    // Each half has the byte width of the curve: 32 for P-256, so 64 in total, and 66 for P-521,
    // so 132.
    const std::size_t n = static_cast<std::size_t>((bits + 7) / 8);
    if (signature.size() != 2 * n) return fail("oidc: bad ECDSA signature size");
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(n), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data() + n), static_cast<int>(n), nullptr);
    // Hands r and s over to es, so ECDSA_SIG_free releases them too and they must not be freed
    // separately.
    ECDSA_SIG_set0(es, r, s);
    unsigned char* der = nullptr;
    // With a null der, OpenSSL allocates the buffer itself, hence the OPENSSL_free after the copy.
    int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (len <= 0) return fail("oidc: ECDSA signature encoding failed");
    sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by ctx and goes away with it. The PSS settings have to be made between this call
  // and EVP_DigestVerify.
  int ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
  if (ok > 0 && alg.starts_with("PS")) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  }
  if (ok > 0) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  EVP_MD_CTX_free(ctx);
  // OpenSSL reports a mismatch as 0 and other errors possibly as negative values, so only exactly
  // 1 counts as verified.
  if (ok != 1) return fail("oidc: failed to verify signature");
  return {};
}

}  // namespace manager::internal::services::oidc_service::oidc
