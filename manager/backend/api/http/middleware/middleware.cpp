/*
 * Implements the steps that record who is calling and then decide whether the request may go on.
 * Authentication and LoadModule only leave keys on the context; the steps built by Handler read
 * those keys and, on refusal, write an answer and abort. Authorization must therefore run after
 * the first two, and RoleAccess, SuperUserOnly and ShareScope after it, since the last two rely on
 * the share-only flag it sets. The returned steps capture the Handler by pointer, so it must
 * outlive the routes that use them.
 */
#include "manager/backend/api/http/middleware/middleware.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/secret_compare.hpp"
#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::middleware {

namespace helpers = ::manager::internal::helpers;
namespace se = ::tools::server_errors;
using ::app_types::type_module::UserAccessInfo;

namespace {

using ::tools::platform::constant_time_equal;

// The ordered JSON type keeps code before message, and clients and tests see exactly that text.
void unauthorized(Context& c) {
  nlohmann::ordered_json body;
  body["code"] = 0;
  body["message"] = "Unauthorized";
  c.abort_with_json_ordered(401, body);
}

se::ServiceError forbidden() { return se::ServiceError(se::kForbidden, "Forbidden", "", 403); }

// Returns null when no backend succeeded; the callers treat that as a refusal.
std::shared_ptr<UserAccessInfo> access_info(const Context& c) {
  const auto* p = c.get_as<std::shared_ptr<UserAccessInfo>>(helpers::kUserAccessInfoKey);
  return p ? *p : nullptr;
}

}  // namespace

// ---- Authentication

Authentication::Authentication(std::vector<BackendPtr> backends, ::tools::http::TrustedProxies proxies)
    : backends_(std::move(backends)), proxies_(std::move(proxies)) {
  // Handle calls through these pointers without a check, so a null has to be caught here.
  for (const auto& b : backends_) {
    ::tools::di::NotNil(b);
  }
}

void Authentication::Handle(Context& c) const {
  // Copied and lower-cased, so "HTTPS" counts too. The whole value must equal "https"; a list such
  // as "https, http" does not.
  if (std::string proto(c.header("X-Forwarded-Proto")); !proto.empty()) {
    for (auto& ch : proto) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A client can send this header itself, so it counts only when the direct peer is one of the
    // configured proxies.
    if (proto == "https" && proxies_.contains(::tools::http::host_of(c.request().remote_address))) {
      c.set(kRequestHttpsKey, true);
    }
  }
  const std::string_view wanted = c.header("Authorization-Backend");
  for (const auto& b : backends_) {
    // The name is matched exactly. An unknown one, such as "admin", skips all backends and leaves
    // the request anonymous instead of falling back to the full list.
    if (!wanted.empty() && wanted != b->Type()) continue;
    auth_backends::AuthResult r = b->Authenticate(c);
    // A refusal is not final: the next backend still gets its turn, and if none succeeds no user
    // is set.
    if (!r.ok) continue;
    c.set(helpers::kUserKey, std::move(r.user));
    c.set(helpers::kUserAccessInfoKey, std::move(r.access));
    return;
  }
}

// ---- LoadModule

LoadModule::LoadModule(std::string shared_secret, DebugLog log)
    : secret_(std::move(shared_secret)), log_(std::move(log)) {}

void LoadModule::Handle(Context& c) const {
  // A module name that is already present is kept, and the token is not looked at again.
  if (c.get(helpers::kModuleNameKey) != nullptr) return;
  const std::string_view token = c.header("Module-Token");
  // Without the empty check, an unset secret would equal the empty value of a missing Module-Token
  // header and make every caller a module. The comparison takes constant time so that its duration
  // does not reveal how much matched.
  if (!secret_.empty() && constant_time_equal(token, secret_)) {
    c.set(kModuleAuthenticatedKey, true);
    c.set(helpers::kModuleNameKey, std::string(c.header("Module-Name")));
    if (log_) log_("middleware LoadModule Handle: successfully authenticated module");
    return;
  }
  if (log_) log_("middleware LoadModule Handle: invalid moduleToken");
}

// ---- Authorization

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest, AuditSource audit,
                 std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links,
                 LinkDatasets datasets)
    : rest_(::tools::di::NotNil(std::move(rest))),
      audit_(std::move(audit)),
      links_(links ? std::move(links)
                   : ::manager::internal::services::shared_auth_service::NewService(
                         "", std::make_shared<::tools::platform::SystemClock>())),
      datasets_(std::move(datasets)) {}

void Handler::put_user_logger(Context& c) const {
  // The source is asked on each request, so a logger that becomes available later is picked up.
  // With no source or no logger the key stays unset.
  if (!audit_) return;
  auto logger = audit_();
  if (!logger) return;
  const auto* user = c.get_as<internal::models::Users>(helpers::kUserKey);
  ::tools::logging::Fields fields;
  // For a share visitor this is the link's owner, since that is the user authentication records.
  if (user) {
    fields["userLogin"] = user->Username;
    fields["userID"] = user->Base.Id;
  }
  c.set(kUserLoggerKey, logger->WithFields(fields).WithContext(c.ctx()));
}

AuthorizationBackend Handler::AuthorizeUser() const {
  return [this](Context& c) {
    if (!c.get_bool(auth_backends::kUserAuthenticatedKey)) return false;
    put_user_logger(c);
    c.set(kUserAuthorizedKey, true);
    return true;
  };
}

