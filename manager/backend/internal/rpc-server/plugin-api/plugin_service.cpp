#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/blocking_queue.hpp"
#include "manager/backend/internal/services/column-service/parse_by_columns.hpp"

namespace manager::internal::rpc_server::plugin_api {

// The bound of each store and registry step the push receiver takes for a load (one chunk, the load's
// end, a rejection): the receiver works outside any request.
constexpr std::chrono::seconds kLoadStepTimeout{300};

using ::tools::platform::Ctx;
using ::tools::platform::Error;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::platform::Result;
namespace col = services::column_service;
using Clock = std::chrono::steady_clock;

namespace {

// One queued chunk: the dataset as read when it arrived, the token's record and the chunk; then its rows
// typed for the table (filled by the conversion stage), in compact form: the typed chunks waiting for the
// insert hold their values alone.
struct PushDataQueue {
  models::Dataset dataset;
  data_types::PushData info;
  ::service::PushChunk body;
  ::cache_connector::common::RowTable rows;
  bool typed = false;
};

std::vector<col::Info> describe(const models::Dataset& d) {
  std::vector<col::Info> out;
  for (const auto& c : d.Columns) {
    out.push_back({c.Name, c.FieldType, ::cache_connector::common::to_int(c.BaseType), c.SourcePath, c.Path});
  }
  return out;
}

class pluginService final : public PluginService {
 public:
  pluginService(Deps d, Settings s)
      : d_(std::move(d)), s_(std::move(s)), queue_(s_.queue_capacity), typed_(kTypedCapacity) {
    ::tools::di::NotNil(d_.cache);
    ::tools::di::NotNil(d_.redis);
    ::tools::di::NotNil(d_.loads);
    ::tools::di::NotNil(d_.datasets);
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.browsers);
    ::tools::di::NotNil(d_.calculated);
    ::tools::di::NotNil(d_.events);
    if (!s_.error) s_.error = [](const std::string&) {};
    if (!s_.trace) s_.trace = [](const std::string&) {};
    converter_ = std::jthread([this](std::stop_token st) { convert(st); });
    receiver_ = std::jthread([this](std::stop_token st) { receive(st); });
    timers_ = std::jthread([this](std::stop_token st) { run_timers(st); });
  }
  ~pluginService() override { Shutdown(); }

  void Shutdown() override {
    queue_.close();
    typed_.close();
    converter_.request_stop();
    receiver_.request_stop();
    timers_.request_stop();
    timer_cv_.notify_all();
    if (converter_.joinable()) converter_.join();
    if (receiver_.joinable()) receiver_.join();
    if (timers_.joinable()) timers_.join();
  }

  Result<bool> PushRows(::service::PushChunk body) override {
    const auto ctx = ::tools::platform::Ctx().with_timeout(kLoadStepTimeout);
    s_.trace("plugin_api PluginService PushData arrived token " + body.Token);
    // Counted before the token is read: a load that ends meanwhile keeps its token remembered until this
    // chunk is settled, so a chunk checked before the end is skipped after it.
    const std::string token = body.Token;
    queued(token);
    struct Settle {
      pluginService* self;
      const std::string& token;
      bool handed = false;
      ~Settle() {
        if (!handed) self->settled(token);
      }
    } settle{this, token};
    auto value = d_.redis->get(ctx, body.Token);
    if (!value || !*value) {
      Error e = value ? Error("redis: nil") : value.error();
      s_.error("plugin_api PluginService PushData Result failed: " + e.what());
      return fail(e.what());
    }
    auto info = data_types::FromJSON(**value);
    if (!info) {
      s_.error("plugin_api PluginService PushData Unmarshal failed: " + info.error().what());
      return fail(info.error().what());
    }
    auto ds = d_.loads->GetByID(Ctx().with_timeout(kLoadStepTimeout), info->DatasetId);
    if (!ds) {
      s_.error(fmt::format("plugin_api PluginService PushData First failed: datasetId {} not found", info->DatasetId));
      return true;
    }
    // Only the running load of the dataset may write: its state is loading and its pending table is the
    // token's. Anything else (a replay, a load already ended, a newer load started) is refused.
    if (ds->State != models::DatasetState::Loading || !ds->Local ||
        ds->Local->PendingCollectionName != info->Collection || info->Collection == ds->Local->CollectionName) {
      s_.error(fmt::format("plugin_api PluginService PushData: dataset {} is not loading into {}; chunk refused",
                           info->DatasetId, info->Collection));
      return true;
    }
    const bool last = body.Complete || body.Error.has_value();
    s_.trace("plugin_api PluginService PushData queue token " + body.Token);
    if (!queue_.push(PushDataQueue{std::move(*ds), *info, std::move(body)})) return fail("the manager is stopping");
    settle.handed = true;
    s_.trace("plugin_api PluginService PushData queued");
    return last;
  }

