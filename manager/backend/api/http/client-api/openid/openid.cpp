/*
 * Leads a browser through the authorization-code flow, then lets the client trade the code for a
 * token. One cache record, keyed by the client's state, holds the step, and each handler accepts
 * only the steps it expects before moving the record on. Auth is entered twice: first to start the
 * flow, then again after the log-in page, when it leads on to the agreement. Agreement stores a
 * second record under the new code, which is all that GetToken needs from the browser's part.
 */
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/client-api/openid/openid.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/http/message/url.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::api::http::client_api::openid {

namespace se = ::tools::server_errors;
namespace oc = ::manager::internal::cache::openid_cache;
namespace ouc = ::manager::internal::use_cases::openid_use_case;
namespace hm = ::tools::http::message;
using ::tools::platform::Result;

namespace {

constexpr const char* kFlowCookie = "openid_flow";

se::ServiceError forbidden(std::string message = "") {
  return se::ServiceError(se::kForbidden, "Forbidden", std::move(message), 403);
}
se::ServiceError bad_request(std::string message = "") { return se::BadRequest(std::move(message)); }

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both. Its time does
// not depend on where the contents differ.
bool equal_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool ValidState(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    // Ranges are spelled out, so the locale plays no part. A colon is not among them, so a state
    // cannot imitate the separators of a cache key.
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
           ch == '_' || ch == '~';
  });
}

bool RelativeTarget(std::string_view next) {
  // "/" and "/x" pass. "//host" and "/\host" do not, because browsers take both as the address of
  // another host. The size test keeps next[1] from being read when there is one character.
  return next.size() >= 1 && next[0] == '/' && (next.size() == 1 || (next[1] != '/' && next[1] != '\\'));
}

Handler::Handler(std::shared_ptr<ouc::UseCase> uc, std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<middleware::Authentication> authentication, std::shared_ptr<oc::Interface> cache,
                 Settings s, AuditFunc audit, std::function<void(const std::string&)> error_log)
    : uc_(std::move(uc)),
      rest_(std::move(rest)),
      authentication_(std::move(authentication)),
      cache_(std::move(cache)),
      s_(std::move(s)),
      audit_(std::move(audit)),
      error_log_(std::move(error_log)) {
  ::tools::di::NotNil(uc_);
  ::tools::di::NotNil(rest_);
  ::tools::di::NotNil(authentication_);
  ::tools::di::NotNil(cache_);
  while (s_.external_url.ends_with('/')) s_.external_url.pop_back();
  // GetLoginForm calls this without a check, so it must never be empty; audit_ may be empty and is
  // tested before its call.
  if (!error_log_) error_log_ = [](const std::string&) {};
}

std::string Handler::base(const ::tools::http::Context& c) const {
  // The constructor has cut trailing slashes, so callers can append paths that begin with one.
  if (!s_.external_url.empty()) return s_.external_url;
  return "http://" + c.request().host;
}

// Only reads: the caller must set the next step and save the record. A malformed state, a missing
// record, a wrong step and a foreign browser all give the same bare 403.
Result<oc::State> Handler::flow(const ::tools::http::Context& c, const std::string& state, int step) const {
  if (!ValidState(state)) return std::unexpected(forbidden().error());
  auto rec = cache_->Get(c.ctx(), oc::FlowKey(state));
  if (!rec || rec->state != step) return std::unexpected(forbidden().error());
  // Only the browser that started the flow may go on with it.
  const std::string cookie = ::manager::internal::tools::jwt_service::RequestCookie(c, kFlowCookie);
  // An empty stored value must be refused by itself, since equal_secret finds two empty strings
  // equal.
  if (rec->browser.empty() || !equal_secret(cookie, rec->browser)) return std::unexpected(forbidden().error());
  return rec;
}

