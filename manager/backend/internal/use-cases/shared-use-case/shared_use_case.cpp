/*
 * Carries out share-link operations: a link is looked up by key or hash, a request is turned into
 * a checked record by serialize, and the transaction then stores it. Create, Edit and UpdateUrl
 * call serialize before the transaction opens, so a refused request writes nothing. A failed first
 * lookup is passed on wrapped, while refused requests and failed writes become 400 service errors.
 * Auth reads the link through GetByHash, so a visitor can unlock only a link that could also be
 * opened.
 */
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/use-cases/shared-use-case/shared_use_case.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/text.hpp"

namespace manager::internal::use_cases::shared_use_case {

namespace se = ::tools::server_errors;
namespace pf = ::tools::platform;
namespace repo = ::manager::internal::repository::shared_repo;
using pf::fail_wrap;

namespace {

// Keeps the underlying error attached as the source, so the cause is still there behind the 400.
pf::Error bad_request(const std::string& message, pf::Error source) {
  return se::ServiceError(se::kBadRequest, "Bad request", message, 400).with_source(std::move(source)).error();
}
// For refusals decided here, where no underlying error exists to attach.
pf::Error bad_request_plain(const std::string& message) {
  return se::ServiceError(se::kBadRequest, "Bad request", message, 400).error();
}
// Missing and expired links share this answer with its empty texts, so a visitor cannot tell one
// from the other.
pf::Error not_found() { return se::ServiceError(se::kNotFound, "", "", 404).error(); }

// Filled by position, and in another order than LinkKey: owner_id and source_id have the same
// type, so swapping them would still compile and address a different link.
repo::Key repo_key(const LinkKey& k) { return {k.owner_id, k.source_id, k.space, k.module}; }

// A transaction's failure: a service error raised inside it is answered as it is, anything else as
// the operation's own 400.
pf::Error transaction_error(const pf::Error& e, const char* message) {
  // For example, the duplicate refusal raised under Create's lock passes through unchanged, while
  // a plain commit failure becomes a 400 with the given message.
  if (se::find_service_error(e)) return e;
  return bad_request(message, e);
}

// Holds the four dependencies and no state of a request; whatever a call works on lives in its
// locals.
class useCase final : public Interface {
 public:
  useCase(std::shared_ptr<::db_connector::tx::Injector> injector,
          std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt, std::shared_ptr<repo::Repository> r,
          std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links)
      : tx_(::tools::di::NotNil(std::move(injector))),
        jwt_(::tools::di::NotNil(std::move(jwt))),
        repo_(::tools::di::NotNil(std::move(r))),
        links_(::tools::di::NotNil(std::move(links))) {}

  Result<models::Shared> Create(const Ctx& ctx, const LinkKey& key, const LinkRequest& req,
                                const UserAccessInfo& snapshot) override {
    // An early refusal that spares a duplicate the password hashing and dataset lookup; the check
    // repeated under the lock is the one that decides.
    auto found = repo_->Get(ctx, repo_key(key));
    if (!found) return fail_wrap(found.error(), "shared_use_case useCase Create Get failed");
    if (found->found)
      return std::unexpected(bad_request_plain("shared_use_case useCase Create AlreadyExistsWithoutSpace failed"));
    // Built before the transaction, so password hashing does not prolong the time the key stays
    // locked.
    auto record = serialize(ctx, key, req, snapshot);
    if (!record) return std::unexpected(bad_request("shared_use_case useCase Create serialize failed", record.error()));
    models::Shared s = std::move(*record);
    auto st = tx_->Transaction(ctx, [&](const Ctx& tc) -> Status {
      // Check and insert under the key's lock: two creations at once cannot both find none.
      KV_CHECK(repo_->LockKey(tc, repo_key(key)));
      // Another creation may have committed between the first lookup and the lock, so the earlier
      // answer can no longer be relied on.
      auto again = repo_->Get(tc, repo_key(key));
      if (!again) return fail_wrap(again.error(), "shared_use_case useCase Create Get failed");
      if (again->found)
        return std::unexpected(bad_request_plain("shared_use_case useCase Create AlreadyExistsWithoutSpace failed"));
      // The row is inserted before its address is generated, and the Update below stores address
      // and end time. Both writes share the transaction, so a failure between them leaves no
      // half-made link.
      if (auto c = repo_->Create(tc, s); !c)
        return fail_wrap(c.error(), "shared_use_case useCase Create Create failed");
      s = links_->GenerateNewUrl(std::move(s));
      // Works the end time out again, although serialize already did, so the period is counted
      // from the insertion and not from the preparation before it.
      auto until = links_->UpdateSharedUntil(s);
      if (!until) return fail_wrap(until.error(), "shared_use_case useCase Create UpdateSharedUntil failed");
      s = std::move(*until);
      if (auto u = repo_->Update(tc, s); !u)
        return fail_wrap(u.error(), "shared_use_case useCase Create Update failed");
      return {};
    });
    if (!st) return std::unexpected(transaction_error(st.error(), "shared_use_case useCase Create Transaction failed"));
    return s;
  }

