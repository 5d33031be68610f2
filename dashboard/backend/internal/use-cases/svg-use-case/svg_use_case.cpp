/*
 * Keeps each SVG picture as a database row that points to a file in the storage. Upload writes the
 * bytes to a temporary file and answers its name; Create and Update take that name back, copy the
 * file to the storage through uploadStaticSVG and save the stored path in a transaction. Update
 * and Delete pass the paths no longer in use to after_answer, which deletes those files and writes
 * the audit records on the executor. The order matters throughout: a file is stored before a row
 * names it, and given up only after no row does.
 */
#include "dashboard/backend/internal/use-cases/svg-use-case/svg_use_case.hpp"

#include <cstring>
#include <filesystem>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace dashboard::internal::use_cases::svg_use_case {

namespace {

namespace se = ::tools::server_errors;
namespace rm = services::role_model_service;

// svg_path names no picture the upload parked: a name of another form (a path, another file of the
// folder) or one no longer there.
::tools::platform::Error svg_path_refused(const char* key) {
  // The key tells the two refusals apart: "svg_path" for a name of the wrong form, "exists" for a
  // well-formed name whose file is gone. The general message is set by hand after the field error
  // is built.
  auto e = se::ValidationError({{"svg_path", se::ValidationErrorField{"svg_path", key, ""}}});
  e.Message = "validation error";
  return e.error();
}
using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::user_context::UserLogger;

Error not_enough_rights() {
  return se::ServiceError(se::kForbidden, "Forbidden", "not enough role rights", 403).error();
}

using Named = std::vector<std::pair<std::uint64_t, std::string>>;

// Holds nothing but its dependencies, so no call leaves state behind for the next one; what links
// an Upload to a later Create is only the file name.
class useCase final : public Interface {
 public:
  // The checks read d_ and not d, which has been moved from by the time the body runs.
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.svgs);
    ::tools::di::NotNil(d_.service);
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.tmp);
    ::tools::di::NotNil(d_.storage);
    ::tools::di::NotNil(d_.role_model);
    ::tools::di::NotNil(d_.background);
    ::tools::di::NotNil(d_.log);
  }

  Result<models::Svg> Create(const UserContext& ctx, const RequestSVG& r) override {
    if (!allowed(ctx)) return std::unexpected(not_enough_rights());
    // The copy comes before the transaction because the row needs the stored path, and so the
    // transaction is not held open during a file transfer.
    auto stored = KV_TRY_WRAP(uploadStaticSVG(ctx, r.SvgPath), "svg_use_case useCase Create uploadStaticSVG failed");
    models::Svg svg;
    svg.name = r.Name;
    svg.area_values = r.AreaValues;
    svg.svg_path = stored;
    if (const auto* u = ctx.CurrentUserInfo()) svg.owner_id = u->user_id;
    auto st = d_.injector->Transaction(ctx, [&](const Ctx& tx) -> Status {
      // The repository gets a user context rebuilt on the transaction's context: with ctx itself
      // the write would not carry tx, and WithParent links it to the caller's user context.
      return d_.svgs->Create(UserContext::New(tx, {::tools::user_context::WithParent(ctx)}), svg);
    });
    if (!st) return std::unexpected(st.error().wrap("svg_use_case useCase Create Transaction failed"));
    // Nothing was replaced, so there are no paths to delete and only the audit record remains.
    after_answer(ctx, "SVGCreate", {}, {{svg.id, svg.name}});
    return svg;
  }

  Result<models::Svg> Update(const UserContext& ctx, std::uint64_t id, const RequestSVG& r) override {
    if (!allowed(ctx)) return std::unexpected(not_enough_rights());
    // The row is read first, so an unknown id fails before any file is copied, and the fields this
    // request does not set, such as the owner, keep their values.
    auto svg = KV_TRY_WRAP(d_.svgs->Get(ctx, id), "svg_use_case useCase Update Get failed");
    auto stored = KV_TRY_WRAP(uploadStaticSVG(ctx, r.SvgPath), "svg_use_case useCase Update uploadStaticSVG failed");
    // Taken before svg_path is overwritten two lines below; afterwards the path of the replaced
    // file would be lost.
    std::string old_path = svg.svg_path;
    svg.name = r.Name;
    svg.svg_path = stored;
    svg.area_values = r.AreaValues;
    auto st = d_.injector->Transaction(ctx, [&](const Ctx& tx) -> Status {
      return d_.svgs->Update(UserContext::New(tx, {::tools::user_context::WithParent(ctx)}), svg);
    });
    // A failed transaction returns before after_answer, so the old file, which the row still
    // names, is not deleted.
    if (!st) return std::unexpected(st.error().wrap("svg_use_case useCase Update Transaction failed"));
    after_answer(ctx, "SVGEdit", {old_path}, {{svg.id, svg.name}});
    return svg;
  }

  Status Delete(const UserContext& ctx, const Ids& ids) override {
    if (!allowed(ctx)) return std::unexpected(not_enough_rights());
    // The repository answers the rows it deleted; their paths and names are needed below and could
    // not be read any more. Ids it does not answer get neither a file deletion nor a record.
    auto deleted = KV_TRY_WRAP(d_.svgs->Delete(ctx, ids), "svg_use_case useCase Delete Delete failed");
    std::vector<std::string> paths;
    Named named;
    for (const auto& s : deleted) {
      paths.push_back(s.svg_path);
      named.emplace_back(s.id, s.name);
    }
    after_answer(ctx, "SVGDelete", std::move(paths), std::move(named));
    return {};
  }

  Result<models::Svg> Get(const UserContext& ctx, std::uint64_t id) override {
    return KV_TRY_WRAP(d_.svgs->Get(ctx, id), "svg_use_case useCase Get Get failed");
  }

  Result<ListResponse> List(const UserContext& ctx, const repository::db::SvgListParams& p) override {
    ListResponse out;
    out.SVGs = KV_TRY_WRAP(d_.svgs->List(ctx, p), "svg_use_case useCase List List failed");
    out.Total = KV_TRY_WRAP(d_.svgs->Count(ctx, p), "svg_use_case useCase List Count failed");
    // The owners are an extra: a failure is logged and the map cleared, so that a half-filled one
    // is not answered, while the pictures and the total still are.
    if (auto st = d_.service->LoadOwners(ctx, out.Owners, out.SVGs); !st) {
      d_.log->errorf("svg_use_case useCase List LoadOwners failed: {}", st.error().what());
      out.Owners.clear();
    }
    return out;
  }

  Result<std::string> Upload(const UserContext& ctx, const RequestUpload& r) override {
    if (!allowed(ctx)) return std::unexpected(not_enough_rights());
    auto t = KV_TRY_WRAP(d_.tmp->CreateTemp(ctx, repository::kSvgUploadPattern, d_.upload_lifetime),
                         "svg_use_case useCase Upload SaveTemp failed");
    // Write answers 0 or an errno, kept in written until the file is closed, so the descriptor is
    // released on the failure path too. A failed close is only logged, but a failed write ends the
    // upload without a name.
    int written = r.Write(t.file.fd());
    if (int e = t.file.close(); e != 0)
      d_.log->errorf("svg_use_case useCase Upload file.Close failed: {}", std::strerror(e));
    if (written != 0)
      return fail(std::string("svg_use_case useCase Upload SaveTemp failed: ") + std::strerror(written));
    return t.name;
  }

 private:
  bool allowed(const UserContext& ctx) const { return d_.role_model->HasRoleAccess(ctx.CurrentUserInfo(), rm::kSvg); }

  // The parked upload copied into the storage; its stored path.
  Result<std::string> uploadStaticSVG(const UserContext& ctx, const std::string& name) {
    // Only what the upload parked: the folder also holds other callers' exports and packages.
    if (!repository::IsSvgUploadName(name)) return fail(svg_path_refused("svg_path"));
    // The open shows whether the parked file can be read; the storage is then given the absolute
    // path and not this handle.
    auto opened = d_.tmp->OpenRelative(ctx, name);
    if (!opened) {
      // An upload that is not (or no longer) parked is the request's fault.
      std::error_code ec;
      // Only a file that is surely absent counts as the request's fault. If the file exists but
      // cannot be opened, or the check itself fails and sets ec, the open error is passed on as an
      // internal one.
      if (!std::filesystem::exists(d_.tmp->RelativeToAbsolutePath(name), ec) && !ec)
        return fail(svg_path_refused("exists"));
      return fail_wrap(opened.error(), "svg_use_case useCase uploadStaticSVG Open failed");
    }
    auto f = std::move(*opened);
    const std::string local = d_.tmp->RelativeToAbsolutePath(name);
    auto stored = d_.storage->UploadStatic(ctx, {.Path = local, .Filename = local, .Namespace = "svg", .Unzip = false});
    // Closed before the storage's result is looked at, so both outcomes release the file.
    if (int e = f.close(); e != 0)
      d_.log->errorf("svg_use_case useCase uploadStaticSVG file.Close failed: {}", std::strerror(e));
    if (!stored)
      return std::unexpected(stored.error().wrap("svg_use_case useCase uploadStaticSVG UploadStatic failed"));
    return stored->row;
  }

  // After the commit: the stored files go, then the audit records; everything is taken here.
  void after_answer(const UserContext& ctx, std::string action, std::vector<std::string> paths, Named svgs) {
    // The logger is copied, since the task may run after the request and its context are gone.
    std::optional<UserLogger> logger;
    if (const auto* l = ctx.TryGetUserLogger()) logger = *l;
    // Without paths, a task is worth queuing only if there is both a logger and a picture to
    // record. With paths it is queued even without a logger, because the files must still go.
    if (paths.empty() && (!logger || svgs.empty())) return;
    // The task owns all it uses and does not capture this. Its context drops the request's
    // cancellation, which would otherwise stop the deletion once the answer is sent, and has
    // kBackgroundBound as its limit instead. The action is copied, not moved, because the log line
    // after the submit still needs it.
    bool queued = d_.background->try_submit(
        [storage = d_.storage, log = d_.log, bg = ctx.ctx().without_cancel().with_timeout(kBackgroundBound),
         logger = std::move(logger), action, paths = std::move(paths), svgs = std::move(svgs)] {
          // The deletion logs its own failure and returns nothing, so the audit records follow
          // either way.
          if (!paths.empty()) deleteStaticSVGs(bg, *storage, *log, paths);
          if (logger)
            for (const auto& [id, name] : svgs) logger->Log(action, {{"id", std::to_string(id)}, {"name", name}});
        });
    if (!queued) d_.log->errorf("svg_use_case useCase {}: the background queue refused the clean-up", action);
  }

  // One storage call takes the whole list. It is static so that the queued task can run it without
  // the use case object.
  static void deleteStaticSVGs(const Ctx& ctx, ::tools::remote::cloud_storage::Interface& storage,
                               const ::tools::logging::Logger& log, const std::vector<std::string>& paths) {
    if (auto st = storage.Delete(ctx, {.paths = paths}); !st)
      log.errorf("svg_use_case useCase deleteStaticSVGs Delete failed: {}", st.error().what());
  }

  Deps d_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace dashboard::internal::use_cases::svg_use_case
