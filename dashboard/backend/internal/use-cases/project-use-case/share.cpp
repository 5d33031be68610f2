// Share links of a project: the manager keeps them; the dashboard checks the caller, collects the datasets the
// project's widgets read and writes the audit records.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

namespace dashboard::internal::use_cases::project_use_case {

namespace {

namespace ar = services::access_rights_service;
namespace rm = services::role_model_service;
namespace se = ::tools::server_errors;
using ::tools::logging::user_logger::AuditParam;
using ::tools::platform::fail;
using ::tools::remote::manager_client::ShareRequest;
using ::tools::remote::manager_client::ShareResponse;

// The space and the project id together name a share in the sharer calls, so links created under
// another value would no longer be addressed.
constexpr std::int64_t kProjectSpace = 1;

// Builds the text wrapped around an error on its way up: step("ShareProject", "Get") gives
// "project_use_case useCase ShareProject Get failed".
std::string step(std::string_view op, std::string_view what) {
  return fmt::format("project_use_case useCase {} {} failed", op, what);
}

// Yields 0 when the context has no user info or the info has no id. The callers pass that 0 on to
// the sharer as the owner.
std::uint64_t caller_id(const UserContext& ctx) {
  const auto* me = ctx.CurrentUserInfo();
  return me && me->user_id ? *me->user_id : 0;
}

// Holds no share state of its own: each call checks the caller, then asks the sharer. The audit
// queue is the one thing that outlives a request.
class shareUseCase final : public ShareInterface {
 public:
  // One audit thread keeps the records in the order they were queued. Past 4096 waiting records a
  // new one is rejected, so a slow audit sink does not hold up a request.
  explicit shareUseCase(ShareDependencies d)
      : roles_(::tools::di::NotNil(std::move(d.roles))),
        rights_(::tools::di::NotNil(std::move(d.rights))),
        project_repo_(::tools::di::NotNil(std::move(d.project_repo))),
        widgets_(::tools::di::NotNil(std::move(d.widgets))),
        widget_service_(::tools::di::NotNil(std::move(d.widget_service))),
        sharer_(::tools::di::NotNil(std::move(d.sharer))),
        log_(::tools::di::NotNil(std::move(d.log))),
        audits_(::tools::platform::Executor::Options{.name = "project-share-audit",
                                                     .threads = 1,
                                                     .queue_capacity = 4096,
                                                     .overflow = ::tools::platform::Executor::Overflow::reject,
                                                     .on_error = [log = log_](std::string_view s) {
                                                       log->errorf("project_use_case useCase audit task failed: {}", s);
                                                     }}) {}
  // Draining runs the queued records instead of dropping them. The other members are still alive
  // meanwhile, because they are destroyed after this body.
  ~shareUseCase() override { audits_.stop(::tools::platform::Executor::StopMode::drain); }

  // A failed project read ends the call before the sharer is asked, so an empty optional comes
  // solely from the sharer's own 404.
  Result<std::optional<ShareResponse>> GetSharedProjectInfo(const UserContext& ctx, std::uint64_t id) override {
    constexpr std::string_view op = "GetSharedProjectInfo";
    KV_CHECK(readable(ctx, id, op));
    (void)KV_TRY_WRAP(project_repo_->Get(ctx, id), step(op, "Get"));
    auto share = sharer_->GetSharedInfo(ctx, caller_id(ctx), kProjectSpace, id);
    if (share) return std::optional<ShareResponse>(std::move(*share));
    // The status decides between two outcomes: a 404 becomes a successful empty answer, while a
    // 500 or an error without a remote status goes back to the caller as a failure.
    if (const auto* remote = se::find_remote_error(share.error()); remote && remote->HTTPStatusCode == 404)
      return std::optional<ShareResponse>();
    return std::unexpected(share.error().wrap(step(op, "GetSharedInfo")));
  }

