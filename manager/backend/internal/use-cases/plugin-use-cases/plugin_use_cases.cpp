/*
 * Serves plug-in requests by resolving a name to a plug-in and passing the call on to it. Calls
 * for one plug-in go through get, which consults the registry before the plug-in manager, while
 * List walks a registry page and leaves out plug-ins that fail. Calls about a stored data source
 * first pass source_fields, which checks the caller's right and decrypts the connection fields;
 * the plug-in is resolved only after that. RepairPluginStatuses stands apart from the class and
 * works on the registry and manager it is given.
 */
#include "manager/backend/internal/use-cases/plugin-use-cases/plugin_use_cases.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <spanstream>

#include <fmt/format.h>

#include "common/backend/service/ms_server.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::use_cases::plugin_use_cases {

using ::tools::platform::fail;
using ::tools::platform::fail_with;
using ::tools::platform::fail_wrap;
namespace se = ::tools::server_errors;

namespace {

// Keeps nothing between calls but its collaborators in d_.
class useCase final : public Interface {
 public:
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.plugins_repo);
    ::tools::di::NotNil(d_.plugins);
    ::tools::di::NotNil(d_.datasources);
    ::tools::di::NotNil(d_.datasource_service);
    ::tools::di::NotNil(d_.tmp_files);
    ::tools::di::NotNil(d_.access);
    // error is optional, unlike the collaborators above. The empty function put here lets the
    // methods call it unchecked; calling an unset std::function would throw.
    if (!d_.error) d_.error = [](const std::string&) {};
  }

  // The bool result has no room for a reason, so each failure goes to d_.error and the caller sees
  // plain false.
  bool CheckConnection(const Ctx& ctx, const std::string& name,
                       const std::vector<::service::FieldValue>& fields) override {
    auto point = get(ctx, name);
    if (!point) {
      d_.error("plugin_use_cases useCase CheckConnection Get failed: " + point.error().what());
      return false;
    }
    auto info = (*point)->Info(ctx);
    if (!info) {
      d_.error("plugin_use_cases useCase CheckConnection Info failed: " + info.error().what());
      return false;
    }
    // Only a plug-in whose Info lists handler 0 is asked to check. One that does not list it
    // counts as connected, whatever the fields hold.
    if (std::find(info->Handlers.begin(), info->Handlers.end(), 0) == info->Handlers.end()) return true;
    if (auto st = (*point)->CheckConnection(ctx, fields); !st) {
      d_.error("plugin_use_cases useCase CheckConnection CheckConnection failed: " + st.error().what());
      return false;
    }
    return true;
  }

  Result<std::pair<std::vector<::service::ResultDatasetList>, int64_t>> DatasetList(
      const Ctx& ctx, std::optional<std::uint64_t> source_id, const std::string& name,
      const std::vector<::service::FieldValue>& query_fields) override {
    // Done before the plug-in is resolved, so a caller without the read right is refused before
    // get runs. Without a source_id the fields are empty and the plug-in works from query_fields
    // alone.
    auto fields = source_fields(ctx, source_id, name, "DatasetList");
    if (!fields) return std::unexpected(fields.error());
    auto point = get(ctx, name);
    if (!point) return fail_wrap(point.error(), "plugin_use_cases useCase DatasetList Get failed");
    auto r = (*point)->DatasetList(ctx, d_.plugins->ConvertConnect(*fields), query_fields);
    if (!r) {
      // The wrapped copy is for the answer; the test below looks at the root message, which added
      // context does not change.
      auto e = r.error().wrap("plugin_use_cases useCase DatasetList DatasetList failed");
      // A plug-in without a dataset list (the SQL sources) answers its recovery error: the request's fault.
      if (r.error().root().message() == ::service::kPanicRecovery)
        return fail_with(se::BadRequest(fmt::format("plug-in {} offers no dataset list", name), e));
      return std::unexpected(e);
    }
    return std::make_pair(std::move(r->Rows), r->Total);
  }

  Result<::service::MsTransportInfoResponse> Get(const Ctx& ctx, const std::string& name) override {
    auto point = get(ctx, name);
    if (!point) return fail_wrap(point.error(), "plugin_use_cases useCase Get Get failed");
    auto info = (*point)->Info(ctx);
    if (!info) return fail_wrap(info.error(), "plugin_use_cases useCase Get Info failed");
    return info;
  }

  // Takes the same route as DatasetList, but every plug-in error is passed on wrapped, with none
  // turned into a bad request.
  Result<ColumnsResult> GetColumns(const Ctx& ctx, std::optional<std::uint64_t> source_id, const std::string& name,
                                   const std::vector<::service::FieldValue>& query_fields) override {
    auto fields = source_fields(ctx, source_id, name, "GetColumns");
    if (!fields) return std::unexpected(fields.error());
    auto point = get(ctx, name);
    if (!point) return fail_wrap(point.error(), "plugin_use_cases useCase GetColumns Get failed");
    auto r = (*point)->GetColumns(ctx, d_.plugins->ConvertConnect(*fields), query_fields);
    if (!r) return fail_wrap(r.error(), "plugin_use_cases useCase GetColumns GetColumns failed");
    return ColumnsResult{std::move(r->Columns), r->ProgressType};
  }

  Result<std::pair<std::vector<::service::MsTransportInfoResponse>, int64_t>> List(
      const Ctx& ctx, const repository::plugins_repo::ListParams& params) override {
    auto page = d_.plugins_repo->List(ctx, params);
    if (!page) return fail_wrap(page.error(), "plugin_use_cases useCase List List failed");
    std::vector<::service::MsTransportInfoResponse> out;
    for (const auto& row : page->first) {
      // The name comes from a registry row, so the checks of get are not needed and the manager is
      // asked directly.
      auto point = d_.plugins->Get(row.name);
      if (!point) {
        d_.error(fmt::format("plugin_use_cases useCase List Get {} failed: {}", row.name, point.error().what()));
        // One broken plug-in must not empty the whole page: it is reported and left out.
        continue;
      }
      auto info = (*point)->Info(ctx);
      if (!info) {
        d_.error(fmt::format("plugin_use_cases useCase List Info {} failed: {}", row.name, info.error().what()));
        continue;
      }
      // The registry's name replaces whatever the plug-in reports, because get looks plug-ins up
      // by that name.
      info->SysName = row.name;
      out.push_back(std::move(*info));
    }
    // The total is the registry's own and is not lowered for skipped plug-ins: a page of 3 rows
    // with one failing gives 2 entries and an unchanged total.
    return std::make_pair(std::move(out), page->second);
  }

  Result<UploadResult> Upload(const Ctx& ctx, const std::function<int(int fd)>& write) override {
    auto saved = d_.tmp_files->CreateTemp(ctx, "*", std::chrono::hours(12));
    if (!saved) return fail_wrap(saved.error(), "plugin_use_cases useCase Upload SaveTemp failed");
    // write reports failure by its returned errno value, not through the global errno. A
    // half-written file is deleted at once instead of staying for its 12 hours; if write answers
    // ENOSPC, the caller gets that error's text, and a failure of the deletion itself is ignored.
    if (int err = write(saved->file.fd()); err != 0) {
      (void)d_.tmp_files->DeleteRelative(ctx, saved->name);
      return fail(fmt::format("plugin_use_cases useCase Upload SaveTemp failed: {}", std::strerror(err)));
    }
    return UploadResult{d_.tmp_files->RelativeToAbsolutePath(saved->name)};
  }

 private:
  // The plug-in of a name from the request: only a registered plug-in is started. A name no plug-in can
  // have ("..", a slash, ...) names nothing on this path: 404.
  Result<std::shared_ptr<tools::ms_manager::MsPoint>> get(const Ctx& ctx, const std::string& name) {
    // Checked first, so a malformed name reaches neither the registry nor the plug-in manager.
    if (!services::ms_manager_service::ValidPluginName(name)) return fail_with(se::NotFound("plugin not found"));
    auto row = d_.plugins_repo->GetByFilename(ctx, name);
    if (!row) return std::unexpected(row.error());
    // A well-formed name without a registry row is an ordinary failure, not the 404 above. {:?}
    // prints the name quoted and escaped.
    if (!*row) return fail(fmt::format("plug-in {:?} is not installed", name));
    return d_.plugins->Get(name);
  }

  // The decrypted fields of the data source (none without one), after the caller's read right was
  // checked. A source read by another plug-in than the one named is refused: its secrets go only to
  // its own plug-in.
  Result<std::vector<app_models::DatasourceField>> source_fields(const Ctx& ctx, std::optional<std::uint64_t> id,
                                                                 const std::string& name, const char* op) {
    // Tests whether an identifier was given, not its value: an id of 0 still goes through the
    // access check.
    if (!id) return std::vector<app_models::DatasourceField>{};
    namespace ars = ::manager::internal::services::access_rights_service;
    auto allowed = d_.access->HasAccessRights(
        ctx, ars::VerifyParams{.EntityType = ars::ar::kEntityDatasource, .EntityId = *id, .Right = 1});
    if (!allowed)
      return fail_wrap(allowed.error(), fmt::format("plugin_use_cases useCase {} HasAccessRights failed", op));
    if (!allowed->allowed) return fail_with(se::Forbidden("not enough access rights"));
    auto src = d_.datasources->GetByID(ctx, *id);
    if (!src) return fail_wrap(src.error(), fmt::format("plugin_use_cases useCase {} GetByID failed", op));
    // Compared before anything is decrypted, so a mismatch ends the call with the secrets still
    // encrypted.
    if (src->PluginName != name) {
      return fail_with(se::BadRequest(fmt::format(
          "plugin_use_cases useCase {} failed: the data source belongs to the plug-in {}", op, src->PluginName)));
    }
    // LoadEncryptedFields fills this working object, and only the decrypted list leaves the
    // method.
    auto work = services::datasource_service::FromModel(*src);
    if (auto st = d_.datasource_service->LoadEncryptedFields(ctx, work); !st) {
      return fail_wrap(st.error(), fmt::format("plugin_use_cases useCase {} LoadEncryptedFields failed", op));
    }
    auto plain = d_.datasource_service->DecryptFields(work.EncryptedFields);
    if (!plain) return fail_wrap(plain.error(), fmt::format("plugin_use_cases useCase {} DecryptFields failed", op));
    // A successful decryption may still hold no list; callers then get an empty one, the same as
    // without a data source.
    return plain->value_or(std::vector<app_models::DatasourceField>{});
  }

  Deps d_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

// Goes through the rows one by one. A plug-in that cannot be obtained only gets status false, and
// the loop goes on; a failed status write ends it at once, leaving earlier rows updated and later
// ones untouched.
Status RepairPluginStatuses(const Ctx& ctx, repository::plugins_repo::Repository& registry,
                            services::ms_manager_service::Interface& plugins,
                            const std::function<void(const std::string&)>& warn) {
  auto rows = registry.GetPlugins(ctx);
  if (!rows) return std::unexpected(rows.error().wrap("cmd - checkPlugins GetPlugins failed"));
  for (const auto& row : *rows) {
    bool status = true;
    if (auto st = plugins.Get(row.name); !st) {
      // warn may be empty here, since the constructor's default covers only the class.
      if (warn) warn("[checkPlugins] Plugin loading error: " + row.name);
      status = false;
    }
    if (auto st = registry.UpdateStatus(ctx, row.name, status); !st) {
      return std::unexpected(st.error().wrap("cmd - checkPlugins UpdateStatus failed"));
    }
  }
  return {};
}

}  // namespace manager::internal::use_cases::plugin_use_cases
