/*
 * Brings a mirror table into line with its producer and records in Redis whether that succeeded.
 * SynchronizationCheck decides whether the present mirror can be kept; Synchronize marks it
 * unsynchronised, clears the waiting events, sends the held ids and dates, and applies the
 * answers. Answers are handled in a listener callback while the calling thread waits on a shared
 * Wait object for the end mark, a failure or silence. The status becomes true only after the last
 * answers are committed, so an interrupted run leaves it false. SynchronizeRetrying repeats the
 * whole run with pauses in between.
 */
#include "common/backend/tools/synchronizer/consumer/primary_sync.hpp"

#include <uuid/uuid.h>

#include <condition_variable>

#include <fmt/format.h>

#include "common/backend/tools/backoff/backoff.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/synchronizer/producer/params.hpp"

namespace tools::synchronizer::consumer {

namespace rmq = tools::rabbitmq;
using tools::platform::Error;
using tools::platform::fail;
using transport::PrintLine;

static std::string new_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  // The text form of a UUID has 36 characters, plus one for the terminating zero.
  char s[37];
  uuid_unparse_lower(u, s);
  return s;
}

// Takes effect in the constructor. The request publisher is created later, on the first
// synchronisation, so it already sees this configuration.
PrimarySyncOption WithProducerLogger(rmq::LoggerConfig cfg) {
  return [cfg = std::move(cfg)](PrimarySync& ps) { ps.producer_logger_ = cfg; };
}

// The initialisers depend on the member order: p_ comes first because the others read it, and
// executor_ keeps references to p_ and database_. Those references are why the object must not be
// copied.
PrimarySync::PrimarySync(Params p, std::vector<PrimarySyncOption> options)
    : p_(std::move(p)),
      redis_cache_(p_.Redis, producer::EpochKey(p_.ServiceName, p_.Entity)),
      database_(p_.DB->dialect(), p_.Entity + "_read_only", p_.Fields),
      executor_(p_, database_) {
  tools::di::NotNil(p_.Propagator);
  for (auto& o : options) o(*this);
}

// The consuming service is part of the name, so services mirroring the same table have separate
// queues. With the names "manager" and "dashboards" and a table "boards" it is
// "manager.event.boards.dashboards".
std::string PrimarySync::event_queue() const {
  return fmt::format("{}.event.{}.{}", p_.ProducerServiceName, p_.Entity, p_.ServiceName);
}

// At start-up the process ends here with the text as its fatal line. Otherwise the text is printed
// and the error goes back to the caller.
Status PrimarySync::fail_or_exit(bool at_startup, const std::string& text, const Error& e) {
  if (at_startup) transport::Exit(text, p_.Fatal);
  PrintLine(text);
  return fail(e);
}

Result<std::unique_ptr<transport::ChannelListenerInterface>> PrimarySync::open_events_channel() {
  return transport::NewChannelListener(p_.Rabbit, "events", event_queue(),
                                       keyEntityEvents(p_.ProducerServiceName, p_.Entity), p_.MaxEventsQueueLen, true,
                                       false, false, p_.Propagator);
}

// False without an error means that a resynchronisation is needed. The checks run in turn and stop
// at the first that decides: the stored status, then whether the mirror has rows, then the length
// of the event queue. With startup set, a failed status read or channel opening ends the process,
// while database errors are returned.
Result<bool> PrimarySync::SynchronizationCheck(const Ctx& ctx, bool startup) {
  auto st = redis_cache_.GetSyncStatus(ctx);
  if (!st) {
    std::string text = fmt::format("get sync status. Error: {}", st.error().what());
    if (startup) transport::Exit(text, p_.Fatal);
    return std::unexpected(st.error());
  }
  if (!*st) return false;
  auto conn = p_.DB->pool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto empty = database_.CheckZeroRows(ctx, **conn);
  if (!empty) return std::unexpected(empty.error());
  // A true status does not vouch for an empty table, for example one recreated after the last run.
  // A mirror that is empty because the producer has no rows gets the same answer.
  if (*empty) return false;
  auto ch = open_events_channel();
  if (!ch) {
    std::string text = fmt::format("error open events listener channel. Error: {}", ch.error().what());
    if (startup) transport::Exit(text, p_.Fatal);
    return std::unexpected(ch.error());
  }
  // The channel is opened only to read the queue's message count and is closed again at once.
  auto q = (*ch)->QueueInspect();
  (*ch)->Close();
  int64_t threshold = static_cast<int64_t>(p_.MaxEventsQueueLen / 100) * 90;
  return static_cast<int64_t>(q.messages) < threshold;
}

