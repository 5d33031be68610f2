#pragma once
// Push of live changes to every browser connected on /api/v1/ws: dataset load states (code 1),
// notifications (2), finished exports (3), dataset row counts (4). Each message is one text frame
// holding {"code":..,"from":..,"payload":..} and a line feed.
//
// Producers never wait: a broadcast hands the message to the service's own push executor and returns. The
// executor asks each connection's read check (below) and puts the message into the connection's own
// bounded queue, one broadcast after the other, so every browser gets the messages in the order they were
// broadcast; each connection's writer sends its queue in order, so a browser that stops reading delays
// nobody. A full push queue drops its oldest broadcast (counted in dropped()). A queued
// message is replaced only by a newer one of the same code about the same dataset (a state, or a row
// count); everything else is kept. A full queue drops its oldest message (counted, logged). A connection
// opened with a read check gets a dataset's messages (codes 1 and 4) only while the check allows that
// dataset; its answers are kept for a few seconds per dataset.
//
//   auto ws = NewService(logs);
//   ws->BroadcastDatasetStateChanged(7, 0);
//   route: c.upgrade_websocket_async([ws](auto conn) { ws->StartClientListener(conn, "main"); });
//   shut-down hook: ws->Shutdown();                     // close 1012 to every browser

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/websocket.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace manager::internal::services::websocket_service {

enum EventType : int {
  DatasetStateChanged = 1,
  Notification = 2,
  ChangeExportStatus = 3,
  DatasetMetadataChanged = 4,
};

// Whether the browser's user may read the dataset.
using DatasetReadCheck = std::function<bool(std::uint64_t dataset_id)>;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual void BroadcastChangeExportStatus(const nlohmann::ordered_json& export_record) = 0;
  // Code 3 to the browsers of one user only (an export's rows are for the user who started it). Without an
  // implementation of its own a service sends it to nobody.
  virtual void SendChangeExportStatus(std::uint64_t user_id, const nlohmann::ordered_json& export_record) {
    (void)user_id;
    (void)export_record;
  }
  virtual void BroadcastDatasetMetadataChanged(std::uint64_t dataset_id, const nlohmann::ordered_json& metadata) = 0;
  virtual void BroadcastDatasetStateChanged(std::uint64_t dataset_id, int state) = 0;
  virtual void BroadcastNotification(std::int64_t from, const nlohmann::ordered_json& payload) = 0;
  // Closes every browser connection with 1012 and stops the push executor (broadcasts still waiting are
  // dropped; no read check runs afterwards); broadcasts afterwards reach nobody.
  virtual void Shutdown() = 0;
  // Takes one upgraded browser connection and returns: the connection is then served on its I/O thread
  // (asynchronous reads and writes) until it ends. The room selects nothing. Without a read check the
  // connection gets every message.
  virtual void StartClientListener(::tools::http::WebSocketConnectionPtr conn, const std::string& room,
                                   DatasetReadCheck can_read) = 0;
  void StartClientListener(::tools::http::WebSocketConnectionPtr conn, const std::string& room) {
    StartClientListener(std::move(conn), room, {});
  }
  // The same for a signed-in user's browser, which also gets the messages sent to that user.
  virtual void StartUserClientListener(::tools::http::WebSocketConnectionPtr conn, const std::string& room,
                                       DatasetReadCheck can_read, std::optional<std::uint64_t> user_id) {
    (void)user_id;
    StartClientListener(std::move(conn), room, std::move(can_read));
  }
};

struct Settings {
  std::chrono::milliseconds ping_period = std::chrono::seconds(15);
  std::chrono::milliseconds pong_wait = std::chrono::milliseconds(16500);
  std::chrono::milliseconds write_wait = std::chrono::seconds(10);
  std::size_t queue_limit = 256;                                       // messages waiting per connection
  std::chrono::milliseconds read_check_ttl = std::chrono::seconds(5);  // a read check's answer is reused this long
  std::size_t push_queue_limit = 4096;                                 // broadcasts waiting for the push executor
  std::function<void(const std::string&)> error_log, warn_log;
};

// The encoded message: the JSON object and a line feed.
std::string EncodeEventMessage(int code, std::int64_t from, const nlohmann::ordered_json& payload);

class Service final : public Interface {
 public:
  explicit Service(Settings settings = {});
  ~Service() override;

  void BroadcastChangeExportStatus(const nlohmann::ordered_json& export_record) override;
  void SendChangeExportStatus(std::uint64_t user_id, const nlohmann::ordered_json& export_record) override;
  void BroadcastDatasetMetadataChanged(std::uint64_t dataset_id, const nlohmann::ordered_json& metadata) override;
  void BroadcastDatasetStateChanged(std::uint64_t dataset_id, int state) override;
  void BroadcastNotification(std::int64_t from, const nlohmann::ordered_json& payload) override;
  void Shutdown() override;
  void StartClientListener(::tools::http::WebSocketConnectionPtr conn, const std::string& room,
                           DatasetReadCheck can_read) override;
  void StartUserClientListener(::tools::http::WebSocketConnectionPtr conn, const std::string& room,
                               DatasetReadCheck can_read, std::optional<std::uint64_t> user_id) override;
  using Interface::StartClientListener;

  std::size_t subscribers() const;
  std::uint64_t dropped() const;

  struct Client;
  struct Message;

 private:
  void broadcast(std::shared_ptr<const Message> m);
  void fan_out(const std::shared_ptr<const Message>& m);
  void unsubscribe(const std::shared_ptr<Client>& c);
  void read_next(const std::shared_ptr<Client>& c);
  void pinger(std::stop_token st);

  Settings s_;
  mutable std::mutex m_;
  std::set<std::shared_ptr<Client>> clients_;
  bool shut_down_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::condition_variable_any cv_;
  std::jthread pinger_;
  // Last: stopped first, so no fan-out outlives the members it uses.
  std::unique_ptr<::tools::platform::Executor> push_;
};

std::shared_ptr<Service> NewService(Settings settings = {});

}  // namespace manager::internal::services::websocket_service
