/*
 * Pushes JSON events to connected browsers. A broadcast encodes its text once and hands it to a
 * one-thread executor, which copies the client set and offers the shared message to each client.
 * The client filters it, queues it and writes one frame at a time, each completion starting the
 * next write. A read loop and a ping thread find dead connections and unsubscribe them. m_ guards
 * the client set and the shutdown flag, each client's m its queue and flags, and read_m its cached
 * read answers; m_ is released before a client's lock is taken.
 */
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace manager::internal::services::websocket_service {

using ::tools::http::WebSocketConnectionPtr;
using ::tools::http::WsMessageType;
using Clock = std::chrono::steady_clock;

// The ordered JSON type keeps insertion order, so the text always starts with code, then from,
// then payload. It runs on the broadcasting thread, so an exception from dump, as on invalid
// UTF-8, reaches the caller and not the executor.
std::string EncodeEventMessage(int code, std::int64_t from, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["from"] = from;
  j["payload"] = payload;
  std::string s = j.dump();
  s += '\n';
  return s;
}

// Not changed once shared: the same object sits in the queues of many clients.
struct Service::Message {
  int code = 0;
  std::optional<std::uint64_t> dataset;  // codes 1 and 4: a newer one about the same dataset replaces it
  std::string text;
  std::optional<std::uint64_t> user;  // only to this user's browsers
};

// One browser connection: its queue and the writer that drains it through asynchronous writes.
struct Service::Client : std::enable_shared_from_this<Service::Client> {
  Client(WebSocketConnectionPtr c, const Settings& s, std::atomic<std::uint64_t>& d)
      : conn(std::move(c)), settings(s), dropped(d) {}

  WebSocketConnectionPtr conn;
  // Refers to the service's own settings, as dropped refers to its counter, so a client must not
  // be used after the service is gone.
  const Settings& settings;
  std::atomic<std::uint64_t>& dropped;
  DatasetReadCheck can_read;
  std::optional<std::uint64_t> user_id;  // the signed-in user of the browser
  std::mutex read_m;
  std::map<std::uint64_t, std::pair<bool, Clock::time_point>> read_answers;  // dataset -> (allowed, until)
  // Guards queue, writing and closed.
  std::mutex m;
  std::deque<std::shared_ptr<const Message>> queue;
  // True from the moment a write is started until write_next finds nothing to send, so at most one
  // chain of writes runs per connection.
  bool writing = false;
  bool closed = false;

  // Whether this browser gets the message: messages about a dataset go only to readers of it.
  bool may_receive(const Message& msg) {
    // A message for user 5 is refused to user 6 and also to a browser without a user, as an empty
    // optional equals no number.
    if (msg.user && msg.user != user_id) return false;
    if (!can_read || !msg.dataset) return true;
    const auto now = Clock::now();
    {
      std::lock_guard l(read_m);
      auto it = read_answers.find(*msg.dataset);
      if (it != read_answers.end() && it->second.second > now) return it->second.first;
    }
    // Runs without read_m, since the check may take long. now was read before it, so the check's
    // own duration counts against the answer's life: with 5 s and a check of 2 s the answer is
    // reused for 3 s more. A change of rights can go unnoticed that long.
    bool allowed = can_read(*msg.dataset);
    std::lock_guard l(read_m);
    // Keeps the map from growing without end. It is emptied as a whole at 4097 entries, after
    // which each dataset is simply asked about again.
    if (read_answers.size() > 4096) read_answers.clear();
    read_answers[*msg.dataset] = {allowed, now + settings.read_check_ttl};
    return allowed;
  }

  bool is_closed() {
    std::lock_guard l(m);
    return closed;
  }

  // On the push executor: the read check, then the connection's queue.
  void enqueue(std::shared_ptr<const Message> msg) {
    // Looking at closed first spares a gone browser the read check. It is looked at again under
    // the lock below, because the client may be closed while the check runs.
    if (is_closed() || !may_receive(*msg)) return;
    std::unique_lock l(m);
    if (closed) return;
    if (msg->dataset) {
      for (auto& q : queue) {
        if (q->code == msg->code && q->dataset == msg->dataset) {
          // The newer message takes the older one's place: state 0 of dataset 7, a notification,
          // then state 1 of dataset 7 are sent as state 1, notification. A message already handed
          // to the writer has left the queue and is not replaced.
          q = std::move(msg);
          return;
        }
      }
    }
    // The message being written no longer counts, so with a limit of 256 up to 256 wait behind it.
    if (queue.size() >= settings.queue_limit) {
      queue.pop_front();
      dropped.fetch_add(1, std::memory_order_relaxed);
      if (settings.warn_log) settings.warn_log("websocket_service Client queue full, oldest message dropped");
    }
    queue.push_back(std::move(msg));
    if (!writing) {
      // Set before unlocking, so that another enqueue cannot start a second chain. The unlock is
      // needed because write_next takes the same non-recursive mutex.
      writing = true;
      l.unlock();
      write_next();
    }
  }

  // Sends the head of the queue; the completion sends the next one.
  void write_next() {
    std::shared_ptr<const Message> next;
    {
      std::lock_guard l(m);
      if (queue.empty() || closed) {
        // Cleared under the same lock as the empty test. A message is therefore either found by
        // this test, or its enqueue sees writing as false and starts the chain again.
        writing = false;
        return;
      }
      next = queue.front();
      queue.pop_front();
    }
    conn->set_write_deadline(Clock::now() + settings.write_wait);
    // A pending write does not keep the client alive. Once the client is gone the completion
    // returns and the chain ends.
    std::weak_ptr<Client> weak = shared_from_this();
    conn->write_async(WsMessageType::text, next->text, [weak](::tools::platform::Status st) {
      auto self = weak.lock();
      if (!self) return;
      // A failed write is only logged; removing the client is left to the read loop and the
      // pinger.
      if (!st && self->settings.error_log) {
        self->settings.error_log("websocket_service Client startWriter WriteJSON failed: " + st.error().what());
      }
      self->write_next();
    });
  }

  void mark_closed() {
    std::lock_guard l(m);
    closed = true;
    // Leaves nothing for write_next to pick up; a write already handed to the connection is not
    // recalled.
    queue.clear();
  }
};

// A push_queue_limit of 0 is raised to 1. The error handler holds its own copy of error_log and so
// does not reach back into the service.
Service::Service(Settings settings) : s_(std::move(settings)) {
  // One worker: broadcasts fan out one after the other, so each browser's queue keeps their order.
  push_ = std::make_unique<::tools::platform::Executor>(
      ::tools::platform::Executor::Options{.name = "ws-push",
                                           .threads = 1,
                                           .queue_capacity = s_.push_queue_limit == 0 ? 1 : s_.push_queue_limit,
                                           .overflow = ::tools::platform::Executor::Overflow::drop_oldest,
                                           .on_error = [log = s_.error_log](std::string_view what) {
                                             if (log)
                                               log("websocket_service Service broadcast failed: " + std::string(what));
                                           }});
  pinger_ = std::jthread([this](std::stop_token st) { pinger(st); });
}

// Stops the executor before the ping thread and joins that thread, since it uses the client set
// and settings through this. Waiting broadcasts are cancelled.
Service::~Service() {
  push_->stop(::tools::platform::Executor::StopMode::cancel);
  pinger_.request_stop();
  cv_.notify_all();
  if (pinger_.joinable()) pinger_.join();
}

std::shared_ptr<Service> NewService(Settings settings) { return std::make_shared<Service>(std::move(settings)); }

// The caller only queues the message: read checks may ask the metadata database, and a producer (the
// push receiver finishing a load) must not wait on one query per browser.
void Service::broadcast(std::shared_ptr<const Message> msg) {
  (void)push_->submit([this, msg = std::move(msg)] { fan_out(msg); });  // fails only once stopped: nobody left
}

// Works on a copy of the set, so browsers can connect and leave while a read check is slow. The
// copied pointers keep a client alive that is unsubscribed meanwhile; enqueue then finds it
// closed.
void Service::fan_out(const std::shared_ptr<const Message>& msg) {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::lock_guard l(m_);
    targets.assign(clients_.begin(), clients_.end());
  }
  for (auto& c : targets) c->enqueue(msg);
}

