/*
 * Runs calculated columns through datashaper scripts, either in the background over a whole table
 * or at once for one preview page. A background start writes state 0, raises the dataset's count
 * and queues a task; the task prepares the script, then reads, computes and writes page by page,
 * stores the error text and finally lowers the count. Starts and ends meet in a per-dataset lock
 * and a counter map, which decide who writes state 1. Previews and script checks run in the
 * caller's thread and leave that map alone.
 */
#include "manager/backend/internal/services/calculate-column-service/service.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/calculate-column-service/calculator.hpp"
#include "manager/backend/internal/services/calculate-column-service/rules.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::calculate_column_service {

namespace se = ::tools::server_errors;
namespace cc = ::cache_connector::common;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

namespace {

// Saved columns are read, computed and written in pages of this many rows.
constexpr std::int64_t kSavePageRows = 1000;
// The bound of each state, error-text and clearing step of a background computation.
constexpr std::chrono::seconds kStepTimeout{30};
// The bound of one page (read, datashaper calls, write) of a background computation.
constexpr std::chrono::minutes kPageTimeout{10};

// A row without an "id" cell gives an empty string instead of failing; compute() then passes that
// empty id on to UpdateMany, so the rules must keep selecting the id.
std::string row_id(const Row& row) {
  auto it = row.find("id");
  return it == row.end() ? std::string() : it->second.text();
}

// The text a failed computation leaves on its column.
std::string failure_text(const Error& e) {
  // Only a service error with status 502 gets the datashaper prefix. Any other failure, such as a
  // reference cycle, is stored with its own text unchanged.
  if (const auto* s = se::find_service_error(e); s && s->HttpCode == 502)
    return "datashaper could not be reached: " + e.what();
  return e.what();
}

// Caller threads and executor workers share running_ and turns_ under m_. A thread that needs both
// locks takes the dataset's turn first and m_ inside it, and lets m_ go before it waits for a
// gate, the database or datashaper. Keep that order in new code, or two threads can block each
// other.
class Service final : public Interface {
 public:
  // A full queue makes try_submit return false instead of blocking the caller, which
  // CalculateAndSaveLocal turns into a failed start. The thread bound is at least 1, so
  // settings.threads = 0 still gives one worker. The error callback copies the member log_, not
  // the parameter, which has been moved from by then; this relies on log_ being declared before
  // tasks_.
  Service(std::shared_ptr<repository::dataset_repo::LoadRepository> datasets,
          std::shared_ptr<websocket_service::Interface> browsers,
          ::tools::remote::datashaper_client::InterfacePtr datashaper,
          std::shared_ptr<cache_connector_service::Interface> engines,
          std::shared_ptr<repository::column_repo::Repository> columns, std::shared_ptr<::tools::logging::Logger> log,
          Settings settings)
      : datasets_(::tools::di::NotNil(std::move(datasets))),
        browsers_(::tools::di::NotNil(std::move(browsers))),
        datashaper_(::tools::di::NotNil(std::move(datashaper))),
        engines_(::tools::di::NotNil(std::move(engines))),
        columns_(::tools::di::NotNil(std::move(columns))),
        log_(::tools::di::NotNil(std::move(log))),
        tasks_({.name = "calc-columns",
                .threads = 1,
                .max_threads = std::max<std::size_t>(1, settings.threads),
                .queue_capacity = 4096,
                .overflow = ::tools::platform::Executor::Overflow::reject,
                .on_error = [l = log_](std::string_view m) {
                  l->error("calculate_column_service service task failed: " + std::string(m));
                }}) {}

  // The stop has to be requested before the members are destroyed: joining the workers in tasks_'s
  // own destructor would come without the stop signal that running pages watch.
  ~Service() override { Shutdown(); }