AuthorizationBackend Handler::AuthorizeModule() const {
  return [](Context& c) {
    if (!c.get_bool(kModuleAuthenticatedKey)) return false;
    c.set(kModuleAuthorizedKey, true);
    return true;
  };
}

AuthorizationBackend Handler::AuthorizeShared(SharedOptions options) const {
  return [this, options](Context& c) {
    // Exactly GET passes, so HEAD is refused as well.
    if (options.read_only && c.method() != "GET") return false;
    if (!c.get_bool(auth_backends::kSharedAuthenticatedKey)) return false;
    const auto* shared = c.get_as<internal::models::Shared>(helpers::kSharedInfoKey);
    if (!shared) return false;
    if (shared->Type.Value == "timeLimit") {
      auto left = links_->GetRemainTime(*shared);
      // A time-limited share without an expiry time cannot be checked: it does not pass.
      if (!left || *left <= 0) {
        // Lets Authorization answer 400 instead of 401 if no other backend admits the request.
        c.set(kSharedExpiredErrorKey, true);
        return false;
      }
    }
    if (!links_->CheckAuth(c, *shared)) return false;
    put_user_logger(c);
    c.set(kSharedAuthorizedKey, true);
    return true;
  };
}

Step Handler::Authorization(std::vector<AuthorizationBackend> backends) const {
  // The user check comes first, so a signed-in caller is not reduced to a share visitor.
  if (backends.empty()) backends = {AuthorizeUser(), AuthorizeShared()};
  return [this, backends = std::move(backends)](Context& c) {
    for (const auto& b : backends) {
      // The first backend that passes ends the search. The flag is written on each pass, also as
      // false, so it always matches the authorized keys set so far.
      if (b(c)) {
        // Known only as a share-link visitor: the steps after this one must not treat it as a user.
        c.set(kShareOnlyKey,
              c.get_bool(kSharedAuthorizedKey) && !c.get_bool(kUserAuthorizedKey) && !c.get_bool(kModuleAuthorizedKey));
        return;
      }
    }
    // Reached only when all backends refused.
    if (c.get_bool(kSharedExpiredErrorKey)) {
      rest_->ResponseError(c, se::ServiceError(se::kBadRequest, "Bad request", "", 400).error());
      c.abort();
      return;
    }
    unauthorized(c);
  };
}

Step Handler::RoleAccess(std::vector<std::int64_t> codes) const {
  std::int64_t mask = 0;
  // Codes are bit flags. Codes 4 and 64 give mask 68; a caller holding 4, 64 and 128 has 196, and
  // 196 & 68 = 68 passes, while 64 alone does not. An empty list gives mask 0, which admits super
  // users only.
  for (auto code : codes) mask |= code;
  return [this, mask](Context& c) {
    auto info = access_info(c);
    bool pass = false;
    if (info) {
      if (info->is_super_user) {
        pass = true;
      } else if (info->has_access_codes && !info->has_access_codes->empty() && mask != 0) {
        std::int64_t held = 0;
        for (auto code : *info->has_access_codes) held |= code;
        pass = (held & mask) == mask;
      }
    }
    if (!pass) {
      rest_->ResponseError(c, forbidden().error());
      // Without the abort, the route's later handlers would still run after the 403.
      c.abort();
    }
  };
}

Step Handler::SuperUserOnly() const {
  return [this](Context& c) {
    auto info = access_info(c);
    // A share visitor is refused even if the access info says super user.
    const bool pass = info && info->user_id.has_value() && info->is_super_user && !c.get_bool(kShareOnlyKey);
    if (!pass) {
      rest_->ResponseError(c, forbidden().error());
      c.abort();
    }
  };
}

// A null result means no restriction, while an empty set means no dataset at all, so callers must
// not treat the two alike. A visitor on a route without ShareScope gets the empty set.
const std::set<std::uint64_t>* SharedDatasets(const Context& c) {
  if (!c.get_bool(kShareOnlyKey)) return nullptr;
  static const std::set<std::uint64_t> none;
  const auto* ids = c.get_as<std::set<std::uint64_t>>(kSharedDatasetsKey);
  return ids ? ids : &none;
}

Step Handler::ShareScope(bool allowed, std::string dataset_param) const {
  return [this, allowed, param = std::move(dataset_param)](Context& c) {
    if (!c.get_bool(kShareOnlyKey)) return;
    auto refuse = [&] {
      rest_->ResponseError(c, forbidden().error());
      c.abort();
    };
    if (!allowed) return refuse();
    const auto* link = c.get_as<internal::models::Shared>(helpers::kSharedInfoKey);
    if (!link) return refuse();
    std::set<std::uint64_t> ids;
    if (datasets_) {
      // A failed lookup is answered as an error, not taken for an empty list.
      auto listed = datasets_(c.ctx(), link->Base.Id);
      if (!listed) {
        rest_->ResponseError(c, listed.error());
        c.abort();
        return;
      }
      ids.insert(listed->begin(), listed->end());
    }
    if (!param.empty()) {
      const std::string_view text = c.param(param);
      std::uint64_t id = 0;
      // The whole parameter must be a number: "12" passes, while "12x", "-1", an empty text and a
      // value too large for 64 bits are refused like an unlisted id.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !ids.contains(id)) {
        return refuse();
      }
    }
    c.set(kSharedDatasetsKey, std::move(ids));
  };
}

}  // namespace manager::api::http::middleware
