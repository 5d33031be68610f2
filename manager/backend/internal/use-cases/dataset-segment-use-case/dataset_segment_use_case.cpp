/*
 * Serves the segment requests and removes temporary segments in the background once they are due.
 * Requests for one dataset pass check_read first, while List and Count put the caller's rights
 * into the query itself. Expiry holds the background side: search runs on a one-thread executor, a
 * timer brings it back when the next segment is due, and running_ says whether a worker exists.
 * StartExpiry and the creation of a temporary segment are its two ways in. The gate shared with
 * the timer callback keeps a late timer from touching an Expiry that is being destroyed.
 */
#include "manager/backend/internal/use-cases/dataset-segment-use-case/dataset_segment_use_case.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::use_cases::dataset_segment_use_case {

namespace se = ::tools::server_errors;
namespace ar = repository::access_rights_repo;
namespace ars = services::access_rights_service;
namespace pf = ::tools::platform;
using ::tools::platform::fail_wrap;

namespace {

// The bound of each statement the worker runs.
constexpr std::chrono::seconds kWorkerStatementTimeout{30};
// The pause before the next search after a failed deletion.
constexpr std::chrono::seconds kRetryAfterFailure{1};

// Builds the prefix of a wrapped error: failed("Get", "Get") gives "dataset_segment_use_case
// useCase Get Get failed".
std::string failed(const char* method, const char* step) {
  return fmt::format("dataset_segment_use_case useCase {} {} failed", method, step);
}

// The expiry worker: one task at a time on its own executor, waiting on one timer of the timer service.
class Expiry {
 public:
  Expiry(std::shared_ptr<repository::dataset_segment_repo::Repository> segments,
         std::shared_ptr<::db_connector::tx::Injector> injector, pf::TimerService& timers,
         std::function<std::int64_t()> lifetime, std::function<void(const std::string&)> warn)
      : segments_(std::move(segments)),
        injector_(std::move(injector)),
        timers_(timers),
        lifetime_(std::move(lifetime)),
        warn_(std::move(warn)),
        gate_(std::make_shared<Gate>()),
        exec_(
            {.name = "segment-expiry", .threads = 1, .queue_capacity = 4, .overflow = pf::Executor::Overflow::reject}) {
    // The statements of the worker run under this context, so one cancel_() in the destructor
    // reaches whichever is in progress.
    auto [ctx, cancel] = Ctx().with_cancel();
    ctx_ = ctx;
    cancel_ = cancel;
    gate_->target = this;
  }

  // The order matters. Clearing target under the lock makes a timer that fires late return at once
  // and keeps arm from setting a new one. Then the running statement is cancelled, and only then
  // is the executor stopped.
  ~Expiry() {
    {
      std::lock_guard lock(gate_->m);
      gate_->target = nullptr;
      if (timer_) timers_.cancel(*timer_);
    }
    // Outside the lock, because the worker may be waiting for the gate in arm; stopping the
    // executor while holding it could wait for ever.
    cancel_();
    exec_.stop(pf::Executor::StopMode::cancel);
  }

  // The start-up step: what expired while the manager was down goes in one statement.
  void start_up() {
    // On failure running_ stays false, so the next temporary segment can still start a worker.
    if (auto st = segments_->DeleteExpiredSegments(bounded(), lifetime_()); !st) {
      warn_(fmt::format("dataset_segment_use_case useCase NewUseCase startDeletingExpired failed: {}",
                        fail_wrap(st.error(), failed("startDeletingExpired", "DeleteExpiredSegments")).error().what()));
      return;
    }
    // Set before submit: the search could otherwise end and clear the flag first, and this store
    // would then report a worker that is gone. The flag is not tested here, so this belongs before
    // the first start().
    running_.store(true);
    submit([this] { search(); });
  }

  // Starts a worker unless one runs; only the caller that claims the flag starts it.
  void start() {
    bool idle = false;
    if (running_.compare_exchange_strong(idle, true)) submit([this] { search(); });
  }

  bool running() const { return running_.load(); }

 private:
  struct Gate {
    std::mutex m;
    Expiry* target = nullptr;
  };

  Ctx bounded() const { return ctx_.with_timeout(kWorkerStatementTimeout); }

  void submit(std::function<void()> task) {
    // A task the executor refuses will never run, so the flag is given back and a later start()
    // can try again.
    if (!exec_.try_submit(std::move(task))) running_.store(false);
  }

