#pragma once
// Grants on data sources, datasets and saved filters: the owner of each entity (owners) and the levels
// granted to single users (users_rights) and to groups (groups_rights), keyed by entity type and id.
// The entity id is not a foreign key: callers delete an entity's rows when they delete the entity.
//
//   auto repo = NewAccRightsRepo(extractor);
//   KV_CHECK(repo->CreateOwner(tx_ctx, kEntityDataset, id, creator));
//   KV_CHECK(repo->CreateUsers(tx_ctx, kEntityDataset, id, {{.UserId = 7, .AccessRight = kRead}}));
//
// Every operation runs on the transaction the context carries, else on the metadata database. Rows come
// in no defined order. Deciding what a caller may do is the access-rights service's job.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/access-rights/store.hpp"
#include "manager/backend/internal/models/users.hpp"

namespace manager::internal::repository::access_rights_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The type of a protected entity; the tables and their plain operations are the toolkit's.
using ::tools::access_rights::Entity;
inline const Entity kEntityDataset = "dataset";
inline const Entity kEntityDatasource = "datasource";
inline const Entity kEntityFilter = "filter";

// An access level: 0 none, 1 read, 2 edit, 3 full (owners and super users).
using ::tools::access_rights::AccessRight;
using ::tools::access_rights::kAccessEdit;
using ::tools::access_rights::kAccessFull;
using ::tools::access_rights::kAccessNone;
using ::tools::access_rights::kAccessRead;

// JSON: owner_id.
struct Owners {
  Entity EntityType{};
  std::uint64_t EntityId = 0;
  std::uint64_t OwnerId = 0;
  std::optional<models::Users> Owner{};
  template <class V>
  void visit(V& v) {
    v("owner_id", OwnerId);
  }
};

// JSON: id (the user), user (null unless loaded), access_right.
struct UsersRights {
  Entity EntityType{};
  std::uint64_t EntityId = 0;
  std::uint64_t UserId = 0;
  std::optional<models::Users> User{};
  access_rights_repo::AccessRight AccessRight = 0;
  template <class V>
  void visit(V& v) {
    v("id", UserId);
    v("user", User);
    v("access_right", AccessRight);
  }
};

// JSON: id (the group), group (null unless loaded), access_right.
struct GroupsRights {
  Entity EntityType{};
  std::uint64_t EntityId = 0;
  std::uint64_t GroupId = 0;
  std::optional<models::Group> Group{};
  access_rights_repo::AccessRight AccessRight = 0;
  template <class V>
  void visit(V& v) {
    v("id", GroupId);
    v("group", Group);
    v("access_right", AccessRight);
  }
};

using ::tools::json::from_json;
using ::tools::json::to_json;

// Filters of the List operations. An absent list adds no condition; a present but empty one matches
// nothing. Ids are user, group or owner ids by table; RightsIn is ignored by ListOwners.
using ::tools::access_rights::ListParams;

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the rows (entity type and id set from the arguments) in one statement; an empty list does nothing.
  virtual Status CreateGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                              const std::vector<GroupsRights>& rows) = 0;
  virtual Status CreateOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id, std::uint64_t owner_id) = 0;
  virtual Status CreateUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                             const std::vector<UsersRights>& rows) = 0;
  virtual Status DeleteGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) = 0;
  virtual Status DeleteOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) = 0;
  virtual Status DeleteUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) = 0;
  // Each user once: the owners, users whose own row reaches the level and members of groups whose row
  // reaches it (an own lower row does not remove a group member). Super users are not added; deleted users
  // are not filtered.
  virtual Result<std::vector<std::uint64_t>> GetAllUsersWithAccess(const Ctx& ctx, const Entity& type,
                                                                   std::uint64_t entity_id, AccessRight level) = 0;
  virtual Result<std::vector<GroupsRights>> GetGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                      bool load_groups) = 0;
  // The levels of the listed groups' rows on the entity (an empty list finds none).
  virtual Result<std::vector<AccessRight>> GetGroupsRights(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                           const std::vector<std::uint64_t>& group_ids) = 0;
  // No row: the "not found" service error "owner rights not found" (404).
  virtual Result<Owners> GetOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id) = 0;
  // The level of the user's own row, when there is one (zero or one element).
  virtual Result<std::vector<AccessRight>> GetUserRights(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                         std::uint64_t user_id) = 0;
  // The rows of users that are not deleted.
  virtual Result<std::vector<UsersRights>> GetUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id,
                                                    bool load_users) = 0;
  virtual Result<std::vector<GroupsRights>> ListGroups(const Ctx& ctx, const ListParams& params) = 0;
  virtual Result<std::vector<Owners>> ListOwners(const Ctx& ctx, const ListParams& params) = 0;
  virtual Result<std::vector<UsersRights>> ListUsers(const Ctx& ctx, const ListParams& params) = 0;
};

// Stops with "is nil!" without an extractor.
std::shared_ptr<Repository> NewAccRightsRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::access_rights_repo