void Handler::Auth(::tools::http::Context& c) const {
  if (c.query("scope") != "openid") return rest_->ResponseError(c, bad_request("scope is invalid").error());
  const std::string client_id(c.query("client_id"));
  // With no client configured every request is refused, whatever it names.
  if (client_id.empty() || s_.client_id.empty() || client_id != s_.client_id) {
    return rest_->ResponseError(c, bad_request("client_id is undefined").error());
  }
  const std::string state(c.query("state"));
  if (!ValidState(state)) return rest_->ResponseError(c, bad_request("state is invalid").error());
  const std::string redirect_uri(c.query("redirect_uri"));
  // The match is on the whole string, so a listed address with an added slash or query is refused.
  if (std::find(s_.redirect_uris.begin(), s_.redirect_uris.end(), redirect_uri) == s_.redirect_uris.end()) {
    return rest_->ResponseError(c, bad_request("redirect_uri is invalid").error());
  }
  std::string cookie = ::manager::internal::tools::jwt_service::RequestCookie(c, kFlowCookie);
  oc::State rec;
  if (auto got = cache_->Get(c.ctx(), oc::FlowKey(state)); got) {
    rec = std::move(*got);
    // A state already in use belongs to its first browser. Its stored nonce and callback stay in
    // force, and those of the present query are not copied.
    if (rec.browser.empty() || !equal_secret(cookie, rec.browser)) return rest_->ResponseError(c, forbidden().error());
  } else {
    rec.state = oc::kRequested;
    // This field holds the client; the person's name goes into login.
    rec.user_id = client_id;
    rec.nonce = std::string(c.query("nonce"));
    rec.redirect_uri = redirect_uri;
    // A long enough cookie is kept, so flows running side by side in one browser share it; a new
    // value would shut the browser out of its earlier flows.
    if (cookie.size() < 32) cookie = ::manager::internal::helpers::RandomString(43);
    rec.browser = cookie;
  }
  // Once the log-in or agreement page has been reached, the same state cannot start over.
  if (rec.state != oc::kRequested && rec.state != oc::kLoggedIn) return rest_->ResponseError(c, forbidden().error());

  // The outcome is read back from the context, and both the flag and the user must be there.
  authentication_->Handle(c);
  const auto* user = c.get_as<::manager::internal::models::Users>(::manager::internal::helpers::kUserKey);
  const bool signed_in = c.get_bool(middleware::auth_backends::kUserAuthenticatedKey) && user;
  // Sent on each successful entry, which renews the ten minutes. Lax still lets the browser send
  // it when the client's site redirects here.
  c.response().headers.add("Set-Cookie", fmt::format("{}={}; Path=/api/v1/openid; Max-Age=600; HttpOnly; SameSite=Lax",
                                                     kFlowCookie, rec.browser));
  if (signed_in || rec.state == oc::kLoggedIn) {
    // The signed-in user is the one the code will name.
    if (signed_in && rec.state != oc::kLoggedIn) rec.login = user->Username;
    rec.state = oc::kToAgreement;
    // The agreement page looks for this step in the cache, so the redirect may go out only after
    // the save.
    if (!cache_->Set(c.ctx(), oc::FlowKey(state), rec)) return rest_->ResponseError(c, forbidden().error());
    return c.redirect(302, base(c) + "/api/v1/openid/agreement?" + c.request().raw_query);
  }
  // The step is still kRequested here, which is what GetLoginForm asks for.
  if (!cache_->Set(c.ctx(), oc::FlowKey(state), rec)) return rest_->ResponseError(c, forbidden().error());
  auto q = c.request().query();
  // The request's path and query as one path: its question mark is escaped, its slashes are not.
  std::string path = c.request().path + "?" + c.request().raw_query, escaped;
  // Escapes piece by piece and puts the slashes back: "/a/b?x" is cut into "", "a" and "b?x" and
  // becomes "/a/b%3Fx". The last piece has no slash after it and ends the loop.
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    escaped += hm::path_escape(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    escaped += '/';
    start = slash + 1;
  }
  q["next"] = {base(c) + escaped};
  c.redirect(302, base(c) + "/api/v1/openid/login?" + hm::encode_query(q));
}

void Handler::GetLoginForm(::tools::http::Context& c) const {
  const std::string state(c.query("state"));
  if (state.empty()) return rest_->ResponseError(c, bad_request("state is empty").error());
  auto rec = flow(c, state, oc::kRequested);
  if (!rec) return rest_->ResponseError(c, rec.error());
  auto q = c.request().query();
  // The form's target is rebuilt from the other parameters as a path without a host, since Login
  // refuses an absolute one.
  q.erase("next");
  std::string page = RenderLogin("/api/v1/openid/auth?" + hm::encode_query(q), state);
  // Login accepts this step only, and reloading the page now gives 403 because it asks for
  // kRequested.
  rec->state = oc::kLoginShown;
  if (auto st = cache_->Set(c.ctx(), oc::FlowKey(state), *rec); !st) {
    error_log_(fmt::format("openid Handler GetLoginForm openidCache.Set failed: {}", st.error().what()));
  }
  c.data(200, "text/html; charset=utf-8", std::move(page));
}

