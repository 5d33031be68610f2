/*
 * Builds the dataset use case and provides the steps its operations share. The constructor checks
 * the dependencies once and fills in missing log functions, so later code uses them without
 * testing. The access and password helpers turn a refusal or failed lookup into an error, except
 * has_access, which hands a refusal back as a value. Work that need not delay the answer goes
 * through background, which logs its failures because the caller has already moved on.
 */
#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/helpers/text.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/use_case.hpp"

namespace manager::internal::use_cases::dataset_use_case {

namespace ars = services::access_rights_service;

// The 0x7f byte keeps a match from running across the end of the name and the start of the
// comment. Name "Ab" and comment "Cd" give "ab", the byte, then "cd", so a search for "bc" finds
// nothing.
std::string SearchText(const std::string& name, const std::string& comment) {
  std::string out = helpers::ToLower(name);
  out.push_back('\x7f');
  out += helpers::ToLower(comment);
  return out;
}

std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

useCase::useCase(Deps d) : d_(std::move(d)) {
  ::tools::di::NotNil(d_.users);
  ::tools::di::NotNil(d_.role_model);
  ::tools::di::NotNil(d_.access);
  ::tools::di::NotNil(d_.importer);
  ::tools::di::NotNil(d_.metadata);
  ::tools::di::NotNil(d_.cache);
  ::tools::di::NotNil(d_.injector);
  ::tools::di::NotNil(d_.extractor);
  ::tools::di::NotNil(d_.datasets);
  ::tools::di::NotNil(d_.rights_repo);
  ::tools::di::NotNil(d_.datasources);
  ::tools::di::NotNil(d_.columns);
  ::tools::di::NotNil(d_.datasource_service);
  ::tools::di::NotNil(d_.analytics);
  ::tools::di::NotNil(d_.clock);
  ::tools::di::NotNil(d_.schedules);
  ::tools::di::NotNil(d_.scheduler);
  ::tools::di::NotNil(d_.browsers);
  ::tools::di::NotNil(d_.column_producer);
  ::tools::di::NotNil(d_.dataset_producer);
  ::tools::di::NotNil(d_.plugins);
  ::tools::di::NotNil(d_.background);
  // The log functions are optional, and the methods call them without a test, so an unset one is
  // replaced by a function that does nothing.
  if (!d_.logs.info) d_.logs.info = [](const std::string&) {};
  if (!d_.logs.error) d_.logs.error = [](const std::string&) {};
}

// Needs the change role and the edit right on both datasets. It stops at the first refusal, and a
// failed lookup is returned as its own error rather than as a refusal.
Status useCase::checkAccess(const UserContext& uc, std::uint64_t a, std::uint64_t b) {
  if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskChange)) return forbidden("not enough role rights");
  bool allowed = true;
  for (std::uint64_t id : {a, b}) {
    auto has =
        d_.access->HasAccessRights(uc, {.EntityType = ar::kEntityDataset, .EntityId = id, .Right = ar::kAccessEdit});
    if (!has) return fail(has.error(), "checkAccess", "HasAccessRights");
    if (!has->allowed) {
      allowed = false;
      break;
    }
  }
  if (!allowed) return forbidden("not enough access rights");
  return {};
}

// The list names the relations to load with the dataset; code that needs another one has to add it
// here.
Result<models::Dataset> useCase::getDatasetById(const Ctx& ctx, std::uint64_t id) {
  auto d = d_.datasets->GetWithPreloads(ctx, id, {"DatasetLock", "Owner", "Columns", "Fields", "Local", "Datasource"});
  if (!d) return fail(d.error(), "getDatasetById", "First");
  return d;
}

// Fills in the datasource for the answer if the dataset has one. A failed read is logged under the
// caller's op and leaves Datasource as it was, so it does not fail the operation.
void useCase::attachDatasource(const Ctx& ctx, models::Dataset& dataset, const char* op) {
  if (!dataset.DatasourceId) return;
  auto source = d_.datasources->GetByID(ctx, *dataset.DatasourceId);
  if (!source) {
    d_.logs.error(fmt::format("dataset_use_case useCase {} GetByID failed: {}", op, source.error().what()));
    return;
  }
  dataset.Datasource = std::move(*source);
}

// Has to run again before saving whenever the name or comment changes, or the search text goes
// stale.
void useCase::createSearchField(models::Dataset& dataset) {
  dataset.Search = SearchText(dataset.Name, dataset.Comment);
}

// A refusal is not an error here: callers must test allowed themselves, and can also read the
// level.
Result<ars::HasAccess> useCase::has_access(const UserContext& uc, std::uint64_t id, ar::AccessRight level,
                                           const char* op) {
  auto has = d_.access->HasAccessRights(uc, {.EntityType = ar::kEntityDataset, .EntityId = id, .Right = level});
  if (!has) return fail(has.error(), op, "HasAccessRights");
  return has;
}

Status useCase::check_password(const UserContext& uc, const std::string& password, const char* op) {
  const auto* info = uc.CurrentUserInfo();
  if (!info || !info->user_id) return forbidden("");
  auto user = d_.users->GetById(uc, *info->user_id);
  if (!user) return fail(user.error(), op, "GetById");
  // A user with no stored hash gets the same answer as a wrong password, and CheckPassword is not
  // called for them.
  if (user->PasswordHash.empty() || !helpers::CheckPassword(user->PasswordHash, password))
    return bad_request("wrong credentials");
  return {};
}

// Queues fn and returns without waiting. If the queue is full, the job is dropped and only a log
// line remains. Exceptions are caught inside the job so that none reaches the thread running it.
void useCase::background(const char* what, std::function<void()> fn) {
  // The log function and the name are copied into the job, so the wrapper does not depend on the
  // caller's pointer.
  auto error = d_.logs.error;
  std::string name = what;
  bool queued = d_.background->try_submit([fn = std::move(fn), error, name]() {
    try {
      fn();
    } catch (const std::exception& e) {
      error(fmt::format("dataset_use_case useCase {} failed: {}", name, e.what()));
    } catch (...) {
      error(fmt::format("dataset_use_case useCase {} failed", name));
    }
  });
  if (!queued) d_.logs.error(fmt::format("dataset_use_case useCase {} failed: the background queue is full", what));
}

void useCase::audit(const UserContext& uc, const std::string& action, std::uint64_t id, const std::string& name) {
  // Audit records of deletions and reloads are written only when the request carries its audit logger.
  const auto* v = uc.TryGetUserLogger();
  if (!v) return;
  // The logger is copied because the job may run after the request that carries it has ended.
  background("audit", [log = *v, action, id, name]() {
    log.Log(action, {{"id", std::to_string(id)}, {"name", name}});
  });
}

}  // namespace manager::internal::use_cases::dataset_use_case
