// The frame of the column use case and its plain operations: list, read, create, edit, reset, delete.
#include <utility>

#include "common/backend/cache-connector/sql-helpers/detect_base_type.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/use-cases/column-use-case/use_case.hpp"

namespace manager::internal::use_cases::column_use_case {

namespace cc = ::cache_connector::common;

// The direct arguments go through NotNil as they are moved in. The members of d_ are checked in
// the body, after the move, because deps has been moved from by then. The conversion pool is
// created last, once the checks are done.
useCase::useCase(std::shared_ptr<services::role_model_service::Service> role_model,
                 std::shared_ptr<services::access_rights_service::Service> access,
                 std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache,
                 std::shared_ptr<repository::column_repo::Repository> column_repo, Deps deps)
    : role_model_(::tools::di::NotNil(std::move(role_model))),
      access_(::tools::di::NotNil(std::move(access))),
      cache_(::tools::di::NotNil(std::move(cache))),
      column_repo_(::tools::di::NotNil(std::move(column_repo))),
      d_(std::move(deps)) {
  ::tools::di::NotNil(d_.injector);
  ::tools::di::NotNil(d_.extractor);
  ::tools::di::NotNil(d_.datasets);
  ::tools::di::NotNil(d_.browsers);
  ::tools::di::NotNil(d_.column_producer);
  ::tools::di::NotNil(d_.columns);
  ::tools::di::NotNil(d_.calculated);
  ::tools::di::NotNil(d_.restriction_rules);
  ::tools::di::NotNil(d_.integration);
  ::tools::di::NotNil(d_.log);
  ::tools::di::NotNil(d_.logs.info);
  ::tools::di::NotNil(d_.logs.error);
  // max keeps the upper limit at one thread when conversion_threads is 0. The queue takes 256
  // waiting conversions; beyond that the pool rejects a job instead of blocking, and Update
  // handles the refusal.
  conversions_ = std::make_unique<::tools::platform::Executor>(
      ::tools::platform::Executor::Options{.name = "col-convert",
                                           .threads = 1,
                                           .max_threads = std::max<std::size_t>(1, d_.conversion_threads),
                                           .queue_capacity = 256,
                                           .overflow = ::tools::platform::Executor::Overflow::reject});
}

// The queued jobs hold a plain pointer to this object, so the pool is stopped before the members
// they use are destroyed.
useCase::~useCase() { Shutdown(); }

// The destructor calls this as well, so an explicit Shutdown is followed by a second stop.
void useCase::Shutdown() {
  if (conversions_) conversions_->stop(::tools::platform::Executor::StopMode::cancel);
}

// Asks two questions in order: does the user's role allow this area at all, and does the user hold
// the given right on this dataset. A role that fails never reaches the second lookup. A lookup
// that breaks is returned as a wrapped error and not as Forbidden, so callers can tell a refusal
// from a failure.
Status useCase::checkAccess(const UserContext& uc, std::uint64_t id, arr::AccessRight level, const char* op) {
  if (!role_model_->HasRoleAccess(uc.CurrentUserInfo(), kMask))
    return std::unexpected(se::Forbidden("not enough role rights").error());
  auto has = access_->HasAccessRights(uc, {.EntityType = arr::kEntityDataset, .EntityId = id, .Right = level});
  if (!has) return fail(has.error(), op, "HasAccessRights");
  if (!has->allowed) return std::unexpected(se::Forbidden("not enough access rights").error());
  return {};
}

// Reports a missing dataset as a validation error of the field dataset_id with the code "removed",
// and blanks the general message so that only the field entry remains. A lookup that fails is
// passed on as its own error.
Status useCase::datasetExists(const UserContext& uc, std::uint64_t id, const char* op) {
  auto exists = d_.datasets->ExistsByIds(uc, {id});
  if (!exists) return fail(exists.error(), op, "ExistsByIds");
  if (!*exists) {
    auto e = se::ValidationError({{"dataset_id", se::ValidationErrorField{"dataset_id", "removed", ""}}});
    e.Message = "";
    return std::unexpected(e.error());
  }
  return {};
}

// Empty both when the request has no user info and when the info carries no id.
std::optional<std::uint64_t> useCase::user_id(const UserContext& uc) const {
  const auto* info = uc.CurrentUserInfo();
  return info ? info->user_id : std::nullopt;
}

// Events follow the commit of the caller's transaction too, when the call runs inside one.
void useCase::publish_create(const Ctx& ctx, std::uint64_t id, const char* op) {
  ::db_connector::tx::AfterCommit(ctx, [this, ctx, id, op] {
    // The change is already committed when this runs, so a failed event can only be logged and
    // does not turn the call into an error. The context is captured by value for the same reason:
    // the callback may run later than this function.
    if (auto s = d_.column_producer->EventCreate(ctx, id); !s)
      d_.logs.error(fmt::format("column_use_case useCase {} EventCreate failed: {}", op, s.error().what()));
  });
}

void useCase::publish_update(const Ctx& ctx, std::uint64_t id, const char* op) {
  ::db_connector::tx::AfterCommit(ctx, [this, ctx, id, op] {
    if (auto s = d_.column_producer->EventUpdate(ctx, id); !s)
      d_.logs.error(fmt::format("column_use_case useCase {} EventUpdate failed: {}", op, s.error().what()));
  });
}

// Removes a storage column that no record needs any more, after a transaction has ended either
// way. The context is freed from the request's cancellation, given a time limit of its own and
// taken out of the transaction, so the drop is still tried when the request was cancelled or its
// transaction failed. An error is only logged, because the caller already has its own result to
// return.
void useCase::drop_storage(const Ctx& ctx, const std::string& collection, const std::string& path, const char* op) {
  const Ctx after = d_.injector->WithoutTx(ctx.without_cancel().with_timeout(kAfterTimeout));
  if (auto s = cache_->DropColumn(after, collection, path); !s)
    d_.logs.error(fmt::format("column_use_case useCase {} DropColumn failed: {}", op, s.error().what()));
}

Result<repository::column_repo::ListPage> useCase::List(const UserContext& uc, std::uint64_t dataset_id,
                                                        const ListParams& params) {
  auto has = access_->HasAccessRights(
      uc, {.EntityType = arr::kEntityDataset, .EntityId = dataset_id, .Right = arr::kAccessRead});
  if (!has) return fail(has.error(), "List", "HasAccessRights");
  if (!has->allowed) return std::unexpected(se::Forbidden("not enough access rights").error());
  auto page = column_repo_->List(uc, dataset_id, params);
  if (!page) return fail(page.error(), "List", "List");
  return page;
}

Result<models::Column> useCase::GetColumn(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id) {
  KV_CHECK(checkAccessRead(uc, dataset_id, "GetColumn"));
  // The dataset id goes along with the column id, because the rights were checked for that dataset
  // and not for the column.
  auto c = column_repo_->GetInDatasetByID(uc, dataset_id, column_id);
  if (!c) return fail(c.error(), "GetColumn", "GetInDatasetByID");
  return c;
}

// Creates a plain column through the column service inside one transaction and sends the create
// event after it. The column variable outside the lambda also serves as a marker of how far the
// transaction got.
Result<models::Column> useCase::Create(const UserContext& uc, std::uint64_t dataset_id,
                                       const column_service::RequestCreateLocal& req) {
  constexpr const char* op = "Create";
  KV_CHECK(checkCreateDeleteRights(uc, dataset_id, op));
  auto d = d_.datasets->GetWithPreloads(uc, dataset_id, {"Columns", "Local", "Join"});
  if (!d) return fail(d.error(), op, "GetWithPreloads");
  if (auto s = d_.column_producer->Broken(); !s) return fail(s.error(), op, "Broken");
  models::Column column;
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    auto c = d_.columns->CreateLocal(tx, user_id(uc), *d, req);
    if (!c) return fail(c.error(), op, "CreateLocal");
    // Filled only when CreateLocal succeeded. If the transaction still fails with a nonzero
    // Base.Id, the service's own cleanup did not run and the branch below drops the storage.
    column = std::move(*c);
    return {};
  });
  if (!st) {
    // The service drops its storage column when one of its own steps fails; a failed commit is undone here.
    if (column.Base.Id != 0 && d->Local) drop_storage(uc, d->Local->CollectionName, column.Path, op);
    return std::unexpected(st.error());
  }
  publish_create(uc, column.Base.Id, op);
  return column;
}

