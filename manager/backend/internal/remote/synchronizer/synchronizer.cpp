/*
 * Turns Deps into producer settings and opens the producers and answerers from them. Both kinds
 * start from base(), so a table's events and its resynchronisation answers carry the same columns.
 * A producer that cannot open ends the process, while an answerer that cannot open is logged and
 * left out.
 */
#include "manager/backend/internal/remote/synchronizer/synchronizer.hpp"

#include <fmt/format.h>

#include "common/backend/tools/synchronizer/transport/records.hpp"

namespace manager::internal::remote::synchronizer {

// Adding a name to the app_users list sends that column to other services, so password_hash and
// token must stay out of it.
std::vector<std::string> WireColumns(const std::string& entity) {
  if (entity == "app_users")
    return {"id",         "create_date", "update_date", "is_deleted", "username",
            "first_name", "middle_name", "last_name",   "email"};
  return {};
}

// Fills what both roles share; the callers still have to set the epoch frequency, trace injection
// and logger.
static producer::Params base(const Deps& d, const std::string& entity) {
  producer::Params p;
  p.DB = d.db;
  p.Redis = d.redis;
  p.Rabbit = d.rabbit;
  p.Propagator = d.propagator;
  p.ServiceName = kServiceName;
  p.Entity = entity;
  p.Columns = WireColumns(entity);
  p.Fatal = d.fatal;
  return p;
}

producer::Params ProducerParams(const Deps& d, const std::string& entity) {
  producer::Params p = base(d, entity);
  p.RegularEpochSendFrequency = std::chrono::seconds(180);
  p.WithTraceInjection = true;
  p.LoggerConfig = {d.system_log, [](const ::tools::rabbitmq::LogParams& l) {
                      return fmt::format(" ExchangeName={} | RoutingKey={} ", l.ExchangeName, l.Key);
                    }};
  return p;
}

producer::Params AnswererParams(const Deps& d, const std::string& entity) {
  producer::Params p = base(d, entity);
  p.RegularEpochSendFrequency = std::chrono::seconds(0);
  p.WithTraceInjection = false;
  p.LoggerConfig = {d.system_log, [](const ::tools::rabbitmq::LogParams& l) {
                      return fmt::format(" primary sync producer | ExchangeName={} | RoutingKey={} ", l.ExchangeName,
                                         l.Key);
                    }};
  return p;
}

std::unique_ptr<producer::ProducerInterface> NewProducerOrExit(const Deps& d, const std::string& entity,
                                                               const std::string& constructor) {
  auto p = producer::NewProducer(ProducerParams(d, entity));
  if (!p)
    ::tools::synchronizer::transport::Exit(fmt::format("di - {} NewProducer failed: {}", constructor, p.error().what()),
                                           d.fatal);
  return std::move(*p);
}

std::vector<std::unique_ptr<producer::PrimarySync>> startSynchronizerProducer(
    const Ctx& ctx, const Deps& d, std::shared_ptr<::tools::logging::Logger> app_log) {
  ::tools::platform::TaskGroup group(ctx);
  // One slot per entity is made up front, so the result keeps the order of kEntities whichever
  // task ends first.
  std::vector<std::unique_ptr<producer::PrimarySync>> out(kEntities.size());
  std::mutex m;
  for (size_t i = 0; i < kEntities.size(); ++i) {
    // The index is copied because the loop changes it; the other captures are references, valid
    // because wait() comes before the return.
    group.go([&, i](const Ctx&) -> ::tools::platform::Status {
      auto ps = producer::NewPrimarySync(AnswererParams(d, kEntities[i]));
      if (!ps) {
        std::string line = fmt::format("cmd - startSynchronizerProducer NewPrimarySync failed: {}", ps.error().what());
        if (app_log) app_log->error(line);
        else ::tools::synchronizer::transport::PrintLine(line);
        return {};
      }
      std::lock_guard l(m);
      out[i] = std::move(*ps);
      return {};
    });
  }
  // Each task returns once its answerer listens.
  (void)group.wait();
  // Failed slots are still null. If "column" fails, app_users, filter and dataset remain, so
  // positions no longer match kEntities.
  std::erase_if(out, [](const auto& p) { return p == nullptr; });
  return out;
}

}  // namespace manager::internal::remote::synchronizer
