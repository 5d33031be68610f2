#pragma once
// The users repository: the manager's user accounts in app_users. Reads and writes go through
// view_alive_user, so deleted users are invisible to every operation but the two dependency look-ups
// (GetByRoleId, GetByGroupId), which read the base table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/entities/entity.hpp"
#include "manager/backend/internal/models/users.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::repository::users_repo {

using ::tools::entities::EntityInfo;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// Filters of List; empty texts and absent lists filter nothing, RoleId 0 is no filter.
struct QueryParams {
  std::string OrderBy, OrderDirection;
  std::string FirstName, LastName, MiddleName, Username, Email, Search;
  std::uint64_t RoleId = 0;
  std::optional<std::vector<std::uint64_t>> ExcludeIds, IncludeIds;
};

// The columns List may order by; callers refuse any other OrderBy before calling.
const std::vector<std::string>& OrderColumns();

struct FoundUser {
  bool found = false;
  models::Users user;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the user (create_date and update_date now) and one membership row per listed group; sets
  // user.Base.Id. Unique violations come back as the validation errors of CheckConstraint.
  virtual Status Create(const Ctx& ctx, models::Users& user) = 0;
  // Writes every column of the living user `id` but the API token (UpdateToken's alone, so a profile save
  // racing a new token never brings the old one back); an empty PasswordHash keeps the stored hash.
  virtual Status Update(const Ctx& ctx, std::uint64_t id, models::Users& user) = 0;
  // Marks the listed living users deleted; an empty list does nothing.
  virtual Status Delete(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual Status ChangePassword(const Ctx& ctx, std::uint64_t id, const std::string& hash) = 0;
  // Not found: the "not found" service error "user not found".
  virtual Result<models::Users> GetById(const Ctx& ctx, std::uint64_t id) = 0;
  // With the user's groups; not found: the "not found" service error with an empty message.
  virtual Result<models::Users> GetByIdWithGroups(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<std::vector<models::Users>> GetByIds(const Ctx& ctx, const std::vector<std::uint64_t>* ids) = 0;
  // The living user with exactly this name; absence is found = false, not an error.
  virtual Result<FoundUser> GetByName(const Ctx& ctx, const std::string& name) = 0;
  struct Page {
    std::vector<models::Users> users;
    std::int64_t total = 0;
  };
  virtual Result<Page> List(const Ctx& ctx, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                            const QueryParams& params) = 0;
  virtual Status ClearGroups(const Ctx& ctx, std::uint64_t id) = 0;
  // A living user other than exclude_id (0: nobody) has exactly this name.
  virtual Result<bool> AlreadyExists(const Ctx& ctx, const std::string& name, std::uint64_t exclude_id) = 0;
  virtual Result<bool> AlreadyExistsByEmail(const Ctx& ctx, const std::string& email) = 0;
  // Users whose role_id is the role, as (id, username), deleted ones included.
  virtual Result<std::vector<EntityInfo>> GetByRoleId(const Ctx& ctx, std::uint64_t role_id) = 0;
  // Members of the group, as (id, username), deleted ones included.
  virtual Result<std::vector<EntityInfo>> GetByGroupId(const Ctx& ctx, std::uint64_t group_id) = 0;
  // Writes only the stored form of the API token (ApiTokenDigest) and update_date of the living user: a
  // whole-record save of the row loaded at authentication would undo a concurrent change (a new role).
  virtual Status UpdateToken(const Ctx& ctx, std::uint64_t id, const std::string& token_digest) = 0;
  // The groups among the identifiers (those of no group dropped), by id; a missing or empty list gives
  // none without a query.
  virtual Result<std::vector<models::Group>> GetGroupsByIds(const Ctx& ctx, const std::vector<std::uint64_t>& ids) = 0;
};

// The stored form of an API token: the lower-case hex SHA-256 digest of its text. The token log-in
// digests the presented token the same way and looks the user up by the digest.
std::string ApiTokenDigest(std::string_view token);

// A new API token: a random version-4 UUID in its 36-character text form.
std::string NewApiToken();

std::shared_ptr<Repository> NewUsersRepo(std::shared_ptr<::db_connector::tx::Extractor> extractor);

// Rows of (id, name) into EntityInfo records; a failure is wrapped with context.
Result<std::vector<EntityInfo>> QueryEntityInfo(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& handle,
                                                std::string_view sql, std::uint64_t id, const char* context);

// The search text of a user: user name, last, first and middle name and e-mail joined by U+007F and
// lower-cased (always four separators).
std::string ConcatenateSearchField(const models::Users& u);

// A unique violation of ui_user_email or ui_user_username as the validation error users see; any other
// error unchanged.
::tools::platform::Error CheckConstraint(const ::tools::platform::Error& e);

// Any user named exactly `name`, deleted ones included (the default super user must not come back once
// removed).
Result<bool> AnyUserNamed(const ::tools::platform::Ctx& ctx, const ::db_connector::tx::DB& handle,
                          const std::string& name);

}  // namespace manager::internal::repository::users_repo
