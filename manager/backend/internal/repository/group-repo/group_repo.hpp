#pragma once
// The group store: table "group", its memberships in group_users and the counted view view_group.
// Every operation works in the transaction the context carries, if any. Owners and members are loaded
// from the living users only, so a deleted user is neither an owner nor a member in any answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/json/visit.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::group_repo {

using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// A group as answered: its row, the owner (null when not loaded or gone) and the members (left out when
// there are none). The owner identifier and the search text are never written.
struct Group {
  models::Group Row;
  std::optional<models::Users> Owner;
  std::vector<models::Users> Users;
  template <class V>
  void visit(V& v) {
    v("id", Row.Base.Id);
    v("create_date", Row.Base.CreateDate);
    v("update_date", Row.Base.UpdateDate);
    v("name", Row.Name);
    v("comment", Row.Comment);
    v("owner", Owner);
    v("users", Users, ::tools::json::kOmitEmpty);
  }
};

// A row of view_group: the group and the number of its living members.
struct ViewGroup {
  group_repo::Group Group;
  std::int64_t UsersLength = 0;
  template <class V>
  void visit(V& v) {
    Group.visit(v);
    v("users_length", UsersLength);
  }
};

using ::tools::json::from_json;
using ::tools::json::to_json;

// Filters, order and paging of List and ListView; empty texts filter nothing. IncludeIds filters whenever
// present (an empty list matches nothing).
struct QueryParams {
  std::optional<std::int64_t> Limit, Offset;
  std::string OrderBy, OrderDirection;
  std::string Name, Comment, Search;
  std::optional<std::vector<std::uint64_t>> IncludeIds;
};

// The columns of view_group a list may be ordered by; anything else never reaches a statement.
const std::vector<std::string>& OrderColumns();

// The search text: name, U+007F, comment, lower-cased (Unicode).
std::string CreateSearchField(const std::string& name, const std::string& comment);

class Repository {
 public:
  virtual ~Repository() = default;
  // The groups with these identifiers (in identifier order), each with its owner and living members; an
  // absent or empty list gives nothing without a query.
  virtual Result<std::vector<Group>> GetByIDs(const Ctx& ctx, const std::vector<std::uint64_t>* ids) = 0;
  // Inserts the row (create_date, update_date now; sets g.Row.Base) and one membership per member. A failed
  // insert is the "group" error "Fail to create group" (400) with the database error as its source.
  virtual Status Create(const Ctx& ctx, Group& g) = 0;
  // A group named exactly `name` exists.
  virtual Result<bool> IsExists(const Ctx& ctx, const std::string& name) = 0;
  // Holds, until the context's transaction ends, the lock of one group name: the name check and the
  // write that follows run under it, so two writers of one name never both pass the check. Needs a
  // transaction in the context.
  virtual Status LockName(const Ctx& ctx, const std::string& name) = 0;
  struct Page {
    std::vector<models::Group> rows;
    std::int64_t total = 0;
  };
  // Rows of "group" (no owner, no members).
  virtual Result<Page> List(const Ctx& ctx, const QueryParams& q) = 0;
  struct ViewPage {
    std::vector<ViewGroup> rows;
    std::int64_t total = 0;
  };
  // Rows of view_group with their owners.
  virtual Result<ViewPage> ListView(const Ctx& ctx, const QueryParams& q) = 0;

  // The rows with these identifiers (no owner, no members), in identifier order.
  virtual Result<std::vector<models::Group>> GetRowsByIDs(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // Every member identifier of these groups, deleted users included.
  virtual Result<std::vector<std::uint64_t>> MemberIDs(const Ctx& ctx, const std::vector<std::uint64_t>& group_ids) = 0;
  // Makes the group's memberships exactly `users`.
  virtual Status ReplaceMembers(const Ctx& ctx, std::uint64_t group_id, const std::vector<std::uint64_t>& users) = 0;
  // Writes name, comment and search of the row and renews update_date (read back into g).
  virtual Status Save(const Ctx& ctx, models::Group& g) = 0;
  // Deletes the memberships, then the groups (their rights and restriction links go by cascade).
  virtual Status Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
};

std::shared_ptr<Repository> NewGroupRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

}  // namespace manager::internal::repository::group_repo