// Changes the name and format of a column and, with NeedConvert, starts a change of its type. The
// values are not converted here: the transaction records the new type and sets the dataset to
// Loading, and a job queued after the commit does the work. The caller may therefore get the
// column with its new type while the conversion is still waiting or running.
Result<models::Column> useCase::Update(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id,
                                       const UpdateData& req) {
  constexpr const char* op = "Update";
  KV_CHECK(checkAccessEdit(uc, dataset_id, op));
  auto d = d_.datasets->GetByID(uc, dataset_id);
  if (!d) return fail(d.error(), op, "GetByID");
  auto col = column_repo_->GetInDatasetByID(uc, dataset_id, column_id);
  if (!col) return fail(col.error(), op, "GetInDatasetByID");
  const cc::ColumnType previous = col->BaseType;
  const cc::ColumnType target = ::cache_connector::sql_helpers::DetectBaseType(req.Conversion.ToType);
  if (auto s = d_.column_producer->Broken(); !s) return fail(s.error(), op, "Broken");

  // A request without a format sets the default one; it does not keep the format the column had.
  const models::ColumnFormatSettings format = req.Format ? *req.Format : models::DefaultColumnFormatSettings();
  Conversion job;
  job.dataset_id = dataset_id;
  job.from = previous;
  job.to = target;
  job.mask = req.Conversion.DateMask;
  // Copied before the transaction below overwrites col, so the job still knows the earlier name
  // and type. Only the formatter is already the new one.
  job.before = *col;
  job.before.Formatter = format;
  // The job may outlive the request and starts after the commit, so its context must carry neither
  // the request's cancellation nor the transaction.
  const Ctx task_ctx = d_.injector->WithoutTx(uc.ctx().without_cancel());

  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    repository::column_repo::UpdateParams p{.Name = req.Name,
                                            .FieldType = col->FieldType,
                                            .BaseType = req.Conversion.NeedConvert ? target : previous,
                                            .Path = col->Path,
                                            .SourcePath = col->SourcePath,
                                            .HasIndex = col->HasIndex,
                                            .Order = col->Order,
                                            .Formatter = format};
    if (auto s = column_repo_->Update(tx, &*col, p); !s) return fail(s.error(), op, "Update");
    // Brings col in line with the record, since it is what the caller gets back.
    col->Name = p.Name;
    col->BaseType = p.BaseType;
    col->Formatter = format;
    // A plain edit ends and commits here. The steps below serve only a conversion, and an error
    // from one of them also undoes the name and format written above.
    if (!req.Conversion.NeedConvert) return {};
    if (d->DatasetType != models::dataset_type::kLocal) return bad_request("dataset is not local");
    auto info = column_repo_->GetColumnInfo(tx, dataset_id, column_id);
    if (!info) return fail(info.error(), op, "GetColumnInfo");
    job.collection = info->CollectionName;
    job.path = info->Name;
    auto all = d_.datasets->GetWithPreloads(tx, dataset_id, {"Columns"});
    if (!all) return fail(all.error(), op, "GetWithPreloads");
    std::vector<std::string> paths;
    // Collected so that TemporaryColumnName can avoid the names the dataset's columns already use.
    for (const auto& c : all->Columns) paths.push_back(c.Path);
    job.tmp = TemporaryColumnName(job.path, column_id, paths);
    // The only way into state 0: a dataset that loads, converts or computes already refuses the edit.
    auto started = d_.datasets->UpdateState(tx, dataset_id, models::DatasetState::Loading, "");
    if (!started) return fail(started.error(), op, "UpdateState");
    // No value means the state could not be written; false means the dataset was not free. Of two
    // edits that both want a conversion, the one that gets false is refused and its changes are
    // rolled back.
    if (!*started) return bad_request("dataset is loading");
    ::db_connector::tx::AfterCommit(tx, [this, job, task_ctx] {
      // Sent before the job is queued, so that no message about the job's end can overtake it.
      d_.browsers->BroadcastDatasetStateChanged(job.dataset_id, static_cast<int>(models::DatasetState::Loading));
      // Counted before the submit, because the job may run and count down before try_submit even
      // returns.
      ++converting_;
      const bool queued = conversions_->try_submit([this, job, task_ctx] {
        convertColumnType(task_ctx, job);
        --converting_;
      });
      if (!queued) {
        // A rejected job never runs its own decrement, so the count is taken back here. The new
        // type and the Loading state are already committed, which is why rollback is called:
        // returning an error is no longer possible at this point.
        --converting_;
        d_.logs.error("column_use_case useCase convertColumnType submit failed: the conversion queue is full");
        rollback(task_ctx, job, {});
      }
    });
    return {};
  });
  if (!st) return std::unexpected(st.error());
  publish_update(uc, column_id, op);
  return col;
}