  std::size_t TrackedLoads() const override {
    std::lock_guard l(tokens_m_);
    // An ended token is one of the in-flight ones (it ends while a chunk of it is processed).
    return in_flight_.size() +
           static_cast<std::size_t>(std::count_if(ended_.begin(), ended_.end(),
                                                  [&](const std::string& t) { return !in_flight_.contains(t); }));
  }

  void RejectPushData(const models::Dataset& dataset, const std::string& message) override {
    if (auto st = d_.loads->UpdateState(Ctx().with_timeout(kLoadStepTimeout), dataset.Base.Id,
                                        models::DatasetState::Error, message);
        !st) {
      s_.error(fmt::format("plugin_api PluginService RejectPushData UpdateState dataset[id={}] failed: {}",
                           dataset.Base.Id, st.error().what()));
    }
    d_.browsers->BroadcastDatasetStateChanged(dataset.Base.Id, 2);
  }

 private:
  // The load whose rows the receiver is writing in one open transaction of the store: the load as its first
  // chunk since the last commit carried it (no rows), its writer, the rows written since the last commit and
  // when the first of them was.
  struct Writing {
    PushDataQueue load;
    std::unique_ptr<::cache_connector::drivers::BulkInsert> writer;
    std::size_t rows = 0;
    Clock::time_point since;
  };

  struct Active {
    std::uint64_t dataset_id = 0;
    std::string collection;
    Clock::time_point last;
  };

  // First stage after the push: types each chunk's rows by the dataset's columns, in arrival order, while
  // the receiver inserts the chunk before it.
  void convert(std::stop_token st) {
    while (auto item = queue_.pop(st)) {
      try {
        if (!item->body.Error) item->rows = typed_rows(*item);
        item->typed = true;
        item->body.Rows = {};  // the typed rows replace them
      } catch (const std::exception& e) {
        s_.error(std::string("plugin_api dataReceiver convert failed: ") + e.what());
      } catch (...) {
        s_.error("plugin_api dataReceiver convert failed");
      }
      if (!typed_.push(std::move(*item), st)) return;
    }
    typed_.close();
  }