  // Deletes what is due, one segment at a time, until it has to wait or finds nothing. While it
  // waits the thread is free and running_ stays true: with a wait of 12 for segment 7 it sets a
  // 12-second timer and returns.
  void search() {
    for (;;) {
      auto next = segments_->FindClosestEntityToDelete(bounded(), lifetime_());
      if (!next) {
        running_.store(false);
        // A segment created while the flag was still set would find no worker: look once more.
        auto again = segments_->FindClosestEntityToDelete(bounded(), lifetime_());
        bool idle = false;
        // Either start() has claimed the flag in the meantime and its own search takes over, or
        // this run claims it back and goes on with what it found. Exactly one of them wins.
        if (!again || !running_.compare_exchange_strong(idle, true)) return;
        next = again;
      }
      // A wait of zero or less means the segment is already due. With an unchanged lifetime, a
      // segment created during the wait is due no earlier than this one, so start() can leave the
      // timer alone.
      if (next->wait > 0) return arm(std::chrono::seconds(next->wait), next->id);
      // Without the pause the loop would find the same segment at once and repeat the failing
      // statement without a break. No id is passed, so the timer only searches again.
      if (!delete_one(next->id)) return arm(kRetryAfterFailure, std::nullopt);
    }
  }

  // One timer; when it fires the work goes back to the executor (a timer callback stays short).
  void arm(std::chrono::seconds wait, std::optional<std::uint64_t> id) {
    std::lock_guard lock(gate_->m);
    if (gate_->target == nullptr) return;
    // The callback shares ownership of the gate, so the mutex is still there if it runs after the
    // Expiry is gone. It holds the lock through submit, so the destructor can't reach the
    // executor's stop in between.
    timer_ = timers_.after(wait, [gate = gate_, id] {
      std::lock_guard g(gate->m);
      if (gate->target == nullptr) return;
      Expiry* self = gate->target;
      self->submit([self, id] {
        // The result can be ignored: a segment that could not be deleted turns up again in the
        // search, which adds the pause.
        if (id) (void)self->delete_one(*id);
        self->search();
      });
    });
  }

  bool delete_one(std::uint64_t id) {
    // Deletes by id alone: nullopt leaves out the dataset, which the worker doesn't look up.
    Status st = injector_->Transaction(
        bounded(), [&](const Ctx& tx) -> Status { return segments_->Delete(tx, std::nullopt, {id}); });
    if (st) return true;
    warn_(fmt::format("dataset_segment_use_case useCase deleteWorker deleteSegment failed: {}",
                      fail_wrap(st.error(), failed("deleteSegment", "Delete")).error().what()));
    return false;
  }