  Result<ShareResponse> ShareProject(const UserContext& ctx, std::uint64_t id) override {
    constexpr std::string_view op = "ShareProject";
    KV_CHECK(may_share(ctx, id, op));
    // Sets just the space, source and datasets; type, password and time limit keep the defaults of
    // ShareRequest.
    auto request = KV_TRY(new_request(ctx, id, op));
    auto share = KV_TRY_WRAP(sharer_->Share(ctx, caller_id(ctx), request), step(op, "Share"));
    // Reached once the sharer has accepted the share; a failure has already returned above and
    // leaves no record.
    audit(ctx, "ShareCreate", id, &share);
    return share;
  }

  Result<ShareResponse> UpdateSharedProject(const UserContext& ctx, std::uint64_t id,
                                            const UpdateSharedProjectRequest& change) override {
    constexpr std::string_view op = "UpdateSharedProject";
    KV_CHECK(may_share(ctx, id, op));
    // The datasets are collected again, so widgets placed or removed since the link was made are
    // reflected in the change.
    auto request = KV_TRY(new_request(ctx, id, op));
    request.shared_type = change.SharedType;
    // A password that was not given travels as an empty optional, which stays distinct from an
    // empty string.
    request.password = change.Password;
    request.time_limit_type = change.TimeLimitType;
    request.time_limit_number = change.TimeLimitNumber;
    auto share = KV_TRY_WRAP(sharer_->Update(ctx, caller_id(ctx), kProjectSpace, id, request), step(op, "Update"));
    audit(ctx, "ShareEdit", id, &share);
    return share;
  }

  Result<ShareResponse> UpdatedSharedURL(const UserContext& ctx, std::uint64_t id) override {
    constexpr std::string_view op = "UpdatedSharedURL";
    KV_CHECK(may_share(ctx, id, op));
    auto request = KV_TRY(new_request(ctx, id, op));
    auto share =
        KV_TRY_WRAP(sharer_->UpdateURL(ctx, caller_id(ctx), kProjectSpace, id, request), step(op, "UpdateURL"));
    // A renewal is recorded under the same action and parameters as a change of settings, so the
    // two look alike in the audit trail.
    audit(ctx, "ShareEdit", id, &share);
    return share;
  }

  ::tools::platform::Status CloseShared(const UserContext& ctx, std::uint64_t id) override {
    constexpr std::string_view op = "CloseShared";
    KV_CHECK(may_share(ctx, id, op));
    // Neither the project nor its widgets are read here; the caller, the space and the id are
    // enough to name the share.
    KV_CHECK_WRAP(sharer_->Delete(ctx, caller_id(ctx), kProjectSpace, id), step(op, "Delete"));
    // There is no answer to take a type or time limit from, so the record names just the shared
    // entity.
    audit(ctx, "ShareDelete", id, nullptr);
    return {};
  }

 private:
  // Level 1 on the project.
  ::tools::platform::Status readable(const UserContext& ctx, std::uint64_t id, std::string_view op) const {
    // A check that could not be carried out returns its own wrapped error; Forbidden is kept for a
    // check that ran and said no.
    auto access = KV_TRY_WRAP(
        rights_->HasAccessRights(ctx, {.Entity = ar::kEntityProject, .EntityID = id, .Right = ar::kAccessRead}),
        step(op, "HasAccessRights"));
    if (!access.allowed) return fail(se::Forbidden("not enough access rights"));
    return {};
  }
  // Role mask 3, then level 1.
  ::tools::platform::Status may_share(const UserContext& ctx, std::uint64_t id, std::string_view op) const {
    // The role comes first, so a caller who lacks both the role and the project right gets the
    // role message and no rights lookup is made.
    if (!roles_->HasRoleAccess(ctx.CurrentUserInfo(), rm::kProjectsView | rm::kProjectsFull))
      return fail(se::Forbidden("not enough role rights"));
    return readable(ctx, id, op);
  }

