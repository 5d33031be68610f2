// The system components: packages of the system components folder installed, updated in place and
// restored as components of the library.
#include <filesystem>

#include "common/backend/tools/platform/ascii.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/use_case_impl.hpp"

namespace dashboard::internal::use_cases::component_use_case {

namespace cs = services::component_service;
namespace dt = ::dashboard::internal::tools;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

namespace {

// Text that does not parse as a version becomes the default Version, so an unreadable version goes
// on to the version check as that default value instead of ending the update with a parse error.
dt::Version version_of(const std::string& text) { return dt::GetVersion(text).value_or(dt::Version{}); }

}  // namespace

// Picks a base name, with a label preferred over the key, and lets GetUniqueName try candidates
// until the lookup reports one as free. A package without labels is named after its key.
Result<std::string> UseCaseImpl::default_name(const UserContext& uc, const std::string& key,
                                              const cs::ComponentConfig& config) {
  std::string base = key;
  if (auto it = config.Label.find("ru"); it != config.Label.end()) {
    base = it->second;
  } else if (!config.Label.empty()) {
    // The labels in their key order: the first whose key is "ru" in any case, else the last one.
    const std::string* chosen = nullptr;
    // Runs only when no label has the exact key "ru". Labels {"RU", "en"} give the value of "RU";
    // labels {"de", "en"} give the value of "en". The map is not empty here, so chosen is set
    // before it is dereferenced.
    for (const auto& [k, v] : config.Label) {
      if (::tools::platform::iequals_ascii(k, "ru")) {
        chosen = &v;
        break;
      }
      chosen = &v;
    }
    base = *chosen;
  }
  return dt::GetUniqueName(
      base,
      [&](const std::string& candidate) -> Result<bool> {
        auto taken = components_->AlreadyExists(uc, candidate, 0);
        // A failed lookup is returned as an error, so that it cannot pass for a free or a taken
        // name.
        if (!taken) return std::unexpected(taken.error());
        // The callback answers whether the candidate is free, the opposite of what AlreadyExists
        // reports. For base "Table" and k = 2 the suffix below gives "Table (2)".
        return !*taken;
      },
      [](int k) { return " (" + std::to_string(k) + ")"; });
}

// Installs a package as a new component. The package is validated before anything is uploaded, and
// the upload and the choice of name come before the transaction, which then holds just the two
// database writes.
Status UseCaseImpl::CreateDefaultComponent(const UserContext& uc, const std::string& path) {
  auto config = cs::ValidateZipPath(path, log_, settings_.max_config_bytes);
  if (!config)
    return fail_wrap(config.error(), "component_use_case useCase CreateDefaultComponent ValidateZipPath failed");
  const std::string key = cs::GetComponentKeyFromZip(path);
  auto stored = service_->UploadToCloud(uc, path);
  if (!stored)
    return fail_wrap(stored.error(), "component_use_case useCase CreateDefaultComponent UploadToCloud failed");
  auto name = default_name(uc, key, *config);
  if (!name)
    return fail_wrap(name.error(), "component_use_case useCase CreateDefaultComponent getDefaultComponentName failed");
  models::Component c;
  c.name = *name;
  c.path = stored->UploadedPath;
  c.zip_path = stored->UploadedZipPath;
  // Keeps the last part of the path alone: "/system/table.zip" is stored as "table.zip".
  c.file_name = std::filesystem::path(path).filename().string();
  c.config = cs::ToModel(*config);
  c.is_default_component = true;
  c.default_component_ref = key;
  return injector_->Transaction(uc, [&](const Ctx& tx) -> Status {
    // Both writes must receive tuc, which is built on tx with uc as its parent. Passing uc instead
    // would leave the transaction's context out of them.
    const auto tuc = UserContext::New(tx, {::tools::user_context::WithParent(uc)});
    // The reference for key is created before the component that names it in
    // default_component_ref. An error from either write is returned out of the transaction
    // callback.
    if (auto st = components_->CreateDefaultComponentRef(tuc, key); !st) {
      return fail_wrap(st.error(),
                       "component_use_case useCase CreateDefaultComponent CreateDefaultComponentRef failed");
    }
    if (auto st = service_->Create(tuc, c, {}, {}); !st) {
      return fail_wrap(st.error(), "component_use_case useCase CreateDefaultComponent Create failed");
    }
    return {};
  });
}

// Common part of both in-place updates; which files to delete is left to the caller. After the
// upload, previous holds the old component and uploaded the one with the new paths. An empty
// uploaded means that no new files were stored, be it through an early failure or an unchanged
// version.
Status UseCaseImpl::update_default(const UserContext& uc, models::Component& component, const std::string& path,
                                   UpdateDefaultComponentResult& out, models::Component& previous,
                                   std::optional<models::Component>& uploaded, bool from_major_zero) {
  auto config = cs::ValidateZipPath(path, log_, settings_.max_config_bytes);
  if (!config)
    return fail_wrap(config.error(), "component_use_case useCase UpdateDefaultComponent ValidateZipPath failed");
  out.OldVersion = version_of(component.config.version);
  out.NewVersion = version_of(config->Version);
  // The check runs before the upload, so a refused change of version stores no files.
  if (auto st = cs::ValidateVersionsOnUpdate(out.OldVersion, out.NewVersion, from_major_zero); !st) {
    return fail_wrap(st.error(), "component_use_case useCase UpdateDefaultComponent ValidateVersionsOnUpdate failed");
  }
  const std::string key = cs::GetComponentKeyFromZip(path);
  // An unchanged version, say 1.2.0 over 1.2.0, counts as success: component stays as it was, out
  // carries the two equal versions and uploaded stays empty.
  if (out.OldVersion.Equals(out.NewVersion)) {
    log_->infof("component_use_case useCase UpdateDefaultComponent {} version not changed, skipping update", key);
    return {};
  }
  auto stored = service_->UploadToCloud(uc, path);
  if (!stored)
    return fail_wrap(stored.error(), "component_use_case useCase UpdateDefaultComponent UploadToCloud failed");
  previous = component;
  models::Component next = component;
  next.path = stored->UploadedPath;
  next.zip_path = stored->UploadedZipPath;
  // Set before Update runs, so that a caller still learns the paths of the new files when Update
  // fails.
  uploaded = next;
  // The component keeps its current name; new labels in the package do not rename it.
  cs::UpdateData data{.Name = component.name,
                      .Path = next.path,
                      .ZipPath = next.zip_path,
                      .Config = cs::ToModel(*config),
                      .IsDefaultComponent = true,
                      .DefaultComponentRef = key};
  if (auto st = service_->Update(uc, next, false, data); !st) {
    return fail_wrap(st.error(), "component_use_case useCase UpdateDefaultComponent Update failed");
  }
  // The caller's component changes only after Update has succeeded. On an error it still has its
  // old paths.
  component = std::move(next);
  return {};
}

// Updates in place and, on success, deletes the replaced files in the background. Suits a caller
// whose update is final on return; one that may still roll back needs
// UpdateDefaultComponentKeepingFiles.
Result<UpdateDefaultComponentResult> UseCaseImpl::UpdateDefaultComponent(const UserContext& uc,
                                                                         models::Component& component,
                                                                         const std::string& path) {
  UpdateDefaultComponentResult out;
  models::Component previous;
  std::optional<models::Component> uploaded;
  // A failed update leaves the new files in the storage.
  KV_CHECK(update_default(uc, component, path, out, previous, uploaded));
  // With an unchanged version uploaded is empty and previous is still a blank component, so there
  // is nothing to delete.
  if (uploaded) clean_after_update(false, previous, component);
  return out;
}

// Handles files the other way round: a failure removes the new upload, while success leaves the
// old files in place and hands their paths to the caller. If the caller's own transaction rolls
// back later, the restored row still finds its files.
Result<UpdateDefaultComponentResult> UseCaseImpl::UpdateDefaultComponentKeepingFiles(const UserContext& uc,
                                                                                     models::Component& component,
                                                                                     const std::string& path,
                                                                                     bool from_major_zero) {
  UpdateDefaultComponentResult out;
  models::Component previous;
  std::optional<models::Component> uploaded;
  if (auto st = update_default(uc, component, path, out, previous, uploaded, from_major_zero); !st) {
    // No row refers to the new upload.
    if (uploaded) clean_after_update(true, previous, *uploaded);
    return std::unexpected(st.error());
  }
  // Replaced stays empty when the version was unchanged, as the current files are then still in
  // use.
  if (uploaded) out.Replaced = {previous.path, previous.zip_path};
  return out;
}

// Deletes whichever set of files lost: the new ones after a failure, the old ones after a success.
// Swapping the flag would delete files that a row still points to.
void UseCaseImpl::clean_after_update(bool failed, const models::Component& previous, const models::Component& updated) {
  models::Component gone = failed ? updated : previous;
  // The task may run after the caller has returned, so it captures a copy of the component and
  // takes a fresh context instead of the request's. Nobody waits for its result, hence an error is
  // only logged.
  background([this, gone] {
    if (auto st = service_->DeleteFromCloud(fresh_ctx(), {gone}); !st) {
      log_->errorf("component_use_case useCase cleanCloudStorageAfterUpdate DeleteFromCloud failed: {}",
                   st.error().what());
    }
  });
}

// Brings back the component of a system package. An id of 0 creates a new row; any other id turns
// that existing row into the system component.
Status UseCaseImpl::RestoreDefaultComponent(const UserContext& uc, const std::string& key, std::uint64_t id) {
  auto [path, missing] = cs::FindDefaultComponentFilePath(settings_.system_components, key);
  if (missing)
    return fail_wrap(*missing,
                     "component_use_case useCase RestoreDefaultComponent FindDefaultComponentFilePath failed");
  auto existing = components_->GetBySystemKey(uc, key);
  if (!existing)
    return fail_wrap(existing.error(), "component_use_case useCase RestoreDefaultComponent GetBySystemKey failed");
  // Restoring twice is harmless: if a component with this key exists, the call succeeds before
  // anything is validated or uploaded.
  if (*existing) {
    log_->infof("Default component {} exists", key);
    return {};
  }
  auto config = cs::ValidateZipPath(path, log_, settings_.max_config_bytes);
  if (!config)
    return fail_wrap(config.error(), "component_use_case useCase RestoreDefaultComponent ValidateZipPath failed");
  auto name = default_name(uc, key, *config);
  if (!name)
    return fail_wrap(name.error(), "component_use_case useCase RestoreDefaultComponent getDefaultComponentName failed");
  auto stored = service_->UploadToCloud(uc, path);
  if (!stored)
    return fail_wrap(stored.error(), "component_use_case useCase RestoreDefaultComponent UploadToCloud failed");
  if (id != 0) {
    auto found = components_->GetByID(uc, id);
    if (!found) {
      // A service error is returned unwrapped, so the caller gets it as it was raised; other
      // errors gain the context text.
      if (::tools::server_errors::find_service_error(found.error())) return std::unexpected(found.error());
      return fail_wrap(found.error(), "component_use_case useCase RestoreDefaultComponent GetByID failed");
    }
    const models::Component previous = *found;
    models::Component next = *found;
    next.path = stored->UploadedPath;
    next.zip_path = stored->UploadedZipPath;
    // Copied before Update receives next, so the cleanup below works with exactly the uploaded
    // paths.
    const models::Component uploaded = next;
    // The row keeps its own name; the name computed above serves the create path.
    cs::UpdateData data{.Name = next.name,
                        .Path = next.path,
                        .ZipPath = next.zip_path,
                        .Config = cs::ToModel(*config),
                        .IsDefaultComponent = true,
                        .DefaultComponentRef = key};
    auto st = service_->Update(uc, next, true, data);
    // Must come before the return on error, as both outcomes leave files to remove: the old ones
    // if st is good, the new ones if not.
    clean_after_update(!st, previous, uploaded);
    if (!st) return fail_wrap(st.error(), "component_use_case useCase RestoreDefaultComponent Update failed");
    return {};
  }
  models::Component c;
  c.name = *name;
  c.path = stored->UploadedPath;
  c.zip_path = stored->UploadedZipPath;
  c.config = cs::ToModel(*config);
  c.is_default_component = true;
  c.default_component_ref = key;
  if (auto st = service_->Create(uc, c, {}, {}); !st) {
    // No row was created for the upload, so its files are deleted before the error is returned.
    delete_files({c}, "component_use_case useCase RestoreDefaultComponent DeleteFromCloud failed");
    return fail_wrap(st.error(), "component_use_case useCase RestoreDefaultComponent Create failed");
  }
  return {};
}

}  // namespace dashboard::internal::use_cases::component_use_case
