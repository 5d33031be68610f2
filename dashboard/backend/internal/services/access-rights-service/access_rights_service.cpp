/*
 * Answers who may do what with an entity, and fills rights rows with the users and groups they
 * refer to. Most rights questions go to the shared precedence object built on the repository; the
 * question whether any of several entities is accessible is worked out here with up to three
 * lookups. The filter and load methods do no work when called: they return functions that ask the
 * manager and change the caller's rows when run.
 */
#include "dashboard/backend/internal/services/access-rights-service/access_rights_service.hpp"

#include <map>
#include <unordered_map>

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::services::access_rights_service {

namespace tar = ::tools::access_rights;
using ::tools::platform::fail_wrap;
using ::tools::platform::Status;

namespace {

const char* kPrefix = "access_rights_service service";

class service final : public Service {
 public:
  service(std::shared_ptr<AccessRightsRepo> repo, ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
          std::shared_ptr<::tools::logging::Logger> log)
      : repo_(::tools::di::NotNil(std::move(repo))),
        manager_(::tools::di::NotNil(std::move(manager))),
        log_(::tools::di::NotNil(std::move(log))),
        rights_(repo_, tar::MissingOwner::kLevelNone) {}

  // Replaces the rows by those whose group the manager returns. The returned function keeps the
  // plain pointers rows and this, so both the vector and the service must outlive its run. It uses
  // the context given at the run, not the one given here.
  tools::Awaitable FilterGroups(const Ctx&, std::vector<models::GroupsRights>* rows) override {
    return [this, rows](const Ctx& ctx) -> Status {
      if (!rows) return {};
      std::vector<std::uint64_t> ids;
      std::unordered_map<std::uint64_t, tar::AccessRight> asked;
      for (const auto& r : *rows) {
        // A group listed twice is asked for once, and its last right wins: rows (7, level 1) and
        // (7, level 2) give the single id 7 with level 2.
        if (asked.insert_or_assign(r.group_id, r.access_right).second) ids.push_back(r.group_id);
      }
      auto groups = manager_->LoadGroups(ctx, ids);
      // The rows are untouched at this point, so a failed load leaves them as they were.
      if (!groups) return failed("FilterGroups LoadGroups", groups.error());
      std::vector<models::GroupsRights> out;
      out.reserve(groups->size());
      // The new list takes the manager's order, not that of the rows; a group the manager does not
      // return is dropped, and one that was not asked for is skipped.
      for (auto& g : *groups) {
        auto it = asked.find(g.id);
        if (it == asked.end()) continue;
        // Members in braces are initialised from left to right, so g.id is read before g is moved
        // from.
        out.push_back({.group_id = g.id, .group = std::move(g), .access_right = it->second});
      }
      *rows = std::move(out);
      return {};
    };
  }

  // Works as FilterGroups does, with users: one row per id, the last right winning, unknown users
  // dropped, and the same lifetimes required.
  tools::Awaitable FilterUsers(const Ctx&, std::vector<models::UsersRights>* rows) override {
    return [this, rows](const Ctx& ctx) -> Status {
      if (!rows) return {};
      std::vector<std::uint64_t> ids;
      std::unordered_map<std::uint64_t, tar::AccessRight> asked;
      for (const auto& r : *rows) {
        if (asked.insert_or_assign(r.user_id, r.access_right).second) ids.push_back(r.user_id);
      }
      auto users = manager_->LoadUsers(ctx, ids);
      if (!users) return failed("FilterUsers LoadUsers", users.error());
      std::vector<models::UsersRights> out;
      out.reserve(users->size());
      for (auto& u : *users) {
        auto it = asked.find(u.id);
        if (it == asked.end()) continue;
        out.push_back({.user_id = u.id, .user = std::move(u), .access_right = it->second});
      }
      *rows = std::move(out);
      return {};
    };
  }

  Result<AccessRight> GetAccessRight(const Ctx& ctx, const GetParams& p) override {
    return rights_.GetAccessRight(ctx, p.Entity, p.EntityID);
  }
  Result<AccessRightsMap> GetAccessRightsMap(const Ctx& ctx, const GetMultipleParams& p) override {
    return rights_.GetAccessRightsMap(ctx, p.Entity, p.EntityIDs);
  }
  Result<HasAccess> HasAccessRights(const Ctx& ctx, const VerifyParams& p) override {
    return rights_.HasAccessRights(ctx, p.Entity, p.EntityID, p.Right);
  }
  Result<bool> HasAllAccessRights(const Ctx& ctx, const VerifyAllParams& p) override {
    // Only the verdict is passed on; whatever else the result holds stays here.
    auto all = rights_.HasAllAccessRights(ctx, p.Entity, p.EntityIDs, p.Right);
    if (!all) return std::unexpected(all.error());
    return all->allowed;
  }

  // Looks for one grant on any of the entities, first as owner, then by the user's own rows, then
  // by the user's groups. The first hit ends the search, so later lookups are made only when the
  // earlier ones found nothing, and an error in one ends the call instead of trying the next.
  Result<bool> HasAnyAccessRights(const Ctx& ctx, const std::vector<VerifyAnyParams>& params) override {
    // A context without a caller is denied, without an error.
    auto u = tar::CallerOf(ctx);
    if (!u) return false;
    // A super user is allowed without a lookup, and so is any known caller when the list is empty.
    if (u->super_user || params.empty()) return true;
    // Only levels 1 and above count: an own row of level 0 (none) grants nothing.
    std::vector<tar::MultipleParams> groups;
    // One entry per entity, each with the caller's user id. The owner and user lookups share this
    // list as it is.
    groups.reserve(params.size());
    for (const auto& p : params) {
      groups.push_back({.EntityType = p.Entity,
                        .EntityIds = std::vector<std::uint64_t>{p.EntityID},
                        .Ids = std::vector<std::uint64_t>{u->user_id},
                        .AtLeast = kAccessRead});
    }
    auto owners = repo_->MultipleOwners(ctx, groups);
    if (!owners) return wrap_any("hasOwnerAnyAccess", "GetMultipleOwners", owners.error());
    if (!owners->empty()) return true;
    auto own = repo_->MultipleUsers(ctx, groups);
    if (!own) return wrap_any("hasUserAnyAccess", "GetMultipleUsers", own.error());
    if (!own->empty()) return true;
    // A caller in no group has nothing left to match.
    if (u->groups.empty()) return false;
    // The same entries are used again with the group ids in place of the user id; entities and
    // minimum level stay. This must come after the two user lookups, which need the user id in
    // Ids.
    for (auto& g : groups) g.Ids = u->groups;
    auto by_group = repo_->MultipleGroups(ctx, groups);
    if (!by_group) return wrap_any("hasGroupAnyAccess", "GetMultipleGroups", by_group.error());
    // A single row is enough, since the lookup was limited to rows of at least read level.
    return !by_group->empty();
  }

  // Fills in only the groups that are missing and keeps the order of the rows. A row whose group
  // the manager does not know is dropped, unlike in LoadUsers. The pointers must stay valid until
  // the returned function has run.
  tools::Awaitable LoadGroups(const Ctx&, std::vector<models::GroupsRights>* rows) override {
    return [this, rows](const Ctx& ctx) -> Status {
      if (!rows) return {};
      std::vector<std::uint64_t> ids;
      for (const auto& r : *rows)
        if (!r.group) ids.push_back(r.group_id);
      // Nothing is missing, so the manager is not called and the rows stay as they are.
      if (ids.empty()) return {};
      auto groups = manager_->LoadGroups(ctx, ids);
      // Returns before any row is moved, so a failure leaves the list whole.
      if (!groups) return failed("LoadGroups LoadGroups", groups.error());
      std::map<std::uint64_t, ::tools::remote::manager_client::GroupResponse> by_id;
      for (auto& g : *groups) by_id.emplace(g.id, std::move(g));
      std::vector<models::GroupsRights> out;
      out.reserve(rows->size());
      for (auto& r : *rows) {
        if (!r.group) {
          auto it = by_id.find(r.group_id);
          if (it == by_id.end()) continue;
          // Copied rather than moved, because several rows may name the same group.
          r.group = it->second;
        }
        out.push_back(std::move(r));
      }
      *rows = std::move(out);
      return {};
    };
  }

  // Fills in the missing users in place. A row whose user is not found stays in the list with its
  // user unset, so callers must expect that; no row is removed or reordered.
  tools::Awaitable LoadUsers(const Ctx&, std::vector<models::UsersRights>* rows) override {
    return [this, rows](const Ctx& ctx) -> Status {
      if (!rows) return {};
      std::vector<std::uint64_t> ids;
      for (const auto& r : *rows)
        if (!r.user) ids.push_back(r.user_id);
      if (ids.empty()) return {};
      auto users = manager_->LoadUsers(ctx, ids);
      if (!users) return failed("LoadUsers LoadUsers", users.error());
      std::map<std::uint64_t, ::tools::remote::manager_client::UserResponse> by_id;
      for (auto& u : *users) by_id.emplace(u.id, std::move(u));
      for (auto& r : *rows) {
        if (r.user) continue;
        if (auto it = by_id.find(r.user_id); it != by_id.end()) r.user = it->second;
      }
      return {};
    };
  }

  ::db_connector::Query QueryAccessRights(const Ctx& ctx, const QueryParams& p) override {
    return rights_.QueryAccessRights(ctx, p.Entity, p.Right, "id");
  }

 private:
  // Logs the manager's failure and hands its error on unchanged (its status included).
  Status failed(const char* what, const ::tools::platform::Error& e) const {
    log_->errorf("{} {} failed: {}", kPrefix, what, e.what());
    return std::unexpected(e);
  }
  // Wraps an error twice, the callee inside and the step outside. For the owner lookup the inner
  // text is "access_rights_service service hasOwnerAnyAccess GetMultipleOwners failed" and the
  // outer one "access_rights_service HasAnyAccessRights" with the step name, after the same
  // prefix.
  static Result<bool> wrap_any(const char* step, const char* callee, const ::tools::platform::Error& e) {
    return fail_wrap(e.wrap(fmt::format("{} {} {} failed", kPrefix, step, callee)),
                     fmt::format("{} HasAnyAccessRights {} failed", kPrefix, step));
  }

  // Must stay declared before rights_: members are initialised in declaration order, and rights_
  // is built from this member, not from the constructor argument that has been moved from.
  std::shared_ptr<AccessRightsRepo> repo_;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager_;
  std::shared_ptr<::tools::logging::Logger> log_;
  tar::Precedence rights_;
};

}  // namespace

std::shared_ptr<AccessRightsRepo> NewAccessRightsRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<AccessRightsRepo>(std::move(extractor), tar::Words{});
}

std::shared_ptr<Service> NewAccessRightsService(std::shared_ptr<AccessRightsRepo> repo,
                                                ::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                                                std::shared_ptr<::tools::logging::Logger> log) {
  return std::make_shared<service>(std::move(repo), std::move(manager), std::move(log));
}

}  // namespace dashboard::internal::services::access_rights_service
