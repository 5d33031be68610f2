#pragma once
// Rebuilds a mirror from the producer: sends the ids and update dates the mirror holds to the producer's
// request queue and applies the answers on a response queue of its own until "readySync".
//
// A resynchronisation that gets no answer for ResponseIdleTimeout, or whose answer stream ends (broker
// connection lost), ends without success. At start-up a failure to open channels, purge the event queue
// or read the mirror ends the process; while serving events it is returned and the status stays 0, so the
// next event tries again.
#include <memory>
#include <mutex>

#include "common/backend/tools/synchronizer/consumer/mirror.hpp"
#include "common/backend/tools/synchronizer/consumer/status.hpp"
#include "common/backend/tools/synchronizer/transport/channel.hpp"

namespace tools::synchronizer::consumer {

class PrimarySync;
using PrimarySyncOption = std::function<void(PrimarySync&)>;
PrimarySyncOption WithProducerLogger(tools::rabbitmq::LoggerConfig cfg);

class PrimarySync {
 public:
  PrimarySync(Params p, std::vector<PrimarySyncOption> options);
  PrimarySync(const PrimarySync&) = delete;
  PrimarySync& operator=(const PrimarySync&) = delete;

  // Whether the mirror may be trusted.
  Result<bool> SynchronizationCheck(const Ctx& ctx, bool startup = true);
  // One resynchronisation; at_startup decides whether opening failures end the process.
  Status Synchronize(const Ctx& ctx, bool at_startup = false);
  // Synchronize, tried again with the back-off while it ends without success.
  Status SynchronizeRetrying(const Ctx& ctx, bool at_startup = false);
  Status ResetSynchronizationStatus(const Ctx& ctx);

  const RedisCache& redis_cache() const { return redis_cache_; }
  const Database& database() const { return database_; }
  const EventExecutor& event_executor() const { return executor_; }
  const Params& params() const { return p_; }
  std::string event_queue() const;

 private:
  friend PrimarySyncOption WithProducerLogger(tools::rabbitmq::LoggerConfig cfg);
  Status fail_or_exit(bool at_startup, const std::string& text, const tools::platform::Error& e);
  Result<std::unique_ptr<transport::ChannelListenerInterface>> open_events_channel();
  Status ensure_request_publisher();

  Params p_;
  RedisCache redis_cache_;
  Database database_;
  EventExecutor executor_;
  tools::rabbitmq::LoggerConfig producer_logger_;
  std::mutex pub_m_;
  std::shared_ptr<tools::rabbitmq::Publisher> request_publisher_;  // one per consumer, reused
};

}  // namespace tools::synchronizer::consumer
