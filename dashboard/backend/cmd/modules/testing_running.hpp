#pragma once
// The dashboard executable as a test runs it (`run --migrate`, a child process): its environment on the test's
// own database, Redis database and broker vhost, its start, and the audit records it sends to the logs
// exchange.
//
//   auto env = testing::DashboardEnv({.vhost = vhost, .redis = redis, .database_dsn = pg.url(),
//                                     .discovery_url = peers.url(), .http_port = port, .dir = dir.path()});
//   env["KESTROVANE_DASHBOARD_..."] = "...";                     // a test's own settings
//   auto child = testing::StartDashboard(env, dir.path());
//   ASSERT_TRUE(testing::Serving(client, port)) << child->err_text();
//   testing::AuditRecords audit(vhost, "kvtest.my.audit");
//   auto r = audit.pop();                                        // the next record as JSON, null after 60 s

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "common/backend/tools/testing/redis_db.hpp"

namespace dashboard::cmd::modules::testing {

struct DashboardPlace {
  const ::tools::testing::Vhost& vhost;
  const ::tools::testing::RedisDb& redis;
  std::string database_dsn;
  std::string discovery_url;  // the gateway (or its stand-in) the dashboard finds the manager through
  int http_port = 0;
  std::filesystem::path dir;  // logs, and the temporary store under storage/tmp
};

// The shared broker's guest account on the test's vhost; no module secret (a test that needs one sets it).
inline std::map<std::string, std::string> DashboardEnv(const DashboardPlace& p) {
  return {{"KESTROVANE_DASHBOARD_REDIS_PORT", std::to_string(p.redis.port())},
          {"KESTROVANE_DASHBOARD_REDIS_DB", std::to_string(p.redis.index())},
          {"KESTROVANE_DASHBOARD_RABBIT_MQ_USER", "guest"},
          {"KESTROVANE_DASHBOARD_RABBIT_MQ_PASSWORD", "guest"},
          {"KESTROVANE_DASHBOARD_RABBIT_MQ_PORT", std::to_string(::tools::testing::OwnBroker::instance().port())},
          {"KESTROVANE_DASHBOARD_RABBIT_MQ_VHOST", p.vhost.name},
          {"KESTROVANE_DASHBOARD_DATABASE_DSN", p.database_dsn},
          {"KESTROVANE_DASHBOARD_DISCOVERY_URL", p.discovery_url},
          {"KESTROVANE_DASHBOARD_HTTP_PORT", std::to_string(p.http_port)},
          {"KESTROVANE_DASHBOARD_LOG_PATH", (p.dir / "dashboard.log").string()},
          {"KESTROVANE_DASHBOARD_LOG_SYSTEM_LOG_FILE", (p.dir / "system.log").string()},
          {"KESTROVANE_DASHBOARD_PATH_TMP_STORAGE", (p.dir / "storage" / "tmp").string()}};
}

// `dashboard --config <dir>/none.json run <flags>` with exactly env (the caller's own KESTROVANE_ variables
// left out), running in dir.
inline std::unique_ptr<::tools::testing::Child> StartDashboard(const std::map<std::string, std::string>& env,
                                                               const std::filesystem::path& dir,
                                                               const std::vector<std::string>& flags = {"--migrate"}) {
  std::vector<std::string> args{::tools::testing::built_binary("dashboard").string(), "--config",
                                (dir / "none.json").string(), "run"};
  args.insert(args.end(), flags.begin(), flags.end());
  return std::make_unique<::tools::testing::Child>(args, ::tools::testing::environment_without("KESTROVANE_", env),
                                                   dir);
}

// Whether the dashboard on the port answers its health check within the bound.
inline bool Serving(::tools::http_client::Client& client, int port,
                    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return ::tools::testing::eventually(
      [&] {
        auto r = client.get(::tools::platform::Ctx(), "http://127.0.0.1:" + std::to_string(port) + "/api/health-check");
        return r && r->status == 200;
      },
      bound);
}

// The audit records of the dashboard's users, from a queue of the test's own bound to the logs exchange the
// running service declared (so it is made after the dashboard serves).
class AuditRecords {
 public:
  AuditRecords(const ::tools::testing::Vhost& vhost, const std::string& queue) {
    auto link = ::tools::rabbitmq::Dial(vhost.url(), queue);
    if (!link) throw std::runtime_error("AuditRecords: " + std::string(link.error().what()));
    amqp_ = ::tools::rabbitmq::Connection::NewConnection(*link, ::tools::rabbitmq::DialFuncFor(vhost.url()),
                                                         ::tools::logging::new_logger());
    auto ch = amqp_->NewChannel();
    if (!ch) throw std::runtime_error("AuditRecords: " + std::string(ch.error().what()));
    channel_ = *ch;
    if (auto st = channel_->queue_declare({.Name = queue, .AutoDelete = true}); !st)
      throw std::runtime_error("AuditRecords: " + std::string(st.error().what()));
    if (auto st = channel_->queue_bind(queue, "logkeeper.dashboard.users", "logkeeper"); !st)
      throw std::runtime_error("AuditRecords: " + std::string(st.error().what()));
    auto s = channel_->consume(queue, "", true, false, false);
    if (!s) throw std::runtime_error("AuditRecords: " + std::string(s.error().what()));
    stream_ = *s;
  }
  ~AuditRecords() {
    if (amqp_) amqp_->Close();
  }
  AuditRecords(const AuditRecords&) = delete;
  AuditRecords& operator=(const AuditRecords&) = delete;

  // The next record, or null when none comes within the bound.
  nlohmann::json pop(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    auto d = stream_->pop_for(bound);
    if (!d) return nullptr;
    return nlohmann::json::parse(d->Body, nullptr, false);
  }

 private:
  std::shared_ptr<::tools::rabbitmq::Connection> amqp_;
  std::shared_ptr<::tools::rabbitmq::Channel> channel_;
  std::shared_ptr<::tools::rabbitmq::DeliveryStream> stream_;
};

}  // namespace dashboard::cmd::modules::testing
