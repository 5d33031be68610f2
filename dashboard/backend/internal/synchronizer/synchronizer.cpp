/*
 * Starts the consumers that mirror the manager's app users, columns, filters and datasets into the
 * dashboard's database. StartSynchronizerConsumer builds the common parameters once and runs one
 * step per entity; each step sets its entity and any follow-ups, then passes through start, which
 * adds the mirrored fields and creates the consumer. The steps run one after another and bind to
 * the same router, and the first failure ends the start with an error that names its step.
 */
#include "dashboard/backend/internal/synchronizer/synchronizer.hpp"

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace dashboard::internal::synchronizer {

namespace {

consumer::Params common_of(const Deps& d) {
  auto p = NewConsumerCommonParams(d.db, d.redis, d.rabbit);
  p.Propagator = d.propagator;
  p.AppLog = d.app_log;
  p.Fatal = d.fatal;
  p.LoggerConfig.Logger = d.system_log;
  // A zero or negative timeout counts as unset and leaves the value already in the parameters.
  if (d.response_idle_timeout.count() > 0) p.ResponseIdleTimeout = d.response_idle_timeout;
  return p;
}

std::vector<consumer::PrimarySyncOption> resync_options(const Deps& d) {
  return {consumer::WithProducerLogger(
      {d.system_log, [](const ::tools::rabbitmq::LogParams& l) {
         return fmt::format(" primary sync producer | ExchangeName={} | RoutingKey={} ", l.ExchangeName, l.Key);
       }})};
}

// Until the use case's own clean-up is handed in: the deleted column is logged and nothing else changes.
DeleteColumnsFunc stand_in(const Deps& d, const char* owner) {
  // Captures the log and the owner pointer rather than d, so the function may outlive the Deps it
  // came from. The owner text is not copied: pass a string literal or something that lives as
  // long.
  return [log = d.app_log, owner](const Ctx&, ::tools::db::Conn&, std::uint64_t id) -> Status {
    if (log)
      log->info(fmt::format("synchronizer column {} deleted: {} SynchronizerDeleteColumns not bound", id, owner));
    return {};
  };
}

using Start = Result<std::unique_ptr<consumer::Consumer>> (*)(const Deps&, consumer::Params);

// Entity must be set before this call, because the field list is looked up by it; name only goes
// into the error text.
Result<std::unique_ptr<consumer::Consumer>> start(const Deps& d, consumer::Params p, const std::string& name) {
  p.Fields = MirrorFields(p.Entity);
  auto c = consumer::NewConsumer(resync_options(d), std::move(p));
  if (!c)
    return std::unexpected(
        c.error().wrap(fmt::format("synchronizer startSynchronizerConsumer{} NewConsumer failed", name)));
  return c;
}

Result<std::unique_ptr<consumer::Consumer>> startSynchronizerConsumerAppUsers(const Deps& d, consumer::Params p) {
  p.Entity = "app_users";
  return start(d, std::move(p), "AppUsers");
}

Result<std::unique_ptr<consumer::Consumer>> startSynchronizerConsumerColumn(const Deps& d, consumer::Params p) {
  p.Entity = "column";
  // Both slots react to a deleted column, the widget's first. Each empty function is replaced on
  // its own, so binding one use case does not depend on the other.
  p.AddExtendedFuncs(
      d.widget_delete_columns ? d.widget_delete_columns : stand_in(d, "widget use case"),
      d.settings_item_delete_columns ? d.settings_item_delete_columns : stand_in(d, "settings-item use case"));
  return start(d, std::move(p), "Column");
}

Result<std::unique_ptr<consumer::Consumer>> startSynchronizerConsumerFilter(const Deps& d, consumer::Params p) {
  p.Entity = "filter";
  // Checked in this step because the two follow-ups below are taken from the repository; the app
  // users and column steps have already run by then.
  if (!d.settings_items)
    return std::unexpected(::tools::platform::Error("settings item repository missing")
                               .wrap("synchronizer startSynchronizerConsumerFilter Invoke failed"));
  p.AddExtendedFuncs(d.settings_items->SynchronizerDeleteFilter(), d.settings_items->SynchronizerUpdateFilter());
  return start(d, std::move(p), "Filter");
}

Result<std::unique_ptr<consumer::Consumer>> startSynchronizerConsumerDataset(const Deps& d, consumer::Params p) {
  p.Entity = "dataset";
  return start(d, std::move(p), "Dataset");
}

}  // namespace

consumer::Params NewConsumerCommonParams(std::shared_ptr<db_connector::DB> db,
                                         std::shared_ptr<::tools::redis::Client> redis,
                                         std::shared_ptr<::tools::rabbitmq::Connection> rabbit) {
  consumer::Params p;
  p.DB = std::move(db);
  p.Redis = std::move(redis);
  p.Rabbit = std::move(rabbit);
  p.ServiceName = kServiceName;
  p.ProducerServiceName = kProducerServiceName;
  p.MaxEventsQueueLen = kMaxEventsQueueLen;
  p.LoggerConfig.Formatter = [](const ::tools::rabbitmq::middlewares::logger::LogParams& l) {
    return fmt::format(" primary sync consumer | ExchangeName={} | RoutingKey={} | Acked={} ", l.ExchangeName,
                       l.RoutingKey, l.Acked);
  };
  return p;
}

// The returned reference stays valid after the call, since both the map and the empty list are
// static. For example, "dataset" yields id and update_date, while a name not in the map yields the
// empty list, not an error.
const std::vector<std::string>& MirrorFields(const std::string& entity) {
  // clang-format off
  static const std::map<std::string, std::vector<std::string>> fields = {
      {"app_users", {"id", "create_date", "update_date", "is_deleted", "username", "first_name", "middle_name",
                     "last_name", "email"}},
      {"column", {"id", "create_date", "update_date", "base_type"}},
      {"filter", {"id", "create_date", "update_date", "name", "key", "position", "type", "sub_type", "action",
                  "has_default_value", "default_value", "dataset_id", "view_column_id", "key_column_id", "order_by",
                  "order_direction", "filters", "custom_select"}},
      {"dataset", {"id", "update_date"}},
  };
  // clang-format on
  static const std::vector<std::string> none;
  auto it = fields.find(entity);
  return it == fields.end() ? none : it->second;
}

Result<std::vector<std::unique_ptr<consumer::Consumer>>> StartSynchronizerConsumer(const Deps& deps,
                                                                                   ::tools::rabbitmq::Router& router) {
  if (!deps.db || !deps.redis || !deps.rabbit || !deps.propagator)
    return std::unexpected(::tools::platform::Error("database, Redis, broker or tracer missing")
                               .wrap("synchronizer StartSynchronizerConsumer Invoke failed"));
  // Each step takes its parameters by value, so the follow-ups added for columns do not carry over
  // into the filter consumer, and this copy stays unchanged for the next step.
  const consumer::Params common = common_of(deps);
  struct Step {
    const char* name;
    Start start;
  };
  const Step steps[] = {{"AppUsers", &startSynchronizerConsumerAppUsers},
                        {"Column", &startSynchronizerConsumerColumn},
                        {"Filter", &startSynchronizerConsumerFilter},
                        {"Dataset", &startSynchronizerConsumerDataset}};
  std::vector<std::unique_ptr<consumer::Consumer>> out;
  for (const auto& s : steps) {
    auto c = s.start(deps, common);
    // Returning here gives up the consumers already in out, so the caller receives either all four
    // or an error. Without a settings item repository, for instance, the third step fails and the
    // dataset step is not run.
    if (!c)
      return std::unexpected(c.error().wrap(
          fmt::format("synchronizer StartSynchronizerConsumer startSynchronizerConsumer{} failed", s.name)));
    (*c)->RouterBind(router);
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace dashboard::internal::synchronizer
