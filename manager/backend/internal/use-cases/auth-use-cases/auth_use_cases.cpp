/*
 * Checks passwords and reset codes and turns a success into a stored session with its token.
 * Log-in and password change both end in issueTokenAndSaveSession, while log-out checks a token
 * against its stored session and deletes that. The two reset methods form a pair: ResendPassword
 * stores a code under a user's id, and ChangePassword takes the code to get that id back. Both ask
 * the limiter in d_.reset before they touch the user data and note failures there, under scope
 * strings that must stay the same in both.
 */
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/use-cases/auth-use-cases/auth_use_cases.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/db-connector/row_mapping.hpp"

namespace manager::internal::use_cases::auth_use_cases {

namespace se = ::tools::server_errors;
namespace helpers = ::manager::internal::helpers;
namespace models = ::manager::internal::models;
namespace reset_codes = ::manager::internal::cache::reset_token_cache;
using ::tools::platform::fail_wrap;

namespace {

// One answer for both the client and the user limit, so the caller does not learn which of them
// was reached.
se::ServiceError too_many() {
  return se::ServiceError("too many requests", "Too many requests", "too many failed attempts, try again later", 429);
}

class useCase final : public Interface {
 public:
  useCase(Deps d, Settings s) : d_(std::move(d)), s_(s) {
    ::tools::di::NotNil(d_.stores.jwt);
    ::tools::di::NotNil(d_.stores.sessions);
    ::tools::di::NotNil(d_.users);
    ::tools::di::NotNil(d_.db);
    ::tools::di::NotNil(d_.reset);
    // Made once, because hashing is slow by design; a log-in with an unknown name then costs only
    // the comparison.
    dummy_hash_ = helpers::HashPassword(helpers::RandomString(16)).value_or("");
  }

  Result<ResultLogin> LoginPassword(const Ctx& ctx, const std::string& username, const std::string& password,
                                    bool remember) override {
    auto found = d_.users->GetByName(ctx, username);
    if (!found) return fail_wrap(found.error(), "auth_use_cases useCase LoginPassword GetByName failed");
    // An unknown name is checked against a dummy hash, so timing does not tell which names exist.
    const bool ok = helpers::CheckPassword(found->found ? found->user.PasswordHash : dummy_hash_, password);
    // found is tested as well as ok: a match with the dummy hash must not log in, since there is
    // no user behind it.
    if (!found->found || !ok) {
      return std::unexpected(se::ServiceError(se::kUnauthorized, "Wrong credentials",
                                              "Unable to authenticate user with provided authentication credentials",
                                              401)
                                 .error());
    }
    // The same value goes to the session and into the answer. With the default settings that is
    // 604800 seconds with remember and 1800 without.
    const auto lifetime = remember ? s_.remember_lifetime : s_.session_lifetime;
    auto token = issueTokenAndSaveSession(ctx, d_.stores, lifetime, found->user);
    if (!token) return fail_wrap(token.error(), "auth_use_cases useCase LoginPassword issueTokenAndSaveSession failed");
    return ResultLogin{std::move(*token), lifetime, std::move(found->user)};
  }

  bool Logout(const Ctx& ctx, const std::string& token) override {
    // The token first: its signature, then that it is the live session of the user it names.
    auto id = d_.stores.jwt->JWTExtractUserId(token);
    if (!id) return false;
    auto session = d_.stores.sessions->GetSession(ctx, token);
    // The order matters: a store error is ruled out first, then an absent session, and only then
    // is the session's user compared with the token's.
    if (!session || !*session || (*session)->user_id != *id) return false;
    // True only when the deletion itself succeeded. The user name comes from the stored session,
    // not from the caller.
    return static_cast<bool>(d_.stores.sessions->DeleteAuthorizedUser(ctx, token, (*session)->username));
  }

