#pragma once
// The JOSE pieces an OpenID Connect relying party needs: base64url, public keys from a JSON Web Key set
// (RSA, EC P-256/P-384/P-521) and the signature check of a compact JWS with RS*, PS* or ES*. HMAC and
// "none" are never accepted for ID tokens: the relying party holds no key a provider signs with.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace manager::internal::services::oidc_service::oidc {

using ::tools::platform::Result;
using ::tools::platform::Status;

std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PKey = std::shared_ptr<EVP_PKEY>;

// One public key of a key set.
struct JWK {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // may be empty
  std::string use;  // may be empty
  PKey key;
};

// The keys of a JWKS document that this code can use (others are skipped).
Result<std::vector<JWK>> ParseJWKS(const nlohmann::json& doc);

// The parts of a compact JWS.
struct JWS {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signing_input;  // "<header>.<payload>"
  std::string signature;      // raw bytes
};
Result<JWS> ParseJWS(std::string_view token);

// The algorithms the signature check supports.
bool SupportedAlgorithm(std::string_view alg);
// Checks the signature of the input with the key under the algorithm (the key's type must fit it).
Status VerifySignature(std::string_view alg, EVP_PKEY* key, std::string_view input, std::string_view signature);

}  // namespace manager::internal::services::oidc_service::oidc
