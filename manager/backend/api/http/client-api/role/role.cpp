/*
 * Answers the role requests: each handler binds the request into a struct, calls the use case with
 * it and turns the result into ordered JSON, and a failed bind or use case call ends the request
 * through ResponseError. Calls that change roles carry the caller's access info in their context,
 * while reads and the name check pass the plain request context. Create and Edit drop cached
 * access snapshots before they answer; DeleteMultiple leaves that to the task built by audit. A
 * failed eviction only produces a warning, since the role change has already succeeded by then.
 */
#include "manager/backend/api/http/client-api/role/role.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::client_api::role {

namespace models = ::manager::internal::models;
namespace uctx = ::tools::user_context;
using ::tools::logging::user_logger::AuditParam;
using ::tools::logging::user_logger::UserLogger;

namespace {

// Wraps the request's context together with the caller's access info for the use case calls that
// change roles. A role created by user 1 is expected to come back with owner_id 1.
uctx::UserContext user_context(::tools::http::Context& c) {
  return uctx::UserContext::New(c.ctx(), {uctx::WithUserInfo(::manager::internal::helpers::MustGetUserAccessInfo(c))});
}

// Starting from an explicit array makes an empty user list come out as [] rather than null.
nlohmann::ordered_json users_json(const std::vector<models::Users>& users) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& u : users) out.push_back(u);
  return out;
}

}  // namespace

ruc::RequestCreate RequestCreateEditRole::to_request() const {
  ruc::RequestCreate r;
  r.Name = name;
  r.Description = description;
  r.RolePreset = role_preset;
  r.RedirectLink = redirect_link;
  r.Users = users;
  // The braces fill the use case's struct by position, so the order of name, rights, access must
  // follow its declaration. Rights stay optional here, which keeps a null list distinct from an
  // empty one.
  for (const auto& m : module_rights) r.ModuleRights.push_back({m.module_name, m.rights, m.module_access});
  return r;
}

Handler::Handler(std::shared_ptr<ruc::Interface> use_case, std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<::manager::internal::cache::user_access_cache::Interface> cache,
                 std::shared_ptr<::tools::platform::Executor> after_answer, Settings settings)
    : uc_(::tools::di::NotNil(std::move(use_case))),
      rest_(::tools::di::NotNil(std::move(rest))),
      cache_(::tools::di::NotNil(std::move(cache))),
      after_(::tools::di::NotNil(std::move(after_answer))),
      s_(std::move(settings)) {
  // Calling an empty std::function throws, so a no-op takes its place and the eviction paths can
  // call warn without checking it.
  if (!s_.warn) s_.warn = [](const std::string&) {};
}

// Builds one task that logs the action for each role and, when evict is set, also drops the
// snapshots cached under it. Handlers call it after writing the answer.
void Handler::audit(::tools::http::Context& c, const std::string& action, const std::vector<models::Role>& roles,
                    bool evict) const {
  const auto* logger = c.get_as<UserLogger>("user_logger");
  std::optional<UserLogger> log;
  if (logger) log = *logger;
  // With no logger on the request and nothing to evict the task would be empty. A deletion goes on
  // even without a logger, because its evictions are still due.
  if (!log && !evict) return;
  // The task may run after the handler has returned, so it holds copies of the roles, cache and
  // warn, and neither the request nor this handler. The shared pointer keeps it usable here when
  // the executor refuses it.
  auto task = std::make_shared<std::function<void()>>(
      [log = std::move(log), action, roles, evict, cache = cache_, warn = s_.warn,
       ctx = ::manager::internal::cache::user_access_cache::EvictionCtx(c.ctx())] {
        for (const auto& r : roles) {
          if (log) log->Log(action, {AuditParam{"id", std::to_string(r.Base.Id)}, AuditParam{"name", r.Name}});
          if (evict) {
            if (auto st = cache->EraseByRole(ctx, r.Base.Id); !st)
              warn("role Handler DeleteMultiple EraseByRole failed: " + st.error().what());
          }
        }
      });
  // A full queue (or one stopping) runs the work here rather than dropping an eviction.
  if (!after_->try_submit([task] { (*task)(); })) (*task)();
}