  Result<models::Shared> Edit(const Ctx& ctx, const LinkKey& key, const LinkRequest& req,
                              const UserAccessInfo& snapshot) override {
    auto found = repo_->Get(ctx, repo_key(key));
    if (!found) return fail_wrap(found.error(), "shared_use_case useCase Edit Get failed");
    if (!found->found) return std::unexpected(not_found());
    auto record = serialize(ctx, key, req, snapshot);
    if (!record) return std::unexpected(bad_request("shared_use_case useCase Edit serialize failed", record.error()));
    // Starts from the stored link, not from the new record, so that whatever is not overwritten
    // below survives, the Hash above all.
    models::Shared s = std::move(found->shared);
    auto st = tx_->Transaction(ctx, [&](const Ctx& tc) -> Status {
      // Runs while s still carries the stored datasets, before DatasetIds is replaced. Being in
      // the transaction, the clearing is undone if Update fails.
      KV_CHECK(repo_->ClearAssociation(tc, s));
      s.Type = record->Type;
      // Replaced even when the request has no password: the hash is then empty, so a link changed
      // from "password" to "unlimited" does not keep its old one.
      s.PasswordHash = record->PasswordHash;
      s.TimeLimitType = record->TimeLimitType;
      s.TimeLimitNumber = record->TimeLimitNumber;
      // Counted by serialize from the time of the edit: a two-hour link edited after one hour has
      // two full hours again.
      s.SharedUntil = record->SharedUntil;
      s.UserAccessInfo = record->UserAccessInfo;
      s.DatasetIds = record->DatasetIds;
      if (auto u = repo_->Update(tc, s); !u) return fail_wrap(u.error(), "shared_use_case useCase Edit Update failed");
      return {};
    });
    if (!st) return std::unexpected(transaction_error(st.error(), "shared_use_case useCase Edit Transaction failed"));
    return s;
  }

  Result<models::Shared> UpdateUrl(const Ctx& ctx, const LinkKey& key, const LinkRequest& req,
                                   const UserAccessInfo& snapshot) override {
    auto found = repo_->Get(ctx, repo_key(key));
    if (!found) return fail_wrap(found.error(), "shared_use_case useCase UpdateUrl Get failed");
    if (!found->found) return std::unexpected(not_found());
    // The whole request is checked, so an unknown type refuses the renewal, yet only the snapshot
    // and the datasets are taken from the record.
    auto record = serialize(ctx, key, req, snapshot);
    if (!record)
      return std::unexpected(bad_request("shared_use_case useCase UpdateUrl serialize failed", record.error()));
    models::Shared s = std::move(found->shared);
    auto st = tx_->Transaction(ctx, [&](const Ctx& tc) -> Status {
      KV_CHECK(repo_->ClearAssociation(tc, s));
      // Once this is committed the old address finds nothing. SharedUntil is left alone, so a link
      // with one hour left still has one hour.
      s = links_->GenerateNewUrl(std::move(s));
      s.UserAccessInfo = record->UserAccessInfo;
      s.DatasetIds = record->DatasetIds;
      if (auto u = repo_->Update(tc, s); !u)
        return fail_wrap(u.error(), "shared_use_case useCase UpdateUrl Update failed");
      return {};
    });
    if (!st)
      return std::unexpected(transaction_error(st.error(), "shared_use_case useCase UpdateUrl Transaction failed"));
    return s;
  }

