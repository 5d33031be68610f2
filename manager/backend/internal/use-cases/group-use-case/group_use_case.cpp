#include "manager/backend/internal/use-cases/group-use-case/group_use_case.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::use_cases::group_use_case {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;
using ::tools::platform::Status;

se::ServiceError PermissionError() {
  return se::ServiceError("permission", "Role permission access denied",
                          "You haven't role for this request, you need to get role for your administrator", 403);
}

namespace {

constexpr std::int64_t kGroupsRight = services::role_model_service::kGroups;

Error exists_error() { return se::ValidationError({{"name", se::ValidationErrorField{"name", "exists", ""}}}).error(); }
Error user_not_found_error() {
  return se::ValidationError({{"users", se::ValidationErrorField{"users", "user not found", ""}}}).error();
}

class useCase final : public Interface {
 public:
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.groups);
    ::tools::di::NotNil(d_.users);
    ::tools::di::NotNil(d_.role_model);
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.access_cache);
    if (!d_.warn) ::tools::di::NotNil(std::shared_ptr<int>());
  }

  Result<Group> Create(const UserContext& uc, const std::string& name, const std::vector<std::uint64_t>& users,
                       const std::string& comment) override {
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kGroupsRight))
      return std::unexpected(PermissionError().error());
    Group g;
    std::optional<Error> verdict;
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      if (auto st = d_.groups->LockName(tx, name); !st)
        return fail_wrap(st.error(), "group_use_case useCase Create LockName failed");
      auto exists = d_.groups->IsExists(tx, name);
      if (!exists) return fail_wrap(exists.error(), "group_use_case useCase Create IsExists failed");
      if (*exists) return reject(verdict, exists_error());
      auto members = members_of(tx, users, "Create");
      if (!members) return reject_or_fail(verdict, members.error());
      g.Row.Name = name;
      g.Row.Comment = comment;
      if (const auto* info = uc.CurrentUserInfo(); info && info->user_id) g.Row.OwnerId = *info->user_id;
      g.Row.Search = repository::group_repo::CreateSearchField(name, comment);
      g.Users = std::move(*members);
      return d_.groups->Create(tx, g);
    });
    if (verdict) return std::unexpected(*verdict);
    if (!s) return std::unexpected(s.error());
    std::vector<std::uint64_t> changed;
    for (const auto& u : g.Users) changed.push_back(u.Base.Id);
    evict(uc, changed, "Create");
    return g;
  }

  Result<Group> Update(const UserContext& uc, std::uint64_t id, const std::string& name,
                       const std::vector<std::uint64_t>& users, const std::string& comment) override {
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kGroupsRight))
      return std::unexpected(PermissionError().error());
    const std::vector<std::uint64_t> one = {id};
    auto loaded = d_.groups->GetByIDs(uc, &one);
    if (!loaded) return fail_wrap(loaded.error(), "group_use_case useCase Update GetByIDs failed");
    if (loaded->empty()) return std::unexpected(se::ServiceError("group", "Fail to get group", "", 404).error());
    Group g = std::move(loaded->front());
    std::vector<std::uint64_t> before;
    for (const auto& u : g.Users) before.push_back(u.Base.Id);

    std::optional<Error> verdict;  // an answer for the user, not a failure of the transaction
    bool writing = false;
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      if (name != g.Row.Name) {
        if (auto st = d_.groups->LockName(tx, name); !st)
          return fail_wrap(st.error(), "group_use_case useCase Update LockName failed");
        auto exists = d_.groups->IsExists(tx, name);
        if (!exists) return fail_wrap(exists.error(), "group_use_case useCase Update IsExists failed");
        if (*exists) return reject(verdict, exists_error());
      }
      auto members = members_of(tx, users, "Update");
      if (!members) return reject_or_fail(verdict, members.error());
      writing = true;
      std::vector<std::uint64_t> ids;
      for (const auto& u : *members) ids.push_back(u.Base.Id);
      KV_CHECK(d_.groups->ReplaceMembers(tx, g.Row.Base.Id, ids));
      g.Row.Name = name;
      g.Row.Comment = comment;
      g.Row.Search = repository::group_repo::CreateSearchField(name, comment);
      KV_CHECK(d_.groups->Save(tx, g.Row));
      g.Users = std::move(*members);
      return {};
    });
    if (verdict) return std::unexpected(*verdict);
    if (!s) {
      if (!writing) return fail_wrap(s.error(), "group_use_case useCase Update Transaction failed");
      return std::unexpected(
          se::ServiceError("group", "Group transaction error", "", 404).with_source(s.error()).error());
    }
    std::set<std::uint64_t> old_set(before.begin(), before.end()), new_set;
    for (const auto& u : g.Users) new_set.insert(u.Base.Id);
    std::vector<std::uint64_t> changed;
    std::set_symmetric_difference(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(),
                                  std::back_inserter(changed));
    evict(uc, changed, "Update");
    return g;
  }

  Result<models::Group> Delete(const UserContext& uc, std::uint64_t id) override {
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kGroupsRight))
      return std::unexpected(se::Forbidden("").error());
    auto rows = d_.groups->GetRowsByIDs(uc, {id});
    if (!rows) return fail_wrap(rows.error(), "group_use_case useCase Delete First failed");
    if (rows->empty()) return std::unexpected(se::NotFound("").error());
    auto removed = remove(uc, {id}, "Delete");
    if (!removed) return std::unexpected(removed.error());
    return rows->front();
  }

  Result<std::vector<models::Group>> DeleteMulti(const UserContext& uc,
                                                 const std::vector<std::uint64_t>& ids) override {
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kGroupsRight))
      return std::unexpected(se::Forbidden("").error());
    if (ids.empty()) return std::unexpected(se::InternalServerError("").error());
    auto rows = d_.groups->GetRowsByIDs(uc, ids);
    if (!rows) return fail_wrap(rows.error(), "group_use_case useCase DeleteMulti Find failed");
    if (rows->empty()) return std::unexpected(se::NotFound("").error());
    // In the order the caller listed them, each once.
    std::vector<models::Group> ordered;
    for (auto id : ids) {
      auto it = std::find_if(rows->begin(), rows->end(), [&](const models::Group& g) { return g.Base.Id == id; });
      if (it == rows->end()) continue;
      if (std::none_of(ordered.begin(), ordered.end(), [&](const models::Group& g) { return g.Base.Id == id; })) {
        ordered.push_back(*it);
      }
    }
    std::vector<std::uint64_t> found;
    for (const auto& g : ordered) found.push_back(g.Base.Id);
    auto removed = remove(uc, found, "DeleteMulti");
    if (!removed) return std::unexpected(removed.error());
    return ordered;
  }

  Result<Group> Get(const Ctx& ctx, std::uint64_t id) override {
    const std::vector<std::uint64_t> one = {id};
    auto r = d_.groups->GetByIDs(ctx, &one);
    if (!r) return fail_wrap(r.error(), "group_use_case useCase Get GetByIDs failed");
    if (r->empty()) return std::unexpected(se::NotFound("groups not found").error());
    return std::move(r->front());
  }

  Result<repository::group_repo::Repository::ViewPage> ListView(const Ctx& ctx, const QueryParams& q) override {
    return d_.groups->ListView(ctx, q);
  }

 private:
  static Status reject(std::optional<Error>& verdict, Error e) {
    verdict = e;
    return std::unexpected(std::move(e));
  }
  // A ServiceError from the member check is the user's answer; anything else a failure.
  static Status reject_or_fail(std::optional<Error>& verdict, const Error& e) {
    if (e.find<se::ServiceError>()) return reject(verdict, e);
    return std::unexpected(e);
  }

  // The living users with these identifiers; an unknown, deleted or repeated one is "user not found".
  Result<std::vector<models::Users>> members_of(const Ctx& tx, const std::vector<std::uint64_t>& ids, const char* op) {
    auto users = d_.users->GetByIds(tx, &ids);
    if (!users) return fail_wrap(users.error(), fmt::format("group_use_case useCase {} GetByIds failed", op));
    if (users->size() != ids.size()) return std::unexpected(user_not_found_error());
    return users;
  }

  // Deletes the groups and their memberships in one transaction, then erases the members' snapshots.
  Status remove(const UserContext& uc, const std::vector<std::uint64_t>& ids, const char* op) {
    std::vector<std::uint64_t> members;
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      members = KV_TRY(d_.groups->MemberIDs(tx, ids));
      return d_.groups->Delete(tx, ids);
    });
    if (!s) return fail_wrap(s.error(), fmt::format("group_use_case useCase {} Delete failed", op));
    evict(uc, members, op);
    return {};
  }

  void evict(const Ctx& ctx, const std::vector<std::uint64_t>& users, const char* op) {
    const auto evict_ctx = cache::user_access_cache::EvictionCtx(ctx);
    for (auto u : users) {
      if (auto s = d_.access_cache->EraseByUser(evict_ctx, u); !s) {
        d_.warn(fmt::format("group_use_case useCase {} EraseByUser {} failed: {}", op, u, s.error().what()));
      }
    }
  }

  Deps d_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace manager::internal::use_cases::group_use_case
