/*
 * Builds the authentication and authorization steps of a request chain, which meet only in the
 * context's key/value store. Authentication runs handlers that turn a token, a share hash or a
 * service secret into stored entries, asking the manager when the cache has no answer, and leaves
 * refusing to the other step. Authorization reads those entries and aborts the request when no
 * check passes, so it must come after Authentication in the chain.
 */
#include "common/backend/tools/middleware/auth_middleware.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <any>

#include <stdexcept>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/secret_compare.hpp"

namespace tools::middleware {

using module::ShareResponse;

namespace {

constexpr const char* kUserAccessInfo = "userAccessInfo";
// Set only by the "user" handler: a share link's creator snapshot under kUserAccessInfo does not make its
// visitor a user.
constexpr const char* kUserAuthenticated = "userAuthenticated";
// Holds a share record or a service name; AuthorizeShared tests only that it is present, so either
// passes.
constexpr const char* kSharedInfo = "sharedInfo";
constexpr const char* kRequestSharedError = "requestSharedError";

// Turns %XX into its byte and + into a space, and keeps an incomplete or non-hex escape as it
// stands: "a%20b+c%4" gives "a b c%4".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the named cookie, unescaped; empty when absent.
std::string cookie(const http::Context& c, std::string_view name) {
  for (auto header : c.request().headers.values("Cookie")) {
    while (!header.empty()) {
      auto semi = header.find(';');
      auto part = trim(header.substr(0, semi));
      // The header moves past this part before the name is tested, so the continue below cannot
      // loop forever on a part that does not match.
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
      auto v = trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // The first cookie of that name wins, even when its value is empty.
      return percent_decode(v);
    }
  }
  return {};
}

using ::tools::platform::constant_time_equal;

// Leaves kUserAuthenticated alone because share links store their creator's snapshot through here
// too; the "user" handler sets that mark itself.
void store_user(http::Context& c, const UserAccessInfo& u) {
  c.set(kUserAccessInfo, u);
  c.set_value(std::make_shared<UserAccessInfo>(u));
}

// The cache key of a user's token: its SHA-256 digest in hex, so that the cache never holds the token.
std::string user_token_key(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "user-token:";
  key.reserve(key.size() + 2 * sizeof d);
  // Two digits per byte, high half first: 0xaf becomes "af". The 32 bytes make 64 digits, 75
  // characters with the prefix.
  for (unsigned char b : d) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

class UserAuthHandler : public AuthenticationHandler {
 public:
  UserAuthHandler(std::shared_ptr<module::ManagerAccess> m, std::shared_ptr<logging::Logger> l,
                  module::CacheBackend* cache, std::chrono::milliseconds ttl)
      : manager_(std::move(m)), log_(std::move(l)), cache_(cache), ttl_(ttl) {}
  bool Authenticate(http::Context& c) override {
    bool bad = false;
    std::string token = RequestToken(c, &bad);
    // The header is a credential: its text stays out of the log.
    if (bad) log_->error("Not valid token format");
    if (token.empty()) return false;
    std::string key;
    // With a zero ttl key stays empty, which also skips the SetCache further down.
    if (ttl_.count() > 0) {
      key = user_token_key(token);
      // A failed lookup, a missing entry and a value of another type all fall through to the
      // manager, so cache trouble costs a call and does not refuse the user.
      if (auto cached = cache_->GetCache(key); cached && *cached) {
        if (auto* u = std::any_cast<UserAccessInfo>(&**cached)) {
          store_user(c, *u);
          c.set(kUserAuthenticated, true);
          return true;
        }
      }
    }
    auto r = manager_->GetUserAccess(c.ctx(), token);
    if (!r) {
      log_->with_error(r.error()).error("middleware userAuthHandler Authenticate GetUserAccess failed");
      return false;
    }
    // An answer without a user id counts as a refusal and returns before the cache is written.
    if (!r->user_access_info.user_id) return false;
    if (!key.empty()) (void)cache_->SetCache(key, r->user_access_info, ttl_);
    store_user(c, r->user_access_info);
    c.set(kUserAuthenticated, true);
    return true;
  }

 private:
  std::shared_ptr<module::ManagerAccess> manager_;
  std::shared_ptr<logging::Logger> log_;
  module::CacheBackend* cache_;
  std::chrono::milliseconds ttl_;
};

class UserSharedAuthHandler : public AuthenticationHandler {
 public:
  UserSharedAuthHandler(std::shared_ptr<module::ManagerAccess> m, module::CacheBackend* cache,
                        std::chrono::milliseconds ttl)
      : manager_(std::move(m)), cache_(cache), ttl_(ttl) {}
  bool Authenticate(http::Context& c) override {
    // Shared info left by an earlier handler is not overwritten.
    if (c.get(kSharedInfo)) return false;
    std::string hash(c.header("Shared-Hash"));
    if (hash.empty()) return false;
    // The key is the hash as the client sent it, in the same cache as the user tokens; the
    // any_cast makes an entry of another type count as a miss.
    if (auto cached = cache_->GetCache(hash); cached && *cached) {
      if (auto* rec = std::any_cast<ShareResponse>(&**cached)) {
        accept(c, *rec);
        return true;
      }
    }
    auto r = manager_->GetSharedUserAccess(c.ctx(), hash);
    if (!r) {
      // Kept for Authorization, which answers with this error instead of 401. A hash the manager
      // simply does not know leaves no error and so ends in 401.
      c.set(kRequestSharedError, r.error());
      return false;
    }
    if (!*r) return false;
    accept(c, **r);
    (void)cache_->SetCache(hash, **r, ttl_);
    return true;
  }

 private:
  static void accept(http::Context& c, const ShareResponse& rec) {
    c.set(kSharedInfo, rec);
    store_user(c, rec.user_access_info);
  }
  std::shared_ptr<module::ManagerAccess> manager_;
  module::CacheBackend* cache_;
  std::chrono::milliseconds ttl_;
};

class ServiceAuthHandler : public AuthenticationHandler {
 public:
  ServiceAuthHandler(std::string secret, std::shared_ptr<logging::Logger> l)
      : secret_(std::move(secret)), log_(std::move(l)) {}
  bool Authenticate(http::Context& c) override {
    std::string name(c.header("ContextKeyServiceName-Name"));
    if (name.empty()) {
      log_->debug("module ServiceAuthHandler Authenticate empty service name header");
      return false;
    }
    // An unset secret refuses every caller, since an empty Module-Token would otherwise equal it.
    // The constant-time comparison keeps the response time from telling how much of a guess
    // matched.
    if (secret_.empty() || !constant_time_equal(c.header("Module-Token"), secret_)) return false;
    c.set(kSharedInfo, name);
    return true;
  }

 private:
  std::string secret_;
  std::shared_ptr<logging::Logger> log_;
};

}  // namespace

std::string RequestToken(const http::Context& c, bool* bad_format) {
  if (bad_format) *bad_format = false;
  std::string token;
  std::string_view header = c.header("Authorization");
  if (!header.empty()) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Each single space separates, so "Bearer  x" with two spaces has three parts and is
    // malformed, while "Bearer " has an empty second part and no token.
    for (auto sp = header.find(' '); sp != std::string_view::npos; sp = header.find(' ', start)) {
      parts.push_back(header.substr(start, sp - start));
      start = sp + 1;
    }
    parts.push_back(header.substr(start));
    if (parts.size() == 1) token = parts[0];
    else if (parts.size() == 2) token = parts[1];
    else if (bad_format) *bad_format = true;
  }
  // Reached after a malformed header too, so a caller can get both bad_format set and a usable
  // token from the cookie.
  if (token.empty()) token = cookie(c, "token");
  return token;
}

// Cache and logger are checked at construction because the handlers use them without testing for
// null.
AuthMiddleware::AuthMiddleware(std::shared_ptr<module::ManagerAccess> manager, std::string shared_secret,
                               AuthMiddlewareSettings settings)
    : manager_(di::NotNil(std::move(manager))), secret_(std::move(shared_secret)), settings_(std::move(settings)) {
  (void)di::NotNil(settings_.cache);
  (void)di::NotNil(settings_.logger);
}

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<module::ManagerAccess> manager,
                                                  std::string shared_secret, AuthMiddlewareSettings settings) {
  return std::make_shared<AuthMiddleware>(di::NotNil(std::move(manager)), std::move(shared_secret),
                                          std::move(settings));
}

