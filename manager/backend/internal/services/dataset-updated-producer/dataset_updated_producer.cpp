/*
 * Tells the users who may read a dataset, through RabbitMQ, how a load of it ended. The caller's
 * thread picks the routing key, looks up the users and writes the JSON; the finished text enters a
 * bounded queue, from which one worker thread publishes, so a slow broker does not hold up the
 * caller. An event the queue refuses is dropped and fails the call. Shutdown closes the queue,
 * gives the worker a limited time to empty it, then stops and joins it.
 */
#include "manager/backend/internal/services/dataset-updated-producer/dataset_updated_producer.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"

namespace manager::internal::services::dataset_updated_producer {

namespace rmq = ::tools::rabbitmq;
namespace ar = repository::access_rights_repo;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

std::optional<std::string> RoutingKey(int load_type) {
  // 16 and 32 give no event only when they stand alone; 16 | 4 goes on to the test below.
  if (load_type == 16 || load_type == 32) return std::nullopt;
  constexpr int kFirstLoads = 4 | 8 | 16 | 32;
  // At least one bit, and none besides 4, 8, 16 and 32: 12 and 20 give the loaded key, while 5
  // also has bit 1 and gives the updated key, as 0 does.
  if (load_type != 0 && (load_type & ~kFirstLoads) == 0) return std::string(kDatasetLoadedKey);
  return std::string(kDatasetUpdatedKey);
}

namespace {

// One event waiting for the broker. It keeps nothing of the caller's context: the caller has returned, and
// its values (an open transaction among them) must not live on in the queue.
struct Pending {
  std::string key;
  std::string body;
};

class producer final : public Producer {
 public:
  producer(std::shared_ptr<rmq::Publisher> publisher, std::shared_ptr<ar::Repository> access,
           std::shared_ptr<::tools::logging::Logger> log, Settings s)
      : publisher_(std::move(publisher)),
        access_(std::move(access)),
        log_(std::move(log)),
        s_(std::move(s)),
        queue_(s_.queue_capacity) {
    // Started in the body, when the other members exist, because run() uses them at once.
    worker_ = std::jthread([this] { run(); });
  }
  ~producer() override { Shutdown(); }

  Status PublishDatasetLoadDataEvent(const Ctx& ctx, const models::Dataset& dataset, int load_type,
                                     const std::optional<Error>& load_error) override {
    auto key = RoutingKey(load_type);
    // No event is due, which counts as success, and the access rights are not queried.
    if (!key) return {};
    // Looked up here and not by the worker, since it needs the caller's context, which a Pending
    // does not carry.
    auto users = access_->GetAllUsersWithAccess(ctx, ar::kEntityDataset, dataset.Base.Id, ar::kAccessRead);
    if (!users) {
      return fail_wrap(users.error(),
                       "dataset_updated_producer producer PublishDatasetLoadDataEvent GetAllUsersWithAccess failed");
    }
    DatasetUpdatedNotification event;
    event.CreateDate = ::tools::types::UTCTime::now(*s_.clock);
    event.Users = std::move(*users);
    event.EventData.Name = dataset.Name;
    event.EventData.ID = dataset.Base.Id;
    if (load_error) {
      event.EventLevel = kEventLevelError;
      event.EventData.Error = load_error->what();
    }
    std::string body;
    try {
      nlohmann::ordered_json j = event;
      // Text that is not UTF-8 (a driver's error message) is written with replacement characters.
      body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return fail_wrap(Error(e.what()), "dataset_updated_producer producer PublishDatasetLoadDataEvent Marshal failed");
    }
    if (!queue_.try_push(Pending{std::move(*key), std::move(body)})) {
      // fetch_add gives the count before this event, hence the + 1.
      const auto dropped = dropped_.fetch_add(1) + 1;
      log_->with_ctx(ctx).warnf(
          "dataset_updated_producer producer PublishDatasetLoadDataEvent: dataset {} event dropped ({} waiting, {} "
          "dropped so far)",
          dataset.Base.Id, queue_.size(), dropped);
      return fail_wrap(Error(queue_.closed() ? "the producer is stopping" : "event queue full"),
                       "dataset_updated_producer producer PublishDatasetLoadDataEvent Publish failed");
    }
    return {};
  }

