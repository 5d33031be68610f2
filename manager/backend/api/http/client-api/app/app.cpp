/*
 * Builds one JSON answer from the settings, the current user, the rights of that user's role and
 * the active login methods. The user is taken from the request context, so whatever sets it must
 * run before Info; with no user the answer still goes out, with user and rights null. Role data
 * comes through RoleReader, whose table version reads it with plain selects, and the role model
 * service merges the access and right rows into the rights value.
 */
#include "manager/backend/api/http/client-api/app/app.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "common/backend/db-connector/row_mapping.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::api::http::client_api::app {

namespace rs = ::tools::rest_service;
namespace helpers = ::manager::internal::helpers;

namespace {

struct RequestParams {
  std::optional<std::uint64_t> module_id;
  static auto fields() {
    return std::make_tuple(rs::field("ModuleID", &RequestParams::module_id, {.form = "module_id"}));
  }
};

// Gives typed rows with no way to report an error: a failed query and a row that does not scan
// both yield an empty vector, even if earlier rows were read. Callers cannot tell these cases from
// a role with no rows.
template <class T>
std::vector<T> rows_of(const Result<::tools::db::QueryResult>& r) {
  std::vector<T> out;
  if (!r) return out;
  for (const auto& row : r->rows) {
    auto v = ::db_connector::scan_row<T>(row);
    if (!v) return {};
    out.push_back(std::move(*v));
  }
  return out;
}

class TableRoleReader final : public RoleReader {
 public:
  explicit TableRoleReader(std::shared_ptr<::db_connector::tx::Extractor> db)
      : db_(::tools::di::NotNil(std::move(db))) {}
  Result<models::Role> GetRole(const Ctx& ctx, std::uint64_t id) override {
    auto r = db_->ExtractDB(ctx).query(ctx, "SELECT * FROM role WHERE id = ? LIMIT 1", {id});
    if (!r) return ::tools::platform::fail_wrap(r.error(), "role_repo repo GetRole First failed");
    // A missing role is not an error but a default Role, so a caller that must tell the two apart
    // has to look at the returned fields.
    if (r->empty()) return models::Role{};
    return ::db_connector::scan_row<models::Role>(r->rows[0]);
  }
  std::vector<models::RoleModuleAccess> GetRoleModuleAccess(const Ctx& ctx, std::uint64_t role_id) override {
    return rows_of<models::RoleModuleAccess>(
        db_->ExtractDB(ctx).query(ctx, "SELECT * FROM role_module_access WHERE role_id = ?", {role_id}));
  }
  std::vector<models::RoleModuleRight> GetRoleModulesRights(const Ctx& ctx, std::uint64_t role_id) override {
    return rows_of<models::RoleModuleRight>(
        db_->ExtractDB(ctx).query(ctx, "SELECT * FROM role_module_right WHERE role_id = ?", {role_id}));
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> db_;
};

}  // namespace

std::shared_ptr<RoleReader> NewTableRoleReader(std::shared_ptr<::db_connector::tx::Extractor> db) {
  return std::make_shared<TableRoleReader>(std::move(db));
}

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<RoleReader> roles,
                 std::shared_ptr<::manager::internal::services::role_model_service::Service> role_model,
                 std::shared_ptr<::manager::internal::services::auth_service::Interface> methods, Settings settings)
    : rest_(::tools::di::NotNil(std::move(rest))),
      roles_(::tools::di::NotNil(std::move(roles))),
      role_model_(::tools::di::NotNil(std::move(role_model))),
      methods_(::tools::di::NotNil(std::move(methods))),
      s_(std::move(settings)) {}

void Handler::Info(::tools::http::Context& c) const {
  const auto* user = c.get_as<models::Users>(helpers::kUserKey);
  RequestParams params;
  if (auto st = rest_->Bind(c, params, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());

  nlohmann::ordered_json body;
  body["version"] = s_.version.empty() ? "1.0.0" : s_.version;
  body["mode_beta"] = s_.mode_beta;
  body["core_url"] = "/";
  if (user) {
    nlohmann::ordered_json u = *user;
    u["groups"] = nullptr;  // not loaded here
    body["user"] = std::move(u);
  } else {
    body["user"] = nullptr;
  }
  // These defaults stay for a missing user, a super user, a user without a role and a role that
  // cannot be read, so the keys are present in each answer. Null rights therefore do not by
  // themselves mean that nothing is allowed. As ordered_json keeps insertion order, setting a key
  // again below changes its value but not its place.
  body["rights"] = nullptr;
  body["role_preset"] = "";
  body["redirect_link"] = "";
  if (user && !user->SuperUser && user->RoleId) {
    // A failed role read is not reported to the client: the answer keeps the defaults and status
    // 200. A role id with no row does enter this branch, with the fields of a default Role.
    if (auto role = roles_->GetRole(c.ctx(), *user->RoleId); role) {
      body["role_preset"] = role->RolePreset;
      body["redirect_link"] = role->RedirectLink;
      body["rights"] = role_model_->AggregateRoleModuleRights(roles_->GetRoleModuleAccess(c.ctx(), *user->RoleId),
                                                              roles_->GetRoleModulesRights(c.ctx(), *user->RoleId));
    }
  }
  body["auth_methods"] = methods_->ActiveAuthMethods();
  body["default_auth_method"] = methods_->DefaultAuthMethod();
  c.json_ordered(200, body);
}

}  // namespace manager::api::http::client_api::app
