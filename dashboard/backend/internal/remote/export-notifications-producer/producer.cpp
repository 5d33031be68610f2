/*
 * Turns a finished export into a JSON event and delivers it to the broker from a background
 * thread. The two Publish methods build the body on the caller's thread and hand it to a bounded
 * queue; `run` takes events out one at a time and repeats each until it is accepted or the
 * producer stops. Callers and the thread share the queue, the logger and the options, so these
 * must exist before the thread starts and outlive it. NewProducer supplies the publish function
 * that reaches RabbitMQ, while the constructor accepts any other, which keeps the queueing
 * independent of the broker.
 */
#include "dashboard/backend/internal/remote/export-notifications-producer/producer.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"

namespace dashboard::internal::remote::export_notifications_producer {

using ::tools::json::kOmitEmpty;
using ::tools::platform::fail_wrap;

namespace {

struct WidgetEventData {
  std::string storage_path, filename, error, widget_name;
  template <class V>
  void visit(V& v) {
    v("storage_path", storage_path);
    v("filename", filename);
    // An empty error leaves the key out altogether, so the event of a successful export has no
    // "error".
    v("error", error, kOmitEmpty);
    v("widget_name", widget_name);
  }
};

struct ProjectEventData {
  std::string storage_path, filename, error, project_name, layer_name;
  template <class V>
  void visit(V& v) {
    v("storage_path", storage_path);
    v("filename", filename);
    v("error", error, kOmitEmpty);
    v("project_name", project_name);
    v("layer_name", layer_name);
  }
};

// The envelope common to both kinds of export; only `event_data` differs. The keys passed in
// `visit` are the names on the wire, so renaming one changes what consumers receive.
template <class EventData>
struct ExportNotification {
  ::tools::types::UTCTime create_date{};
  std::vector<std::uint64_t> users{};
  std::string source_module_name = "dashboard";
  EventData event_data{};
  EventLevel event_level = 1;
  template <class V>
  void visit(V& v) {
    v("create_date", create_date);
    v("users", users);
    v("source_module_name", source_module_name);
    v("event_data", event_data);
    v("event_level", event_level);
  }
};

using ::tools::json::to_json;

// Whether the optional is set decides the level, not its text: nullopt gives level 1, "renderer
// down" gives level 2 plus an "error" key, and a set but empty string gives level 2 without that
// key.
template <class EventData>
std::string body_of(::tools::types::UTCTime now, std::uint64_t user_id, EventData data,
                    const std::optional<std::string>& export_error) {
  ExportNotification<EventData> n;
  n.create_date = now;
  n.users = {user_id};
  if (export_error) {
    n.event_level = 2;
    data.error = *export_error;
  }
  // The error has to be written into `data` before this move, since the envelope takes over its
  // contents.
  n.event_data = std::move(data);
  nlohmann::json j;
  to_json(j, n);
  return j.dump();
}

}  // namespace

// The queue reads its capacity from opts_, so opts_ must be initialised before it. The thread
// starts last, in the body, when everything `run` uses is ready.
Producer::Producer(PublishFn publish, std::shared_ptr<::tools::logging::Logger> log, Options options)
    : publish_(::tools::di::NotNil(std::move(publish))),
      log_(::tools::di::NotNil(std::move(log))),
      opts_(std::move(options)),
      queue_(opts_.queue_capacity) {
  if (!opts_.now) opts_.now = [] { return ::tools::types::UTCTime::now(); };
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

// The stop request ends a retry loop or its pause, and closing the queue releases a thread waiting
// for an event. The join then waits for `run` to leave before the members it uses are destroyed.
Producer::~Producer() {
  task_.request_stop();
  queue_.close();
  if (task_.joinable()) task_.join();
}

void Producer::enqueue(Event e) {
  // Copied first because the event is moved into the push below, and the warning still needs the
  // key.
  const std::string key = e.key;
  if (queue_.try_push(std::move(e))) return;
  const auto n = ++dropped_;
  log_->warnf("remote producer: the export notification queue is full, event {} dropped ({} dropped in all)", key, n);
}

// Events go out strictly in order: while the broker refuses one, those behind it wait in the
// queue, and new ones are dropped once that is full.
void Producer::run(std::stop_token st) {
  // Tying the context to the stop token lets a stop cut short the pause between tries.
  const Ctx ctx = Ctx().with_stop_token(st);
  while (auto e = queue_.pop(st)) {
    while (!st.stop_requested()) {
      try {
        auto r = publish_(ctx, e->key, e->body);
        if (r) break;
        log_->errorf("remote producer {} Publish failed: {}", e->key, r.error().what());
      } catch (const std::exception& ex) {
        // An exception counts as a failed try and is retried; if it escaped the thread function,
        // the whole process would terminate.
        log_->errorf("remote producer {} Publish failed: {}", e->key, ex.what());
      }
      ctx.sleep_for(opts_.retry_pause);
    }
    if (st.stop_requested()) {
      log_->warnf("remote producer: stopped with export notification {} unsent", e->key);
      return;
    }
  }
}

// The caller's context is unused, as nothing here waits. The returned success does not mean
// delivery: it is the same when the event was dropped.
Status Producer::PublishProjectExportNotification(const Ctx&, std::uint64_t user_id, const std::string& storage_path,
                                                  const std::string& filename, const std::string& project_name,
                                                  const std::string& layer_name,
                                                  const std::optional<std::string>& export_error) {
  ProjectEventData d{storage_path, filename, "", project_name, layer_name};
  // The clock is read here, so create_date is the time of the call even if the event goes out much
  // later.
  enqueue({kProjectExported, body_of(opts_.now(), user_id, std::move(d), export_error)});
  return {};
}

Status Producer::PublishWidgetExportNotification(const Ctx&, std::uint64_t user_id, const std::string& storage_path,
                                                 const std::string& filename, const std::string& widget_name,
                                                 const std::optional<std::string>& export_error) {
  WidgetEventData d{storage_path, filename, "", widget_name};
  enqueue({kWidgetExported, body_of(opts_.now(), user_id, std::move(d), export_error)});
  return {};
}

Result<std::shared_ptr<Producer>> NewProducer(std::shared_ptr<::tools::rabbitmq::Connection> conn,
                                              std::shared_ptr<::tools::logging::Logger> log, Options options) {
  namespace rmq = ::tools::rabbitmq;
  // The logger is passed as a copy here because it is still needed for the producer, where it is
  // finally moved.
  auto pub = rmq::Publisher::NewPublisher(::tools::di::NotNil(std::move(conn)),
                                          {.Name = kExchange, .Kind = "topic", .Durable = true}, log,
                                          {rmq::WithPublishConfirms()});
  if (!pub) return fail_wrap(pub.error(), "remote producer NewProducer NewPublisher failed");
  // A std::function must be copyable, so the lambda holds the publisher by shared pointer, which
  // also keeps it alive as long as the producer.
  std::shared_ptr<rmq::Publisher> publisher = std::move(*pub);
  auto publish = [publisher](const Ctx& ctx, const std::string& key, const std::string& body) -> Status {
    rmq::Publishing msg;
    msg.ContentType = "application/json";
    // In AMQP, delivery mode 2 marks the message persistent, so a durable queue can keep it across
    // a broker restart.
    msg.DeliveryMode = 2;
    msg.Body = body;
    return publisher->Publish(ctx, key, false, false, msg);
  };
  return std::make_shared<Producer>(std::move(publish), std::move(log), std::move(options));
}

}  // namespace dashboard::internal::remote::export_notifications_producer