  Result<models::Shared> Get(const Ctx& ctx, const LinkKey& key) override {
    // Expiry is not looked at here, so the calling module can still read an expired link and
    // revive it with Edit.
    auto found = repo_->Get(ctx, repo_key(key));
    if (!found) return fail_wrap(found.error(), "shared_use_case useCase Get Get failed");
    if (!found->found) return std::unexpected(not_found());
    return std::move(found->shared);
  }

  Status Delete(const Ctx& ctx, const LinkKey& key) override {
    auto found = repo_->Get(ctx, repo_key(key));
    if (!found) return fail_wrap(found.error(), "shared_use_case useCase Delete Get failed");
    // A missing link is a 400 here, not the 404 of Get, so deleting the same link twice fails the
    // second time.
    if (!found->found) return std::unexpected(bad_request_plain("shared_use_case useCase Delete Get failed"));
    if (auto st = repo_->Delete(ctx, found->shared); !st) {
      return std::unexpected(bad_request("shared_use_case useCase Delete Delete failed", st.error()));
    }
    return {};
  }

  Status DeleteSource(const Ctx& ctx, const LinkKey& key) override {
    return delete_all(ctx, repo_->List(ctx, repo_key(key)));
  }

  Status DeleteSourceAllUsers(const Ctx& ctx, const std::string& module, std::int64_t space,
                              std::uint64_t source_id) override {
    return delete_all(ctx, repo_->ListOfSource(ctx, module, space, source_id));
  }

  Result<models::Shared> GetByHash(const Ctx& ctx, const std::string& hash) override {
    auto found = repo_->GetByHash(ctx, hash);
    if (!found) return fail_wrap(found.error(), "shared_use_case useCase GetByHash GetByHash failed");
    if (!found->found) return std::unexpected(not_found());
    // Only this type is measured against the clock; links of other types do not expire here.
    if (found->shared.Type.Value == "timeLimit") {
      auto left = links_->GetRemainTime(found->shared);
      // Fails closed: a remaining time that cannot be worked out counts as expired, and so does
      // exactly 0; with 1 left the link still opens.
      if (!left || *left <= 0) return std::unexpected(not_found());
    }
    return std::move(found->shared);
  }

  // The link is resolved before the password is compared, so a missing or expired link gives 404
  // whatever password was sent.
  Result<std::string> Auth(const Ctx& ctx, const std::string& hash, const std::string& password) override {
    auto link = GetByHash(ctx, hash);
    if (!link) {
      // Passed on unwrapped to keep the 404; other failures get this operation's context added.
      if (se::find_service_error(link.error())) return std::unexpected(link.error());
      return fail_wrap(link.error(), "shared_use_case useCase Auth GetByHash failed");
    }
    // A link without a password hash is refused before any comparison, so no password, not even an
    // empty one, yields a token for it.
    if (link->PasswordHash.empty() || !::manager::internal::helpers::CheckPassword(link->PasswordHash, password)) {
      se::ValidationErrorField f;
      f.Namespace = "password";
      f.key = "unauthorized";
      auto e = se::ValidationError({{"password", f}});
      // Cleared so that the answer consists of the field error alone.
      e.Message = "";
      return std::unexpected(e.error());
    }
    // The token identifies the link by its Hash, not by module, owner, space and source.
    return jwt_->JWTCreateSharedToken({link->Hash});
  }