  std::shared_ptr<repository::dataset_segment_repo::Repository> segments_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  pf::TimerService& timers_;
  std::function<std::int64_t()> lifetime_;
  std::function<void(const std::string&)> warn_;
  // Also true while the worker merely waits on its timer, not just while a search runs.
  std::atomic<bool> running_{false};
  std::shared_ptr<Gate> gate_;
  std::optional<pf::TimerService::Id> timer_;  // guarded by gate_->m
  Ctx ctx_;
  std::function<void()> cancel_;
  pf::Executor exec_;  // last: stopped and joined first
};

class useCase final : public Interface {
 public:
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.role_model);
    ::tools::di::NotNil(d_.rights);
    ::tools::di::NotNil(d_.segments);
    ::tools::di::NotNil(d_.datasets);
    ::tools::di::NotNil(d_.columns);
    ::tools::di::NotNil(d_.injector);
    // The pointer and the two functions are no shared_ptr, so an empty one is passed in their
    // place to stop in the same way.
    if (d_.timers == nullptr || !d_.lifetime || !d_.warn) ::tools::di::NotNil(std::shared_ptr<int>());
    // Comes after the checks because it dereferences timers.
    expiry_ = std::make_unique<Expiry>(d_.segments, d_.injector, *d_.timers, d_.lifetime, d_.warn);
  }

  Result<models::DatasetSegment> Create(const UserContext& uc, std::uint64_t dataset_id,
                                        const RequestCreateSegment& req) override {
    KV_CHECK(check_read(uc, dataset_id, "Create"));
    auto columns = d_.columns->GetInDatasetByIDs(uc, dataset_id, req.Columns);
    if (!columns) return fail_wrap(columns.error(), failed("Create", "GetInDatasetByIDs"));
    models::DatasetSegment s;
    s.DatasetId = dataset_id;
    s.Name = req.Name;
    s.Description = req.Description;
    s.Temporary = req.Temporary;
    s.Columns = std::move(*columns);
    s.Sort.Items = req.Sort;
    s.Filters.Items = req.Filters;
    Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) { return d_.segments->Create(tx, s); });
    if (!st) return fail_wrap(st.error(), failed("Create", "Create"));
    // Follows the transaction so that the search can see the segment; a worker started inside it
    // might look too early, find nothing and end.
    if (s.Temporary) expiry_->start();
    return s;
  }

  Result<models::DatasetSegment> Get(const UserContext& uc, std::uint64_t dataset_id,
                                     std::uint64_t segment_id) override {
    KV_CHECK(check_read(uc, dataset_id, "Get"));
    auto s = d_.segments->Get(uc, dataset_id, segment_id);
    if (!s) return fail_wrap(s.error(), failed("Get", "Get"));
    return s;
  }

  Result<models::DatasetSegment> Update(const UserContext& uc, std::uint64_t dataset_id, std::uint64_t segment_id,
                                        const RequestCreateSegment& req) override {
    KV_CHECK(check_read(uc, dataset_id, "Update"));
    auto columns = d_.columns->GetInDatasetByIDs(uc, dataset_id, req.Columns);
    if (!columns) return fail_wrap(columns.error(), failed("Update", "GetInDatasetByIDs"));
    models::DatasetSegment stored;
    // Reading, changing and reading back share one transaction, so the answer is the segment as
    // this update left it. Temporary keeps its stored value.
    Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      auto s = d_.segments->Get(tx, dataset_id, segment_id);
      if (!s) return fail_wrap(s.error(), failed("Update", "Get"));
      s->Name = req.Name;
      s->Description = req.Description;
      s->Columns = std::move(*columns);
      s->Sort.Items = req.Sort;
      s->Filters.Items = req.Filters;
      if (auto u = d_.segments->Update(tx, segment_id, *s); !u) return fail_wrap(u.error(), failed("Update", "Update"));
      auto again = d_.segments->Get(tx, dataset_id, segment_id);
      if (!again) return fail_wrap(again.error(), failed("Update", "Get"));
      stored = std::move(*again);
      return {};
    });
    // Passed on as it is, since the steps inside have already named themselves.
    if (!st) return std::unexpected(st.error());
    return stored;
  }

  Status Delete(const UserContext& uc, std::uint64_t dataset_id, const std::vector<std::uint64_t>& ids) override {
    KV_CHECK(check_read(uc, dataset_id, "Delete"));
    if (auto st = d_.segments->Delete(uc, dataset_id, ids); !st)
      return fail_wrap(st.error(), failed("Delete", "Delete"));
    return {};
  }

  Result<repository::dataset_segment_repo::ListPage> List(const UserContext& uc, SegmentListParams params,
                                                          std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset,
                                                          bool with_columns) override {
    // Replaces whatever the caller put there, so the list can't reach beyond the datasets the user
    // may read.
    params.SubQuery = narrowed(uc);
    auto page = d_.segments->List(uc, params, limit, offset, with_columns);
    if (!page) return fail_wrap(page.error(), failed("List", "List"));
    return page;
  }

  Result<std::int64_t> Count(const UserContext& uc, std::uint64_t, SegmentListParams params) override {
    params.SubQuery = narrowed(uc);
    auto n = d_.segments->Count(uc, params);
    if (!n) return fail_wrap(n.error(), failed("Count", "Count"));
    return n;
  }

  void StartExpiry() override { expiry_->start_up(); }
  bool ExpiryRunning() const override { return expiry_->running(); }

 private:
  ::db_connector::Query narrowed(const UserContext& uc) {
    return d_.rights
        ->QueryAccessRights(
            uc, ars::QueryParams{.Entity = ar::kEntityDataset, .Right = ar::kAccessRead, .IdColumn = "dataset_id"})
        .query;
  }

  // A failed lookup and a refusal stay apart: the first is wrapped with both step names, the
  // second is a plain Forbidden that callers can recognise.
  Status check_read(const UserContext& uc, std::uint64_t dataset_id, const char* op) {
    auto has = d_.rights->HasAccessRights(
        uc, ars::VerifyParams{.EntityType = ar::kEntityDataset, .EntityId = dataset_id, .Right = ar::kAccessRead});
    if (!has)
      return fail_wrap(fail_wrap(has.error(), failed("checkDatasetAccessRead", "HasAccessRights")).error(),
                       failed(op, "checkDatasetAccessRead"));
    if (!has->allowed) return std::unexpected(se::Forbidden("not enough access rights").error());
    return {};
  }

  Deps d_;
  std::unique_ptr<Expiry> expiry_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace manager::internal::use_cases::dataset_segment_use_case