  // Returns once the task is queued; dataset and column are copied into the task, so the caller's
  // objects may go away. Each successful start is matched by exactly one finish(), called by run()
  // or, when queueing fails, right here.
  Status CalculateAndSaveLocal(const Ctx& ctx, const models::Dataset& dataset, const models::Column& column) override {
    if (!column.Calculate)
      return std::unexpected(se::BadRequest(fmt::format("column {} is not calculated", column.Base.Id)).error());
    const std::uint64_t id = dataset.Base.Id;
    {
      // The dataset's own turn: its state write and count change go together, other datasets' go on.
      const Turn turn(*this, id);
      // Every start asks for state 0: it changes only a dataset that is not loading, and then this
      // computation (and those running beside it) owns the state.
      auto changed = datasets_->UpdateState(ctx, id, models::DatasetState::Loading, "");
      // Leaving here, before the count is raised, needs no finish(): nothing was counted, queued
      // or told to the browsers.
      if (!changed) {
        return fail_wrap(changed.error(), "calculate_column_service service CalculateAndSaveLocal UpdateState failed");
      }
      // m_ is taken only after the database write has returned, so a slow write delays this
      // dataset's turn and not the whole map. Ownership is only ever switched on: if the first
      // start finds state 1 and the second finds 0, the second gets false and the run still owns
      // the state.
      std::lock_guard l(m_);
      auto& run = running_[id];
      if (*changed) run.owns_state = true;
      ++run.count;
    }
    // Pushed for each start, even when the state was 0 already. The count is already raised and
    // the task not yet queued, so the state 1 that ends this computation cannot be pushed before
    // this 0.
    browsers_->BroadcastDatasetStateChanged(id, 0);
    // The executor is joined before the service's members go, so the task may hold the service bare.
    if (!tasks_.try_submit([this, dataset, column] { run(dataset, column); })) {
      // Takes back the count raised above and, if this was the last one, restores state 1.
      // finish() takes the dataset's turn itself, so the block holding the turn must have ended
      // before this call; otherwise the thread would wait for itself.
      finish(id);
      return fail(
          "calculate_column_service service CalculateAndSaveLocal start failed: the computation queue is "
          "full or stopped");
    }
    return {};
  }

  Status CalculateFromAggrResult(const Ctx& ctx, const ::tools::remote::manager_client::DataOption& option,
                                 const models::Dataset& dataset, std::vector<Row>& rows,
                                 const std::vector<ColumnKey>& keys) override {
    // The namespace qualifier is needed: the bare name would find this member and not the free
    // function.
    return calculate_column_service::CalculateFromAggrResult(ctx, option, dataset, rows, keys, datashaper_, log_);
  }