// Keeps one publisher across runs and replaces it only when its connection is closed. The lock
// stops two callers from creating one at the same time.
Status PrimarySync::ensure_request_publisher() {
  std::lock_guard l(pub_m_);
  if (request_publisher_ && !request_publisher_->ConnClosed()) return {};
  std::string queue = fmt::format("{}.rpc.request.{}", p_.ProducerServiceName, p_.Entity);
  std::vector<rmq::PublisherOption> opts{rmq::WithQueueDeclaration({.Name = queue}, queue),
                                         rmq::WithLogger(producer_logger_), rmq::WithPublishTrace(p_.Propagator)};
  auto pub = rmq::Publisher::NewPublisher(p_.Rabbit, {.Name = "rpc", .Kind = "topic"}, p_.Rabbit->log(), opts);
  if (!pub) return fail(pub.error());
  request_publisher_ = *pub;
  return {};
}

Status PrimarySync::ResetSynchronizationStatus(const Ctx& ctx) { return redis_cache_.DropSyncStatus(ctx); }

namespace {
// The outcome of one resynchronisation's answers, shared by the listener's task and the waiting caller.
struct Wait {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  bool success = false;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  // Only the first call counts. A late success cannot overturn a timeout, nor a late failure a
  // success.
  void end(bool ok) {
    std::lock_guard l(m);
    if (ended) return;
    ended = true;
    success = ok;
    cv.notify_all();
  }
  bool is_ended() {
    std::lock_guard l(m);
    return ended;
  }
  void touch() {
    std::lock_guard l(m);
    last = std::chrono::steady_clock::now();
  }
};
}  // namespace