  ::cache_connector::common::RowTable typed_rows(PushDataQueue& item) {
    const auto cols = describe(item.dataset);
    auto& batch = item.body.Rows;
    // The row as the column typing takes it: only the source paths the columns read, values moved out.
    std::vector<std::pair<std::string, std::size_t>> wanted;
    for (const auto& c : cols) {
      if (auto i = batch.find(c.SourcePath); i != ::service::RowBatch::npos) wanted.emplace_back(c.SourcePath, i);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // A typed row holds every column's path (the typing gives each column a value): the table's columns.
    ::cache_connector::common::RowTable rows;
    for (const auto& c : cols) rows.columns.push_back(c.Path);
    std::sort(rows.columns.begin(), rows.columns.end());
    rows.columns.erase(std::unique(rows.columns.begin(), rows.columns.end()), rows.columns.end());
    rows.cells.reserve(batch.size() * rows.columns.size());
    // The typing reads a null value as it reads a missing one: the row's entries are made once and refilled
    // row by row.
    ::service::DataItem source;
    std::vector<std::pair<::service::Value*, std::size_t>> slots;
    for (const auto& [name, i] : wanted) slots.emplace_back(&source[name], i);
    for (std::size_t r = 0; r < batch.size(); ++r) {
      for (auto& [slot, i] : slots) {
        auto* v = batch.get(r, i);
        *slot = v ? std::move(*v) : ::service::Value();
      }
      auto typed = col::ParseByColumns(source, cols);
      auto it = typed.begin();
      for (const auto& name : rows.columns) {
        if (it != typed.end() && it->first == name) rows.cells.push_back(std::move((it++)->second));
        else rows.cells.emplace_back();
      }
    }
    return rows;
  }

  void receive(std::stop_token st) {
    std::optional<PushDataQueue> held;  // the next item, taken to see whether the open transaction goes on
    for (;;) {
      auto item = held ? std::exchange(held, std::nullopt) : typed_.pop(st);
      if (!item) break;
      try {
        const Ctx ctx = Ctx().with_timeout(kLoadStepTimeout);
        process(ctx, *item);
        // The rows written stay uncommitted only while more of the same load are next in line: the receiver
        // never waits for a plug-in, nor lets another load's chunk or a long transaction wait, with the
        // store's write lock held.
        if (writing_) {
          held = typed_.try_pop();
          if (!continues(held)) flush(ctx);
        }
      } catch (const std::exception& e) {
        s_.error(std::string("plugin_api dataReceiver process failed: ") + e.what());
        after_fault();
      } catch (...) {
        s_.error("plugin_api dataReceiver process failed");
        after_fault();
      }
      settled(item->body.Token);
    }
    discard_writes();  // stopping: the load fails at the next start
  }

  // Whether the load being written goes on with next (taken from the queue) within the bounds of one
  // transaction.
  bool continues(const std::optional<PushDataQueue>& next) const {
    return next && writing_ && next->body.Token == writing_->load.body.Token && !ended(next->body.Token) &&
           writing_->rows < s_.commit_rows && Clock::now() - writing_->since < s_.commit_after;
  }

  // Commits the rows written so far. A commit that fails fails its load (its rows are gone with it).
  bool flush(const Ctx& ctx) {
    if (!writing_) return true;
    auto open = std::exchange(writing_, std::nullopt);
    auto st = open->writer->Commit(ctx);
    if (st) return true;
    s_.error("plugin_api dataReceiver flush Commit failed: " + st.error().what());
    fail_load(ctx, open->load, "commit of pushed rows failed: " + st.error().what());
    return false;
  }

  // What was written before a fault in the receiver stays, as it would have with a commit per insert.
  void after_fault() noexcept {
    try {
      flush(Ctx().with_timeout(kLoadStepTimeout));
    } catch (...) {
      writing_.reset();  // its connection goes back to the pool, which rolls it back
    }
  }

  // Undoes the rows written since the last commit.
  void discard_writes() noexcept {
    if (!writing_) return;
    auto open = std::exchange(writing_, std::nullopt);
    try {
      if (auto st = open->writer->Rollback(Ctx().with_timeout(kLoadStepTimeout)); !st)
        s_.error("plugin_api dataReceiver discard Rollback failed: " + st.error().what());
    } catch (...) {
      // the writer goes: its connection goes back to the pool, which rolls it back
    }
  }

  // Inserts the item's rows into its load's open transaction (opened here; another load's is committed first).
  Status write_rows(const Ctx& ctx, PushDataQueue& item) {
    if (writing_ && writing_->load.body.Token != item.body.Token) flush(ctx);
    if (!writing_) {
      auto writer = d_.cache->OpenBulkInsert(ctx, item.info.Collection);
      if (!writer) return fail(writer.error());
      Writing w;
      w.load.dataset = item.dataset;
      w.load.info = item.info;
      w.load.body.Token = item.body.Token;
      w.writer = std::move(*writer);
      w.since = Clock::now();
      writing_ = std::move(w);
    }
    const std::size_t n = item.rows.rows();
    if (auto st = writing_->writer->Insert(ctx, item.rows); !st) return st;
    writing_->rows += n;
    return {};
  }

  // Chunks of each token between PushData and the end of their processing. An ended load's token is
  // remembered (so chunks queued behind its end are skipped) only while chunks of it are still on the way.
  void queued(const std::string& token) {
    std::lock_guard l(tokens_m_);
    ++in_flight_[token];
  }
  void settled(const std::string& token) {
    std::lock_guard l(tokens_m_);
    auto it = in_flight_.find(token);
    if (it == in_flight_.end()) return;
    if (--it->second == 0) {
      in_flight_.erase(it);
      ended_.erase(token);
    }
  }
  bool ended(const std::string& token) const {
    std::lock_guard l(tokens_m_);
    return ended_.contains(token);
  }

  void process(const ::tools::platform::Ctx& ctx, PushDataQueue& item) {
    const std::string& token = item.body.Token;
    if (ended(token)) return;  // a chunk queued behind the end of its load
    touch(token, item);
    if (item.body.Error) {
      fail_load(ctx, item, "plugin: " + *item.body.Error);
      return;
    }
    auto& rows = item.rows;
    if (!item.typed) {
      fail_load(ctx, item, "typing of pushed rows failed");
      return;
    }
    if (rows.rows() > 0) {
      if (auto st = write_rows(ctx, item); !st) {
        s_.error("plugin_api dataReceiver process InsertMany failed: " + st.error().what());
        fail_load(ctx, item, "insert of pushed rows failed: " + st.error().what());
        return;
      }
    }
    if (auto st = update_progress(item); !st) {
      s_.error("plugin_api dataReceiver process updateProgress failed: " + st.error().what());
    }
    if (item.body.Complete) {
      // Every row is committed before the table may become current (a failed commit failed the load).
      if (flush(ctx)) complete(ctx, item);
    }
  }

  Status update_progress(PushDataQueue& item) {
    if (!item.body.ProgressCurrent || !item.body.ProgressTotal || !item.dataset.Local) return {};
    auto& local = *item.dataset.Local;
    const int64_t total = *item.body.ProgressTotal, cur = *item.body.ProgressCurrent;
    const int64_t fresh = total == 0 ? 0 : cur * 100 / total;
    const int64_t stored = local.ProgressTotal == 0 ? 0 : local.ProgressCurrent * 100 / local.ProgressTotal;
    if (fresh == 0 || stored < fresh) {
      local.ProgressCurrent = cur;
      local.ProgressTotal = total;
      if (auto st = d_.loads->SaveLocal(Ctx().with_timeout(kLoadStepTimeout), local); !st) {
        return fail_wrap(st.error(), "plugin_api dataReceiver updateProgress Save failed");
      }
    }
    return {};
  }

  void complete(const ::tools::platform::Ctx& ctx, PushDataQueue& item) {
    auto& ds = item.dataset;
    const std::string fresh = item.info.Collection;
    std::string old = ds.Local ? ds.Local->CollectionName : std::string();
    std::optional<Error> failure;
    std::optional<models::DatasetLocal> switched;  // the local record as the transaction wrote it
    bool superseded = false;
    // State, joins and the local record switch together; the old table goes only afterwards. The load must
    // still be the dataset's current one when the switch runs: the chunk was checked when it arrived, but the
    // load may have failed and a newer one started while it waited in the queues (its table then stays
    // pending, and the current table stays current).
    auto st = d_.injector->Transaction(Ctx().with_timeout(kLoadStepTimeout), [&](const Ctx& tx) -> Status {
      auto now = d_.loads->GetByID(tx, ds.Base.Id);
      if (!now) return fail_wrap(now.error(), "plugin_api dataReceiver complete First failed");
      if (now->State != models::DatasetState::Loading || !now->Local || now->Local->PendingCollectionName != fresh ||
          now->Local->CollectionName == fresh) {
        superseded = true;
        return {};  // nothing written
      }
      old = now->Local->CollectionName;
      auto changed = d_.loads->UpdateState(tx, ds.Base.Id, models::DatasetState::Loaded, "");
      if (!changed) return fail_wrap(changed.error(), "plugin_api dataReceiver complete UpdateState failed");
      if (auto s = d_.loads->UpdateJoinCollectionsNames(tx, old, fresh); !s) {
        return fail_wrap(s.error(), "plugin_api dataReceiver complete UpdateJoinCollectionsNames failed");
      }
      switched = std::move(now->Local);
      switched->CollectionName = fresh;
      if (auto s = d_.loads->SaveLocal(tx, *switched); !s)
        return fail_wrap(s.error(), "plugin_api dataReceiver complete Save failed");
      return {};
    });
    if (st && superseded) {
      // The dataset is fine (loaded by a newer load, or loading it): this load's table and token go, and its
      // readers hear nothing of it.
      s_.trace(
          fmt::format("plugin_api dataReceiver complete: dataset {} is no longer loading into {}; the completion "
                      "is dropped",
                      ds.Base.Id, fresh));
      fail_load(ctx, item, "superseded");
      return;
    }
    if (!st) {
      s_.error(st.error().what());
      failure = st.error();
      fail_load(ctx, item, st.error().what());
    } else {
      ds.State = models::DatasetState::Loaded;
      ds.Local = std::move(switched);
      const int t = item.info.LoadDataType;
      if ((t == 1 || t == 2 || t == 3) && !old.empty() && old != fresh) {
        if (auto s = d_.cache->Drop(ctx, old); !s)
          s_.error("plugin_api dataReceiver complete Drop failed: " + s.error().what());
      }
      end_load(ctx, item.body.Token);
      auto count = d_.cache->CollectionCount(ctx, fresh);
      if (!count) {
        failure = count.error().wrap("plugin_api dataReceiver updateMetadata Count failed");
      } else {
        ds.Metadata.Count = *count;
        if (auto s = d_.loads->UpdateMetadata(Ctx().with_timeout(kLoadStepTimeout), ds.Base.Id, ds.Metadata); !s) {
          failure = s.error().wrap("plugin_api dataReceiver updateMetadata UpdateMetadata failed");
        }
      }
      if (failure) s_.error("plugin_api dataReceiver complete updateMetadata failed: " + failure->what());
      if (ds.Internal) schedule_delete(ds.Base.Id);
      d_.browsers->BroadcastDatasetStateChanged(ds.Base.Id, 1);
      d_.browsers->BroadcastDatasetMetadataChanged(ds.Base.Id, nlohmann::ordered_json{{"count", ds.Metadata.Count}});
      // The saved calculated columns are computed on the table that is now current (ds.Local as switched);
      // the first to start takes the state back to 0 until the last of them ends.
      for (const auto& c : ds.Columns) {
        if (c.Calculate && c.Calculate->SaveResult) {
          if (auto st = d_.calculated->CalculateAndSaveLocal(Ctx().with_timeout(kLoadStepTimeout), ds, c); !st) {
            s_.error("plugin_api dataReceiver complete CalculateAndSaveLocal failed: " + st.error().what());
          }
        }
      }
    }
    if (auto s = d_.events->PublishDatasetLoadDataEvent(ctx, ds, item.info.LoadDataType, failure); !s) {
      s_.error("plugin_api dataReceiver complete PublishDatasetLoadDataEvent failed: " + s.error().what());
    }
  }

  // The load ends as failed: state 2, its uncommitted rows undone, its pending table dropped, its token gone.
  void fail_load(const ::tools::platform::Ctx& ctx, PushDataQueue& item, const std::string& message) {
    // The drop below needs the store's write lock: this load's open transaction is undone, another's committed.
    if (writing_ && writing_->load.body.Token == item.body.Token) discard_writes();
    else flush(ctx);
    auto ds = d_.loads->GetByID(Ctx().with_timeout(kLoadStepTimeout), item.dataset.Base.Id);
    // Only while the load is still the dataset's current one; a newer load keeps its own table.
    if (ds && ds->State == models::DatasetState::Loading && ds->Local &&
        ds->Local->PendingCollectionName == item.info.Collection) {
      RejectPushData(*ds, message);
    }
    if (item.info.Collection != (item.dataset.Local ? item.dataset.Local->CollectionName : std::string())) {
      if (auto st = d_.cache->Drop(ctx, item.info.Collection); !st) {
        s_.error("plugin_api dataReceiver failLoad Drop failed: " + st.error().what());
      }
    }
    end_load(ctx, item.body.Token);
  }

  void end_load(const ::tools::platform::Ctx& ctx, const std::string& token) {
    {
      std::lock_guard l(tokens_m_);
      ended_.insert(token);  // forgotten once the chunk being processed and those behind it are settled
    }
    (void)d_.redis->del(ctx, {token});
    std::lock_guard l(timer_m_);
    active_.erase(token);
  }

  void touch(const std::string& token, const PushDataQueue& item) {
    std::lock_guard l(timer_m_);
    active_[token] = Active{item.dataset.Base.Id, item.info.Collection, Clock::now()};
  }

  void schedule_delete(std::uint64_t id) {
    std::lock_guard l(timer_m_);
    deletions_.emplace(Clock::now() + s_.internal_lifetime, id);
    timer_cv_.notify_all();
  }

  void run_timers(std::stop_token st) {
    std::unique_lock l(timer_m_);
    while (!st.stop_requested()) {
      timer_cv_.wait_for(l, s_.sweep_every, [&] { return st.stop_requested(); });
      if (st.stop_requested()) break;
      const auto now = Clock::now();
      std::vector<std::uint64_t> due;
      while (!deletions_.empty() && deletions_.begin()->first <= now) {
        due.push_back(deletions_.begin()->second);
        deletions_.erase(deletions_.begin());
      }
      std::vector<std::pair<std::string, Active>> silent;
      for (auto it = active_.begin(); it != active_.end();) {
        if (now - it->second.last >= s_.silence_timeout) {
          silent.emplace_back(it->first, it->second);
          it = active_.erase(it);
        } else {
          ++it;
        }
      }
      l.unlock();
      const Ctx round = Ctx().with_timeout(kLoadStepTimeout);
      for (auto id : due) delete_internal(round, id);
      for (auto& [token, a] : silent) fail_silent(round, token, a);
      l.lock();
    }
  }

  void fail_silent(const ::tools::platform::Ctx& ctx, const std::string& token, const Active& a) {
    auto ds = d_.loads->GetByID(Ctx().with_timeout(kLoadStepTimeout), a.dataset_id);
    if (!ds || ds->State != models::DatasetState::Loading || !ds->Local ||
        ds->Local->PendingCollectionName != a.collection) {
      return;
    }
    s_.error(fmt::format("plugin_api dataReceiver: no chunk for dataset {} within {} ms; load failed", a.dataset_id,
                         s_.silence_timeout.count()));
    RejectPushData(*ds, "plugin sent no data in time");
    if (a.collection != ds->Local->CollectionName) (void)d_.cache->Drop(ctx, a.collection);
    (void)d_.redis->del(ctx, {token});
  }

  void delete_internal(const ::tools::platform::Ctx& ctx, std::uint64_t id) {
    auto ds = d_.loads->GetByID(Ctx().with_timeout(kLoadStepTimeout), id);
    if (!ds) {
      if (!repository::dataset_repo::is_dataset_not_found(ds.error())) {
        s_.error("plugin_api dataReceiver deleteInternalDataset GetByID failed: " + ds.error().what());
      }
      return;
    }
    repository::dataset_repo::DatasetTables t;
    t.id = id;
    t.local_id = ds->LocalId;
    if (ds->Local) {
      t.collection_name = ds->Local->CollectionName;
      t.pending_collection_name = ds->Local->PendingCollectionName;
    }
    if (auto st = d_.datasets->Delete(Ctx().with_timeout(kLoadStepTimeout), t); !st) {
      s_.error("plugin_api dataReceiver deleteInternalDataset Delete failed: " + st.error().what());
      return;
    }
    if (!t.collection_name.empty()) {
      if (auto st = d_.cache->Drop(ctx, t.collection_name); !st) {
        s_.error("plugin_api dataReceiver deleteInternalDataset Drop failed: " + st.error().what());
      }
    }
  }

  Deps d_;
  Settings s_;
  static constexpr std::size_t kTypedCapacity = 32;  // typed chunks waiting for the insert
  ::tools::platform::BlockingQueue<PushDataQueue> queue_;
  ::tools::platform::BlockingQueue<PushDataQueue> typed_;
  mutable std::mutex tokens_m_;
  std::map<std::string, std::size_t> in_flight_;
  std::set<std::string> ended_;
  std::mutex timer_m_;
  std::condition_variable timer_cv_;
  std::map<std::string, Active> active_;
  std::multimap<Clock::time_point, std::uint64_t> deletions_;
  std::optional<Writing> writing_;  // the receiver thread's own
  std::jthread converter_, receiver_, timers_;
};

}  // namespace

std::shared_ptr<PluginService> NewPluginService(Deps deps, Settings settings) {
  return std::make_shared<pluginService>(std::move(deps), std::move(settings));
}

}  // namespace manager::internal::rpc_server::plugin_api