  // The request of a new share (and of a renewal): the project read, its widgets' datasets.
  Result<ShareRequest> new_request(const UserContext& ctx, std::uint64_t id, std::string_view op) {
    // Errors of this read carry the name of the public operation, passed in as op, so the log
    // tells which of the three callers failed.
    auto project = KV_TRY_WRAP(project_repo_->Get(ctx, id), step(op, "Get"));
    auto datasets = KV_TRY_WRAP(getRelatedDatasetIDs(ctx, project), step(op, "getRelatedDatasetIDs"));
    return ShareRequest{.space = kProjectSpace, .source_id = id, .datasets = std::move(datasets)};
  }

  // The datasets of every widget placement on the project's layers, in order, repeats kept.
  Result<std::vector<std::uint64_t>> getRelatedDatasetIDs(const UserContext& ctx, const models::Project& project) {
    // The iterator must be closed on each path once it is open, which shapes the rest of this
    // method.
    auto it =
        KV_TRY_WRAP(widgets_->IterateByProject(ctx, project.id), step("getRelatedDatasetIDs", "IterateByProject"));
    std::vector<std::uint64_t> out;
    // The lambda catches the early returns of KV_TRY_WRAP: when the third widget fails to load,
    // control leaves the lambda alone and still reaches Close below.
    auto collected = [&]() -> ::tools::platform::Status {
      while (it->Next()) {
        auto widget = KV_TRY_WRAP(it->Value(), step("getRelatedDatasetIDs", "Value"));
        // Widgets reading datasets {4, 7} and {4} give 4, 7, 4.
        for (auto dataset : widget_service_->GetAssociatedDatasets(widget.data_options)) out.push_back(dataset);
      }
      return {};
    }();
    // A failed close is logged and does not change the result, since the datasets have been read
    // by then.
    if (auto closed = it->Close(); !closed)
      log_->errorf("project_use_case useCase getRelatedDatasetIDs widgetsIterator.Close failed: {}",
                   closed.error().what());
    // Checked after the close; a partly filled list is dropped, so a share is not created with
    // some of its datasets.
    if (!collected) return std::unexpected(collected.error());
    return out;
  }

  // After the manager's answer, from a task of its own: the shared entity, and for a create or change the
  // answer's type and time limit.
  void audit(const UserContext& ctx, const char* action, std::uint64_t id, const ShareResponse* share) {
    // Without a user logger in the context the action goes unrecorded, and the request succeeds
    // all the same.
    const auto* logger = ctx.TryGetUserLogger();
    if (!logger) return;
    std::vector<AuditParam> params{{"shared_entity_type", "project"}, {"shared_entity_id", std::to_string(id)}};
    if (share) {
      params.push_back({"shared_type", share->shared_type});
      // The number goes in without its unit: a limit of 7 is recorded as "7".
      params.push_back({"time_limit", std::to_string(share->time_limit_number)});
    }
    // The task owns its logger, action and parameters, because it may run after the request and
    // its context are gone.
    const bool queued = audits_.try_submit([record = logger->WithContext(ctx), action = std::string(action),
                                            params = std::move(params)] { record.Log(action, params); });
    // The share has already been changed at this point, so a refused record is reported in the log
    // and not to the caller.
    if (!queued) log_->errorf("project_use_case useCase audit {}: the background queue refused the record", action);
  }

  std::shared_ptr<rm::Interface> roles_;
  std::shared_ptr<ar::Service> rights_;
  std::shared_ptr<repository::db::ProjectRepo> project_repo_;
  std::shared_ptr<repository::db::WidgetRepo> widgets_;
  std::shared_ptr<services::widget_service::Service> widget_service_;
  ::tools::remote::sharer_client::SharerHTTPClientPtr sharer_;
  // Must stay declared above audits_: members are initialised in declaration order, and the
  // executor's error handler copies this pointer.
  std::shared_ptr<const ::tools::logging::Logger> log_;
  ::tools::platform::Executor audits_;
};

}  // namespace

// Releasing the last reference runs the destructor, which waits for the queued audit records.
std::shared_ptr<ShareInterface> NewProjectShareUseCase(ShareDependencies deps) {
  return std::make_shared<shareUseCase>(std::move(deps));
}

}  // namespace dashboard::internal::use_cases::project_use_case
