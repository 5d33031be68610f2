/*
 * Carries out the requests on components, joining access checks, package validation, database
 * rows, cloud files and audit records. A package travels in two steps: Upload parks it in
 * temporary storage and returns its relative name, then Create or Update receives that name as
 * StoragePath, validates the file, copies it to the cloud and writes the row last. If that write
 * fails, the new cloud files are removed again. Clean-up and audit after a successful change go
 * through background(), whose pending count WaitBackground and the destructor watch. Failures to
 * load owners or to reach the file name cache are logged and do not fail the request.
 */
#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"

#include <algorithm>
#include <cstring>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/confine.hpp"
#include "common/backend/tools/platform/ascii.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/use_case_impl.hpp"

namespace dashboard::internal::use_cases::component_use_case {

namespace se = ::tools::server_errors;
namespace ars = services::access_rights_service;
namespace cs = services::component_service;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;
using ::tools::user_context::UserLogger;

UseCaseImpl::UseCaseImpl(Deps d)
    : rights_(::tools::di::NotNil(std::move(d.rights))),
      roles_(::tools::di::NotNil(std::move(d.roles))),
      components_(::tools::di::NotNil(std::move(d.components))),
      tmp_(::tools::di::NotNil(std::move(d.tmp))),
      injector_(::tools::di::NotNil(std::move(d.injector))),
      service_(::tools::di::NotNil(std::move(d.service))),
      cache_(::tools::di::NotNil(std::move(d.cache))),
      background_(::tools::di::NotNil(std::move(d.background))),
      log_(::tools::di::NotNil(std::move(d.log))),
      settings_(std::move(d.settings)) {}

// Background tasks hold a raw this, so destruction gives them up to ten seconds to end.
UseCaseImpl::~UseCaseImpl() { (void)WaitBackground(std::chrono::seconds(10)); }

// Get, Create, Update and Delete begin with this check, so a user without the role is refused
// before a component is looked up.
Status UseCaseImpl::role_check(const UserContext& uc) const {
  if (!roles_->HasRoleAccess(uc.CurrentUserInfo(), services::role_model_service::kComponents)) {
    return std::unexpected(se::Forbidden("not enough role rights").error());
  }
  return {};
}

// A context without user info counts as an ordinary user.
bool UseCaseImpl::is_super(const UserContext& uc) {
  const auto* u = uc.CurrentUserInfo();
  return u && u->is_super_user;
}

// Built from an empty context instead of the request's, so clean-up can go on after the request
// has ended. Each call starts a new timeout, which gives two deletions in one task the full bound
// each.
Ctx UseCaseImpl::fresh_ctx() const { return Ctx().with_timeout(settings_.cleanup_timeout); }

// The task is counted before it is submitted; counting inside the task would let WaitBackground
// see zero while work is still queued. Tasks must own what they use, since the request may be over
// when they run.
void UseCaseImpl::background(std::function<void()> task) {
  {
    std::lock_guard l(pending_m_);
    ++pending_;
  }
  auto run = [this, task = std::move(task)]() mutable {
    // A standard exception is logged here, so the count below still goes down and a waiter is not
    // held up until its bound.
    try {
      task();
    } catch (const std::exception& e) {
      log_->errorf("component_use_case useCase background task failed: {}", e.what());
    }
    // The notification is sent under the lock, so a waiter, possibly the destructor, cannot go on
    // before notify_all has returned.
    std::lock_guard l(pending_m_);
    if (--pending_ == 0) pending_cv_.notify_all();
  };
  // Shared ownership keeps the task available for the direct call when try_submit refuses it. It
  // then runs on the caller's thread: the request takes longer, but the clean-up and the audit
  // record are not lost.
  auto shared = std::make_shared<decltype(run)>(std::move(run));
  if (!background_->try_submit([shared] { (*shared)(); })) (*shared)();
}

// Returns false when the bound passes with tasks still pending; it does not cancel them.
bool UseCaseImpl::WaitBackground(std::chrono::milliseconds bound) {
  std::unique_lock l(pending_m_);
  return pending_cv_.wait_for(l, bound, [this] { return pending_ == 0; });
}

// Both arguments are taken by value because the task outlives the call. A failed deletion only
// reaches the log, with message telling which operation left the files behind.
void UseCaseImpl::delete_files(std::vector<models::Component> components, std::string message) {
  background([this, components = std::move(components), message = std::move(message)] {
    if (auto st = service_->DeleteFromCloud(fresh_ctx(), components); !st)
      log_->errorf("{}: {}", message, st.error().what());
  });
}

// The relative path comes from the request, so it is resolved against the temporary root through
// Confine, and a refusal is answered as a bad request.
Result<std::string> UseCaseImpl::package_path(const std::string& relative) const {
  auto full = ::tools::fsutil::Confine(tmp_->root(), relative);
  if (!full) return std::unexpected(se::BadRequest("Cannot validate zip-component", full.error()).error());
  return *full;
}

// Upload has its own check, but Create and Update get just a path from the client, so the file is
// validated again here. The configuration returned by this check is the one stored in the row.
Result<cs::ComponentConfig> UseCaseImpl::check_package(const std::string& full_path) const {
  auto config = cs::ValidateZipPath(full_path, log_, settings_.max_config_bytes);
  if (!config) return std::unexpected(se::BadRequest("Cannot validate zip-component", config.error()).error());
  return config;
}

// Filters both lists in place and in parallel. Each task has its own vector, so no lock is needed,
// and the pointers stay valid because the wait returns only after both tasks have ended.
Status UseCaseImpl::filter_rights(const UserContext& uc, std::vector<models::UsersRights>& users,
                                  std::vector<models::GroupsRights>& groups) {
  return ::dashboard::internal::tools::WaitFirstError(
      uc, {rights_->FilterUsers(uc, &users), rights_->FilterGroups(uc, &groups)});
}

// Prepares the audit record while the request is alive and returns a function that writes it
// later, holding copies of the logger and the rows. Without a logger it returns a function that
// does nothing, so callers need no test. The action is kept as a pointer and must outlive the
// task; the callers pass literals.
std::function<void()> UseCaseImpl::audit(const UserContext& uc, const char* action,
                                         std::vector<models::Component> rows) {
  const UserLogger* found = uc.TryGetUserLogger();
  if (!found) return [] {};
  return [logger = *found, action, rows = std::move(rows)] {
    for (const auto& c : rows) logger.Log(action, {{"id", std::to_string(c.id)}, {"name", c.name}});
  };
}

// ---- Get

Result<models::ComponentWithRights> UseCaseImpl::Get(const UserContext& uc, std::uint64_t id) {
  KV_CHECK(role_check(uc));
  // A check that could not be made is an internal failure, while a check that says no is
  // Forbidden; the two must stay apart.
  auto has = rights_->HasAccessRights(uc, {.Entity = ars::kEntityComponent, .EntityID = id, .Right = ars::kAccessRead});
  if (!has) return fail_wrap(has.error(), "component_use_case useCase Get HasAccessRights failed");
  if (!has->allowed) return std::unexpected(se::Forbidden("").error());
  auto c = KV_TRY(service_->Get(uc, id));
  // The owner is an addition to the answer: if it cannot be loaded, the component is returned
  // without it.
  if (auto owner = service_->LoadOwner(uc, c)) {
    c.owner = std::move(*owner);
  } else {
    log_->errorf("component_use_case useCase Get LoadOwner failed: {}", owner.error().what());
  }
  auto level = rights_->GetAccessRight(uc, {.Entity = ars::kEntityComponent, .EntityID = id});
  if (!level) return fail_wrap(level.error(), "component_use_case useCase Get GetAccessRight failed");
  c.access_right = *level;
  // The two loads write to different fields of c, and both have ended when the wait returns, so c
  // can be returned even after an error.
  if (auto st = ::dashboard::internal::tools::WaitFirstError(
          uc, {rights_->LoadGroups(uc, &*c.groups), rights_->LoadUsers(uc, &*c.users)});
      !st) {
    log_->errorf("component_use_case useCase Get LoadUsers/Groups failed: {}", st.error().what());
  }
  return c;
}

// ---- List

Result<ListResponse> UseCaseImpl::List(const UserContext& uc, const ListParams& p) {
  repository::db::ComponentListParams q;
  q.IncludeIDs = p.IncludeIDs;
  q.Search = p.Search;
  q.OrderBy = p.OrderBy;
  q.OrderDirection = p.OrderDirection;
  // A superuser gets no extra condition. Others see the components they may read, plus the default
  // ones, which need no grant of their own.
  if (!is_super(uc)) {
    q.SubQuery =
        ::db_connector::Query()
            .where(rights_->QueryAccessRights(uc, {.Entity = ars::kEntityComponent, .Right = ars::kAccessRead}))
            .or_where("is_default_component = true");
  }
  // The page and its count in one statement.
  auto page = components_->ListPage(uc, q, p.Limit, p.Offset);
  if (!page) return fail_wrap(page.error(), "component_use_case useCase List ListPage failed");
  // Collecting the page's ids lets one call fetch the access levels of all its rows.
  std::vector<std::uint64_t> ids;
  ids.reserve(page->rows.size());
  for (const auto& r : page->rows) ids.push_back(r.id);
  auto levels = rights_->GetAccessRightsMap(uc, {.Entity = ars::kEntityComponent, .EntityIDs = ids});
  if (!levels) return fail_wrap(levels.error(), "component_use_case useCase List GetAccessRightsMap failed");
  ListResponse out;
  out.Total = page->total;
  out.Components.reserve(page->rows.size());
  for (auto& r : page->rows) {
    models::ComponentWithRights c;
    // Only the base part is moved, and r is spent afterwards, so the lookup below uses c.id.
    static_cast<models::Component&>(c) = std::move(r);
    auto it = levels->find(c.id);
    // A row without an entry in the map is listed with level 0 instead of being dropped.
    c.access_right = it == levels->end() ? 0 : it->second;
    out.Components.push_back(std::move(c));
  }
  if (auto st = service_->LoadOwners(uc, out.Owners, out.Components); !st) {
    log_->errorf("component_use_case useCase List LoadOwners failed: {}", st.error().what());
  }
  return out;
}

// ---- Upload

Result<ResponseUpload> UseCaseImpl::Upload(const UserContext& uc, const RequestUpload& req) {
  auto temp = tmp_->CreateTemp(uc, "*", settings_.tmp_lifetime);
  if (!temp) return fail_wrap(temp.error(), "component_use_case useCase Upload SaveTemp failed");
  // The name is copied out because the clean-up, the cache entry and the answer all need it after
  // the file handle is given up.
  const std::string name = temp->name;
  // Removes the parked file when writing or validation fails. A failed removal is only logged, so
  // the client gets the original error.
  auto drop = [&] {
    if (auto st = tmp_->DeleteRelative(uc, name); !st) {
      log_->errorf("component_use_case useCase Upload DeleteRelative failed: {}", st.error().what());
    }
  };
  // Write reports an errno value, with 0 for success. A request without a writer is treated as
  // EINVAL and takes the same path as a failed write.
  if (int e = req.Write ? req.Write(temp->file.fd()) : EINVAL; e != 0) {
    drop();
    return fail_wrap(Error(std::strerror(e)), "component_use_case useCase Upload SaveTemp failed");
  }
  // Gives up the open file before the package is read again by its path.
  temp->file = ::tools::fsutil::File();
  // The package is checked from the parked file, so a large upload never passes through memory.
  auto config = cs::ValidateZipFileAt(tmp_->RelativeToAbsolutePath(name), settings_.max_config_bytes);
  if (!config) {
    drop();
    return std::unexpected(se::BadRequest("", config.error()).error());
  }
  // The entry has the same lifetime as the parked file and uses its name as the key, which Create
  // and Update look up through StoragePath. Both have a fallback, so a cache failure does not fail
  // the upload.
  if (auto st = cache_->SetTmpOriginalFilename(uc, name, req.FileName, settings_.tmp_lifetime); !st) {
    log_->errorf("component_use_case useCase Upload SetTmpOriginalFilename failed: {}", st.error().what());
  }
  return ResponseUpload{.Label = config->Label, .Path = name};
}

// ---- Create

Result<models::ComponentWithRights> UseCaseImpl::Create(const UserContext& uc, const RequestCreate& req) {
  KV_CHECK(role_check(uc));
  // Copies, because filtering edits the lists in place and the request is const. The filtered
  // lists are the ones stored and returned.
  auto users = req.Users;
  auto groups = req.Groups;
  if (auto st = filter_rights(uc, users, groups); !st) {
    return fail_wrap(st.error(), "component_use_case useCase Create FilterUsers/Groups failed");
  }
  // The path and the package are checked before the upload, so a bad package leaves nothing in the
  // cloud to clean up.
  const std::string full = KV_TRY(package_path(req.StoragePath));
  auto config = KV_TRY(check_package(full));
  auto stored = service_->UploadToCloud(uc, full);
  if (!stored) return fail_wrap(stored.error(), "component_use_case useCase Create UploadToCloud failed");

  models::Component c;
  c.name = req.Name;
  c.path = stored->UploadedPath;
  c.zip_path = stored->UploadedZipPath;
  c.config = cs::ToModel(config);
  if (const auto* u = uc.CurrentUserInfo(); u && u->user_id) c.owner_id = *u->user_id;
  // Without a cached name the file name is built from the component's name: "My Map" becomes
  // "my_map".
  if (auto cached = cache_->GetTmpOriginalFilename(uc, req.StoragePath)) {
    c.file_name = *cached;
  } else {
    log_->warnf("Cant get cached filename from redis: {}", cached.error().what());
    c.file_name = ::db_connector::to_lower(req.Name);
    std::replace(c.file_name.begin(), c.file_name.end(), ' ', '_');
  }
  // The cloud copy already exists here, and without a row nothing would refer to it, so its files
  // are removed in the background. The parked file is left in place.
  if (auto st = service_->Create(uc, c, users, groups); !st) {
    delete_files({c}, "component_use_case useCase Create DeleteFromCloud failed");
    return std::unexpected(st.error());
  }
  // Copied for the task below, which may run after req is gone.
  const std::string parked = req.StoragePath;
  // The parked file goes before the audit record is written.
  background([this, parked, record = audit(uc, "ComponentCreate", {c})] {
    if (auto st = tmp_->DeleteRelative(fresh_ctx(), parked); !st) {
      log_->errorf("component_use_case useCase Create DeleteRelative failed: {}", st.error().what());
    }
    record();
  });
  models::ComponentWithRights out;
  static_cast<models::Component&>(out) = c;
  out.users = std::move(users);
  out.groups = std::move(groups);
  // The creator is given full access in the answer without another rights lookup.
  out.access_right = ars::kAccessFull;
  return out;
}

// ---- Update

Result<models::ComponentWithRights> UseCaseImpl::Update(const UserContext& uc, std::uint64_t id,
                                                        const RequestUpdate& req) {
  KV_CHECK(role_check(uc));
  auto has = rights_->HasAccessRights(uc, {.Entity = ars::kEntityComponent, .EntityID = id, .Right = ars::kAccessEdit});
  if (!has) return fail_wrap(has.error(), "component_use_case useCase Update HasAccessRights failed");
  if (!has->allowed) return std::unexpected(se::Forbidden("").error());
  // This level decides below whether the rights lists are filtered, and it is also the level
  // returned to the caller.
  const auto level = has->level;
  auto found = components_->GetByID(uc, id);
  if (!found) {
    // A service error passes through unchanged to keep its own meaning for the client; other
    // errors get the context of this call.
    if (se::find_service_error(found.error())) return std::unexpected(found.error());
    return fail_wrap(found.error(), "component_use_case useCase Update GetByID failed");
  }
  models::Component c = std::move(*found);
  if (c.is_default_component && !is_super(uc)) {
    return std::unexpected(se::Forbidden("only superuser can change default component").error());
  }
  // This holds for superusers too: a default component accepts no grants, even when the same
  // request would replace its package.
  if (c.is_default_component && (!req.Users.empty() || !req.Groups.empty())) {
    return std::unexpected(se::BadRequest("rights can be granted only to not default component").error());
  }
  // Taken before c is changed, because the old paths are needed to delete the replaced files after
  // the update.
  const models::Component previous = c;
  // A client that keeps the package sends back the stored path; a different path names a parked
  // upload.
  const bool new_package = req.StoragePath != c.path;
  if (new_package) {
    const std::string full = KV_TRY(package_path(req.StoragePath));
    auto config = KV_TRY(check_package(full));
    // A version that cannot be parsed counts as 0.0.0 on either side, so a stored "1.7" is
    // compared as 0.0.0.
    const auto old_v =
        ::dashboard::internal::tools::GetVersion(c.config.version).value_or(::dashboard::internal::tools::Version{});
    const auto new_v =
        ::dashboard::internal::tools::GetVersion(config.Version).value_or(::dashboard::internal::tools::Version{});
    // Checked before the upload, so a refused version leaves no files in the cloud.
    KV_CHECK(cs::ValidateVersionsOnUpdate(old_v, new_v));
    auto stored = service_->UploadToCloud(uc, full);
    if (!stored) return fail_wrap(stored.error(), "component_use_case useCase Update UploadToCloud failed");
    c.path = stored->UploadedPath;
    c.zip_path = stored->UploadedZipPath;
    c.config = cs::ToModel(config);
    // With its own package the component stops being a default one, so the flag and the reference
    // are cleared together.
    c.is_default_component = false;
    c.default_component_ref.reset();
    if (auto cached = cache_->GetTmpOriginalFilename(uc, req.StoragePath)) {
      c.file_name = *cached;
    } else {
      log_->errorf("component_use_case useCase Update GetTmpOriginalFilename failed: {}", cached.error().what());
      // Unlike Create, a missing cache entry leaves the file name empty, so the old package's name
      // is not kept for the new one.
      c.file_name.clear();
    }
  }
  auto users = req.Users;
  auto groups = req.Groups;
  const bool full_access = level >= ars::kAccessFull;
  // With edit access only, the lists stay as sent, and the service learns from full_access that
  // the caller lacks full rights.
  if (full_access) {
    if (auto st = filter_rights(uc, users, groups); !st) {
      return fail_wrap(st.error(), "component_use_case useCase Update FilterUsers/Groups failed");
    }
  }
  // Keeps the new paths apart from c, which is handed to the service, so a failed update can still
  // delete what was uploaded.
  const models::Component uploaded = c;
  cs::UpdateData data{.Name = req.Name,
                      .Path = c.path,
                      .ZipPath = c.zip_path,
                      .Config = c.config,
                      .IsDefaultComponent = c.is_default_component,
                      .DefaultComponentRef = c.default_component_ref,
                      .Users = users,
                      .Groups = groups};
  if (auto st = service_->Update(uc, c, full_access, data); !st) {
    // Only for a new package: otherwise these paths belong to the files the stored row still uses,
    // and deleting them would break the component.
    if (new_package) delete_files({uploaded}, "component_use_case useCase Update DeleteFromCloud failed");
    return std::unexpected(st.error());
  }
  models::ComponentWithRights out;
  if (auto owner = service_->LoadOwner(uc, c)) {
    out.owner = std::move(*owner);
  } else {
    log_->errorf("component_use_case useCase Update LoadOwner failed: {}", owner.error().what());
  }
  // The parked file, then the previous package's files, then the audit record.
  background([this, new_package, parked = req.StoragePath, previous, record = audit(uc, "ComponentEdit", {c})] {
    // This runs after the update has succeeded, so the old files go only once the row has its new
    // paths. Each failure is logged on its own and does not stop the next step or the audit
    // record.
    if (new_package) {
      if (auto st = tmp_->DeleteRelative(fresh_ctx(), parked); !st) {
        log_->errorf("component_use_case useCase Update DeleteRelative failed: {}", st.error().what());
      }
      if (auto st = service_->DeleteFromCloud(fresh_ctx(), {previous}); !st) {
        log_->errorf("component_use_case useCase Update DeleteFromCloud failed: {}", st.error().what());
      }
    }
    record();
  });
  static_cast<models::Component&>(out) = c;
  out.users = std::move(users);
  out.groups = std::move(groups);
  // The level comes from the check at the start and is not read again after the rights were
  // updated.
  out.access_right = level;
  return out;
}

// ---- Delete

Status UseCaseImpl::Delete(const UserContext& uc, const std::vector<std::uint64_t>& ids) {
  KV_CHECK(role_check(uc));
  // The whole request is refused if the ids include a default component and the user is not a
  // superuser; nothing is deleted in part.
  auto has_default = components_->ContainsDefaultComponent(uc, ids);
  if (!has_default)
    return fail_wrap(has_default.error(), "component_use_case useCase Delete ContainsDefaultComponent failed");
  if (*has_default && !is_super(uc)) {
    return std::unexpected(se::Forbidden("only superuser can delete default components").error());
  }
  // Full access is needed on every id given, so one missing right refuses them all.
  auto all =
      rights_->HasAllAccessRights(uc, {.Entity = ars::kEntityComponent, .EntityIDs = ids, .Right = ars::kAccessFull});
  if (!all) return fail_wrap(all.error(), "component_use_case useCase Delete HasAllAccessRights failed");
  if (!*all) return std::unexpected(se::Forbidden("no access rights").error());
  std::vector<models::Component> deleted;
  KV_CHECK(injector_->Transaction(uc, [&](const Ctx& tx) -> Status {
    // Ties the user's context to the transaction's, so the calls below run inside the transaction
    // and still know the user.
    const auto tuc = UserContext::New(tx, {::tools::user_context::WithParent(uc)});
    repository::db::ComponentListParams q;
    q.IncludeIDs = ids;
    // Read in the same transaction as the deletion, because the paths and names are needed after
    // the rows are gone. No limit is set, so all the ids are covered.
    auto rows = components_->List(tuc, q, std::nullopt, std::nullopt);
    if (!rows) return fail_wrap(rows.error(), "component_use_case useCase Delete List failed");
    if (auto st = service_->Delete(tuc, *rows); !st)
      return fail_wrap(st.error(), "component_use_case useCase Delete Delete failed");
    // Filled only after the service has deleted the rows. If the transaction fails, the method
    // returns before the background task is created, and the package files stay.
    deleted = std::move(*rows);
    return {};
  }));
  // The package files in one request, then one audit record per deleted component, in the order read.
  background([this, deleted, record = audit(uc, "ComponentDelete", deleted)] {
    // Ids that match no row leave the list empty; the cloud request is then skipped and the audit
    // loop writes nothing.
    if (!deleted.empty()) {
      if (auto st = service_->DeleteFromCloud(fresh_ctx(), deleted); !st) {
        log_->errorf("component_use_case useCase Delete DeleteFromCloud failed: {}", st.error().what());
      }
    }
    record();
  });
  return {};
}

std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<UseCaseImpl>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::component_use_case