  Result<PaginationResult> CalculatePreview(const Ctx& ctx, const models::Dataset& dataset,
                                            const models::Column& column, std::int64_t limit,
                                            std::int64_t offset) override {
    // The preview computes one page in the caller's thread and saves nothing. It builds the column
    // list, counts and reads the page, runs the scripts on it, then joins results and arguments by
    // row position. Any failing step ends it with that step named in the error.
    if (!column.Calculate) return std::unexpected(se::BadRequest("column is not calculated").error());
    const auto& calculate = *column.Calculate;
    auto engine = engines_->GetEngine(ctx, dataset);
    if (!engine) return fail_wrap(engine.error(), "calculate_column_service service CalculatePreview GetEngine failed");
    // Disconnects on each of the many early returns below. It is declared after engine, so it runs
    // while the handle still exists.
    struct Disconnect {
      ::cache_connector::EngineHandlersInterface* e;
      ~Disconnect() { e->Disconnect(); }
    } disconnect{engine->get()};

    PaginationResult page;
    // Column keys here must match the cell keys written into each row below: "result", then "0",
    // "1" and so on by variable order.
    page.Columns.push_back({"result", column});
    const auto by_id = dataset.GetColumnById();
    for (std::int64_t order = 0; order < static_cast<std::int64_t>(calculate.Variables.size()); ++order) {
      auto v = GetVariableByOrder(order, calculate);
      if (!v) return fail_wrap(v.error(), "calculate_column_service service CalculatePreview assembleColumns failed");
      // A variable without a source column is looked up as id 0, and an id the dataset does not
      // hold ends in a bad request naming that id.
      auto it = by_id.find(v->VariableColumnId.value_or(0));
      if (it == by_id.end())
        return fail_wrap(
            se::BadRequest(fmt::format("variable column not found in dataset id: {}", v->VariableColumnId.value_or(0)))
                .error(),
            "calculate_column_service service CalculatePreview assembleColumns failed");
      page.Columns.push_back({std::to_string(order), *it->second});
    }
    auto rules = BuildRuleVariables(limit, offset, dataset, calculate);
    if (!rules)
      return fail_wrap(rules.error(), "calculate_column_service service CalculatePreview buildRuleVariables failed");
    // The total is of all rows, not of the page: with 5 rows, limit 2 and offset 10 it is 5 while
    // the page itself is empty.
    auto total = (*engine)->Count(ctx, *rules);
    if (!total) return fail_wrap(total.error(), "calculate_column_service service CalculatePreview Count failed");
    page.Total = *total;
    auto rows = (*engine)->Aggregate(ctx, *rules);
    if (!rows) return fail_wrap(rows.error(), "calculate_column_service service CalculatePreview Aggregate failed");

    Calculator calc(dataset, datashaper_, log_, ctx);
    if (auto st = calc.PrepareScriptCascade(ctx, calculate); !st)
      return fail_wrap(st.error(), "calculate_column_service service CalculatePreview prepareScriptCascade failed");
    std::vector<ExecScriptResult> results;
    // An offset past the last row leaves results empty, so no script is called and the page
    // carries no error text.
    if (!rows->empty()) {
      auto computed = calc.CalculateByPythonCascade(ctx, *rows, calculate);
      if (!computed)
        return fail_wrap(computed.error(),
                         "calculate_column_service service CalculatePreview calculateByPythonCascade failed");
      results = std::move(*computed);
    }
    calc.Close(ctx);
    page.ErrorMessage = FindResultError(results);
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const Row& from = (*rows)[i];
      Row out;
      auto id = from.find("id");
      out["id"] = id == from.end() ? cc::Value() : id->second;
      // Results match rows by index. A row beyond the end of the results gets an empty value
      // rather than an out-of-range read.
      out["result"] = i < results.size() ? ResultToValue(results[i].result) : cc::Value();
      for (std::int64_t order = 0; order < static_cast<std::int64_t>(calculate.Variables.size()); ++order) {
        auto v = GetVariableByOrder(order, calculate);
        if (!v) return fail_wrap(v.error(), "calculate_column_service service CalculatePreview buildResponse failed");
        // The engine returns each argument under the key VariableToKey gives it; the response
        // renames it to the variable's order, so two variables never share a cell even if their
        // names look alike.
        auto value = from.find(VariableToKey(*v));
        out[std::to_string(order)] = value == from.end() ? cc::Value() : value->second;
      }
      page.Rows.push_back(std::move(out));
    }
    return page;
  }

  // Separates two outcomes: a refusal of the script becomes text on the column and the call
  // succeeds, while any other problem becomes a returned failure with the text left empty. The
  // script is opened only to see whether it is accepted and is closed straight away.
  Status ValidateScript(const Ctx& ctx, models::CalculateColumn& calculate) override {
    std::string text;
    std::optional<Error> failure;
    auto script = BuildPythonMainFunc(calculate);
    if (!script) {
      failure = script.error();
    } else if (auto opened = datashaper_->OpenScript(ctx, *script); !opened) {
      const auto* refusal = se::find_service_error(opened.error());
      // Only status 400 counts as a verdict on the script. Everything else, such as 502, says
      // nothing about the formula and must not be stored as its error.
      if (refusal && refusal->HttpCode == 400) text = refusal->Message;
      else failure = opened.error();
    } else if (auto closed = datashaper_->CloseScript(ctx, opened->uid); !closed) {
      failure = closed.error();
    }
    // Writes only on a change. If the write fails, the function returns before calculate.Error is
    // touched, so the object keeps the text it came with.
    if (text != calculate.Error) {
      if (auto st = columns_->SetErrorCalculate(ctx, &calculate, text); !st)
        return fail_wrap(st.error(), "calculate_column_service service validateScript SetErrorCalculate failed");
    }
    // Set before the failure is returned, so a caller that gets a failure also sees the old error
    // text gone.
    calculate.Error = text;
    if (failure) return fail_wrap(*failure, "calculate_column_service service validateScript failed");
    return {};
  }

  Status ValidateCycleReferences(const std::vector<Variable>& variables, std::uint64_t column_id,
                                 const models::Dataset& dataset) override {
    return calculate_column_service::ValidateCycleReferences(variables, column_id, dataset);
  }

