/*
 * Checks the token service with real signatures: tokens are issued, parsed, tampered with, looked
 * for in requests and read as share links. NewJWTService and the free functions are given the same
 * key, so a token made by one can be verified by the other. Req turns a list of headers and a raw
 * query into the Context that the lookup functions read, while segment cuts a token apart so that
 * forged ones can be assembled from genuine pieces.
 */
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

namespace manager::internal::tools::jwt_service {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef-test";

// A request with the given headers and raw query.
struct Req {
  ::tools::http::Request req;
  ::tools::http::Response res;
  // Declared after req and res, so the context is destroyed before the two objects it was built
  // from.
  std::unique_ptr<::tools::http::Context> c;
  Req(std::vector<std::pair<std::string, std::string>> headers, std::string query = "") {
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.raw_query = std::move(query);
    c = std::make_unique<::tools::http::Context>(req, res, ::tools::platform::Ctx());
  }
};

// Relies on the token having two dots. For "aa.bb.cc" a is 2 and b is 5, so index 1 takes two
// characters from position 3 ("bb") and any index other than 0 or 1 takes the rest from position 6
// ("cc").
std::string segment(const std::string& token, int i) {
  auto a = token.find('.'), b = token.find('.', a + 1);
  return i == 0 ? token.substr(0, a) : i == 1 ? token.substr(a + 1, b - a - 1) : token.substr(b + 1);
}

TEST(JwtService, SessionTokensRoundTripWithSortedClaims) {
  auto svc = NewJWTService(kKey);
  auto token = svc->JWTCreateUserToken(42);
  ASSERT_TRUE(token);
  EXPECT_EQ(segment(*token, 0), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");  // {"alg":"HS256","typ":"JWT"}
  auto parsed = svc->JWTParseUserToken(*token);
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(parsed->Claims.begin().key(), "authorized");
  // RFC 3339 in whole seconds with a Z takes 20 characters; a fraction or a numeric offset makes
  // it longer, so just the lower bound is fixed.
  EXPECT_EQ(parsed->Claims["time"].get<std::string>().size() >= 20, true);
  EXPECT_EQ(*svc->JWTExtractUserId(*token), 42u);
  // Under another key nothing checks.
  EXPECT_FALSE(NewJWTService("another-key-another-key-another-key")->JWTExtractUserId(*token));
}

TEST(JwtService, ForgedTokensAreRefused) {
  auto svc = NewJWTService(kKey);
  const std::string good = *svc->JWTCreateUserToken(7);
  // One character inside the signature changes (the last one carries padding bits a decoder may ignore).
  std::string flipped = good;
  // The first signature character holds six whole bits of the first byte, so replacing it changes
  // the decoded signature.
  char& c = flipped[good.rfind('.') + 1];
  c = c == 'A' ? 'B' : 'A';
  const std::string claims = segment(good, 1);
  // {"alg":"none","typ":"JWT"} and {"alg":"RS256","typ":"JWT"}
  const std::string none = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + claims + ".";
  // The HS256 signature is carried over unchanged, yet the expected error names the algorithm:
  // that check has to report before the signature does.
  const std::string rs256 = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + claims + "." + segment(good, 2);
  struct Case {
    std::string token, error;
  } cases[] = {
      {flipped, "signature is invalid"},
      {none, "unexpected signing method: none"},
      {rs256, "unexpected signing method: RS256"},
      {"a.b", "token contains an invalid number of segments"},
      {"", "token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    auto r = svc->JWTParseUserToken(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().what(), "jwt_service JWTService JWTParseUserToken Parse failed: " + c.error);
  }
  // HS512 under the same key passes; an expired exp claim does not.
  auto hs512 = [&](const nlohmann::json& claims) {
    // Sign serves here to get the encoded claims segment; its HS256 signature is thrown away.
    auto signed256 = *Sign(claims, kKey);
    // Re-sign the same claims under HS512 by hand through Verify's own rules: build header + claims.
    const std::string head = "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9";  // {"alg":"HS512","typ":"JWT"}
    const std::string input = head + "." + segment(signed256, 1);
    // SHA-512 yields 64 bytes, which fill the buffer exactly.
    unsigned char out[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &len);
    static const char* b = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string sig;
    unsigned acc = 0;
    int bits = 0;
    // Base64url without padding: bytes enter acc at the low end and leave six bits at a time. Bits
    // already written out drop off the top of the unsigned value and do no harm, because the mask
    // keeps the six wanted ones.
    for (unsigned i = 0; i < len; ++i) {
      acc = (acc << 8) | out[i];
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        sig += b[(acc >> bits) & 63];
      }
    }
    // 64 bytes are 512 bits, which make 85 full groups with 2 bits left; those are shifted up by 4
    // to form the 86th character.
    if (bits) sig += b[(acc << (6 - bits)) & 63];
    return input + "." + sig;
  };
  EXPECT_EQ(*svc->JWTExtractUserId(hs512({{"authorized", true}, {"user_id", 9}})), 9u);
  // One second after the epoch has long passed, and the signature is good, so the time claim alone
  // causes the refusal.
  auto expired = svc->JWTParseUserToken(hs512({{"user_id", 9}, {"exp", 1}}));
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().what().find("token is expired"), std::string::npos);
  // A valid token without user_id.
  EXPECT_FALSE(svc->JWTExtractUserId(*Sign({{"authorized", true}}, kKey)));
}

TEST(JwtService, WhereTokensAreFound) {
  auto svc = NewJWTService(kKey);
  // The rows fix the precedence query, header, cookie. The first header word may be anything, a
  // header of one or three words is passed over, and an empty cookie counts as no token.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::optional<std::string> want;
  } cases[] = {
      {{{"Authorization", "Bearer a1"}, {"Cookie", "token=c1"}}, "token=q1", "q1"},
      {{{"Authorization", "Bearer a1"}, {"Cookie", "token=c1"}}, "", "a1"},
      {{{"Authorization", "Anything a1"}}, "", "a1"},
      {{{"Authorization", "Bearer a1 extra"}, {"Cookie", "x=1; token=c1"}}, "", "c1"},
      {{{"Authorization", "a1"}}, "", std::nullopt},
      {{{"Cookie", "token="}}, "", std::nullopt},
      {{}, "", std::nullopt},
  };
  for (auto& c : cases) {
    Req r(c.headers, c.query);
    EXPECT_EQ(svc->JWTExtractUserToken(*r.c), c.want) << c.query;
  }
}

