#pragma once
// The three tables of per-entity grants every service with shared entities keeps: `owners` (one owner per
// entity, nullable), `users_rights` and `groups_rights` (a level per user or group), keyed by an entity
// word and the entity id. Entity words are the owning service's ("dataset", "project", ...).
//
//   Store store(extractor, {.package = "repository", .type = "accessRightsRepo"});
//   KV_CHECK(store.CreateUsers(tx_ctx, "project", id, {{.UserId = 7, .AccessRight = kAccessRead}}));
//   auto rows = KV_TRY(store.ListGroups(ctx, {.EntityType = "project", .Ids = groups}));
//
// Rules: every statement runs on the transaction the context carries, else on the metadata database
// (the extractor decides); values are always bound; rows come in no defined order; an absent optional
// list adds no condition, a present empty one matches no row; writes and deletions of an empty list run
// no statement. A failure is the database error wrapped "<package> <type> <Operation> <Step> failed".
// Deciding what a caller may do is Precedence's job (precedence.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::access_rights {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The type word of a protected entity.
using Entity = std::string;

// An access level: 0 none, 1 read (view), 2 edit, 3 full (owners and super users).
using AccessRight = std::int64_t;
inline constexpr AccessRight kAccessNone = 0;
inline constexpr AccessRight kAccessRead = 1;
inline constexpr AccessRight kAccessEdit = 2;
inline constexpr AccessRight kAccessFull = 3;

struct OwnerRow {
  Entity EntityType{};
  std::uint64_t EntityId = 0;
  std::uint64_t OwnerId = 0;  // 0 for a row whose owner is null
};
struct UserRow {
  Entity EntityType{};
  std::uint64_t EntityId = 0;
  std::uint64_t UserId = 0;
  access_rights::AccessRight AccessRight = 0;
};
struct GroupRow {
  Entity EntityType{};
  std::uint64_t EntityId = 0;
  std::uint64_t GroupId = 0;
  access_rights::AccessRight AccessRight = 0;
};

// Filters of the List operations; Ids are user, group or owner ids by table; RightsIn is ignored for owners.
struct ListParams {
  Entity EntityType{};
  std::optional<std::vector<std::uint64_t>> EntityIds{};
  std::optional<std::vector<std::uint64_t>> Ids{};
  std::optional<std::vector<AccessRight>> RightsIn{};
};

// One group of conditions of the GetMultiple operations; the groups are joined with OR, and no group
// matches no row. RightsIn and AtLeast are ignored for owners.
struct MultipleParams {
  Entity EntityType{};
  std::optional<std::vector<std::uint64_t>> EntityIds{};
  std::optional<std::vector<std::uint64_t>> Ids{};
  std::optional<std::vector<AccessRight>> RightsIn{};
  // Rows of this level and above (a null level reads as 0).
  std::optional<AccessRight> AtLeast{};
};

// The words of the owning package in error wraps.
struct Words {
  std::string package = "repository";
  std::string type = "accessRightsRepo";
};

// The rows that decide one caller's levels on some entities of a type: its groups' rows, its own rows and
// the owner rows naming it.
struct CallerRows {
  std::vector<GroupRow> groups{};
  std::vector<UserRow> own{};
  std::vector<OwnerRow> owned{};
};

// What precedence reads. Store implements it; a service with a repository of its own adapts that.
class Reader {
 public:
  virtual ~Reader() = default;
  // The owner id; absent without a row or with a null owner. A reader may fail instead (a "not found").
  virtual Result<std::optional<std::uint64_t>> OwnerOf(const Ctx& ctx, const Entity& type, std::uint64_t id) = 0;
  // The level of the user's own row, when there is one (zero or one element).
  virtual Result<std::vector<AccessRight>> UserLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                                      std::uint64_t user_id) = 0;
  // The levels of the listed groups' rows (an empty list finds none and runs no statement).
  virtual Result<std::vector<AccessRight>> GroupLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                                       const std::vector<std::uint64_t>& group_ids) = 0;
  virtual Result<std::vector<UserRow>> UserRows(const Ctx& ctx, const ListParams& params) = 0;
  virtual Result<std::vector<GroupRow>> GroupRows(const Ctx& ctx, const ListParams& params) = 0;
  virtual Result<std::vector<OwnerRow>> OwnerRows(const Ctx& ctx, const ListParams& params) = 0;
  // The three kinds of rows of CallerRows for these entities; by default read with GroupRows, UserRows and
  // OwnerRows, each failure wrapped with its operation's step ("ListGroups", "ListUsers", "ListOwners").
  virtual Result<CallerRows> RowsOfCaller(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids,
                                          std::uint64_t user_id, const std::vector<std::uint64_t>& group_ids);
};

class Store final : public Reader {
 public:
  // Stops with "is nil!" without an extractor.
  explicit Store(std::shared_ptr<::db_connector::tx::Extractor> extractor, Words words = {});

  Status CreateOwner(const Ctx& ctx, const Entity& type, std::uint64_t entity_id, std::uint64_t owner_id);
  // Inserts the rows (entity type and id from the arguments) in one statement.
  Status CreateUsers(const Ctx& ctx, const Entity& type, std::uint64_t entity_id, const std::vector<UserRow>& rows);
  Status CreateGroups(const Ctx& ctx, const Entity& type, std::uint64_t entity_id, const std::vector<GroupRow>& rows);
  // The rows of the listed entities.
  Status DeleteOwners(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& entity_ids);
  Status DeleteUsers(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& entity_ids);
  Status DeleteGroups(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& entity_ids);

  Result<std::optional<std::uint64_t>> OwnerOf(const Ctx& ctx, const Entity& type, std::uint64_t id) override;
  Result<std::vector<AccessRight>> UserLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                              std::uint64_t user_id) override;
  Result<std::vector<AccessRight>> GroupLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                               const std::vector<std::uint64_t>& group_ids) override;
  Result<std::vector<UserRow>> UserRows(const Ctx& ctx, const ListParams& params) override;
  Result<std::vector<GroupRow>> GroupRows(const Ctx& ctx, const ListParams& params) override;
  Result<std::vector<OwnerRow>> OwnerRows(const Ctx& ctx, const ListParams& params) override;
  // One statement for the three kinds of rows.
  Result<CallerRows> RowsOfCaller(const Ctx& ctx, const Entity& type, const std::vector<std::uint64_t>& ids,
                                  std::uint64_t user_id, const std::vector<std::uint64_t>& group_ids) override;

  Result<std::vector<OwnerRow>> MultipleOwners(const Ctx& ctx, const std::vector<MultipleParams>& groups);
  Result<std::vector<UserRow>> MultipleUsers(const Ctx& ctx, const std::vector<MultipleParams>& groups);
  Result<std::vector<GroupRow>> MultipleGroups(const Ctx& ctx, const std::vector<MultipleParams>& groups);

 private:
  std::string context(const char* op, const char* step) const;
  Status remove(const Ctx& ctx, const char* table, const char* op, const Entity& type,
                const std::vector<std::uint64_t>& ids);

  std::shared_ptr<::db_connector::tx::Extractor> ex_;
  Words words_;
};

}  // namespace tools::access_rights