void Service::BroadcastChangeExportStatus(const nlohmann::ordered_json& export_record) {
  broadcast(std::make_shared<const Message>(
      Message{ChangeExportStatus, std::nullopt, EncodeEventMessage(ChangeExportStatus, 0, export_record)}));
}

// The trailing user_id is what makes may_receive turn away other users' browsers.
void Service::SendChangeExportStatus(std::uint64_t user_id, const nlohmann::ordered_json& export_record) {
  broadcast(std::make_shared<const Message>(
      Message{ChangeExportStatus, std::nullopt, EncodeEventMessage(ChangeExportStatus, 0, export_record), user_id}));
}

void Service::BroadcastDatasetMetadataChanged(std::uint64_t dataset_id, const nlohmann::ordered_json& metadata) {
  nlohmann::ordered_json p;
  p["id"] = dataset_id;
  p["metadata"] = metadata;
  // Passing dataset_id as the message's dataset switches on both the read check and the
  // replacement of older queued messages.
  broadcast(std::make_shared<const Message>(
      Message{DatasetMetadataChanged, dataset_id, EncodeEventMessage(DatasetMetadataChanged, 0, p)}));
}

void Service::BroadcastDatasetStateChanged(std::uint64_t dataset_id, int state) {
  nlohmann::ordered_json p;
  p["id"] = dataset_id;
  p["state"] = state;
  broadcast(std::make_shared<const Message>(
      Message{DatasetStateChanged, dataset_id, EncodeEventMessage(DatasetStateChanged, 0, p)}));
}

