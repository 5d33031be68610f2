/*
 * Implements the OpenID Connect code flow for one provider. NewBaseProvider reads the discovery
 * document and builds the provider from it; AuthorizeRedirect then sends the browser off with a
 * fresh state and nonce, FetchTokens trades the returned code for tokens, and VerifyIDToken checks
 * the raw ID token that came with them. Two things are remembered between calls: how the token
 * endpoint wants the client secret, and the provider's key set, which is kept under a mutex and
 * fetched again when a token names an unknown key.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/backend/tools/http/message/url.hpp"
#include "manager/backend/internal/services/oidc-service/oidc/provider.hpp"

namespace manager::internal::services::oidc_service::oidc {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
namespace hm = ::tools::http::message;
namespace hc = ::tools::http_client;

namespace {

// Both the discovery request and the provider's later requests use clients built here, so the same
// time limits apply to them.
hc::Client client_for(const ProviderSettings& s) {
  hc::ClientSettings cs;
  cs.connect_timeout = s.connect_timeout;
  cs.timeout = s.timeout;
  return hc::Client(cs);
}

std::string std_base64(std::string_view in) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL.
  // For 4 input bytes the buffer is 4 * 2 + 1 = 9 long, and resizing to the returned 8 drops the
  // NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A missing key and a value of another type both read as empty text, so callers need to test only
// for emptiness or for the expected value.
std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<std::string> RandString() {
  unsigned char b[16];
  // 16 bytes give 128 random bits. A failing generator ends the log-in, as a predictable state or
  // nonce would defeat its purpose.
  if (RAND_bytes(b, sizeof b) != 1) return fail("oidc - randString ReadFull failed: RAND_bytes failed");
  return Base64URLEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// Fails when the document cannot be fetched, is not a JSON object or names another issuer, so a
// provider exists only with discovery data that matches its settings.
Result<ProviderPtr> NewBaseProvider(const Ctx& ctx, ProviderSettings s) {
  const char* context = "oidc - NewBaseProvider NewProvider failed";
  std::string issuer = s.issuer;
  while (issuer.ends_with('/')) issuer.pop_back();
  auto http = client_for(s);
  auto r = http.get(ctx, issuer + "/.well-known/openid-configuration");
  if (!r) return fail_wrap(r.error(), context);
  if (r->status != 200) {
    return fail(fmt::format("{}: {}: {}", context, r->status_line(), r->body.substr(0, 200)));
  }
  // Parsing without exceptions turns malformed text into a discarded value, which the object test
  // on the next line refuses.
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (!doc.is_object()) return fail(fmt::format("{}: oidc: failed to decode provider discovery object", context));
  BaseProvider::Discovery d;
  d.issuer = text_of(doc, "issuer");
  if (d.issuer != s.issuer) {
    return fail(fmt::format("{}: oidc: issuer did not match the issuer returned by provider, expected {:?} got {:?}",
                            context, s.issuer, d.issuer));
  }
  d.authorization_endpoint = text_of(doc, "authorization_endpoint");
  d.token_endpoint = text_of(doc, "token_endpoint");
  d.userinfo_endpoint = text_of(doc, "userinfo_endpoint");
  d.jwks_uri = text_of(doc, "jwks_uri");
  if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array()) {
    for (const auto& a : *it) {
      // Algorithms this program cannot check are left out. If none remains the list stays empty
      // and VerifyIDToken refuses each token; RS256 is assumed only when the provider sends no
      // list at all.
      if (a.is_string() && SupportedAlgorithm(a.get<std::string>())) d.algorithms.push_back(a.get<std::string>());
    }
  } else {
    d.algorithms = {"RS256"};
  }
  // A list that does not begin with "openid" is replaced as a whole: {"email", "openid"} becomes
  // just {"openid"}.
  if (s.scopes.empty() || s.scopes.front() != "openid") s.scopes = {"openid"};
  return std::make_shared<BaseProvider>(std::move(s), std::move(d));
}

// http_ is built from the member s_, because the parameter s has been moved from by then. This
// needs s_ to be declared before http_ in the class.
BaseProvider::BaseProvider(ProviderSettings s, Discovery d)
    : s_(std::move(s)), d_(std::move(d)), http_(client_for(s_)) {}

Result<std::string> BaseProvider::AuthorizeRedirect(const ::tools::platform::Ctx& ctx,
                                                    cache::openid_state_cache::SessionDataProvider& cache) {
  auto state = RandString();
  if (!state) return fail_wrap(state.error(), "oidc baseProvider AuthorizeRedirect randString failed");
  auto nonce = RandString();
  if (!nonce) return fail_wrap(nonce.error(), "oidc baseProvider AuthorizeRedirect randString failed");
  // Stored before the URL is returned, so the nonce can be found by its state when the browser
  // comes back.
  cache.SetSessionData(ctx, *state, *nonce);
  std::string scope;
  for (const auto& one : s_.scopes) scope += (scope.empty() ? "" : " ") + one;
  hm::QueryValues q{{"response_type", {"code"}}, {"client_id", {s_.client_id}}, {"redirect_uri", {s_.redirect_url}},
                    {"scope", {scope}},          {"state", {*state}},           {"nonce", {*nonce}}};
  // An endpoint that already carries a query is extended with "&" instead of getting a second "?".
  const char* sep = d_.authorization_endpoint.find('?') == std::string::npos ? "?" : "&";
  return d_.authorization_endpoint + sep + hm::encode_query(q);
}

// Sends one token request. The client's ID and secret travel either in the Basic header or in the
// form, never in both.
Result<hc::Response> BaseProvider::exchange(const Ctx& ctx, const std::string& code, bool basic) const {
  hm::QueryValues form{{"grant_type", {"authorization_code"}}, {"code", {code}}, {"redirect_uri", {s_.redirect_url}}};
  hc::Headers h;
  h.set("Accept", "application/json");
  if (basic) {
    // Both parts are form-escaped before they are joined, so a colon inside the ID or the secret
    // cannot be taken for the separator.
    h.set("Authorization",
          "Basic " + std_base64(hm::query_escape(s_.client_id) + ":" + hm::query_escape(s_.client_secret)));
  } else {
    form["client_id"] = {s_.client_id};
    form["client_secret"] = {s_.client_secret};
  }
  return http_.send(ctx, "POST", d_.token_endpoint, hm::encode_query(form), "application/x-www-form-urlencoded", h);
}

// Learns the provider's way of client authentication on the way: auth_style_ is 0 while unknown, 1
// for HTTP Basic and 2 for the form body. Only a successful exchange settles it, so after a
// failure the next log-in tries both again.
Result<std::pair<Token, std::string>> BaseProvider::FetchTokens(const Ctx& ctx, const std::string& code) {
  const char* context = "oidc baseProvider FetchTokens Exchange failed";
  int style = auth_style_.load();
  // Styles 0 and 1 both start with Basic; once style 2 is known the header attempt is skipped.
  auto r = exchange(ctx, code, style != 2);
  // Not known yet: HTTP Basic first; a provider that refuses it gets the secret in the form body.
  if (style == 0 && r && (r->status == 400 || r->status == 401)) {
    r = exchange(ctx, code, false);
    if (r && r->status / 100 == 2) auth_style_ = 2;
  } else if (style == 0 && r && r->status / 100 == 2) {
    auth_style_ = 1;
  }
  // Judges whichever answer came last, so after a second attempt the first one's error is no
  // longer reported.
  if (!r) return fail_wrap(r.error(), context);
  if (r->status / 100 != 2) {
    return fail(fmt::format("{}: oauth2: cannot fetch token: {}\nResponse: {}", context, r->status_line(),
                            r->body.substr(0, 500)));
  }
  Token t;
  std::string ctype(r->headers.get("Content-Type"));
  // Some providers answer in form encoding instead of JSON. Both forms end up in t.Extra, so the
  // fields below are read in one way; of a repeated key the first value counts.
  if (ctype.starts_with("application/x-www-form-urlencoded") || ctype.starts_with("text/plain")) {
    for (auto& [k, v] : hm::parse_query(r->body)) t.Extra[k] = v.empty() ? "" : v.front();
  } else {
    t.Extra = nlohmann::json::parse(r->body, nullptr, false);
    if (!t.Extra.is_object()) return fail(fmt::format("{}: oauth2: cannot parse json", context));
  }
  t.AccessToken = text_of(t.Extra, "access_token");
  t.TokenType = text_of(t.Extra, "token_type");
  t.RefreshToken = text_of(t.Extra, "refresh_token");
  if (auto it = t.Extra.find("expires_in"); it != t.Extra.end() && it->is_number()) {
    // expires_in is a number of seconds counted from now, so the time the answer spent on its way
    // is not subtracted.
    t.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(it->get<std::int64_t>());
  }
  if (t.AccessToken.empty()) return fail(fmt::format("{}: oauth2: server response missing access_token", context));
  auto id = t.Extra.find("id_token");
  // An answer without an ID token is an error even when it holds an access token, since the log-in
  // rests on the ID token's claims.
  if (id == t.Extra.end() || !id->is_string()) return fail("invalid token response from provider");
  std::string raw = id->get<std::string>();
  return std::pair{std::move(t), std::move(raw)};
}

CommonClaims BaseProvider::GetCommonClaims(const nlohmann::json& claims) const {
  CommonClaims c;
  // Gives empty text when no claim name is configured, when the claim is absent or when it is not
  // a string.
  auto text = [&](const std::string& key) {
    if (key.empty() || !claims.is_object()) return std::string();
    auto it = claims.find(key);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.PreferredUsername = text(s_.preferred_username_key);
  c.Email = text(s_.email_key);
  return c;
}

// Returns a copy of the key set, so callers can go on using it after the lock is released, even
// while another call replaces the set.
Result<std::vector<JWK>> BaseProvider::keys(const Ctx& ctx, bool refresh) {
  // Held during the request as well: callers arriving during the first fetch wait and then get the
  // stored set instead of each fetching their own.
  std::lock_guard lk(keys_mu_);
  const auto now = std::chrono::steady_clock::now();
  // An unknown key fetches the set again, at most once per interval (the first fetch does not count).
  if (have_keys_ && !refresh) return keys_;
  // Suppose the set was first fetched at second 0 and the interval is 60 s. An unknown key at
  // second 5 fetches again, since refreshed_ is still false; another at second 20 gets the held
  // set.
  if (have_keys_ && refreshed_ && now - fetched_at_ < s_.jwks_refetch_interval) return keys_;
  if (have_keys_) refreshed_ = true;
  auto r = http_.get(ctx, d_.jwks_uri);
  if (!r) return fail_wrap(r.error(), "oidc: fetching keys failed");
  if (r->status != 200) return fail(fmt::format("oidc: get keys failed: {}", r->status_line()));
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  auto parsed = ParseJWKS(doc);
  if (!parsed) return fail_wrap(parsed.error(), "oidc: failed to decode keys");
  // Replaced only after the new set was fetched and parsed, so a failed request leaves the earlier
  // keys in use.
  keys_ = std::move(*parsed);
  have_keys_ = true;
  fetched_at_ = now;
  return keys_;
}

// Checks algorithm, issuer, audience and expiry, then the signature, and hands out the claims only
// when all of them pass.
Result<IDToken> BaseProvider::VerifyIDToken(const Ctx& ctx, const std::string& raw) {
  const char* context = "oidc baseProvider VerifyIDToken Verify failed";
  auto jws = ParseJWS(raw);
  if (!jws) return fail_wrap(jws.error(), context);
  const std::string alg = jws->header.is_object() ? text_of(jws->header, "alg") : "";
  // The token's header may choose only among the algorithms accepted at discovery, so it cannot
  // bring in one the provider does not list.
  if (std::find(d_.algorithms.begin(), d_.algorithms.end(), alg) == d_.algorithms.end()) {
    return fail(fmt::format("{}: oidc: id token signed with unsupported algorithm, expected {} got {:?}", context,
                            fmt::join(d_.algorithms, ", "), alg));
  }
  // The claims first (cheap), then the signature.
  const auto& c = jws->claims;
  IDToken out;
  out.Claims = c;
  out.Issuer = text_of(c, "iss");
  if (out.Issuer != d_.issuer) {
    return fail(fmt::format("{}: oidc: id token issued by a different provider, expected {:?} got {:?}", context,
                            d_.issuer, out.Issuer));
  }
  // The audience may be a single string or an array; both become a list, and entries that are not
  // strings are skipped.
  if (auto it = c.find("aud"); it != c.end()) {
    if (it->is_string()) out.Audience.push_back(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) out.Audience.push_back(a.get<std::string>());
      }
    }
  }
  // An empty client ID is refused outright, because it would otherwise match an empty audience
  // entry.
  if (s_.client_id.empty() || std::find(out.Audience.begin(), out.Audience.end(), s_.client_id) == out.Audience.end()) {
    return fail(
        fmt::format("{}: oidc: expected audience {:?} got [{}]", context, s_.client_id, fmt::join(out.Audience, " ")));
  }
  auto exp = c.find("exp");
  if (exp == c.end() || !exp->is_number()) return fail(fmt::format("{}: oidc: id token has no expiry", context));
  // Read as a double so that fractional seconds are accepted too.
  const double exp_s = exp->get<double>();
  out.Expiry = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(exp_s)));
  const auto now = std::chrono::system_clock::now();
  // Asks for some lifetime to be left: with min_remaining at 60 s, a token that ends in 30 s is
  // already refused.
  if (out.Expiry - now < s_.min_remaining) {
    return fail(
        fmt::format("{}: oidc: token is expired (Token Expiry: {})", context, static_cast<std::int64_t>(exp_s)));
  }
  // Optional and only recorded; no check depends on it.
  if (auto iat = c.find("iat"); iat != c.end() && iat->is_number()) {
    out.IssuedAt =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(iat->get<double>())));
  }
  out.Subject = text_of(c, "sub");
  // Not compared here. The caller has to match it with the nonce that AuthorizeRedirect stored for
  // this log-in.
  out.Nonce = text_of(c, "nonce");

  const std::string kid = text_of(jws->header, "kid");
  // Tries each key that fits the token's key ID, or all keys when the token names none. kid_found
  // tells an unknown key apart from a signature that does not match.
  auto try_keys = [&](const std::vector<JWK>& ks, bool& kid_found) -> bool {
    kid_found = false;
    for (const auto& k : ks) {
      if (!kid.empty() && k.kid != kid) continue;
      // Set before the signature is checked, so a bad signature under a known key ID does not
      // cause another fetch.
      kid_found = true;
      if (VerifySignature(alg, k.key.get(), jws->signing_input, jws->signature)) return true;
    }
    return false;
  };
  auto ks = keys(ctx, false);
  if (!ks) return fail_wrap(ks.error(), context);
  bool kid_found = false;
  if (try_keys(*ks, kid_found)) return out;
  if (!kid_found) {
    // An unknown key: the provider may have rotated its keys.
    ks = keys(ctx, true);
    // Within the refetch interval this is the same set as before, and the token is then refused
    // below without a request.
    if (!ks) return fail_wrap(ks.error(), context);
    if (try_keys(*ks, kid_found)) return out;
  }
  return fail(fmt::format("{}: failed to verify signature: failed to verify id token signature", context));
}

}  // namespace manager::internal::services::oidc_service::oidc