std::shared_ptr<AuthenticationHandler> AuthMiddleware::handler(const std::string& name) const {
  if (name == "user")
    return std::make_shared<UserAuthHandler>(manager_, settings_.logger, settings_.cache, settings_.user_ttl);
  if (name == "userShared")
    return std::make_shared<UserSharedAuthHandler>(manager_, settings_.cache, settings_.share_ttl);
  if (name == "service") return std::make_shared<ServiceAuthHandler>(secret_, settings_.logger);
  throw std::invalid_argument("Not correct handler type; current Handler type: " + name);
}

http::Handler AuthMiddleware::Authentication(const std::vector<std::string>& names) const {
  std::vector<std::pair<std::string, std::shared_ptr<AuthenticationHandler>>> handlers;
  // The handlers are made once, while the chain is wired, and shared by all requests of this step;
  // an unknown name therefore throws here and not during a request.
  for (const auto& n : names.empty() ? std::vector<std::string>{"user", "userShared"} : names) {
    handlers.emplace_back(n, handler(n));
  }
  return [handlers = std::move(handlers)](http::Context& c) {
    // A non-empty Authorization-Backend header picks one handler by name. Its outcome ends the
    // step without trying the others, and a name not in the list, such as "service" with the
    // default two, runs none.
    std::string_view backend = c.header("Authorization-Backend");
    for (const auto& [name, h] : handlers) {
      if (!backend.empty()) {
        if (name == backend) {
          h->Authenticate(c);
          return;
        }
        continue;
      }
      // The first handler to accept ends the step: with the default list, a request with a valid
      // user token never has its Shared-Hash looked at.
      if (h->Authenticate(c)) return;
    }
  };
}