// Without a dataset it skips the read check and is never replaced by a newer one.
void Service::BroadcastNotification(std::int64_t from, const nlohmann::ordered_json& payload) {
  broadcast(std::make_shared<const Message>(
      Message{Notification, std::nullopt, EncodeEventMessage(Notification, from, payload)}));
}

// The read loop and the pinger may both get here for one client; the second call erases nothing
// and closes it again without effect.
void Service::unsubscribe(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard l(m_);
    clients_.erase(c);
  }
  c->mark_closed();
}

void Service::pinger(std::stop_token st) {
  std::mutex m;
  std::unique_lock l(m);
  while (!st.stop_requested()) {
    // The predicate is constantly false, so the wait ends only when the period has passed or a
    // stop is requested. The local mutex guards nothing; the wait just needs a lock.
    cv_.wait_for(l, st, s_.ping_period, [] { return false; });
    if (st.stop_requested()) return;
    std::vector<std::shared_ptr<Client>> targets;
    {
      std::lock_guard g(m_);
      targets.assign(clients_.begin(), clients_.end());
    }
    for (auto& c : targets) {
      std::weak_ptr<Client> weak = c;
      c->conn->ping_async("", Clock::now() + s_.write_wait, [this, weak](::tools::platform::Status ps) {
        // A ping that went out proves nothing yet: a silent browser is caught by its read
        // deadline, which only pongs move on.
        if (ps) return;
        auto self = weak.lock();
        if (!self) return;
        if (s_.error_log)
          s_.error_log("websocket_service Client startWriter WriteMessage failed: " + ps.error().what());
        unsubscribe(self);
      });
    }
  }
}

void Service::StartClientListener(WebSocketConnectionPtr conn, const std::string& room, DatasetReadCheck can_read) {
  StartUserClientListener(std::move(conn), room, std::move(can_read), std::nullopt);
}

void Service::StartUserClientListener(WebSocketConnectionPtr conn, const std::string& room, DatasetReadCheck can_read,
                                      std::optional<std::uint64_t> user_id) {
  (void)room;
  auto client = std::make_shared<Client>(conn, s_, dropped_);
  client->can_read = std::move(can_read);
  client->user_id = user_id;
  {
    std::lock_guard l(m_);
    // Tested under the same lock as the insertion. A connection is therefore either in the set
    // that Shutdown copies or turned away here, never left open in between. The client's check and
    // user are set earlier because a fan-out may use it as soon as it is inserted.
    if (shut_down_) {
      conn->close_async(::tools::http::kWsCloseServiceRestart);
      return;
    }
    clients_.insert(client);
  }
  // ping_period has to stay below this wait. By default a ping goes out every 15 s and the
  // deadline is 16.5 s after the last pong, which leaves 1.5 s for the answer.
  const auto pong_wait = s_.pong_wait;
  conn->set_read_deadline(Clock::now() + pong_wait);
  // Weak, because the handler is stored in the connection itself and a strong pointer would keep
  // it alive through a cycle.
  std::weak_ptr<::tools::http::WebSocketConnection> weak_conn = conn;
  conn->set_pong_handler([weak_conn, pong_wait](std::string_view) {
    if (auto c = weak_conn.lock()) c->set_read_deadline(Clock::now() + pong_wait);
  });
  read_next(client);
}

// Messages from browsers are read and ignored; the first failing read ends the connection.
void Service::read_next(const std::shared_ptr<Client>& client) {
  std::weak_ptr<Client> weak = client;
  client->conn->read_async([this, weak](::tools::platform::Result<::tools::http::WsMessage> m) {
    auto self = weak.lock();
    if (!self) return;
    // An incoming message starts the next read but does not extend the read deadline.
    if (m) return read_next(self);
    unsubscribe(self);
    self->conn->close_async(::tools::http::kWsCloseNormal);
  });
}

void Service::Shutdown() {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::lock_guard l(m_);
    // Set together with emptying the set, so later connections are refused and a second call finds
    // no clients.
    shut_down_ = true;
    targets.assign(clients_.begin(), clients_.end());
    clients_.clear();
  }
  // Done before the executor is stopped, so a fan-out still under way passes over the remaining
  // clients without asking their read checks.
  for (auto& c : targets) c->mark_closed();
  push_->stop(::tools::platform::Executor::StopMode::cancel);
  // Each close frame is queued on its connection; none waits for the peer.
  for (auto& c : targets) {
    c->conn->set_write_deadline(Clock::now() + s_.write_wait);
    c->conn->close_async(::tools::http::kWsCloseServiceRestart);
  }
}

std::size_t Service::subscribers() const {
  std::lock_guard l(m_);
  return clients_.size();
}

// Adds two different units: messages dropped from single browsers' queues, and whole broadcasts
// dropped before the fan-out, which count once however many browsers there are.
std::uint64_t Service::dropped() const { return dropped_.load() + push_->stats().dropped; }

}  // namespace manager::internal::services::websocket_service
