#pragma once
// The producing side of one replicated table: every created, updated or deleted row is published as a
// change event on the exchange "events" with the routing key "<service>.event.<table>.<action>", numbered
// by a per-table counter in Redis ("sync:epoch:<service>:<table>"), and an "epoch" event goes out at a
// regular interval so that consumers notice lost events.
//
//   auto p = NewProducer(params);                  // opens the publisher, starts the epoch task
//   if (auto s = (*p)->Broken(); !s) refuse the write;
//   ... commit ...
//   (*p)->EventUpdate(ctx, id);
//
// Publications of one table are serialised: the row read, the counter increment and the publish are one
// step, so the epochs of a table appear on the exchange in increasing order, a gap means a lost event, and
// each event carries a state of its row no older than the events before it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/synchronizer/producer/params.hpp"
#include "common/backend/tools/synchronizer/producer/rows.hpp"

namespace tools::synchronizer::producer {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

// What the owning service holds of a producer.
class ProducerInterface {
 public:
  virtual ~ProducerInterface() = default;
  virtual Status EventCreate(const Ctx& ctx, uint64_t id) = 0;
  virtual Status EventUpdate(const Ctx& ctx, uint64_t id) = 0;
  virtual Status EventDelete(const Ctx& ctx, uint64_t id) = 0;
  // "rabbit is broken" after more than 10 failed publish attempts in a row.
  virtual Status Broken() = 0;
};

class Producer : public ProducerInterface {
 public:
  Producer(Params p, std::shared_ptr<tools::rabbitmq::Publisher> publisher);
  ~Producer() override;  // stops the epoch task
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  Status EventCreate(const Ctx& ctx, uint64_t id) override;
  Status EventUpdate(const Ctx& ctx, uint64_t id) override;
  Status EventDelete(const Ctx& ctx, uint64_t id) override;
  Status Broken() override;

  void start_epoch_task();

 private:
  // Reads the row and publishes it, both under the lock, so the table's events carry its states in order.
  Status event_row(const Ctx& ctx, const char* action, uint64_t id);
  Status publish(const Ctx& ctx, const char* action, const nlohmann::json& value);
  // Numbers and publishes one event, the lock held; with take_number_only the number is drawn and nothing
  // is sent.
  Status publish_locked(const Ctx& ctx, const char* action, const nlohmann::json& value, bool take_number_only = false);
  int64_t next_epoch(const Ctx& ctx);

  Params p_;
  std::shared_ptr<tools::rabbitmq::Publisher> pub_;
  RowReader rows_;
  std::mutex m_;
  std::mutex sleep_m_;
  std::condition_variable_any sleep_cv_;
  std::jthread epoch_task_;
};

// Opens the events publisher (exchange "events", durable, retried publishes) and starts the epoch task.
Result<std::unique_ptr<Producer>> NewProducer(Params p);

}  // namespace tools::synchronizer::producer
