/*
 * Answers the two share-link requests in one shape: bind the input, ask the use case, and stop at
 * the first error with the shared error response. Reading a link is a plain lookup with a trimmed
 * answer, while unlocking puts the optional attempt limiter around the use case call, before it to
 * refuse and after it to record. The handler changes none of its own members, so what lasts
 * between requests lives in the objects it was given.
 */
#include "manager/backend/api/http/client-api/shared/shared.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"

namespace manager::api::http::client_api::shared {

namespace rs = ::tools::rest_service;
namespace uc = ::manager::internal::use_cases::shared_use_case;

namespace {

struct requestHashUri {
  std::string hash;
  static auto fields() {
    return std::make_tuple(rs::field("Hash", &requestHashUri::hash, {.uri = "hash", .binding = "required"}));
  }
};

}  // namespace

// login_limit is the one dependency stored without NotNil: null is a permitted value, and Auth
// tests for it before each use.
Handler::Handler(std::shared_ptr<uc::Interface> use_case, std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links,
                 std::shared_ptr<::manager::internal::cache::login_limit_cache::Interface> login_limit)
    : uc_(::tools::di::NotNil(std::move(use_case))),
      rest_(::tools::di::NotNil(std::move(rest))),
      links_(::tools::di::NotNil(std::move(links))),
      login_limit_(std::move(login_limit)) {}

void Handler::GetByHash(::tools::http::Context& c) const {
  requestHashUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto link = uc_->GetByHash(c.ctx(), uri.hash);
  if (!link) return rest_->ResponseError(c, link.error());
  // A visitor learns what the page needs to open, not the link's credentials or its owner's rights.
  auto r = uc::ShareResponseOf(*link, links_->GetRemainTime(*link), {});
  // Blanked on the finished response and not on the link, because GetRemainTime above needs the
  // link as it was loaded.
  r.hash.clear();
  r.time_limit_type.clear();
  r.time_limit_number = 0;
  nlohmann::ordered_json body = r;
  c.json_ordered(200, body);
}

void Handler::Auth(::tools::http::Context& c) const {
  RequestAuth body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  requestHashUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  const std::string client = c.client_ip();
  // The check comes before the use case, so a limited client is refused without its password being
  // tried.
  if (login_limit_) {
    if (auto st = login_limit_->Check(c.ctx(), "shared", uri.hash, client); !st)
      return rest_->ResponseError(c, st.error());
  }
  auto token = uc_->Auth(c.ctx(), uri.hash, body.password);
  // Runs on success too, with a null error. It has to stay above the return below, or failed
  // attempts would never be recorded.
  if (login_limit_) login_limit_->Record(c.ctx(), "shared", uri.hash, client, token ? nullptr : &token.error());
  if (!token) return rest_->ResponseError(c, token.error());
  // Browsers do not keep a Secure cookie that arrives over plain HTTP, so the attribute is added
  // only when the request is marked as HTTPS.
  const bool secure = c.get_bool(::manager::api::http::middleware::kRequestHttpsKey);
  c.response().headers.add("Set-Cookie", fmt::format("shared-access-token={}; Path=/; HttpOnly;{} SameSite=Lax", *token,
                                                     secure ? " Secure;" : ""));
  c.json(200, {{"token", *token}});
}

}  // namespace manager::api::http::client_api::shared
