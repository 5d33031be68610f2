#pragma once
// The group operations: create, edit and delete (right code 64 of the caller's snapshot), read and list
// (every admitted caller). Writes run in one transaction; a name check and the write that follows run
// under the name's lock, so two requests never both give one name. After a write commits, the cached
// access snapshots of every user whose membership changed are erased (a failed erasure is a warning).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/group-repo/group_repo.hpp"
#include "manager/backend/internal/repository/users-repo/users_repo.hpp"
#include "manager/backend/internal/services/role-model-service/role_model_service.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::use_cases::group_use_case {

using repository::group_repo::Group;
using repository::group_repo::QueryParams;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::user_context::UserContext;

// The error of a create or edit without the groups right.
::tools::server_errors::ServiceError PermissionError();

class Interface {
 public:
  virtual ~Interface() = default;
  // The new group with its members (owner not loaded).
  virtual Result<Group> Create(const UserContext& uc, const std::string& name, const std::vector<std::uint64_t>& users,
                               const std::string& comment) = 0;
  // The updated group with its owner and new members.
  virtual Result<Group> Update(const UserContext& uc, std::uint64_t id, const std::string& name,
                               const std::vector<std::uint64_t>& users, const std::string& comment) = 0;
  // The deleted group as it was loaded (no owner, no members).
  virtual Result<models::Group> Delete(const UserContext& uc, std::uint64_t id) = 0;
  // The deleted groups in the order of `ids` (identifiers naming no group are skipped; none found: 404).
  virtual Result<std::vector<models::Group>> DeleteMulti(const UserContext& uc,
                                                         const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<Group> Get(const Ctx& ctx, std::uint64_t id) = 0;
  virtual Result<repository::group_repo::Repository::ViewPage> ListView(const Ctx& ctx, const QueryParams& q) = 0;
};

struct Deps {
  std::shared_ptr<repository::group_repo::Repository> groups;
  std::shared_ptr<repository::users_repo::Repository> users;
  std::shared_ptr<services::role_model_service::Service> role_model;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<cache::user_access_cache::Interface> access_cache;
  // Where failed snapshot erasures are reported (the application log's warnings).
  std::function<void(const std::string&)> warn;
};

// Each dependency missing stops start-up with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

}  // namespace manager::internal::use_cases::group_use_case