  void Shutdown() override {
    // The stop signal comes first so that steps under way can notice it; joining first would wait
    // for them to reach their own end or timeout. The destructor runs this again after an explicit
    // call, so both steps must bear repetition.
    stop_.request_stop();
    tasks_.stop(::tools::platform::Executor::StopMode::cancel);
  }

  std::size_t Running() const override {
    std::lock_guard l(m_);
    std::size_t n = 0;
    // The last computation to end has lowered count to 0 while it still writes the state;
    // finishing adds 1 for that time, so a dataset drops out of the sum only when its entry is
    // erased.
    for (const auto& [id, run] : running_) n += static_cast<std::size_t>(run.count) + (run.finishing ? 1 : 0);
    return n;
  }

 private:
  struct Run {
    int count = 0;
    bool owns_state = false;  // a computation, not a load, set state 0
    bool finishing = false;   // the last end is writing the state
  };

  // One dataset's turn for a state change: a start's state 0 with its count, or the last end's count with its
  // state 1, so that a start never sees its state 0 overwritten by an end that counted before it. The
  // service's mutex guards memory only; a turn of one dataset never waits for another's database write.
  class Turn {
   public:
    // The gate is copied under m_ and locked after m_ is released. Locking it inside would let one
    // dataset's waiter block all others. The copy raises use_count, which keeps the entry in
    // turns_ while this thread waits.
    Turn(Service& s, std::uint64_t id) : s_(s), id_(id) {
      {
        std::lock_guard l(s_.m_);
        auto& gate = s_.turns_[id_];
        if (!gate) gate = std::make_shared<std::mutex>();
        gate_ = gate;
      }
      gate_->lock();
    }
    ~Turn() {
      // The count is read under m_, the same lock under which new turns copy the gate, so no
      // waiter can join between the check and the erase. With another thread waiting the count is
      // at least 3 and the entry stays.
      gate_->unlock();
      std::lock_guard l(s_.m_);
      // The map's and this one: nobody else waits for the dataset's turn.
      if (auto it = s_.turns_.find(id_); it != s_.turns_.end() && it->second.use_count() == 2) s_.turns_.erase(it);
    }
    // A copy would unlock the same gate a second time.
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Service& s_;
    std::uint64_t id_;
    std::shared_ptr<std::mutex> gate_;
  };

  // The background computation of one saved column, to its end or its first failure.
  void run(const models::Dataset& dataset, const models::Column& column) {
    // Built from a fresh Ctx and not the starter's, because the computation goes on after that
    // call has returned. Step and page timeouts are put on contexts derived from it, so a page
    // that times out does not make ctx itself done.
    const Ctx ctx = Ctx().with_stop_token(stop_.get_token());
    std::string row_error;
    // row_error can be filled even when compute succeeds: one row that raises does not fail the
    // column. A failure of the whole computation replaces that text below.
    auto computed = compute(ctx, dataset, column, row_error);
    std::string text = row_error;
    if (!computed) {
      log_->errorf("calculate_column_service service CalculateAndSaveLocal startLoadAndCalculateData failed: {}",
                   computed.error().what());
      if (ctx.done()) {
        // Stopped by the shut-down: nothing more is written.
        finish(dataset.Base.Id, false);
        return;
      }
      log_->info("clear column data");
      // Pages written before the failure are still in the table, so the whole column is emptied;
      // half-computed columns are not left behind. A failed clear is only logged, and the error
      // text and state are still written.
      if (auto st = clear(ctx.with_timeout(kStepTimeout), dataset, column); !st)
        log_->errorf("calculate_column_service service CalculateAndSaveLocal clearData failed: {}", st.error().what());
      text = failure_text(computed.error());
    }
    // Compared with the error the column had when the computation was started. An empty text after
    // a clean run thus removes an old error, and an unchanged one costs no write.
    if (text != column.Calculate->Error) {
      auto calculate = *column.Calculate;
      if (auto st = columns_->SetErrorCalculate(ctx.with_timeout(kStepTimeout), &calculate, text); !st)
        log_->errorf("calculate_column_service service CalculateAndSaveLocal SetErrorCalculate columnID {} failed: {}",
                     column.Base.Id, st.error().what());
    }
    // Last on purpose: the error text is stored before state 1 is written and told to the
    // browsers.
    finish(dataset.Base.Id);
  }