void Handler::Login(::tools::http::Context& c) const {
  auto form = c.form();
  if (!form) return rest_->ResponseError(c, bad_request("the form cannot be read").error());
  const std::string next(c.post_form("next")), state(c.post_form("state"));
  if (!RelativeTarget(next)) return rest_->ResponseError(c, bad_request().error());
  // Serves as a check alone: this method saves no step, and the state goes to the use case
  // together with the name and password.
  if (auto rec = flow(c, state, oc::kLoginShown); !rec) return rest_->ResponseError(c, rec.error());
  const std::string login(c.post_form("login")), client = c.client_ip();
  if (s_.login_limit) {
    // Comes before the password check, so past the limit even the right password is refused.
    if (auto st = s_.login_limit->Check(c.ctx(), "openid", login, client); !st)
      return rest_->ResponseError(c, st.error());
  }
  auto st = uc_->Login(c.ctx(), {login, std::string(c.post_form("password")), state});
  // Both outcomes are reported: a null pointer for success, the error for a failure.
  if (s_.login_limit) s_.login_limit->Record(c.ctx(), "openid", login, client, st ? nullptr : &st.error());
  if (!st) return rest_->ResponseError(c, st.error());
  c.redirect(302, next);
}

void Handler::GetAgreementForm(::tools::http::Context& c) const {
  const std::string state(c.query("state"));
  auto rec = flow(c, state, oc::kToAgreement);
  if (!rec) return rest_->ResponseError(c, rec.error());
  // Showing the page uses up kToAgreement, so a second load is refused.
  rec->state = oc::kAgreementShown;
  if (!cache_->Set(c.ctx(), oc::FlowKey(state), *rec)) return rest_->ResponseError(c, forbidden().error());
  // The callback checked when the flow started, not one the query brings now.
  c.data(200, "text/html; charset=utf-8", RenderAgreement(rec->redirect_uri, state));
}

void Handler::Agreement(::tools::http::Context& c) const {
  auto form = c.form();
  if (!form) return rest_->ResponseError(c, bad_request("the form cannot be read").error());
  const std::string callback(c.post_form("callback")), state(c.post_form("state"));
  auto rec = flow(c, state, oc::kAgreementShown);
  if (!rec) return rest_->ResponseError(c, forbidden("openid Handler Agreement Get failed").error());
  // The callback comes back through a form field, so it must equal the stored one and still be in
  // the settings. A refusal leaves the step alone, and a correct post can follow.
  if (callback != rec->redirect_uri ||
      std::find(s_.redirect_uris.begin(), s_.redirect_uris.end(), callback) == s_.redirect_uris.end()) {
    return rest_->ResponseError(c, bad_request().error());
  }
  const std::string code = ouc::NewCode();
  // The browser field stays empty because the code is exchanged by the client, which does not have
  // the browser's cookie.
  oc::State issued{oc::kCodeIssued, rec->login, code, rec->user_id, rec->nonce, rec->redirect_uri, ""};
  if (!cache_->Set(c.ctx(), oc::CodeKey(code), issued)) {
    return rest_->ResponseError(c, forbidden("openid Handler Agreement Set failed").error());
  }
  const char* sep = callback.find('?') == std::string::npos ? "?" : "&";
  c.redirect(302, callback + sep + "code=" + hm::query_escape(code) + "&state=" + hm::query_escape(state));
}

void Handler::GetToken(::tools::http::Context& c) const {
  // Every refusal reads the same, so the caller cannot tell a wrong secret from a used code.
  auto refuse = [&] { rest_->ResponseError(c, bad_request("wrong credentials").error()); };
  auto form = c.form();
  if (!form) return refuse();
  const std::string client_id(c.post_form("client_id")), secret(c.post_form("client_secret"));
  if (client_id.empty() || secret.empty() || s_.client_id.empty() || s_.client_secret.empty() ||
      client_id != s_.client_id || !equal_secret(secret, s_.client_secret)) {
    return refuse();
  }
  std::string issuer = c.request().host;
  if (!s_.external_url.empty()) {
    auto p = s_.external_url.find("://");
    issuer = p == std::string::npos ? s_.external_url : s_.external_url.substr(p + 3);
  }
  auto r = uc_->GetToken(c.ctx(), {std::string(c.post_form("code")), std::string(c.post_form("grant_type")), issuer});
  if (!r) return refuse();
  if (audit_) audit_(c.ctx(), r->user.Username, r->user.Base.Id);
  // One token is given under both names.
  c.json_ordered(200, {{"token_type", "Bearer"}, {"id_token", r->token}, {"access_token", r->token}});
}

}  // namespace manager::api::http::client_api::openid