void Handler::erase_users(const ::tools::platform::Ctx& ctx, const std::vector<std::uint64_t>& users,
                          const char* step) const {
  // Users moved onto the role keep a snapshot cached under their previous role: evict each of them.
  const auto evict_ctx = ::manager::internal::cache::user_access_cache::EvictionCtx(ctx);
  for (auto id : users) {
    // A failure is reported and the loop goes on, so one bad id doesn't keep the others cached.
    if (auto st = cache_->EraseByUser(evict_ctx, id); !st)
      s_.warn(std::string("role Handler ") + step + " EraseByUser failed: " + st.error().what());
  }
}

void Handler::Create(::tools::http::Context& c) const {
  RequestCreateEditRole req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  auto r = uc_->Create(user_context(c), req.to_request());
  if (!r) return rest_->ResponseError(c, r.error());
  // Uses the ids as requested, not the users returned, and runs before the answer, so a client
  // that has its 200 finds these evictions already attempted.
  erase_users(c.ctx(), req.users, "Create");
  c.json_ordered(200, {{"row", nlohmann::ordered_json(r->role)}, {"users", users_json(r->users)}});
  audit(c, "RoleCreate", {r->role}, false);
}

void Handler::Get(::tools::http::Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Get(c.ctx(), uri.id);
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::ordered_json modules = nlohmann::ordered_json::array();
  for (const auto& m : r->role_modules) modules.push_back(m);
  c.json_ordered(
      200, {{"row", nlohmann::ordered_json(r->role)}, {"role_modules", modules}, {"users", users_json(r->users)}});
}

void Handler::List(::tools::http::Context& c) const {
  RequestListRoles q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  auto r = uc_->List(c.ctx(), {q.search, q.offset, q.limit, q.order_by, q.order_direction});
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& v : r->rows) rows.push_back(v);
  c.json_ordered(200, {{"rows", rows}, {"total", r->total}, {"owners", users_json(r->owners)}});
}

void Handler::Edit(::tools::http::Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestCreateEditRole req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  auto r = uc_->Update(user_context(c), uri.id, req.to_request());
  if (!r) return rest_->ResponseError(c, r.error());
  // Covers users cached under this role, including those the change removes from it. Users
  // arriving from another role are cached under that one, so erase_users has to follow.
  if (auto st = cache_->EraseByRole(::manager::internal::cache::user_access_cache::EvictionCtx(c.ctx()), uri.id); !st)
    s_.warn("role Handler Edit EraseByRole failed: " + st.error().what());
  erase_users(c.ctx(), req.users, "Edit");
  c.json_ordered(200, {{"row", nlohmann::ordered_json(r->role)}, {"users", users_json(r->users)}});
  audit(c, "RoleEdit", {r->role}, false);
}

void Handler::DeleteMultiple(::tools::http::Context& c) const {
  RequestIds q;
  if (auto st = rest_->Bind(c, q, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  auto r = uc_->DeleteMultiple(user_context(c), q.ids);
  if (!r) return rest_->ResponseError(c, r.error());
  c.status(200);
  // Passes the roles returned by the use case, not the requested ids, so ids that matched no role
  // are neither logged nor evicted.
  audit(c, "RoleDelete", *r, true);
}

void Handler::Validate(::tools::http::Context& c) const {
  RequestValidateRole req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  // An omitted id stays 0, so no existing role is named as the owner of the name.
  if (auto st = uc_->Validate(c.ctx(), {req.id, req.name}); !st) return rest_->ResponseError(c, st.error());
  c.json_ordered(200, {{"ok", true}});
}

}  // namespace manager::api::http::client_api::role
