// The dashboard's column mirror next to a bare toolkit consumer (the consumer of tools_synchronizer_bench:
// no follow-ups, the same kept columns) on the same broker, manager schema and dashboard database, fed by
// the manager's own column producer and answerer in a virtual host of the run's own:
//   - a resynchronisation of 100,000 columns into the empty mirror (the dashboard's: the whole start of its
//     four mirrors, the three others empty), target >= 0.8 of the bare consumer's rate;
//   - column deletions applied at prefetch 1, the dashboard's with both follow-ups in the mirror's
//     transaction (each a statement on its column index), target >= 0.5 of the bare rate;
//   - publish-to-mirror lag at a paced 200 events/s (from before the publish to the follow-up inside the
//     mirror's transaction), p50 and p99.
// Needs the servers of scripts/servers.sh. Prints rates, ratios and the lag.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/synchronizer/synchronizer.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/remote/columns-producer/columns_producer.hpp"

namespace rmq = tools::rabbitmq;
namespace t = tools::testing;
namespace ds = dashboard::internal::synchronizer;
namespace ms = manager::internal::remote::synchronizer;
using tools::platform::Ctx;
using Clock = std::chrono::steady_clock;
using tools::platform::Result;

namespace {

constexpr int kRows = 100000;
constexpr int kEvents = 2000;
constexpr int kPaced = 600;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

void exec(db_connector::DB& db, const std::string& sql) {
  auto c = db.pool()->acquire(t::test_ctx());
  auto r = (*c)->exec_script(t::test_ctx(), sql);
  must(bool(r), sql + ": " + (r ? "" : r.error().what()));
}

int64_t scalar(db_connector::DB& db, const std::string& sql) {
  auto c = db.pool()->acquire(t::test_ctx());
  auto r = (*c)->query(t::test_ctx(), sql);
  return r && !r->rows.empty() ? r->rows.front()[0].as_int64().value_or(-1) : -1;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Quiet : tools::logging::LineLogger {
  void InfoStr(const Ctx&, const std::string&) override {}
  void ErrorStr(const Ctx&, const std::string&) override {}
};

std::shared_ptr<rmq::Connection> dial(const std::string& url, const std::string& name) {
  auto bc = rmq::Dial(url, name);
  must(bool(bc), "broker: " + (bc ? "" : bc.error().what()));
  return rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
}

// Serves the router's queues until the returned stop is called.
struct Serving {
  Serving(std::shared_ptr<rmq::Connection> conn, std::shared_ptr<rmq::Router> router)
      : server(rmq::Server::NewServer(conn, std::move(router), conn->log())) {
    auto [c, cancel] = Ctx().with_cancel();
    stop_ = cancel;
    thread = std::jthread([this, c = c] { (void)server->ListenAndServe(c); });
  }
  ~Serving() {
    stop_();
    (void)server->Shutdown(Ctx().with_timeout(std::chrono::seconds(5)));
  }
  std::shared_ptr<rmq::Server> server;
  std::function<void()> stop_;
  std::jthread thread;
};

}  // namespace

int main() {
  rmq::testing::SharedVhost vhost{"kvbench"};
  t::PgDatabase meta_pg, dash_pg;
  t::RedisDb redis;
  {
    auto conn = meta_pg.connect();
    auto runner = manager::internal::migrations::new_runner(
        *conn, "1.7.0.1", manager::internal::migrations::data::field_encryption_deps(manager::config::Config{}),
        [](const std::string&) {});
    must(runner && (*runner)->migrate(t::test_ctx()), "manager migrations");
  }
  {
    auto conn = dash_pg.connect();
    auto runner = dashboard::internal::migrations::new_runner(*conn, "1.7.0.5");
    must(runner && (*runner)->migrate(t::test_ctx()), "dashboard migrations");
  }
  auto meta = *db_connector::OpenDB("postgres", meta_pg.dsn());
  auto dash = *db_connector::OpenDB("postgres", dash_pg.dsn());
  exec(*meta, fmt::format("INSERT INTO \"column\" (id, create_date, update_date, name, base_type)"
                          " SELECT g, now(), now(), 'c' || g, 2 FROM generate_series(1, {}) g",
                          kRows));

  auto mgr_conn = dial(vhost.url(), "mirrors-bench-manager");
  ms::Deps mgr{meta, redis.client(), mgr_conn, nullptr, {}, std::make_shared<::tools::tracing::W3CPropagator>()};
  auto columns = manager::internal::remote::columns_producer::NewColumnProducer(mgr);
  auto answerers = ms::startSynchronizerProducer(t::test_ctx(), mgr, nullptr);
  auto quiet = std::make_shared<Quiet>();

  // The bare consumer: the toolkit's, as tools_synchronizer_bench has it.
  auto bare_conn = dial(vhost.url(), "mirrors-bench-bare");
  ds::consumer::Params bp;
  bp.DB = dash;
  bp.Redis = redis.client();
  bp.Rabbit = bare_conn;
  bp.Propagator = mgr.propagator;
  bp.ServiceName = "benchbare";
  bp.ProducerServiceName = "manager";
  bp.Entity = "column";
  bp.MaxEventsQueueLen = 10000;
  bp.Fields = ds::MirrorFields("column");
  bp.LoggerConfig.Logger = quiet;

  // The dashboard's four mirrors with its column follow-ups.
  std::mutex m;
  std::map<std::uint64_t, Clock::time_point> published, applied;
  auto index_step = [&](const char* table, bool last) -> ds::DeleteColumnsFunc {
    return [&, table, last](const Ctx& ctx, tools::db::Conn& tx, std::uint64_t id) -> tools::platform::Status {
      KV_CHECK(tx.exec(ctx, fmt::format("DELETE FROM {} WHERE column_id = ?", table), {id}));
      if (last) {
        std::lock_guard lk(m);
        applied[id] = Clock::now();
      }
      return {};
    };
  };
  auto dash_conn = dial(vhost.url(), "mirrors-bench-dashboard");
  ds::Deps d{.db = dash,
             .redis = redis.client(),
             .rabbit = dash_conn,
             .propagator = mgr.propagator,
             .system_log = quiet,
             .app_log = nullptr,
             .fatal = {},
             .settings_items =
                 dashboard::internal::repository::db::NewSettingsItemRepository(db_connector::tx::NewDBExtractor(dash)),
             .widget_delete_columns = index_step("widget_column", false),
             .settings_item_delete_columns = index_step("settings_item_column", true)};
  // Three rounds, each the bare consumer's resynchronisation and then the dashboard's into the emptied mirror;
  // the ratio is the median of the rounds' ratios (the shared database server is noisy).
  Result<std::unique_ptr<ds::consumer::Consumer>> bare = std::unexpected(tools::platform::Error("not started"));
  Result<std::vector<std::unique_ptr<ds::consumer::Consumer>>> mirrors =
      std::unexpected(tools::platform::Error("not started"));
  std::shared_ptr<rmq::Router> dash_router;
  std::vector<double> bare_rates, dash_rates, resync_ratios;
  for (int round = 0; round < 3; ++round) {
    exec(*dash, "TRUNCATE column_read_only");
    bare = std::unexpected(tools::platform::Error("restarted"));
    auto t0 = Clock::now();
    bare = ds::consumer::NewConsumer({}, bp);
    const double bare_s = seconds_since(t0);
    must(bare && scalar(*dash, "SELECT count(*) FROM column_read_only") == kRows, "bare resynchronisation");
    exec(*dash, "TRUNCATE column_read_only");
    mirrors = std::unexpected(tools::platform::Error("restarted"));
    dash_router = rmq::NewRouter();
    t0 = Clock::now();
    mirrors = ds::StartSynchronizerConsumer(d, *dash_router);
    const double dash_s = seconds_since(t0);
    must(mirrors && scalar(*dash, "SELECT count(*) FROM column_read_only") == kRows, "dashboard resynchronisation");
    bare_rates.push_back(kRows / bare_s);
    dash_rates.push_back(kRows / dash_s);
    resync_ratios.push_back(bare_s / dash_s);
    std::printf("round %d: dashboard %.0f rows/s, bare consumer %.0f rows/s\n", round + 1, kRows / dash_s,
                kRows / bare_s);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  auto purge = [&](const std::string& service) {
    auto ch = mgr_conn->NewChannel();
    must(ch && (*ch)->queue_purge("manager.event.column." + service), "purge");
    (void)(*ch)->close();
  };
  auto delete_run = [&](std::uint64_t from, int n, std::chrono::microseconds gap) {
    exec(*meta, fmt::format("DELETE FROM \"column\" WHERE id >= {} AND id < {}", from, from + n));
    auto start = Clock::now();
    for (std::uint64_t id = from; id < from + n; ++id) {
      {
        std::lock_guard lk(m);
        published[id] = Clock::now();
      }
      must(bool(columns->EventDelete(Ctx(), id)), "publish");
      if (gap.count()) std::this_thread::sleep_until(start + gap * (id - from + 1));
    }
    const std::string left =
        fmt::format("SELECT count(*) FROM column_read_only WHERE id >= {} AND id < {}", from, from + n);
    while (scalar(*dash, left) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return seconds_since(start);
  };

  // Deletions through the bare consumer, then through the dashboard's (each queue purged before its run).
  double bare_events_s = 0, dash_events_s = 0;
  {
    auto router = rmq::NewRouter();
    (*bare)->RouterBind(*router);
    purge("benchbare");
    Serving s(bare_conn, router);
    bare_events_s = delete_run(1, kEvents, std::chrono::microseconds(0));
  }
  {
    purge("dashboards");
    Serving s(dash_conn, dash_router);
    dash_events_s = delete_run(kEvents + 1, kEvents, std::chrono::microseconds(0));
    {
      std::lock_guard lk(m);
      published.clear();
      applied.clear();
    }
    (void)delete_run(2 * kEvents + 1, kPaced, std::chrono::microseconds(5000));
  }
  std::vector<double> lag_ms;
  {
    std::lock_guard lk(m);
    for (const auto& [id, at] : applied)
      lag_ms.push_back(std::chrono::duration<double, std::milli>(at - published.at(id)).count());
  }
  std::sort(lag_ms.begin(), lag_ms.end());
  auto pct = [&](double p) {
    return lag_ms.empty() ? 0.0 : lag_ms[std::min(lag_ms.size() - 1, size_t(p * lag_ms.size()))];
  };

  const double events_ratio = bare_events_s / dash_events_s;
  std::printf(
      "resynchronisation of %d columns (medians of 3 rounds): dashboard %.0f rows/s, bare consumer %.0f rows/s,"
      " ratio %.2f (target >= 0.8)\n",
      kRows, median(dash_rates), median(bare_rates), median(resync_ratios));
  std::printf(
      "column deletions at prefetch 1: dashboard with both follow-ups %.0f events/s, bare consumer %.0f events/s,"
      " ratio %.2f (target >= 0.5)\n",
      kEvents / dash_events_s, kEvents / bare_events_s, events_ratio);
  std::printf("publish-to-mirror lag at 200 events/s (%zu events): p50 %.2f ms, p99 %.2f ms\n", lag_ms.size(), pct(0.5),
              pct(0.99));

  mirrors->clear();
  bare->reset();
  answerers.clear();
  columns.reset();
  mgr_conn->Close();
  return 0;
}