  void Shutdown() override {
    // Held to the end, so a second caller returns only after the worker has been joined.
    std::lock_guard once(shutdown_m_);
    // After the first run the thread is no longer joinable, so later calls, the destructor's among
    // them, do nothing.
    if (!worker_.joinable()) return;
    // Closing comes before the stop: new events are refused while the worker still gets its time
    // for those waiting.
    queue_.close();
    {
      std::unique_lock l(m_);
      // The predicate also covers a worker that finished before this wait began, whose notify has
      // already passed.
      drained_cv_.wait_for(l, s_.drain_timeout, [&] { return drained_; });
    }
    // Ends a publish still retrying when the time is up; otherwise the join could last as long as
    // the broker is away.
    stop_.request_stop();
    worker_.join();
    // After the join nothing takes from the queue any more, so this count is final.
    if (auto left = queue_.size(); left > 0) dropped_.fetch_add(left);
    if (auto lost = dropped_.load(); lost > 0) {
      log_->warnf("dataset_updated_producer producer Shutdown: {} events were not published", lost);
    }
  }

  std::uint64_t Dropped() const override { return dropped_.load(); }
  std::uint64_t Published() const override { return published_.load(); }
  std::size_t Waiting() const override { return queue_.size(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "ds-notify");
    const auto stop = stop_.get_token();
    while (!stop.stop_requested()) {
      auto item = queue_.pop(stop);
      if (!item) break;
      // Caught for each event, so the loop goes on with the next; an exception that left the
      // thread function would terminate the process.
      try {
        publish(stop, *item);
      } catch (const std::exception& e) {
        log_->errorf("dataset_updated_producer producer publish failed: {}", e.what());
      } catch (...) {
        log_->error("dataset_updated_producer producer publish failed");
      }
    }
    // Set under the mutex Shutdown waits with, or the notify could fall between its check and its
    // wait and be lost.
    std::lock_guard l(m_);
    drained_ = true;
    drained_cv_.notify_all();
  }

  void publish(std::stop_token stop, const Pending& item) {
    rmq::Publishing msg;
    msg.ContentType = "application/json";
    msg.DeliveryMode = rmq::Persistent;
    msg.Body = item.body;
    // The publisher retries while the broker is away, until the shut-down stops this task.
    const Ctx ctx = Ctx().with_stop_token(stop);
    if (auto st = publisher_->Publish(ctx, item.key, false, false, msg); !st) {
      dropped_.fetch_add(1);
      // A publish the shut-down ended is counted with the rest that Shutdown() reports.
      if (!stop.stop_requested()) {
        log_->errorf("dataset_updated_producer producer PublishDatasetLoadDataEvent Publish failed: {}",
                     st.error().what());
      }
      return;
    }
    published_.fetch_add(1);
  }

  std::shared_ptr<rmq::Publisher> publisher_;
  std::shared_ptr<ar::Repository> access_;
  std::shared_ptr<::tools::logging::Logger> log_;
  // Must stay before queue_, whose capacity is read from it: members are initialised in the order
  // of declaration.
  Settings s_;
  ::tools::platform::BlockingQueue<Pending> queue_;
  std::atomic<std::uint64_t> dropped_{0}, published_{0};
  std::mutex m_;
  std::condition_variable drained_cv_;
  bool drained_ = false;
  std::mutex shutdown_m_;
  // run() takes its token from here, not from the jthread's own source, so a stop requested on
  // worker_ alone would not end the loop.
  std::stop_source stop_;
  std::jthread worker_;
};

}  // namespace

std::shared_ptr<Producer> NewProducer(std::shared_ptr<rmq::Connection> conn, std::shared_ptr<ar::Repository> access,
                                      std::shared_ptr<::tools::logging::Logger> log, Settings settings) {
  ::tools::di::NotNil(log);
  // The exchange is a topic exchange, so receivers select events by the key RoutingKey gives. If
  // the publisher cannot be made, the answer is nullptr and callers have to check for it.
  auto publisher = rmq::Publisher::NewPublisher(
      ::tools::di::NotNil(std::move(conn)),
      {.Name = kExchange, .Kind = "topic", .Durable = true, .AutoDelete = false, .Internal = false, .NoWait = false},
      log, {rmq::WithRetryPublish()});
  if (!publisher) {
    log->warnf("dataset_updated_producer - NewProducer NewPublisher failed: {}", publisher.error().what());
    return nullptr;
  }
  ::tools::di::NotNil(access);
  ::tools::di::NotNil(settings.clock);
  return std::make_shared<producer>(std::move(*publisher), std::move(access), std::move(log), std::move(settings));
}

}  // namespace manager::internal::services::dataset_updated_producer
