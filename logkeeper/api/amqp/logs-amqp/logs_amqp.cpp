/*
 * Consumes log deliveries and turns each into a line in a service's file, an audit row, or both.
 * The service name comes from the routing key through write_body, which both handlers share and
 * which settles the delivery itself when the key names no service. CreateUserLogs decodes the body
 * first, stores it through the use case, and lets the outcome decide whether the delivery is
 * acknowledged, dropped or requeued after a pause. The pause grows with failures_, a streak
 * counter guarded by m_ and cleared by the next successful store.
 */
#include "logkeeper/api/amqp/logs-amqp/logs_amqp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"

namespace logkeeper::api::amqp::logs_amqp {

using tools::platform::Error;

// Cuts the key into runs of letters, digits and underscores; anything else is a separator.
// "logkeeper.bench.system" gives logkeeper, bench, system and returns "bench". A hyphen separates
// too, so "logkeeper.my-app.users" returns "my". Fewer than two runs give nullopt.
std::optional<std::string> service_from_key(const std::string& key) {
  std::vector<std::string> runs;
  std::string cur;
  for (char ch : key) {
    // std::isalnum is undefined for negative values, which a plain char may hold for bytes above
    // 127.
    unsigned char u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '_') {
      cur += ch;
    } else if (!cur.empty()) {
      runs.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next run is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) runs.push_back(std::move(cur));
  if (runs.size() < 2) return std::nullopt;
  return runs[1];
}

Handler::Handler(std::shared_ptr<internal::system_logs_repository::Repo> repo,
                 std::shared_ptr<internal::logs_use_case::Interface> use_case,
                 std::shared_ptr<tools::logging::Logger> log, Options options)
    : repo_(tools::di::NotNil(std::move(repo))),
      use_case_(tools::di::NotNil(std::move(use_case))),
      log_(tools::di::NotNil(std::move(log))),
      options_(options) {}

// On false the delivery has already been acknowledged, so callers must not settle it again; on
// true settling is still up to them.
bool Handler::write_body(DeliveryContext& d) {
  auto service = service_from_key(d.delivery.RoutingKey);
  if (!service) {
    log_->error("logs_amqp Handler PushLogs failed: Service not found with routing key: " + d.delivery.RoutingKey);
    d.Ack();
    return false;
  }
  if (!repo_->LogFileIsOpened(*service)) (void)repo_->OpenLogFile(*service);
  repo_->WriteToFile(*service, d.delivery.Body);
  return true;
}

void Handler::PushLogs(DeliveryContext& d) {
  if (write_body(d)) d.Ack();
}

namespace {

// A member by its exact name, else by a name equal ignoring ASCII case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // The sizes are compared first because this form of std::equal reads as many characters from
    // key as k holds.
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(),
                                             [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &*it;
    }
  }
  return nullptr;
}

// A missing or null member leaves out at its default. A value of the wrong type throws, which
// decode_user_log turns into a failed result.
template <class T>
void read(const nlohmann::json& obj, std::string_view key, T& out) {
  const auto* v = member(obj, key);
  if (v && !v->is_null()) v->get_to(out);
}

tools::platform::Result<internal::models::Logging> decode_user_log(const std::string& body) {
  internal::models::Logging r;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object())
      return tools::platform::fail("json: cannot unmarshal " + std::string(j.type_name()) +
                                   " into a value of type UserLog");
    std::int64_t ms = 0;
    read(j, "Datetime", ms);
    // Division truncates toward zero, so times before 1970 need the correction below: -1 ms gives
    // secs 0 and rest -1, then secs -1 and rest 999. The rest is passed on in nanoseconds.
    std::int64_t secs = ms / 1000, rest = ms % 1000;
    if (rest < 0) {
      rest += 1000;
      secs -= 1;
    }
    r.create_date = tools::types::UTCTime::from_unix(secs, rest * 1000000);
    read(j, "serviceName", r.module_name);
    read(j, "name", r.action);
    read(j, "remote", r.remote);
    // The column is a signed 64-bit number: an identifier beyond it (or a negative one) is refused, not
    // stored wrapped round.
    if (const auto* id = member(j, "userID"); id && !id->is_null()) {
      // The parser keeps non-negative integers as unsigned and negative ones as signed, hence the
      // two tests: 9223372036854775808 fails the first, -1 the second.
      const bool beyond = id->is_number_unsigned() ? id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                                                   : id->is_number_integer() && id->get<std::int64_t>() < 0;
      if (beyond) return tools::platform::fail("json: cannot unmarshal number " + id->dump() + " into field userID");
      id->get_to(r.user_id);
    }
    if (const auto* ps = member(j, "params"); ps && ps->is_array()) {
      for (const auto& p : *ps) {
        internal::models::LoggingParam lp;
        // An element that is not an object still adds an empty parameter, so the list keeps its
        // length.
        if (p.is_object()) {
          read(p, "name", lp.name);
          read(p, "value", lp.value);
        }
        r.params.push_back(std::move(lp));
      }
    } else if (ps && !ps->is_null()) {
      // Reached when params is present but neither a list nor null; an absent or null one leaves
      // the record without parameters.
      return tools::platform::fail("json: params is not a list");
    }
  } catch (const std::exception& ex) {
    return tools::platform::fail(ex.what());
  }
  return r;
}

}  // namespace

