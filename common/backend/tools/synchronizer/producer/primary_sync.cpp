/*
 * Compares the state a requester sends with the table and publishes the differences. Two threads
 * do the work: the listener's thread runs on_request for one delivery after another, and watcher_
 * replaces a listener whose consuming has ended. They share listener_, guarded by listener_m_;
 * on_request does not take that lock, so the destructor can hold it while it waits for an answer
 * in progress. NewPrimarySync opens the channels first and calls Start last, because the callback
 * uses the finished object.
 */
#include "common/backend/tools/synchronizer/producer/primary_sync.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"

namespace tools::synchronizer::producer {

namespace rmq = tools::rabbitmq;
using tools::platform::fail;
using transport::PrintLine;

namespace {
// Rows per query; send_actions also takes a page shorter than this as the end of the table.
constexpr int kPage = 1000;
}

// The later initialisers read p_, not p, which has been moved from by then; this needs p_ to stay
// the first member declared.
PrimarySync::PrimarySync(Params p, std::shared_ptr<rmq::Publisher> answers)
    : p_(std::move(p)),
      answers_(std::move(answers)),
      rows_(p_.DB->dialect(), p_.Entity, p_.Columns),
      queue_(fmt::format("{}.rpc.request.{}", p_.ServiceName, p_.Entity)) {}

PrimarySync::~PrimarySync() {
  // The watch must end first: while it runs it could put a new listener in place after the reset
  // below.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::lock_guard l(listener_m_);
  listener_.reset();
}

// Used for reopening, with the same arguments as in NewPrimarySync. Keep the two equal: RabbitMQ
// refuses to declare an existing queue again with other properties.
Result<std::unique_ptr<transport::ChannelListenerInterface>> PrimarySync::open_listener() {
  return transport::NewChannelListener(p_.Rabbit, "rpc", queue_, {queue_}, 0, false, true, false, p_.Propagator);
}

Status PrimarySync::Start() {
  {
    std::lock_guard l(listener_m_);
    if (!listener_) return fail("synchronizer PrimarySync Start: no listener");
    KV_CHECK(listener_->Listen([this](const Ctx& ctx, const rmq::Delivery& d) { on_request(ctx, d); }));
  }
  // Started after Listen has succeeded, so a failed Start leaves no thread behind.
  watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
  return {};
}

void PrimarySync::watch(std::stop_token st) {
  // One receiver takes both notices; it stays subscribed across the periodic checks, is replaced only
  // once a notice consumed it, and leaves the connection's lists when the watch ends.
  std::shared_ptr<rmq::NoticeReceiver> rx;
  watch_loop(st, rx);
  if (rx) p_.Rabbit->StopNotify(rx);
}

void PrimarySync::watch_loop(std::stop_token st, std::shared_ptr<rmq::NoticeReceiver>& rx) {
  // Reopens the listener once the broker connection is back: channels of the old link stay closed.
  while (!st.stop_requested()) {
    if (!rx || rx->closed() || rx->try_get()) {
      rx = std::make_shared<rmq::NoticeReceiver>();
      p_.Rabbit->NotifyClose(rx);
      p_.Rabbit->NotifyReconnect(rx);
    }
    auto n = rx->wait_for(p_.ListenerCheckPeriod, st);
    if (st.stop_requested()) return;
    // A Close notice ends the watch for good, and the listener is not reopened after it.
    if (n && n->kind == rmq::NoticeKind::Close) return;
    std::lock_guard l(listener_m_);
    // A null listener_ means an earlier reopening failed, so it is tried again on the next pass,
    // after a notice or one ListenerCheckPeriod.
    if (listener_ && !listener_->ListenEnded()) continue;
    if (!p_.Rabbit->IsAlive() || p_.Rabbit->IsClosed()) continue;
    listener_.reset();
    auto ch = open_listener();
    if (!ch) {
      PrintLine(fmt::format("error reopen rpc request listener. Error: {}", ch.error().what()));
      continue;
    }
    auto s = (*ch)->Listen([this](const Ctx& ctx, const rmq::Delivery& d) { on_request(ctx, d); });
    if (!s) {
      PrintLine(fmt::format("error reopen rpc request listener. Error: {}", s.error().what()));
      continue;
    }
    // Stored once it is consuming; on the failures above the new channel is dropped and listener_
    // stays null.
    listener_ = std::move(*ch);
  }
}

bool PrimarySync::reply_queue_exists(const std::string& name) {
  // A failed passive declaration closes its channel: make it on a channel of its own.
  if (name.empty()) return false;
  auto ch = p_.Rabbit->NewChannel();
  if (!ch) return false;
  auto info = (*ch)->queue_inspect(name);
  (*ch)->close();
  return info.has_value();
}

// The routing key is the reply queue's name plus the action: for reply_to "abc" and "create" it is
// "abc.create". Answers carry epoch 0, as they are not part of the table's numbered events.
Status PrimarySync::send(const Ctx& ctx, const std::string& reply_to, const char* action, const nlohmann::json& value) {
  rmq::Publishing msg;
  try {
    msg.Body = transport::EncodeRequest({value, 0});
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  msg.ContentType = "application/json";
  return answers_->Publish(ctx, reply_to + "." + action, false, false, msg);
}

// Walks the table in id order against the ids the requester holds. If it holds 1 (older than the
// row), 2 (same date) and 9, and the table has 1, 2 and 3, the answers are update 1, create 3 and
// delete 9, with nothing sent for 2. Without ExistEntities every row goes out as "create".
Status PrimarySync::send_actions(const Ctx& ctx, const std::string& reply_to, const transport::SyncRequest& req) {
  std::unordered_map<int64_t, tools::db::Time> held;
  if (req.ExistEntities) {
    held.reserve(req.ExistEntities->size());
    for (const auto& e : *req.ExistEntities) held[e.Id] = e.UpdateDate;  // a repeated id keeps the last date
  }
  std::optional<int64_t> after;
  for (;;) {
    // The connection is held inside the lambda alone, so it is not kept while the page's answers
    // are published.
    Result<std::vector<nlohmann::json>> page = [&]() -> Result<std::vector<nlohmann::json>> {
      auto conn = p_.DB->pool()->acquire(ctx);
      if (!conn) return fail(conn.error());
      return rows_.PageAfter(ctx, **conn, after, kPage);
    }();
    if (!page) {
      PrintLine(fmt::format("get rows from db. Error: {}", page.error().what()));
      return fail(page.error());
    }
    for (const auto& row : *page) {
      auto idv = row.find("id");
      if (idv == row.end() || !idv->is_number_integer()) return fail("row without an integer id");
      int64_t id = idv->get<int64_t>();
      // The last id read is where the next page starts, so rows must carry an integer id even when
      // Columns narrows them.
      after = id;
      auto it = held.find(id);
      if (it != held.end()) {
        auto ud = row.find("update_date");
        // Without a textual update_date the row keeps this default date, and an update goes out
        // just when the held date is earlier than it.
        tools::db::Time row_date{};
        if (ud != row.end() && ud->is_string()) {
          auto t = transport::ParseTime(ud->get<std::string>());
          if (!t) return fail(t.error());
          row_date = *t;
        }
        // Strictly older: an equal or later held date sends nothing.
        if (it->second < row_date) {
          if (auto s = send(ctx, reply_to, "update", row); !s) {
            PrintLine(fmt::format("send primary sync action for update. Error: {}", s.error().what()));
            return s;
          }
        }
        // Matched ids leave the map, so what remains after the last page are ids without a row.
        held.erase(it);
      } else if (auto s = send(ctx, reply_to, "create", row); !s) {
        PrintLine(fmt::format("send primary sync action for create. Error: {}", s.error().what()));
        return s;
      }
    }
    // With 2500 rows the pages hold 1000, 1000 and 500, and the third ends the loop; with exactly
    // 2000 a third, empty page does.
    if (page->size() < static_cast<size_t>(kPage)) break;
  }
  // Reached only after the whole table was read. A failed page returns earlier, so ids that were
  // not yet compared are not reported as deleted. The value is the bare id, and the order is that
  // of the hash map.
  for (const auto& [id, _] : held) {
    if (auto s = send(ctx, reply_to, "delete", id); !s) {
      PrintLine(fmt::format("send primary sync action for delete. Error: {}", s.error().what()));
      return s;
    }
  }
  return {};
}

// Runs on the listener's thread. The queue is consumed with auto-ack, so a request dropped here is
// not delivered again.
void PrimarySync::on_request(const Ctx& ctx, const rmq::Delivery& d) {
  const std::string& reply_to = d.ReplyTo;
  if (!reply_queue_exists(reply_to)) {
    PrintLine(fmt::format("primary sync canceled. Queue {} not exist", reply_to));
    return;
  }
  auto error_sync = [&](const std::string& text) {
    if (auto s = send(ctx, reply_to, "errorSync", text); !s)
      PrintLine(fmt::format("send error-sync message: {}", s.error().what()));
  };
  auto req = transport::DecodeSyncRequest(d.Body);
  if (!req) {
    error_sync(req.error().what());
  } else {
    PrintLine(fmt::format("start primary synchronization for {}", reply_to));
    // Answers sent before a failure are not taken back; the requester gets them followed by
    // "errorSync" in place of "readySync".
    if (auto s = send_actions(ctx, reply_to, *req); !s) {
      error_sync(s.error().what());
    } else {
      if (auto r = send(ctx, reply_to, "readySync", nullptr); !r)
        PrintLine(fmt::format("send ready-sync message: {}", r.error().what()));
      PrintLine(fmt::format("end primary synchronization for {}", reply_to));
    }
  }
  // Requests that ended in "errorSync" count too; those cancelled for a missing reply queue do
  // not.
  ++answered_;
  if (p_.LoggerConfig.Logger && p_.LoggerConfig.Formatter)
    p_.LoggerConfig.Logger->InfoStr(ctx, p_.LoggerConfig.Formatter({d.Exchange, d.RoutingKey}));
}

Result<std::unique_ptr<PrimarySync>> NewPrimarySync(Params p) {
  if (!p.DB || !p.Rabbit) return fail("synchronizer NewPrimarySync: database and broker are needed");
  tools::di::NotNil(p.Propagator);
  std::string queue = fmt::format("{}.rpc.request.{}", p.ServiceName, p.Entity);
  auto listener = transport::NewChannelListener(p.Rabbit, "rpc", queue, {queue}, 0, false, true, false, p.Propagator);
  // Exit ends the process, which the dereference of listener further down relies on; the same
  // holds for pub.
  if (!listener)
    transport::Exit(fmt::format("error open rpc request listener. Error: {}", listener.error().what()), p.Fatal);
  std::vector<rmq::PublisherOption> opts{rmq::WithLogger(p.LoggerConfig)};
  if (p.WithTraceInjection) opts.push_back(rmq::WithPublishTrace(p.Propagator));
  auto pub = rmq::Publisher::NewPublisher(p.Rabbit, {.Name = "rpc", .Kind = "topic"}, p.Rabbit->log(), opts);
  if (!pub) transport::Exit(fmt::format("error open rpc response channel. Error: {}", pub.error().what()), p.Fatal);
  auto ps = std::make_unique<PrimarySync>(std::move(p), *pub);
  ps->listener_ = std::move(*listener);
  // A failure returns here and destroys ps, which closes the listener's channel.
  KV_CHECK(ps->Start());
  return ps;
}

}  // namespace tools::synchronizer::producer