// Puts the default format back. There is a single write, so no transaction is opened, and the
// update event follows once that write has succeeded.
Result<models::Column> useCase::ResetFormatter(const UserContext& uc, std::uint64_t dataset_id,
                                               std::uint64_t column_id) {
  constexpr const char* op = "ResetFormatter";
  KV_CHECK(checkAccessEdit(uc, dataset_id, op));
  auto col = column_repo_->GetInDatasetByID(uc, dataset_id, column_id);
  if (!col) return fail(col.error(), op, "GetInDatasetByID");
  if (auto s = d_.column_producer->Broken(); !s) return fail(s.error(), op, "Broken");
  const auto format = models::DefaultColumnFormatSettings();
  if (auto s = column_repo_->UpdateFormatter(uc, &*col, format); !s) return fail(s.error(), op, "UpdateFormatter");
  col->Formatter = format;
  publish_update(uc, column_id, op);
  return col;
}

// Deletes a column's record and, when it is a calculated column with saved results, its storage
// column in the same transaction. The delete event goes out only after that.
Status useCase::Delete(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t column_id) {
  constexpr const char* op = "Delete";
  KV_CHECK(checkCreateDeleteRights(uc, dataset_id, op));
  auto d = d_.datasets->GetWithPreloads(uc, dataset_id, {"Local"});
  if (!d) return fail(d.error(), op, "GetWithPreloads");
  auto col = column_repo_->GetInDatasetByID(uc, dataset_id, column_id);
  if (!col) return fail(col.error(), op, "GetInDatasetByID");
  // The gate comes before any change: a broken producer must not find the values gone.
  if (auto s = d_.column_producer->Broken(); !s) return fail(s.error(), op, "Broken");
  // True only for a calculated column that has stored values: with SaveResult off the path is
  // empty and there is nothing to drop. The test of Local also covers the use of d->Local inside
  // the transaction.
  const bool saved = d->Local && col->Calculate && col->Calculate->SaveResult && !col->Path.empty();
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    if (auto s = d_.datasets->DeleteColumn(tx, *col); !s) return fail(s.error(), op, "DeleteColumn");
    // Last in the transaction: a failed drop keeps the record.
    if (saved) {
      if (auto s = cache_->DropColumn(tx, d->Local->CollectionName, col->Path); !s)
        return fail(s.error(), op, "DropColumn");
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  ::db_connector::tx::AfterCommit(uc, [this, ctx = uc.ctx(), column_id] {
    // The event carries just the id, as the record no longer exists. A failure is logged and the
    // delete still counts as done.
    if (auto s = d_.column_producer->EventDelete(ctx, column_id); !s)
      d_.logs.error(fmt::format("column_use_case useCase Delete EventDelete failed: {}", s.error().what()));
  });
  return {};
}

// Hands the use case out behind its Interface. The jobs of the pool do not share in this
// ownership, so releasing the last pointer stops the pool through the destructor.
std::shared_ptr<Interface> NewUseCase(std::shared_ptr<services::role_model_service::Service> role_model,
                                      std::shared_ptr<services::access_rights_service::Service> access,
                                      std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache,
                                      std::shared_ptr<repository::column_repo::Repository> column_repo, Deps deps) {
  return std::make_shared<useCase>(std::move(role_model), std::move(access), std::move(cache), std::move(column_repo),
                                   std::move(deps));
}

}  // namespace manager::internal::use_cases::column_use_case
