#pragma once
// Answers the resynchronisation requests of a table's consumers: given the ids and update dates a
// consumer holds, sends the "create", "update" and "delete" answers that make its copy equal to the table,
// then "readySync" (or "errorSync" with the error's text), to the request's reply-to queue on "rpc".
//
// Requests come on the queue "<service>.rpc.request.<table>" and are answered one at a time, each
// completely. The listener is opened again after every reconnection of the broker connection; the reply
// queue is checked on a channel of its own, so a missing queue never closes the listener.
#include <memory>
#include <mutex>
#include <thread>

#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/synchronizer/producer/params.hpp"
#include "common/backend/tools/synchronizer/producer/rows.hpp"
#include "common/backend/tools/synchronizer/transport/channel.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"

namespace tools::synchronizer::producer {

class PrimarySync {
 public:
  PrimarySync(Params p, std::shared_ptr<tools::rabbitmq::Publisher> answers);
  ~PrimarySync();
  PrimarySync(const PrimarySync&) = delete;
  PrimarySync& operator=(const PrimarySync&) = delete;

  // Opens the request listener and starts answering; also watches the connection to reopen it.
  Status Start();
  // Requests answered since the start (for tests and statistics).
  uint64_t answered() const { return answered_.load(); }

 private:
  friend Result<std::unique_ptr<PrimarySync>> NewPrimarySync(Params p);
  Result<std::unique_ptr<transport::ChannelListenerInterface>> open_listener();
  void on_request(const Ctx& ctx, const tools::rabbitmq::Delivery& d);
  bool reply_queue_exists(const std::string& name);
  Status send_actions(const Ctx& ctx, const std::string& reply_to, const transport::SyncRequest& req);
  Status send(const Ctx& ctx, const std::string& reply_to, const char* action, const nlohmann::json& value);
  void watch(std::stop_token st);
  void watch_loop(std::stop_token st, std::shared_ptr<tools::rabbitmq::NoticeReceiver>& rx);

  Params p_;
  std::shared_ptr<tools::rabbitmq::Publisher> answers_;
  RowReader rows_;
  std::string queue_;
  std::mutex listener_m_;
  std::unique_ptr<transport::ChannelListenerInterface> listener_;
  std::atomic<uint64_t> answered_{0};
  std::jthread watcher_;
};

// Opens both channels ("error open rpc request listener. Error: %s" / "error open rpc response channel.
// Error: %s" end the process with status 1) and starts answering; a failure to start consuming is
// returned.
Result<std::unique_ptr<PrimarySync>> NewPrimarySync(Params p);

}  // namespace tools::synchronizer::producer