  Status ResendPassword(const Ctx& ctx, const std::string& client, const std::string& username) override {
    // The prefixes keep two kinds of counter apart in one store: a client "7" counts under
    // "client:7", the user with id 7 under "user:7".
    const std::string client_scope = "client:" + client;
    if (auto allowed = d_.reset->Allowed(ctx, client_scope); !allowed) {
      return fail_wrap(allowed.error(), "auth_use_cases useCase ResendPassword Allowed failed");
    } else if (!*allowed) {
      return std::unexpected(too_many().error());
    }
    // The text is bound twice, for either column. If it is one user's e-mail and another's user
    // name, the lower id wins.
    auto rs = d_.db->ExtractDB(ctx).query(
        ctx, "SELECT * FROM view_alive_user WHERE email = ? OR username = ? ORDER BY id LIMIT 1", {username, username});
    if (!rs) return fail_wrap(rs.error(), "auth_use_cases useCase ResendPassword First failed");
    if (rs->empty()) {
      (void)d_.reset->Note(ctx, client_scope);
      return std::unexpected(
          se::BadRequest("Invalidate username", ::tools::platform::Error("record not found")).error());
    }
    auto user = ::db_connector::scan_row<models::Users>(rs->rows[0]);
    if (!user) return fail_wrap(user.error(), "auth_use_cases useCase ResendPassword First failed");
    const std::string user_scope = "user:" + std::to_string(user->Base.Id);
    // This check has to wait for the lookup, as it counts by id: requests by e-mail and by user
    // name, from whatever client, draw on one counter.
    if (auto allowed = d_.reset->Allowed(ctx, user_scope); !allowed) {
      return fail_wrap(allowed.error(), "auth_use_cases useCase ResendPassword Allowed failed");
    } else if (!*allowed) {
      return std::unexpected(too_many().error());
    }
    (void)d_.reset->Note(ctx, user_scope);
    // Starts as "code in use" so that the loop below is entered.
    Status st = std::unexpected(::tools::platform::Error(reset_codes::kCodeInUse));
    // At most five codes are tried, and only a collision leads to another try. If the first two
    // codes are taken and the third is stored, the loop ends after three rounds; a different error
    // ends it at once.
    for (int attempt = 0; attempt < 5 && !st && st.error().what() == reset_codes::kCodeInUse; ++attempt) {
      st = d_.reset->Set(ctx, reset_codes::NewCode(), user->Base.Id);
    }
    // Reached with the last error, which after five collisions is still kCodeInUse.
    if (!st)
      return std::unexpected(se::BadRequest("auth_use_cases useCase ResendPassword Set failed", st.error()).error());
    return {};
  }

  Result<ResultChangePassword> ChangePassword(const Ctx& ctx, const std::string& client, const std::string& code,
                                              const std::string& password) override {
    // The same scope as in ResendPassword, so unknown names there and wrong codes here add up
    // against one client.
    const std::string client_scope = "client:" + client;
    if (auto allowed = d_.reset->Allowed(ctx, client_scope); !allowed) {
      return fail_wrap(allowed.error(), "auth_use_cases useCase ChangePassword Allowed failed");
    } else if (!*allowed) {
      return std::unexpected(too_many().error());
    }
    // Only text of a code's form is looked up; anything else is a wrong code.
    auto id = reset_codes::IsCodeForm(code)
                  ? d_.reset->Take(ctx, code)
                  : Result<std::uint64_t>(::tools::platform::fail(reset_codes::kMalformedCode));
    if (!id) {
      (void)d_.reset->Note(ctx, client_scope);
      // The root message is compared because wrapping may have put other text around the store's
      // own error.
      const std::string& why = id.error().root().message();
      if (why == reset_codes::kNoCode || why == reset_codes::kMalformedCode) {
        // An unknown code is the field's error; the store's wording stays out of the answer.
        auto wrong = se::BadRequest("auth_use_cases useCase ChangePassword Get failed");
        wrong.ValidationErrors = {{"code", se::ValidationErrorField{"code", "invalid", ""}}};
        wrong.Errors = {{"code", {{"key", "invalid"}, {"condition", ""}}}};
        return std::unexpected(wrong.error());
      }
      // Other causes, such as a failing store, keep their error attached and are not blamed on the
      // code field.
      return std::unexpected(se::BadRequest("auth_use_cases useCase ChangePassword Get failed", id.error()).error());
    }
    auto user = d_.users->GetById(ctx, *id);
    if (!user) return std::unexpected(se::BadRequest("Invalidate code").error());
    auto hash = helpers::HashPassword(password);
    if (!hash) return std::unexpected(se::BadRequest("", hash.error()).error());
    if (auto st = d_.users->ChangePassword(ctx, *id, *hash); !st) {
      return fail_wrap(st.error(), "auth_use_cases useCase ChangePassword Save failed");
    }
    // Runs after the save, so a failed save leaves the user's other codes alone.
    if (auto st = d_.reset->DeleteUserCodes(ctx, *id); !st) {
      return fail_wrap(st.error(), "auth_use_cases useCase ChangePassword DeleteUserCodes failed");
    }
    auto token = issueTokenAndSaveSession(ctx, d_.stores, s_.session_lifetime, *user);
    if (!token) {
      // The error's text picks the answer: one that does not name issueTokenAndSaveSession becomes
      // a bad request "Unauthorized", the rest are wrapped. Rewording that error changes the
      // branch.
      if (token.error().what().find("issueTokenAndSaveSession") == std::string::npos) {
        return std::unexpected(se::BadRequest("Unauthorized", token.error()).error());
      }
      return fail_wrap(token.error(), "auth_use_cases useCase ChangePassword issueTokenAndSaveSession failed");
    }
    // The user was read before the change, so the answer carries the record as it stood then.
    return ResultChangePassword{std::move(*token), std::move(*user)};
  }

 private:
  Deps d_;
  Settings s_;
  std::string dummy_hash_;
};

}  // namespace

// The class is local to this source, so callers can build it only here and see it only as
// Interface.
std::shared_ptr<Interface> NewUseCase(Deps deps, Settings settings) {
  return std::make_shared<useCase>(std::move(deps), settings);
}

}  // namespace manager::internal::use_cases::auth_use_cases