// An error with no database error inside counts as not refused, so it takes the requeue path.
bool refused(const Error& e) {
  const auto* db = tools::db::find_db_error(e);
  return db && db->data_refused();
}

// Doubles once per earlier failure and caps the result. With the defaults the pauses are 500,
// 1000, 2000, 4000, 8000 and then 15000 ms, since 16000 is cut. The loop stops at the cap, so a
// long streak cannot overflow the pause.
std::chrono::milliseconds Handler::next_pause() {
  std::lock_guard lk(m_);
  auto pause = options_.retry_first;
  for (int i = 0; i < failures_ && pause < options_.retry_max; ++i) pause *= 2;
  ++failures_;
  return std::min(pause, options_.retry_max);
}

void Handler::CreateUserLogs(DeliveryContext& d) {
  auto record = decode_user_log(d.delivery.Body);
  if (!record) {
    log_->errorf("logs_amqp Handler CreateUserLogs ctx.BindJSON failed: {}", record.error().what());
    // Sent back without requeue because the same bytes would fail to decode again.
    if (write_body(d)) d.Nack(false, record.error());
    return;
  }
  auto st = use_case_->CreateUserLog(d.Context, *record);
  if (!st && refused(st.error())) {
    // Stored again it would be refused again: filed and acknowledged, so the queue moves on.
    log_->errorf("logs_amqp Handler CreateUserLogs record refused by the database, not stored: {}", st.error().what());
    if (write_body(d)) d.Ack();
    return;
  }
  if (!st) {
    log_->errorf("logs_amqp Handler CreateUserLogs repoUserLogs.CreateUserLog failed: {}", st.error().what());
    (void)d.Context.sleep_for(next_pause());
    // The pause comes before the Nack, otherwise the broker could redeliver at once and spin.
    // Nothing is written to the file here, as the redelivery would write the line a second time.
    d.Nack(true, st.error());
    return;
  }
  {
    // Ends the streak, so the next failure starts again from retry_first.
    std::lock_guard lk(m_);
    failures_ = 0;
  }
  if (!write_body(d)) return;
  d.Ack();
  log_->debugf("got create user log request from module {} with action {}", record->module_name, record->action);
}

// The route lambdas hold copies of the shared pointer and so keep the handler alive as long as the
// router has them.
std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter(const std::shared_ptr<Handler>& handler) {
  auto router = tools::rabbitmq::NewRouter();
  auto& g = router->Group(tools::remote::logger::LogsQueueParams(), tools::remote::logger::LogsExchangeParams(),
                          tools::rabbitmq::QualityOfService{.PrefetchCount = 500, .PrefetchSize = 0},
                          tools::rabbitmq::ConsumerParams{.ConsumerName = "logkeeper-logs-consumer"});
  g.Route("logkeeper.*.system", [handler](DeliveryContext& d) { handler->PushLogs(d); });
  g.Route("logkeeper.*.users", [handler](DeliveryContext& d) { handler->CreateUserLogs(d); });
  return router;
}

std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router,
                                                             std::shared_ptr<tools::logging::Logger> log) {
  return tools::rabbitmq::Server::NewServer(std::move(conn), std::move(router), std::move(log));
}

}  // namespace logkeeper::api::amqp::logs_amqp
