// first: it names ::tools without the leading colons
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/use-cases/user-use-cases/user_use_cases.hpp"

#include <algorithm>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::use_cases::user_use_cases {

namespace se = ::tools::server_errors;
namespace rm = services::role_model_service;
using repository::users_repo::ConcatenateSearchField;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

namespace {

Error forbidden(std::string message = "") { return se::Forbidden(std::move(message)).error(); }

// Manages user accounts over the user store, the role model, the sessions and the event producer.
// The methods that announce a change keep one order: check the caller's rights, ask the producer
// whether it is broken, write to the store, then send the event. A broken producer thus stops the
// change before anything is stored, while an event that fails after the write is only logged,
// since the change already stands.
class useCase final : public Interface {
 public:
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.users);
    ::tools::di::NotNil(d_.roles);
    ::tools::di::NotNil(d_.role_model);
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.sessions);
    ::tools::di::NotNil(d_.cache);
    ::tools::di::NotNil(d_.producer);
    if (!d_.error_log) d_.error_log = [](const std::string&) {};
    if (!d_.warn_log) d_.warn_log = [](const std::string&) {};
  }

  Result<models::Users> Create(const UserContext& uc, const RequestCreate& req) override {
    const auto* caller = uc.CurrentUserInfo();
    // has_users_right answers false for a missing caller, so the second half may use the pointer.
    // Only a super user may create another one.
    if (!has_users_right(caller) || (req.SuperUser && !caller->is_super_user)) return std::unexpected(forbidden());
    // A new user has no earlier values to compare with, so name and e-mail are both passed for
    // checking.
    if (auto s = field_checks(uc, "Create", &req.Username, &req.Email, req.RoleId); !s)
      return std::unexpected(s.error());
    // Hashing comes before the transaction, so a failure here leaves nothing to roll back.
    auto hash = helpers::HashPassword(req.Password);
    if (!hash) return fail_wrap(hash.error(), "user_use_cases useCase Create HashPassword failed");
    models::Users u;
    u.AuthMethod = "api";
    copy_fields(u, req);
    u.PasswordHash = std::move(*hash);
    // The search text is built from the other fields and therefore has to follow copy_fields.
    u.Search = ConcatenateSearchField(u);
    if (auto s = d_.producer->Broken(); !s) return fail_wrap(s.error(), "user_use_cases useCase Create Broken failed");
    // The lambda works on u by reference, so the groups loaded inside the transaction are also in
    // the user that is returned.
    auto st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      if (auto s = attach_groups(tx, u, req.Groups); !s)
        return fail_wrap(s.error(), "user_use_cases useCase Create List failed");
      if (auto s = d_.users->Create(tx, u); !s)
        return fail_wrap(s.error(), "user_use_cases useCase Create Create failed");
      return {};
    });
    if (!st) return fail_wrap(st.error(), "user_use_cases useCase Create Transaction failed");
    // The user is committed by now. Returning an error here would make the caller believe that it
    // was not created.
    if (auto s = d_.producer->EventCreate(uc, u.Base.Id); !s)
      d_.error_log("user_use_cases useCase Create EventCreate failed: " + s.error().what());
    return u;
  }

  Result<models::Users> Update(const UserContext& uc, std::uint64_t id, const RequestCreate& req) override {
    const auto* caller = uc.CurrentUserInfo();
    if (!has_users_right(caller)) return std::unexpected(forbidden());
    // The stored user is needed before the rights are settled, because whether it is a super user
    // decides who may edit it.
    auto loaded = d_.users->GetById(uc, id);
    if (!loaded) return fail_wrap(loaded.error(), "user_use_cases useCase Update GetById failed");
    auto& u = *loaded;
    // Copied now, as copy_fields overwrites the name and the sessions to end are those of the old
    // one.
    const std::string old_username = u.Username;
    // A caller who is no super user can neither grant that flag nor edit someone who has it.
    if (!caller->is_super_user && (req.SuperUser || u.SuperUser)) return std::unexpected(forbidden());
    // Only a changed value is looked up; an unchanged one could meet the user's own row and be
    // reported as taken.
    const std::string* name = req.Username != u.Username ? &req.Username : nullptr;
    // A user without an e-mail counts as having an empty one, so sending "" for such a user is no
    // change.
    const std::string* email = req.Email != u.Email.value_or("") ? &req.Email : nullptr;
    if (auto s = field_checks(uc, "Update", name, email, req.RoleId); !s) return std::unexpected(s.error());
    copy_fields(u, req);
    u.Search = ConcatenateSearchField(u);
    u.PasswordHash.clear();  // kept by the store unless replaced
    if (!req.Password.empty()) {
      auto hash = helpers::HashPassword(req.Password);
      if (!hash) return fail_wrap(hash.error(), "user_use_cases useCase Update HashPassword failed");
      u.PasswordHash = std::move(*hash);
    }
    if (auto s = d_.producer->Broken(); !s) return fail_wrap(s.error(), "user_use_cases useCase Update Broken failed");
    auto st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      if (auto s = attach_groups(tx, u, req.Groups); !s)
        return fail_wrap(s.error(), "user_use_cases useCase Update List failed");
      // The old group links go before Update runs with the groups of the request. Both share one
      // transaction, so a failing Update leaves the old links in place. A request without groups
      // leaves the user with none.
      if (auto s = d_.users->ClearGroups(tx, id); !s)
        return fail_wrap(s.error(), "user_use_cases useCase Update ClearGroups failed");
      if (auto s = d_.users->Update(tx, id, u); !s)
        return fail_wrap(s.error(), "user_use_cases useCase Update Update failed");
      return {};
    });
    if (!st) return fail_wrap(st.error(), "user_use_cases useCase Update Transaction failed");
    // A password set by an administrator ends the session the user had (under the name it had).
    if (!req.Password.empty()) {
      if (auto s = end_session(uc, old_username, "Update"); !s) return std::unexpected(s.error());
    }
    if (auto s = d_.producer->EventUpdate(uc, id); !s)
      d_.error_log("user_use_cases useCase Update EventUpdate failed: " + s.error().what());
    // Cached access data may still carry the old role or super-user flag. A failed eviction is
    // only a warning, as the update is already stored.
    if (auto s = d_.cache->EraseByUser(cache::user_access_cache::EvictionCtx(uc), id); !s)
      d_.warn_log("user_use_cases useCase Update EraseByUser failed: " + s.error().what());
    // The hash must not travel on with the returned user.
    u.PasswordHash.clear();
    return u;
  }

  // The caller edits the own row, found by the id in the caller's access data. Only the names,
  // e-mail and image come from the request; role, super-user flag and comment stay as loaded.
  Result<models::Users> EditSelf(const UserContext& uc, const RequestEditSelf& req) override {
    const auto* caller = uc.CurrentUserInfo();
    if (!caller || !caller->user_id) return std::unexpected(forbidden());
    auto loaded = d_.users->GetById(uc, *caller->user_id);
    if (!loaded) return fail_wrap(loaded.error(), "user_use_cases useCase EditSelf GetById failed");
    auto& u = *loaded;
    // Sending the present user name back is fine for everyone; changing it needs the right to
    // manage users.
    if (req.Username != u.Username && !has_users_right(caller))
      return std::unexpected(forbidden("cannot change username"));
    u.Username = req.Username;
    u.FirstName = req.FirstName;
    u.MiddleName = req.MiddleName;
    u.LastName = req.LastName;
    u.Email = req.Email;
    u.ImagePath = req.ImagePath;
    u.Search = ConcatenateSearchField(u);
    // An empty hash tells the store to keep the password, as in Update.
    u.PasswordHash.clear();
    if (auto s = d_.producer->Broken(); !s)
      return fail_wrap(s.error(), "user_use_cases useCase EditSelf Broken failed");
    if (auto s = d_.users->Update(uc, u.Base.Id, u); !s)
      return fail_wrap(s.error(), "user_use_cases useCase EditSelf Update failed");
    if (auto s = d_.producer->EventUpdate(uc, u.Base.Id); !s)
      d_.error_log("user_use_cases useCase EditSelf EventUpdate failed: " + s.error().what());
    return u;
  }

  Status ChangePassword(const UserContext& uc, const std::string& old_password, const std::string& new_password,
                        const std::string& keep_token) override {
    const auto* caller = uc.CurrentUserInfo();
    if (!caller || !caller->user_id) return std::unexpected(forbidden());
    auto u = d_.users->GetById(uc, *caller->user_id);
    if (!u) return fail_wrap(u.error(), "user_use_cases useCase ChangePassword GetById failed");
    // An account without a stored hash is turned down with the same answer as a wrong password,
    // and CheckPassword is not run on an empty hash.
    if (u->PasswordHash.empty() || !helpers::CheckPassword(u->PasswordHash, old_password)) {
      auto e = se::ValidationError({{"old_password", se::ValidationErrorField{"old_password", "wrong-password", ""}}});
      e.Message = "incorrect password";
      return std::unexpected(e.error());
    }
    auto hash = helpers::HashPassword(new_password);
    if (!hash) return fail_wrap(hash.error(), "user_use_cases useCase ChangePassword HashPassword failed");
    if (auto s = d_.users->ChangePassword(uc, u->Base.Id, *hash); !s)
      return fail_wrap(s.error(), "user_use_cases useCase ChangePassword ChangePassword failed");
    // The old password opens nothing any more: sessions other than the caller's own end.
    if (auto s = d_.sessions->EndUserSessions(uc, u->Username, keep_token); !s)
      return fail_wrap(s.error(), "user_use_cases useCase ChangePassword EndUserSessions failed");
    return {};
  }

  Result<std::string> UpdateToken(const UserContext& uc, const models::Users& caller) override {
    if (!has_users_right(uc.CurrentUserInfo())) return std::unexpected(forbidden());
    // The plain token exists only here and in the answer. The store receives its digest, so the
    // token cannot be read back later, only replaced by a new one.
    const auto token = repository::users_repo::NewApiToken();
    if (auto s = d_.producer->Broken(); !s)
      return fail_wrap(s.error(), "user_use_cases useCase UpdateToken Broken failed");
    if (auto s = d_.users->UpdateToken(uc, caller.Base.Id, repository::users_repo::ApiTokenDigest(token)); !s)
      return fail_wrap(s.error(), "user_use_cases useCase UpdateToken Update failed");
    if (auto s = d_.producer->EventUpdate(uc, caller.Base.Id); !s)
      d_.error_log("user_use_cases useCase UpdateToken EventUpdate failed: " + s.error().what());
    return token;
  }

  Result<models::Users> Delete(const UserContext& uc, std::uint64_t id) override {
    const auto* caller = uc.CurrentUserInfo();
    // Nobody can delete the own account. A caller without an id has an empty user_id, which equals
    // no id.
    if (!has_users_right(caller) || caller->user_id == id) return std::unexpected(forbidden());
    auto u = d_.users->GetById(uc, id);
    if (!u) return fail_wrap(u.error(), "user_use_cases useCase Delete GetById failed");
    if (u->SuperUser && !caller->is_super_user) return std::unexpected(forbidden());
    // Done while the user still exists: if the sessions cannot be ended, the user is not deleted.
    if (auto s = end_session(uc, u->Username, "Delete"); !s) return std::unexpected(s.error());
    if (auto s = d_.producer->Broken(); !s) return fail_wrap(s.error(), "user_use_cases useCase Delete Broken failed");
    if (auto s = d_.users->Delete(uc, {id}); !s)
      return fail_wrap(s.error(), "user_use_cases useCase Delete Delete failed");
    if (auto s = d_.producer->EventUpdate(uc, id); !s)
      d_.error_log("user_use_cases useCase Delete EventUpdate failed: " + s.error().what());
    // The user as it was loaded before the deletion.
    return u;
  }

  Result<std::vector<models::Users>> DeleteList(const UserContext& uc, const std::vector<std::uint64_t>& ids) override {
    const auto* caller = uc.CurrentUserInfo();
    if (!has_users_right(caller)) return std::unexpected(forbidden());
    repository::users_repo::QueryParams q;
    q.IncludeIds = ids;
    // No limit and no offset, so the users come in one page. An id that names no user is simply
    // absent from it and is passed over below.
    auto page = d_.users->List(uc, std::nullopt, std::nullopt, q);
    if (!page) return fail_wrap(page.error(), "user_use_cases useCase DeleteList List failed");
    // All users are checked before the first session ends. With ids 5 and 7 from caller 7, the
    // call is refused and user 5 stays logged in.
    for (const auto& u : page->users) {
      if (caller->user_id == u.Base.Id || (u.SuperUser && !caller->is_super_user)) return std::unexpected(forbidden());
    }
    for (const auto& u : page->users) {
      if (auto s = end_session(uc, u.Username, "DeleteList"); !s) return std::unexpected(s.error());
    }
    if (auto s = d_.producer->Broken(); !s)
      return fail_wrap(s.error(), "user_use_cases useCase DeleteList Broken failed");
    std::vector<std::uint64_t> found;
    for (const auto& u : page->users) found.push_back(u.Base.Id);
    if (auto s = d_.users->Delete(uc, found); !s)
      return fail_wrap(s.error(), "user_use_cases useCase DeleteList Delete failed");
    // One event per deleted user; a failing one is logged and the rest are still sent.
    for (auto id : found) {
      if (auto s = d_.producer->EventUpdate(uc, id); !s)
        d_.error_log("user_use_cases useCase DeleteList EventUpdate failed: " + s.error().what());
    }
    // A member of page is not moved on return by itself, so without std::move the whole list would
    // be copied.
    return std::move(page->users);
  }

  Result<models::Users> Get(const Ctx& ctx, std::uint64_t id) override { return d_.users->GetByIdWithGroups(ctx, id); }

  Result<repository::users_repo::Repository::Page> GetList(const Ctx& ctx, const RequestList& req) override {
    repository::users_repo::QueryParams q;
    q.OrderBy = req.OrderBy;
    q.OrderDirection = req.OrderDirection;
    q.FirstName = req.FirstName;
    q.LastName = req.LastName;
    q.MiddleName = req.MiddleName;
    q.Username = req.Username;
    q.Email = req.Email;
    q.Search = req.Search;
    q.ExcludeIds = req.ExcludeIds;
    q.IncludeIds = req.IncludeIds;
    auto page = d_.users->List(ctx, req.Limit, req.Offset, q);
    if (!page) return fail_wrap(page.error(), "user_use_cases useCase GetList List failed");
    return page;
  }

 private:
  // False for a missing caller, which lets the methods use the pointer once this has passed.
  bool has_users_right(const ::app_types::type_module::UserAccessInfo* caller) const {
    return caller && d_.role_model->HasRoleAccess(caller, rm::kUsers);
  }

  // Password and groups are left out, since they need hashing and a lookup. Every field listed is
  // overwritten, so an update without a role id removes the role.
  static void copy_fields(models::Users& u, const RequestCreate& req) {
    u.Username = req.Username;
    u.FirstName = req.FirstName;
    u.MiddleName = req.MiddleName;
    u.LastName = req.LastName;
    u.Email = req.Email;
    u.Comment = req.Comment;
    u.ImagePath = req.ImagePath;
    u.SuperUser = req.SuperUser;
    u.RoleId = req.RoleId;
  }

  // The findings of the name, e-mail and role checks, reported together; a failing check is an error.
  Status field_checks(const Ctx& ctx, const std::string& op, const std::string* name, const std::string* email,
                      const std::optional<std::uint64_t>& role_id) {
    // Collected by field name, so a form gets all its findings in one answer, for example a taken
    // name together with a removed role.
    std::map<std::string, se::ValidationErrorField> found;
    // A null name or e-mail means it did not change and needs no lookup.
    if (name) {
      auto taken = d_.users->AlreadyExists(ctx, *name, 0);
      if (!taken) return fail_wrap(taken.error(), "user_use_cases useCase " + op + " IsExist failed");
      if (*taken) found["username"] = {"username", "exists", ""};
    }
    // An empty e-mail is never looked up, so several users may go without one.
    if (email && !email->empty()) {
      auto taken = d_.users->AlreadyExistsByEmail(ctx, *email);
      if (!taken) return fail_wrap(taken.error(), "user_use_cases useCase " + op + " IsExistByEmail failed");
      if (*taken) found["email"] = {"email", "exists", ""};
    }
    if (role_id) {
      auto role = d_.roles->GetRole(ctx, *role_id);
      if (!role) return fail_wrap(role.error(), "user_use_cases useCase " + op + " GetRole failed");
      // A role that is not there is a finding for the form; a lookup that fails is an error and
      // ends the checks.
      if (!role->found) found["role_id"] = {"role_id", "removed", ""};
    }
    if (!found.empty()) return std::unexpected(se::ValidationError(std::move(found)).error());
    return {};
  }

  Status attach_groups(const Ctx& tx, models::Users& u, const std::optional<std::vector<std::uint64_t>>& ids) {
    // Cleared first, so groups loaded earlier never mix with the requested ones. No list and an
    // empty list both mean no groups.
    u.Groups.clear();
    if (!ids || ids->empty()) return {};
    auto groups = d_.users->GetGroupsByIds(tx, *ids);
    // Returned without a prefix, because Create and Update each add their own.
    if (!groups) return std::unexpected(groups.error());
    u.Groups = std::move(*groups);
    return {};
  }

  // Ends the user name's session, when there is one (both keys).
  Status end_session(const Ctx& ctx, const std::string& username, const std::string& op) {
    // Passes no token to keep, unlike ChangePassword, so no session of that name is spared.
    if (auto s = d_.sessions->EndUserSessions(ctx, username); !s)
      return fail_wrap(s.error(), "user_use_cases useCase " + op + " EndUserSessions failed");
    return {};
  }

  Deps d_;
};

}  // namespace

std::shared_ptr<Interface> NewUserUseCases(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace manager::internal::use_cases::user_use_cases
