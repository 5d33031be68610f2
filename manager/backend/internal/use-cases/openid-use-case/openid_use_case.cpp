/*
 * Logs a user in to a pending OpenID flow and later trades a one-time code for a signed ID token.
 * The two calls share their data through the cache: Login reads the flow's record under its state
 * key and stores it back with the user's name, and GetToken takes the record kept under the code
 * and looks up the name it carries. Each step accepts a record only in the state it expects.
 */
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/use-cases/openid-use-case/openid_use_case.hpp"

#include <uuid/uuid.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/tools/jwt-service/jwt_service.hpp"

namespace manager::internal::use_cases::openid_use_case {

namespace se = ::tools::server_errors;
namespace oc = cache::openid_cache;
using ::tools::platform::fail_wrap;

std::string NewCode() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text plus the terminating zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

UseCase::UseCase(std::shared_ptr<oc::Interface> cache, std::shared_ptr<repository::users_repo::Repository> users,
                 Settings s)
    : cache_(std::move(cache)), users_(std::move(users)), s_(std::move(s)) {
  ::tools::di::NotNil(cache_);
  ::tools::di::NotNil(users_);
  // Hashed once from a random string, so that Login has a hash to compare against when the name is
  // unknown.
  dummy_hash_ = helpers::HashPassword(helpers::RandomString(16)).value_or("");
}

Status UseCase::Login(const Ctx& ctx, const RequestLogin& r) const {
  auto rec = cache_->Get(ctx, oc::FlowKey(r.State));
  if (!rec) return fail_wrap(rec.error(), "openid_use_case useCase Login Get failed");
  // Only a flow still at its log-in page may go on; once the state below is stored, a second
  // log-in with it is refused.
  if (rec->state != oc::kLoginShown) return std::unexpected(se::Forbidden("").error());
  auto found = users_->GetByName(ctx, r.Username);
  if (!found) return fail_wrap(found.error(), "openid_use_case useCase Login GetByName failed");
  // An unknown name costs one bcrypt too.
  const bool ok = helpers::CheckPassword(found->found ? found->user.PasswordHash : dummy_hash_, r.Password);
  if (!found->found) return std::unexpected(se::NotFound("user not found").error());
  if (!ok) return std::unexpected(se::BadRequest("wrong credentials").error());
  rec->state = oc::kLoggedIn;
  rec->login = r.Username;
  if (auto st = cache_->Set(ctx, oc::FlowKey(r.State), *rec); !st) {
    return fail_wrap(st.error(), "openid_use_case useCase Login Set failed");
  }
  return {};
}

Result<TokenResult> UseCase::GetToken(const Ctx& ctx, const RequestGetToken& r) const {
  if (r.GrantType != "authorization_code") return std::unexpected(se::BadRequest("grant type is invalid").error());
  if (!oc::IsCodeForm(r.Code)) return std::unexpected(se::Forbidden("").error());
  // The code is spent from here on: a refusal further down does not bring it back.
  auto rec = cache_->Take(ctx, oc::CodeKey(r.Code));
  if (!rec) return fail_wrap(rec.error(), "openid_use_case useCase GetToken Get failed");
  if (rec->state != oc::kCodeIssued || rec->oauth_token != r.Code) return std::unexpected(se::Forbidden("").error());
  // The record's user_id holds the client's identifier, which becomes the aud claim. With no
  // client configured, no exchange gets past this line.
  if (s_.client_id.empty() || rec->user_id != s_.client_id) return std::unexpected(se::Forbidden("").error());
  auto found = users_->GetByName(ctx, rec->login);
  if (!found) return fail_wrap(found.error(), "openid_use_case useCase GetToken GetByName failed");
  if (!found->found) return std::unexpected(se::NotFound("user not found").error());
  const auto now = std::chrono::system_clock::now();
  // exp is in whole seconds, 24 hours ahead: issued at 1700000000, the token ends at 1700086400.
  nlohmann::json claims{
      {"iss", r.Issuer},
      {"aud", rec->user_id},
      {"exp",
       std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(24)).time_since_epoch()).count()},
      {"sub", rec->login},
      {"nonce", rec->nonce},
      {"authorized", true},
      {"user_id", found->user.Base.Id},
      {"time", tools::jwt_service::TimeClaim(now)}};
  auto token = tools::jwt_service::Sign(claims, s_.client_secret);
  if (!token) return fail_wrap(token.error(), "openid_use_case useCase GetToken SignedString failed");
  // Set only on the returned record; the cached one was removed by Take.
  rec->state = oc::kExchanged;
  return TokenResult{std::move(*token), std::move(*rec), std::move(found->user)};
}

}  // namespace manager::internal::use_cases::openid_use_case
