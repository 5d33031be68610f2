/*
 * Answers what a caller may do with an entity by leaving the decision to the toolkit's precedence
 * and feeding it the manager's own rows. A reader adapter turns each question of the precedence
 * into a repository call and reshapes the rows that come back. The service unpacks the parameter
 * structs and forwards them, so a change of the rules does not belong here. List queries take a
 * second path: the narrowing condition is paired with a database handle drawn from the same Ctx.
 */
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::services::access_rights_service {

namespace tar = ::tools::access_rights;

namespace {

// The manager's repository as the toolkit's precedence reads it; its GetOwner answers a missing owner row
// with the 404 the manager's callers rely on.
class repo_reader final : public tar::Reader {
 public:
  explicit repo_reader(std::shared_ptr<ar::Repository> repo) : repo_(std::move(repo)) {}

  Result<std::optional<std::uint64_t>> OwnerOf(const Ctx& ctx, const Entity& type, std::uint64_t id) override {
    // KV_TRY passes a repository error on, so a missing owner row leaves here as an error; the
    // optional returned on success always holds a value.
    auto owner = KV_TRY(repo_->GetOwner(ctx, type, id));
    return std::optional<std::uint64_t>{owner.OwnerId};
  }
  Result<std::vector<AccessRight>> UserLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                              std::uint64_t user_id) override {
    return repo_->GetUserRights(ctx, type, id, user_id);
  }
  Result<std::vector<AccessRight>> GroupLevels(const Ctx& ctx, const Entity& type, std::uint64_t id,
                                               const std::vector<std::uint64_t>& group_ids) override {
    return repo_->GetGroupsRights(ctx, type, id, group_ids);
  }
  Result<std::vector<tar::UserRow>> UserRows(const Ctx& ctx, const tar::ListParams& p) override {
    auto rows = KV_TRY(repo_->ListUsers(ctx, p));
    std::vector<tar::UserRow> out;
    out.reserve(rows.size());
    // The fields are filled by position, so their order must follow the toolkit's row type; two
    // swapped ids could compile unnoticed. Only the entity type is moved, out of a local row that
    // is not read again. The group and owner rows below work the same way.
    for (auto& r : rows) out.push_back({std::move(r.EntityType), r.EntityId, r.UserId, r.AccessRight});
    return out;
  }
  Result<std::vector<tar::GroupRow>> GroupRows(const Ctx& ctx, const tar::ListParams& p) override {
    auto rows = KV_TRY(repo_->ListGroups(ctx, p));
    std::vector<tar::GroupRow> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back({std::move(r.EntityType), r.EntityId, r.GroupId, r.AccessRight});
    return out;
  }
  Result<std::vector<tar::OwnerRow>> OwnerRows(const Ctx& ctx, const tar::ListParams& p) override {
    auto rows = KV_TRY(repo_->ListOwners(ctx, p));
    std::vector<tar::OwnerRow> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back({std::move(r.EntityType), r.EntityId, r.OwnerId});
    return out;
  }

 private:
  std::shared_ptr<ar::Repository> repo_;
};

class service final : public Service {
 public:
  // Members initialise in the order they are declared, so a missing repository is reported before
  // a missing extractor. kNotFound matches the reader, which reports an absent owner as an error.
  service(std::shared_ptr<ar::Repository> repo, std::shared_ptr<::db_connector::tx::Extractor> ex)
      : rights_(std::make_shared<repo_reader>(::tools::di::NotNil(std::move(repo))), tar::MissingOwner::kNotFound),
        ex_(::tools::di::NotNil(std::move(ex))) {}

  Result<ar::AccessRight> GetAccessRight(const Ctx& ctx, const GetParams& p) override {
    return rights_.GetAccessRight(ctx, p.Entity, p.EntityId);
  }
  Result<AccessRightsMap> GetAccessRightsMap(const Ctx& ctx, const GetMultipleParams& p) override {
    return rights_.GetAccessRightsMap(ctx, p.Entity, p.EntityIds);
  }
  Result<HasAccess> HasAccessRights(const Ctx& ctx, const VerifyParams& p) override {
    return rights_.HasAccessRights(ctx, p.EntityType, p.EntityId, p.Right);
  }
  Result<HasAllAccess> HasAllAccessRights(const Ctx& ctx, const VerifyAllParams& p) override {
    return rights_.HasAllAccessRights(ctx, p.Entity, p.EntityIds, p.Right);
  }
  // Returns no Result: the caller runs the query and meets database errors there. Handle and
  // condition come from one ctx, so inside a transaction the list also sees rows not yet
  // committed.
  AccessQuery QueryAccessRights(const Ctx& ctx, const QueryParams& p) override {
    return AccessQuery{ex_->ExtractDB(ctx), rights_.QueryAccessRights(ctx, p.Entity, p.Right, p.IdColumn)};
  }

 private:
  tar::Precedence rights_;
  std::shared_ptr<::db_connector::tx::Extractor> ex_;
};

}  // namespace

std::shared_ptr<Service> NewAccessRightsService(std::shared_ptr<ar::Repository> repo,
                                                std::shared_ptr<::db_connector::tx::Extractor> extractor) {
  return std::make_shared<service>(std::move(repo), std::move(extractor));
}

}  // namespace manager::internal::services::access_rights_service
