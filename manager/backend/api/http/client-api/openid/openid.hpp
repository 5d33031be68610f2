#pragma once
// The built-in OpenID provider's routes under /api/v1/openid: the authorization endpoint, the log-in and
// agreement pages with their form posts, and the token endpoint. One outside application (the client)
// is served; the authorization-code flow only.
//
// Every step of a flow is tied to the browser that started it by a random cookie ("openid_flow"), so a
// state seen by someone else opens nothing; callbacks are checked against openid_redirect_uris when the
// flow starts and when the code is sent.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/cache/login-limit-cache/login_limit_cache.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/internal/cache/openid-cache/openid_cache.hpp"
#include "manager/backend/internal/use-cases/openid-use-case/openid_use_case.hpp"

namespace manager::api::http::client_api::openid {

struct Settings {
  std::string client_id;                   // openid_client_id
  std::string client_secret;               // openid_client_secret
  std::vector<std::string> redirect_uris;  // openid_redirect_uris
  // openid_external_url ("https://bi.example"): the issuer's host and the base of redirects; empty: the
  // request's Host over http.
  std::string external_url;
  // Failed log-ins on the log-in page per user name and client address (none: not limited).
  std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> login_limit;
};

using AuditFunc = std::function<void(const ::tools::platform::Ctx&, const std::string& login, std::uint64_t id)>;

class Handler {
 public:
  Handler(std::shared_ptr<::manager::internal::use_cases::openid_use_case::UseCase> uc,
          std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::api::http::middleware::Authentication> authentication,
          std::shared_ptr<::manager::internal::cache::openid_cache::Interface> cache, Settings s, AuditFunc audit = {},
          std::function<void(const std::string&)> error_log = {});

  void Auth(::tools::http::Context& c) const;
  void GetLoginForm(::tools::http::Context& c) const;
  void Login(::tools::http::Context& c) const;
  void GetAgreementForm(::tools::http::Context& c) const;
  void Agreement(::tools::http::Context& c) const;
  void GetToken(::tools::http::Context& c) const;

 private:
  std::string base(const ::tools::http::Context& c) const;
  // The flow's record when it exists, is at the step and belongs to this browser.
  ::tools::platform::Result<::manager::internal::cache::openid_cache::State> flow(const ::tools::http::Context& c,
                                                                                  const std::string& state,
                                                                                  int step) const;

  std::shared_ptr<::manager::internal::use_cases::openid_use_case::UseCase> uc_;
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::api::http::middleware::Authentication> authentication_;
  std::shared_ptr<::manager::internal::cache::openid_cache::Interface> cache_;
  Settings s_;
  AuditFunc audit_;
  std::function<void(const std::string&)> error_log_;
};

// At most 128 characters of A-Z a-z 0-9 - . _ ~, not empty.
bool ValidState(std::string_view state);
// A path on this server: one slash not followed by a second slash or a backslash.
bool RelativeTarget(std::string_view next);
// The two pages ("login" and "access"), their values HTML-escaped.
std::string RenderLogin(const std::string& next, const std::string& state);
std::string RenderAgreement(const std::string& callback, const std::string& state);

}  // namespace manager::api::http::client_api::openid
