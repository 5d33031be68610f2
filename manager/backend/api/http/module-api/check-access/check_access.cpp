// The helpers first: they name ::tools without the leading colons.
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::api::http::module_api::check_access {

namespace se = ::tools::server_errors;
namespace rs = ::tools::rest_service;
namespace helpers = ::manager::internal::helpers;

namespace {

constexpr std::int64_t kLogsMask = 1024;

}  // namespace

Handler::Handler(Deps deps) : d_(std::move(deps)) {
  ::tools::di::NotNil(d_.rest);
  ::tools::di::NotNil(d_.access_control);
  ::tools::di::NotNil(d_.role_model);
  ::tools::di::NotNil(d_.jwt);
  ::tools::di::NotNil(d_.role_module_access);
  ::tools::di::NotNil(d_.sessions);
}

void Handler::GetUserAccess(::tools::http::Context& c) const {
  RequestGetUserAccess req;
  if (auto st = d_.rest->Bind(c, req, rs::BindKind::JSON); !st) return d_.rest->ResponseError(c, st.error());
  // A store that cannot be read knows no session, as before.
  auto session = d_.sessions->GetSession(c.ctx(), req.token);
  if (!session || !*session) return d_.rest->ResponseError(c, se::BadRequest("session doesn't exist").error());
  auto user_id = d_.jwt->JWTExtractUserId(req.token);
  // Not the caller's fault: a live session whose token does not verify is answered as an internal error.
  if (!user_id)
    return d_.rest->ResponseError(c,
                                  user_id.error().wrap("check_access Handler GetUserAccess JWTExtractUserId failed"));
  // The session belongs to the user the token names, or it is none of this token's.
  if ((*session)->user_id != *user_id) {
    return d_.rest->ResponseError(c, se::BadRequest("session doesn't exist").error());
  }
  const auto* module = c.get_as<std::string>(helpers::kModuleNameKey);
  auto access = d_.access_control->GetUserAccessInfo(c.ctx(), module ? *module : std::string(), *user_id);
  if (!access.ok()) {
    auto cause = access.error ? *access.error : ::tools::platform::Error("no access snapshot");
    return d_.rest->ResponseError(
        c, se::BadRequest("check_access Handler GetUserAccess GetUserAccessInfo failed", cause).error());
  }
  nlohmann::ordered_json info = *access.info;
  c.json_ordered(200, {{"error_response_code", 0}, {"user_access_info", info}});
}

void Handler::GetModulesWithAccess(::tools::http::Context& c) const {
  auto answer = [&](const nlohmann::ordered_json& names, bool super_user) {
    c.json_ordered(200, {{"module_names", names}, {"super_user", super_user}});
  };
  const auto* user = c.get_as<internal::models::Users>(helpers::kUserKey);
  if (!user) return answer(nullptr, false);
  if (user->SuperUser) return answer(nullptr, true);
  if (!user->RoleId) return answer(nullptr, false);
  auto rows = d_.role_module_access(c.ctx(), *user->RoleId);
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  if (rows) {  // a failed read counts as no rows
    for (const auto& r : *rows) {
      if (!r.Disabled) names.push_back(r.ModuleName);
    }
  }
  answer(names, false);
}

void Handler::HasLogsAccess(::tools::http::Context& c) const {
  auto info = helpers::TryGetUserAccessInfo(c);
  c.json_ordered(200, {{"has_access", d_.role_model->HasRoleAccess(info.get(), kLogsMask)}});
}

}  // namespace manager::api::http::module_api::check_access