 private:
  // Builds a fresh record from key, request and snapshot without writing anything. The address is
  // left unset: Create generates one, Edit keeps the stored one and UpdateUrl replaces it.
  Result<models::Shared> serialize(const Ctx& ctx, const LinkKey& key, const LinkRequest& req,
                                   const UserAccessInfo& snapshot) {
    // Checked first, so a bad type costs neither hashing nor a query. Case matters: "unlimited"
    // passes, "Unlimited" does not.
    auto type = models::SharedType{req.shared_type}.Validate();
    if (!type) return std::unexpected(type.error());
    models::Shared s;
    if (req.password) {
      // Surrounding spaces are trimmed before hashing: " pw " is stored as the hash of "pw".
      // Without a password the hash stays empty.
      auto hash = ::manager::internal::helpers::HashPassword(::manager::internal::helpers::TrimSpace(*req.password));
      if (!hash) return std::unexpected(hash.error());
      s.PasswordHash = *hash;
    }
    auto datasets = repo_->GetDatasetsById(ctx, req.datasets);
    if (!datasets) return std::unexpected(datasets.error());
    s.OwnerId = key.owner_id;
    s.ModuleName = key.module;
    s.Space = key.space;
    s.SourceId = key.source_id;
    s.Type = *type;
    s.TimeLimitType = req.time_limit_type;
    s.TimeLimitNumber = req.time_limit_number;
    s.DatasetIds = std::move(*datasets);
    s.UserAccessInfo = snapshot;
    // Has to come last, since it works from the type and limit fields set above. It also refuses
    // bad limits, such as the unit "Days", which callers report as "serialize failed".
    return links_->UpdateSharedUntil(std::move(s));
  }

  // Takes the lookup's result unopened, so both source deletions share one handling of a failed
  // lookup. An empty list is a 400, not a silent success.
  Status delete_all(const Ctx& ctx, const Result<std::vector<models::Shared>>& list) {
    if (!list) return fail_wrap(list.error(), "shared_use_case useCase DeleteSource List failed");
    if (list->empty()) return std::unexpected(bad_request_plain("shared_use_case useCase DeleteSource List failed"));
    if (auto st = repo_->DeleteMany(ctx, *list); !st) {
      return std::unexpected(bad_request("shared_use_case useCase DeleteSource DeleteMany failed", st.error()));
    }
    return {};
  }

  std::shared_ptr<::db_connector::tx::Injector> tx_;
  std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt_;
  std::shared_ptr<repo::Repository> repo_;
  // Makes the addresses and does the time arithmetic; this class reads no clock itself.
  std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links_;
};

}  // namespace

::tools::remote::manager_client::ShareResponse ShareResponseOf(const models::Shared& s,
                                                               std::optional<std::int64_t> time_remain,
                                                               const UserAccessInfo& snapshot) {
  ::tools::remote::manager_client::ShareResponse r;
  r.space = s.Space;
  r.source_id = s.SourceId;
  r.hash = s.Hash;
  r.shared_type = s.Type.Value;
  r.time_limit_type = s.TimeLimitType;
  r.time_limit_number = s.TimeLimitNumber;
  // Depends on the moment of asking, so the caller works it out and passes it in.
  r.time_remain = time_remain;
  // The caller's snapshot, not the one stored in s.UserAccessInfo.
  r.user_access_info = snapshot;
  return r;
}

std::shared_ptr<Interface> NewUseCase(
    std::shared_ptr<::db_connector::tx::Injector> injector,
    std::shared_ptr<::manager::internal::tools::jwt_service::Service> jwt, std::shared_ptr<repo::Repository> repo,
    std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links) {
  return std::make_shared<useCase>(std::move(injector), std::move(jwt), std::move(repo), std::move(links));
}

}  // namespace manager::internal::use_cases::shared_use_case