  // The last computation of a dataset to end sets state 1, when a computation set 0.
  void finish(std::uint64_t id, bool set_state = true) {
    const Turn turn(*this, id);
    bool owns = false;
    {
      std::lock_guard l(m_);
      auto it = running_.find(id);
      if (it == running_.end()) return;
      // With two computations running, the first end lowers 2 to 1 and leaves; the second reaches
      // 0 and goes on to settle the state.
      if (--it->second.count > 0) return;
      owns = it->second.owns_state;
      // Still counted by Running() until its state is written and told: no computation is running only once
      // every end has settled.
      it->second.finishing = true;
    }
    if (owns && set_state) {
      auto st = datasets_->UpdateState(Ctx().with_stop_token(stop_.get_token()).with_timeout(kStepTimeout), id,
                                       models::DatasetState::Loaded, "");
      // The browsers hear of state 1 only after the database holds it; a failed write is logged
      // and not announced.
      if (st) browsers_->BroadcastDatasetStateChanged(id, 1);
      else
        log_->errorf("calculate_column_service service CalculateAndSaveLocal UpdateState failed: {}",
                     st.error().what());
    }
    // The turn is still held, so no start can have raised the count since it reached 0 and the
    // erase loses nothing. It also drops owns_state, so the next start decides ownership afresh.
    // This lock is released before the turn's destructor takes m_ again.
    std::lock_guard l(m_);
    running_.erase(id);
  }

  Status compute(const Ctx& ctx, const models::Dataset& dataset, const models::Column& column, std::string& row_error) {
    // Computes the column page by page into the current table. A failure leaves the pages already
    // written as they are; run() clears them.
    if (!dataset.Local || dataset.Local->CollectionName.empty())
      return fail("calculate_column_service service startLoadAndCalculateData: dataset has no current table");
    const std::string table = dataset.Local->CollectionName;
    const auto& calculate = *column.Calculate;
    auto engine = engines_->GetEngine(ctx.with_timeout(kStepTimeout), dataset);
    if (!engine)
      return fail_wrap(engine.error(), "calculate_column_service service startLoadAndCalculateData GetEngine failed");
    struct Disconnect {
      ::cache_connector::EngineHandlersInterface* e;
      ~Disconnect() { e->Disconnect(); }
    } disconnect{engine->get()};
    // Declared after disconnect and so destroyed before it: the engine is still connected when the
    // index is dropped. A failed drop is logged and does not fail the computation.
    const ::cache_connector::drivers::IdIndexDuring by_id(
        ctx, **engine, table, [this](const ::tools::platform::Error& e) {
          log_->errorf("calculate_column_service service startLoadAndCalculateData DropIndex failed: {}", e.what());
        });
    Calculator calc(dataset, datashaper_, log_, ctx);
    if (auto st = calc.PrepareScriptCascade(ctx.with_timeout(kPageTimeout), calculate); !st)
      return fail_wrap(st.error(),
                       "calculate_column_service service startLoadAndCalculateData prepareScriptCascade "
                       "failed");
    auto rules = BuildRuleVariables(kSavePageRows, 0, dataset, calculate);
    if (!rules)
      return fail_wrap(rules.error(),
                       "calculate_column_service service startLoadAndCalculateData buildRuleVariables failed");
    auto total = (*engine)->Count(ctx.with_timeout(kPageTimeout), *rules);
    if (!total)
      return fail_wrap(total.error(), "calculate_column_service service startLoadAndCalculateData Count failed");
    const cc::Column target{column.Path, column.BaseType};
    // The total is counted once, before the loop. For 2500 rows the offsets are 0, 1000 and 2000,
    // and the last page holds 500. If rows have gone meanwhile, the empty-page check ends the loop
    // early.
    for (std::int64_t offset = 0; offset < *total; offset += kSavePageRows) {
      const Ctx page = ctx.with_timeout(kPageTimeout);
      SetRulesPage(*rules, kSavePageRows, offset);
      auto rows = (*engine)->Aggregate(page, *rules);
      if (!rows)
        return fail_wrap(rows.error(), "calculate_column_service service startLoadAndCalculateData Aggregate failed");
      if (rows->empty()) break;
      auto results = calc.CalculateByPythonCascade(page, *rows, calculate);
      if (!results)
        return fail_wrap(results.error(),
                         "calculate_column_service service startLoadAndCalculateData calculateByPythonCascade failed");
      // Keeps the first error found in page order; later pages do not overwrite it.
      if (row_error.empty()) row_error = FindResultError(*results);
      std::vector<std::string> ids;
      std::vector<::cache_connector::drivers::ColumnValues> values;
      ids.reserve(rows->size());
      values.reserve(rows->size());
      for (std::size_t i = 0; i < rows->size(); ++i) {
        // ids and values are filled side by side: entry i of both belongs to row i, and UpdateMany
        // depends on that pairing.
        ids.push_back(row_id((*rows)[i]));
        values.push_back({{target, i < results->size() ? ResultToValue((*results)[i].result) : cc::Value()}});
      }
      if (auto st = (*engine)->UpdateMany(page, table, ids, values); !st)
        return fail_wrap(st.error(), "calculate_column_service service writeData UpdateMany failed");
    }
    calc.Close(ctx.with_timeout(kStepTimeout));
    return {};
  }