TEST(JwtService, ShareTokens) {
  auto svc = NewJWTService(kKey);
  const std::string share = *svc->JWTCreateSharedToken({"abc-hash"});
  // Signed with the same key as the share token, so its signature passes and the claims alone tell
  // the two kinds apart.
  const std::string session = *svc->JWTCreateUserToken(1);
  {
    Req r({{"Shared-Authorization", "Bearer " + share}});
    EXPECT_EQ(*JWTExtractSharedTokenHash(*r.c, kKey), "abc-hash");
    EXPECT_EQ(JWTExtractSharedTokenDetails(*r.c, kKey)->Hash, "abc-hash");
  }
  {
    Req r({{"Cookie", "shared-access-token=" + share}});
    EXPECT_EQ(*JWTExtractSharedTokenHash(*r.c, kKey), "abc-hash");
  }
  {
    // A session token is no share token; nor does a share token name a user.
    Req r({{"Shared-Authorization", "Bearer " + session}});
    auto h = JWTExtractSharedTokenHash(*r.c, kKey);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().what(), "invalid claims");
    EXPECT_FALSE(svc->JWTExtractUserId(share));
  }
}

TEST(JwtService, TimeClaimDropsTrailingZeros) {
  // TimeClaim formats in the local zone, so the zone is pinned and tzset makes the C library take
  // it up; otherwise the expected text would depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  EXPECT_EQ(TimeClaim(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // Half a second is 500000000 in nine digits and shrinks to "5"; with a zero fraction, as above,
  // the point goes too.
  EXPECT_EQ(TimeClaim(system_clock::time_point(seconds(1) + milliseconds(500))), "1970-01-01T00:00:01.5Z");
}

}  // namespace
}  // namespace manager::internal::tools::jwt_service