http::Handler AuthMiddleware::Authorization(std::vector<AuthorizationHandler> handlers) const {
  if (handlers.empty()) handlers.push_back(AuthorizeUser);
  return [handlers = std::move(handlers)](http::Context& c) {
    for (const auto& h : handlers) {
      if (h(c)) return;
    }
    // Looked at only after every check has refused, so a failed share lookup does not stop a
    // request that another check lets through.
    if (const auto* err = c.get_as<platform::Error>(kRequestSharedError)) {
      ServiceRequestError(c, *err);
      return;
    }
    c.abort_with_json(401, nlohmann::json{{"code", 0}, {"message", "Unauthorized"}});
  };
}

bool AuthorizeUser(http::Context& c) {
  // The snapshot alone is not enough, because a share link stores one as well.
  if (!c.get(kUserAccessInfo) || !c.get_bool(kUserAuthenticated)) return false;
  c.set("authorized", true);
  return true;
}

AuthorizationHandler AuthorizeShared(std::vector<std::function<void(AuthorizeSharedParams&)>> adjust) {
  AuthorizeSharedParams p;
  // The adjusters run once, when the route is wired; the returned check keeps its own copy of the
  // result.
  for (auto& a : adjust) a(p);
  return [p](http::Context& c) {
    // With the default readOnly only GET passes; an adjuster that clears it lets the other methods
    // through.
    if (p.readOnly && c.method() != "GET") return false;
    if (!c.get(kSharedInfo)) return false;
    c.set("sharedAuthorized", true);
    return true;
  };
}

void ServiceRequestError(http::Context& c, const platform::Error& err) {
  // find looks for a ResponseError carried by the error, whose status and payload then replace the
  // general 400.
  if (const auto* re = err.find<ResponseError>()) {
    c.abort_with_json(re->StatusCode, re->Payload);
    return;
  }
  c.abort_with_json(400, nlohmann::json{{"code", "bad request"}, {"message", err.what()}});
}

const UserAccessInfo& MustGetUserAccessInfo(const http::Context& c) {
  // The result refers to the value inside the context's store, so it must not be used after that
  // entry is replaced or the context ends.
  const std::any* a = c.get(kUserAccessInfo);
  if (!a) throw std::logic_error("Key \"userAccessInfo\" does not exist");
  // The pointer form of any_cast gives null on a type mismatch, which lets the next line throw an
  // error naming the key.
  const auto* u = std::any_cast<UserAccessInfo>(a);
  if (!u) throw std::logic_error("Key \"userAccessInfo\" does not hold a UserAccessInfo");
  return *u;
}

}  // namespace tools::middleware
