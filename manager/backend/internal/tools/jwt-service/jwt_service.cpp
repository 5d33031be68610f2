/*
 * Builds, checks and finds JSON Web Tokens signed with an HMAC. Sign joins the encoded header, the
 * encoded claims and a signature with dots; Verify takes such a text apart, recomputes the
 * signature and checks the time claims before it marks the result valid. The class at the top
 * applies both with the one key it was made with, for user tokens. The free functions for shared
 * tokens take the key from the caller and build on each other: find the text in the request,
 * verify it, read its hash.
 */
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

#include "common/backend/tools/encoding/base64.hpp"
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace manager::internal::tools::jwt_service {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

std::string b64url(std::string_view in) { return ::tools::encoding::Base64URLEncode(in); }
Result<std::string> b64url_decode(std::string_view in) { return ::tools::encoding::Base64URLDecode(in); }

// Gives null for any name but these three, "none" included, and Verify refuses the token on null.
// The match is case-sensitive.
const EVP_MD* digest_of(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns raw digest bytes, not hex or text: 32 of them for SHA-256. They may include zero bytes,
// so the string is built with the explicit length.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// nlohmann::json (not ordered) keeps object keys sorted, which is the order tokens are written in.
std::string compact(const nlohmann::json& j) { return j.dump(); }

// The key is set at construction and only read afterwards, which is why every method can be const.
class service final : public Service {
 public:
  explicit service(std::string key) : key_(std::move(key)) {}

  Result<std::string> IssueJWT(const AuthenticationClaims& claims) const override {
    return Sign(
        {{"authorized", true}, {"user_id", claims.UserID}, {"time", TimeClaim(std::chrono::system_clock::now())}},
        key_);
  }
  Result<std::string> JWTCreateUserToken(std::uint64_t user_id) const override { return IssueJWT({user_id}); }
  Result<std::string> JWTCreateSharedToken(const AuthSharedDetails& d) const override {
    return Sign({{"authorized", true}, {"hash", d.Hash}, {"time", TimeClaim(std::chrono::system_clock::now())}}, key_);
  }

  // Tries the query, then the header, then the cookie; the first hit wins. The header counts only
  // when it holds exactly one space: "Bearer abc" gives "abc", while "Bearer a b" falls through to
  // the cookie.
  std::optional<std::string> JWTExtractUserToken(const ::tools::http::Context& c) const override {
    if (auto q = c.query("token"); !q.empty()) return std::string(q);
    std::string_view auth = c.header("Authorization");
    if (auto sp = auth.find(' '); sp != std::string_view::npos && auth.find(' ', sp + 1) == std::string_view::npos) {
      return std::string(auth.substr(sp + 1));
    }
    if (auto v = RequestCookie(c, "token"); !v.empty()) return v;
    return std::nullopt;
  }

  Result<ParsedToken> JWTParseUserToken(std::string_view token) const override {
    auto t = Verify(token, key_);
    if (!t) return fail_wrap(t.error(), "jwt_service JWTService JWTParseUserToken Parse failed");
    return t;
  }

  Result<std::uint64_t> JWTGetUserId(const ParsedToken& t) const override {
    if (!t.Valid) return fail("invalid token");
    auto it = t.Claims.find("user_id");
    if (it == t.Claims.end() || !it->is_number()) return fail("strconv.ParseUint: parsing \"\": invalid syntax");
    // JSON may hold the id as an integer or as a float, so both go through a double and are
    // printed without decimals: 42.0 becomes "42". A negative value keeps its minus sign, which
    // from_chars rejects for an unsigned target.
    const double d = it->get<double>();
    const std::string text = fmt::format("{:.0f}", d);
    std::uint64_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The end pointer must reach the end of the text, otherwise a numeric prefix would be accepted
    // as the id.
    if (ec != std::errc() || p != text.data() + text.size()) {
      return fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
    }
    return id;
  }

  Result<std::uint64_t> JWTExtractUserId(std::string_view token) const override {
    auto t = JWTParseUserToken(token);
    if (!t) return fail_wrap(t.error(), "helpers - JWTExtractUserId JWTParseToken failed");
    auto id = JWTGetUserId(*t);
    if (!id) return fail_wrap(id.error(), "helpers - JWTExtractUserId JWTGetUserId failed");
    return id;
  }

 private:
  std::string key_;
};

}  // namespace

std::string TimeClaim(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // secs 0 and frac -1 become secs -1 and frac 999999999, the same instant.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // Pads to nine digits before trimming zeros at the end: 120000000 gives ".12" and 5000000 gives
  // ".005". A whole second gets no dot at all.
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is written apart, so hours and minutes come from the absolute offset: -12600 seconds
  // gives "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

Result<std::string> Sign(const nlohmann::json& claims, std::string_view key) {
  const std::string head = b64url(compact({{"alg", "HS256"}, {"typ", "JWT"}}));
  const std::string body = b64url(compact(claims));
  // The signature covers the encoded text with its dot, and Verify hashes the same span of the
  // token.
  const std::string signing = head + "." + body;
  return signing + "." + b64url(hmac(EVP_sha256(), key, signing));
}

Result<ParsedToken> Verify(std::string_view token, std::string_view key) {
  const auto d1 = token.find('.');
  // Without the check for npos, d1 + 1 would wrap to 0 and the search would start again at the
  // front.
  const auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return fail("token contains an invalid number of segments");
  }
  ParsedToken t;
  auto head = b64url_decode(token.substr(0, d1));
  auto body = b64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = b64url_decode(token.substr(d2 + 1));
  if (!head || !body || !sig) return fail("token is malformed: illegal base64 data");
  // The parser throws on bad JSON; the catch turns that into an error result like the other
  // failures.
  try {
    t.Header = nlohmann::json::parse(*head);
    t.Claims = nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    return fail(std::string("token is malformed: ") + e.what());
  }
  if (!t.Header.is_object() || !t.Claims.is_object()) return fail("token is malformed");
  const std::string alg =
      t.Header.contains("alg") && t.Header["alg"].is_string() ? t.Header["alg"].get<std::string>() : "";
  const EVP_MD* md = digest_of(alg);
  if (!md) return fail("unexpected signing method: " + (alg.empty() ? std::string("<nil>") : alg));
  // Hashes the text as received rather than the claims dumped again, so key order and spacing
  // chosen by another issuer do not matter.
  const std::string want = hmac(md, key, token.substr(0, d2));
  // The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides. It takes the same time wherever the bytes differ, unlike an ordinary comparison.
  if (want.size() != sig->size() || CRYPTO_memcmp(want.data(), sig->data(), want.size()) != 0) {
    return fail("signature is invalid");
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A claim that is absent or not a number yields nothing, and its check below is skipped.
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = t.Claims.find(k);
    if (it == t.Claims.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // The bounds are in seconds since the epoch, compared with fractions kept. A token whose exp
  // equals now is already expired, while one whose nbf or iat equals now is accepted.
  if (auto exp = num("exp"); exp && now >= *exp) return fail("token is expired");
  if (auto nbf = num("nbf"); nbf && now < *nbf) return fail("token is not valid yet");
  if (auto iat = num("iat"); iat && now < *iat) return fail("token used before issued");
  t.Valid = true;
  return t;
}

// Returns the first cookie of that name, or an empty string. Pass found to tell a cookie with an
// empty value from a missing one.
std::string RequestCookie(const ::tools::http::Context& c, std::string_view name, bool* found) {
  if (found) *found = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  for (auto header : c.request().headers.values("Cookie")) {
    while (!header.empty()) {
      auto semi = header.find(';');
      auto part = trim(header.substr(0, semi));
      // The rest of the header is moved on before the part is examined, so the continue below
      // cannot loop on the same part.
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
      // Splits at the first equals sign only, so a value such as "a=b=" keeps its own.
      auto v = trim(part.substr(eq + 1));
      // The size check keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (found) *found = true;
      return std::string(v);
    }
  }
  return {};
}

// Gives an empty string when neither the header nor the cookie has a token; Verify then fails on
// the number of segments.
std::string JWTExtractSharedToken(const ::tools::http::Context& c) {
  std::string_view auth = c.header("Shared-Authorization");
  if (auto sp = auth.find(' '); sp != std::string_view::npos && auth.find(' ', sp + 1) == std::string_view::npos) {
    return std::string(auth.substr(sp + 1));
  }
  return RequestCookie(c, "shared-access-token");
}

Result<ParsedToken> JWTVerifySharedToken(const ::tools::http::Context& c, std::string_view key) {
  auto t = Verify(JWTExtractSharedToken(c), key);
  if (!t) return fail_wrap(t.error(), "shared - JWTVerifySharedToken Parse failed");
  return t;
}

Result<std::string> JWTExtractSharedTokenHash(const ::tools::http::Context& c, std::string_view key) {
  auto t = JWTVerifySharedToken(c, key);
  if (!t) return fail_wrap(t.error(), "shared - JWTExtractSharedTokenHash JWTVerifySharedToken failed");
  if (!t->Valid) return fail("invalid token");
  auto it = t->Claims.find("hash");
  if (it == t->Claims.end() || !it->is_string()) return fail("invalid claims");
  return it->get<std::string>();
}

Result<AuthSharedDetails> JWTExtractSharedTokenDetails(const ::tools::http::Context& c, std::string_view key) {
  auto h = JWTExtractSharedTokenHash(c, key);
  if (!h) return fail_wrap(h.error(), "shared - JWTExtractSharedTokenDetails JWTExtractSharedTokenHash failed");
  return AuthSharedDetails{*h};
}

std::shared_ptr<Service> NewJWTService(std::string secret_key) {
  return std::make_shared<service>(std::move(secret_key));
}

}  // namespace manager::internal::tools::jwt_service