Status PrimarySync::Synchronize(const Ctx& ctx, bool at_startup) {
  // A fresh id for each run gives it its own response queue, so late answers to an abandoned
  // attempt do not mix with those of the next.
  const std::string uid = new_uuid();
  // Done before anything else, so that a crash or early return at any later step leaves the mirror
  // marked as not synchronised.
  KV_CHECK(redis_cache_.SetSyncStatus(ctx, false));

  if (auto s = ensure_request_publisher(); !s)
    return fail_or_exit(at_startup, fmt::format("error open rpc request channel. Error: {}", s.error().what()),
                        s.error());
  const std::string response_queue =
      fmt::format("{}.rpc.response.{}.{}.{}", p_.ProducerServiceName, p_.ServiceName, p_.Entity, uid);
  std::vector<std::string> keys;
  for (const char* a : {".create", ".update", ".delete", ".readySync", ".errorSync"})
    keys.push_back(response_queue + a);
  // The response queue must be listening-ready before the request is published, or the first
  // answers could find no queue bound to their keys.
  auto listener =
      transport::NewChannelListener(p_.Rabbit, "rpc", response_queue, keys, 0, false, true, true, p_.Propagator);
  if (!listener)
    return fail_or_exit(at_startup, fmt::format("error open rpc response channel. Error: {}", listener.error().what()),
                        listener.error());

  // From here on the response listener is closed on every way out.
  struct CloseOnExit {
    transport::ChannelListenerInterface& l;
    ~CloseOnExit() { l.Close(); }
  } close_on_exit{**listener};

  {
    // Clears the events before the mirror is read and the request sent. Events that arrive after
    // this point stay queued and are applied later, so changes made during the run are not lost.
    auto ev = open_events_channel();
    if (!ev)
      return fail_or_exit(at_startup, fmt::format("error clear events queue. Error: {}", ev.error().what()),
                          ev.error());
    auto s = (*ev)->QueueClear();
    (*ev)->Close();
    if (!s)
      return fail_or_exit(at_startup, fmt::format("error clear events queue. Error: {}", s.error().what()), s.error());
  }

  // The lambda limits how long the pool connection is held: it is given up once the rows are read,
  // before the request is published and the long wait begins.
  Result<std::vector<transport::BaseEntity>> exist = [&]() -> Result<std::vector<transport::BaseEntity>> {
    auto conn = p_.DB->pool()->acquire(ctx);
    if (!conn) return std::unexpected(conn.error());
    return database_.GetExistEntities(ctx, **conn);
  }();
  if (!exist)
    return fail_or_exit(at_startup, fmt::format("get exist entities. Error: {}", exist.error().what()), exist.error());

  transport::SyncRequest req;
  if (!exist->empty()) req.ExistEntities = std::move(*exist);
  {
    rmq::Publishing msg;
    msg.Body = transport::EncodeSyncRequest(req);
    msg.ContentType = "application/json";
    msg.ReplyTo = response_queue;
    std::shared_ptr<rmq::Publisher> pub;
    {
      // Copies the shared pointer under the lock, so this publisher stays alive for the call even
      // if another thread replaces request_publisher_ meanwhile.
      std::lock_guard l(pub_m_);
      pub = request_publisher_;
    }
    std::string key = fmt::format("{}.rpc.request.{}", p_.ProducerServiceName, p_.Entity);
    if (auto s = pub->Publish(ctx, key, false, false, msg); !s)
      return fail_or_exit(at_startup, fmt::format("error rpc send request. Error: {}", s.error().what()), s.error());
  }

  // Shared ownership lets a callback that is still running use this state after the waiting
  // function has returned.
  auto wait = std::make_shared<Wait>();
  auto* l = listener->get();
  // Answers that arrive together are applied together, in order, in one transaction.
  auto handler = [this, wait, l, response_queue](const Ctx& lctx, std::vector<rmq::Delivery>& batch) {
    // Batches that arrive after the run has ended, for instance after a timeout, are dropped
    // unapplied.
    if (wait->is_ended()) return;
    wait->touch();
    std::vector<Change> changes;
    changes.reserve(batch.size());
    // Commits what has been collected so far. Having nothing to apply counts as success, so a
    // batch holding only the ready mark can finish the run. The list is cleared after a failure
    // too.
    auto apply = [&]() -> bool {
      if (changes.empty()) return true;
      bool ok = executor_.ApplyBatch(lctx, changes).has_value();
      changes.clear();
      return ok;
    };
    auto finish = [&](bool ok) {
      l->Close();
      wait->end(ok);
    };
    for (const auto& d : batch) {
      if (p_.LoggerConfig.Logger && p_.LoggerConfig.Formatter)
        p_.LoggerConfig.Logger->InfoStr(lctx, p_.LoggerConfig.Formatter({d.Exchange, d.RoutingKey, true}));
      auto r = transport::DecodeRequest(d.Body);
      if (!r) {
        PrintLine(fmt::format("json unmarshal event. Error: {}", r.error().what()));
        // Changes decoded before the bad message are still applied, but the run fails whatever
        // their result. The next run sends the mirror's new state, so that work need not be
        // repeated.
        apply();
        return finish(false);
      }
      const std::string& key = d.RoutingKey;
      if (key == response_queue + ".errorSync") {
        apply();
        return finish(false);
      }
      // Success needs both the ready mark and a commit of the changes before it in this batch. The
      // return also leaves any later messages of the batch unread.
      if (key == response_queue + ".readySync") return finish(apply());
      if (key == response_queue + ".create") changes.push_back({Action::Create, std::move(r->Value)});
      else if (key == response_queue + ".update") changes.push_back({Action::Update, std::move(r->Value)});
      else if (key == response_queue + ".delete") changes.push_back({Action::Delete, std::move(r->Value)});
    }
    // The batch held no end mark, so the run goes on waiting unless these changes could not be
    // applied.
    if (!apply()) finish(false);
  };
  if (auto s = (*listener)->ListenBatch(handler, 1000); !s)
    return fail_or_exit(at_startup, fmt::format("error rpc response listener start. Error: {}", s.error().what()),
                        s.error());

  {
    std::unique_lock lk(wait->m);
    while (!wait->ended) {
      // Waking every 200 ms lets the loop notice a closed listener, a cancelled context or
      // silence, none of which signals the condition variable.
      wait->cv.wait_for(lk, std::chrono::milliseconds(200));
      if (wait->ended) break;
      // The idle time counts from the last batch received, not from the start, so a long run
      // continues as long as answers keep coming. With the default of 60 seconds, only a gap
      // longer than that ends it.
      if (l->ListenEnded() || ctx.done() || std::chrono::steady_clock::now() - wait->last > p_.ResponseIdleTimeout) {
        wait->ended = true;
        wait->success = false;
      }
    }
  }
  l->Close();
  if (!wait->success) return fail("primary sync error");

  // If this write fails, the run counts as failed although the rows are in place, because later
  // checks rely on the stored status.
  if (auto s = redis_cache_.SetSyncStatus(ctx, true); !s) {
    PrintLine(fmt::format("set sync status. Error: {}", s.error().what()));
    return s;
  }
  return {};
}

Status PrimarySync::SynchronizeRetrying(const Ctx& ctx, bool at_startup) {
  tools::backoff::SigmoidBackoff backoff(15);
  Status last;
  // Runs at least once, even when SynchronizeAttempts is zero or negative.
  for (int attempt = 0; attempt < std::max(1, p_.SynchronizeAttempts); ++attempt) {
    last = Synchronize(ctx, at_startup);
    if (last) return last;
    // There is no pause after the final attempt: 20 attempts have at most 19 pauses. When the
    // back-off returns false, the loop ends early and the last failure is returned.
    if (attempt + 1 < p_.SynchronizeAttempts && !backoff.BackoffRetry(ctx)) break;
  }
  return last;
}

}  // namespace tools::synchronizer::consumer