  Status clear(const Ctx& ctx, const models::Dataset& dataset, const models::Column& column) {
    if (!dataset.Local) return {};
    auto engine = engines_->GetEngine(ctx, dataset);
    if (!engine) return fail_wrap(engine.error(), "calculate_column_service service clearData GetEngine failed");
    // The result is kept so that the handle is disconnected before success or failure is looked
    // at.
    auto st = (*engine)->ClearColumn(ctx, dataset.Local->CollectionName, column.Path);
    (*engine)->Disconnect();
    if (!st) return fail_wrap(st.error(), "calculate_column_service service clearData ClearColumn failed");
    return {};
  }

  std::shared_ptr<repository::dataset_repo::LoadRepository> datasets_;
  std::shared_ptr<websocket_service::Interface> browsers_;
  ::tools::remote::datashaper_client::InterfacePtr datashaper_;
  std::shared_ptr<cache_connector_service::Interface> engines_;
  std::shared_ptr<repository::column_repo::Repository> columns_;
  std::shared_ptr<::tools::logging::Logger> log_;
  // A requested stop cannot be taken back, so the service cannot be used again after Shutdown; a
  // new one has to be built.
  std::stop_source stop_;
  mutable std::mutex m_;  // running_ and turns_ (memory only)
  std::map<std::uint64_t, Run> running_;
  std::map<std::uint64_t, std::shared_ptr<std::mutex>> turns_;  // datasets with a state change under way
  ::tools::platform::Executor tasks_;                           // last: its workers are joined before the rest goes
};

}  // namespace

nlohmann::json PaginationResultJson(const PaginationResult& page) {
  nlohmann::json out = nlohmann::json::object();
  out["columns"] = nlohmann::json::array();
  for (const auto& c : page.Columns) {
    nlohmann::json column;
    ::tools::json::to_json(column, c);
    out["columns"].push_back(std::move(column));
  }
  if (!page.Rows.empty()) {
    // The array is created only inside this branch, so a page without rows has no "rows" key at
    // all, not an empty array.
    auto& rows = out["rows"] = nlohmann::json::array();
    for (const auto& r : page.Rows) {
      nlohmann::json row = nlohmann::json::object();
      for (const auto& [k, v] : r) row[k] = cc::value_to_json(v);
      rows.push_back(std::move(row));
    }
  }
  if (page.Total) out["total"] = *page.Total;
  out["error_message"] = page.ErrorMessage;
  return out;
}

std::shared_ptr<Interface> NewService(std::shared_ptr<repository::dataset_repo::LoadRepository> datasets,
                                      std::shared_ptr<websocket_service::Interface> browsers,
                                      ::tools::remote::datashaper_client::InterfacePtr datashaper,
                                      std::shared_ptr<cache_connector_service::Interface> engines,
                                      std::shared_ptr<repository::column_repo::Repository> columns,
                                      std::shared_ptr<::tools::logging::Logger> log, Settings settings) {
  return std::make_shared<Service>(std::move(datasets), std::move(browsers), std::move(datashaper), std::move(engines),
                                   std::move(columns), std::move(log), settings);
}

}  // namespace manager::internal::services::calculate_column_service
