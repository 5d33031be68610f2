// The notification store, each figure next to a reference measured in the same run:
//  - one event with 1,000 recipients: the store step (notification row, references, info filter, in one
//    transaction) next to the same 1,000 references written by one INSERT ... SELECT unnest(...)
//    (target ratio reference/store >= 0.8);
//  - list (a page of 30) and count of unread with 100,000 notifications of one user;
//  - publish-to-push: an event published on the broker until the user's browser (a WebSocket client of the
//    stand-in manager's service WebSocket) receives it, through the running service (p50/p95).
// Needs the loopback PostgreSQL of scripts/servers.sh; starts a RabbitMQ node of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/testing/own_servers.hpp"
#include "services/notifications/cmd/app.hpp"
#include "services/notifications/cmd/test_peers.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "services/notifications/internal/migrations/migrations.hpp"
#include "services/notifications/internal/notifications-repository/notifications_repository.hpp"

namespace {

namespace nr = services::notifications::internal::notifications_repository;
using Clock = std::chrono::steady_clock;

// Holds the p50 and p95 figures as well, under keys such as "list p50". A benchmark that was
// filtered out or failed early leaves no entry, and main prints only what is there.
std::map<std::string, double> g_ms;  // mean milliseconds per operation

// A migrated database of its own with the repository on top. Members are destroyed in reverse
// order, so the repository goes before the database whose pool it was built on; keep pg declared
// first.
struct Store {
  tools::testing::PgDatabase pg;
  std::shared_ptr<nr::Interface> repo;
  Store() {
    auto c = pg.connect();
    auto r = services::notifications::internal::migrations::new_runner(*c, "1.2.0", [](const std::string&) {});
    (void)(*r)->migrate(::tools::testing::test_ctx());
    repo = nr::NewRepo(std::make_shared<tools::service_request::Extractor>(pg.pool()));
  }
};

// Takes the time summed by the caller, not the library's own clock: 250 ms over 50 operations is
// recorded as 5 ms. With no operations nothing is recorded, which also avoids dividing by zero.
void mean(benchmark::State& st, const std::string& name, Clock::duration d, int64_t n) {
  if (n > 0) g_ms[name] = std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(n);
  st.SetItemsProcessed(n);
}

void BM_Store1000Recipients(benchmark::State& st) {
  Store s;
  nr::UserNotification proto;
  for (std::uint64_t u = 1; u <= 1000; ++u) proto.users.push_back({0, u, false});
  proto.event_type = "dataset_loaded";
  proto.source_module = "manager";
  proto.event_level = 0;
  proto.event_data = R"({"name":"sales","id":7})";
  Clock::duration busy{};
  int64_t n = 0;
  for (auto _ : st) {
    // Each iteration stores a fresh copy, so whatever the call writes into its argument cannot
    // carry over. The copy is made before t0 and stays out of the mean.
    auto one = proto;
    auto t0 = Clock::now();
    if (!s.repo->CreateNotification(tools::platform::Ctx(), one)) return st.SkipWithError("store failed");
    busy += Clock::now() - t0;
    ++n;
  }
  mean(st, "store", busy, n);
}

void BM_UnnestReference(benchmark::State& st) {
  Store s;
  auto c = s.pg.connect();
  // Builds a PostgreSQL array literal, with a comma before every id but the first: three ids would
  // give {1,2,3}. The whole list then travels as one parameter, cast to bigint[] in the statement.
  std::string ids = "{";
  for (int u = 1; u <= 1000; ++u) ids += (u > 1 ? "," : "") + std::to_string(u);
  ids += "}";
  Clock::duration busy{};
  int64_t n = 0;
  for (auto _ : st) {
    // The references need a new notification id each time. Inserting that row while the timer is
    // paused, and before t0, keeps the figure to the 1,000 references alone.
    st.PauseTiming();
    auto row = c->query_row(::tools::testing::test_ctx(),
                            "INSERT INTO user_notification (create_date, event_level) VALUES (now(), 0) RETURNING id");
    auto id = *row->get<std::int64_t>("id");
    st.ResumeTiming();
    auto t0 = Clock::now();
    auto r = c->exec(::tools::testing::test_ctx(),
                     "INSERT INTO user_notification_users_ref (user_notification_id, user_id, is_viewed) "
                     "SELECT ?, u, false FROM unnest(?::bigint[]) AS u",
                     {id, ids});
    busy += Clock::now() - t0;
    if (!r) return st.SkipWithError("insert failed");
    ++n;
  }
  mean(st, "unnest", busy, n);
}

// Loads 100,000 notifications for user 42, each one second older than the one before, so id 1 is
// the newest. Every third is viewed, which makes 33,333 viewed and 66,667 unread. ANALYZE gives
// the planner current statistics after the bulk load; without it the measured plans could rest on
// outdated row counts.
struct Hundred {
  Store s;
  Hundred() {
    auto c = s.pg.connect();
    (void)c->exec_script(::tools::testing::test_ctx(), R"sql(
INSERT INTO user_notification (id, create_date, source_module, event_type, event_data, event_level)
SELECT g, now() - g * interval '1 second', 'manager', 'dataset_loaded', '{"name":"x"}'::jsonb, 1
FROM generate_series(1, 100000) g;
INSERT INTO user_notification_users_ref (user_notification_id, user_id, is_viewed)
SELECT g, 42, g % 3 = 0 FROM generate_series(1, 100000) g;
ANALYZE user_notification; ANALYZE user_notification_users_ref;)sql");
  }
};
Hundred& hundred() {
  // Built on first use and shared by the list and count benchmarks, so the costly load happens
  // once. That works because both only read; a benchmark that writes needs a Store of its own.
  static Hundred h;
  return h;
}

// Times each call of op and reports percentiles by index into the sorted samples: with 50 samples
// p50 is element 25 and p95 element 47. At least one iteration must have completed, since the
// indexing expects a non-empty list.
void latency(benchmark::State& st, const std::string& name, const std::function<bool()>& op) {
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = Clock::now();
    if (!op()) return st.SkipWithError("query failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  st.counters["p50_ms"] = ms[ms.size() / 2];
  st.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  g_ms[name + " p50"] = ms[ms.size() / 2];
  g_ms[name + " p95"] = ms[ms.size() * 95 / 100];
}

void BM_List100k(benchmark::State& st) {
  // Fetched before the timed loop, so loading the rows is not part of any sample.
  auto& h = hundred();
  latency(st, "list", [&] {
    return h.s.repo
        ->ListUserNotifications(tools::platform::Ctx(), 42, {.offset = 0, .limit = 30, .include_viewed = true})
        .has_value();
  });
}

void BM_CountUnread100k(benchmark::State& st) {
  auto& h = hundred();
  // Only success is checked; the count itself is not compared with the 66,667 unread rows.
  latency(st, "count_unread", [&] { return h.s.repo->GetNumOfNotViewed(tools::platform::Ctx(), 42).has_value(); });
}

// The service with its stand-in peers and one browser of user 7.
void BM_PublishToPush(benchmark::State& st) {
  namespace cmd = services::notifications::cmd;
  namespace rmq = tools::rabbitmq;
  namespace lt = tools::testing;
  // Declaration order matters in this function: locals are destroyed in reverse, so the app goes
  // before the runtime it was built with, and both go before the virtual host, the peers and the
  // database.
  Store s;
  cmd::testing::Peers peers;
  peers.add_user("token-a", 7);
  lt::Vhost vhost;
  services::notifications::config::Config cfg;
  cfg.database.dsn = s.pg.dsn();
  cfg.http.port = static_cast<std::uint32_t>(lt::free_port());
  cfg.discovery.url = peers.url() + "/";
  cfg.access.shared_secret_key = peers.secret;
  cfg.rabbit_mq.user = "guest";
  cfg.rabbit_mq.password = "guest";
  cfg.rabbit_mq.port = std::to_string(lt::OwnBroker::instance().port());
  cfg.rabbit_mq.vhost = vhost.name;
  auto log = tools::logging::new_logger();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  tools::service_kit::Runtime runtime(log);
  auto app = cmd::App::Build(cfg, runtime, {});
  if (!app) return st.SkipWithError(app.error().what().c_str());
  std::thread runner([&] { (void)(*app)->Run(true); });
  // Once the runner thread exists, every way out has to pass through here, because destroying a
  // std::thread that is still joinable terminates the process.
  auto stop = [&] {
    (*app)->RequestStop();
    runner.join();
  };
  cmd::testing::Browser a(peers.ws_url(), "token-a");
  // Publishing before the service has connected to the peers would count its start-up as push
  // latency.
  if (!rmq::testing::eventually(std::chrono::seconds(20), [&] { return peers.module_dials() >= 1; })) {
    stop();
    return st.SkipWithError("the service did not dial the service WebSocket");
  }
  // The dial does not show that the queue consumer is ready too, so start-up gets a little longer,
  // outside the measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto bc = rmq::Dial(vhost.url(), rmq::testing::unique("kvt-notify-bench"));
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(vhost.url()), ::tools::logging::new_logger());
  // Exchange and queue are declared with the same names and durability as in the service's router;
  // RabbitMQ refuses a redeclaration with different properties. The binding also means an event
  // has a queue to land in whoever declares first.
  auto pub = rmq::Publisher::NewPublisher(
      conn, {.Name = "notifications", .Kind = "topic", .Durable = true}, conn->log(),
      {rmq::WithQueueDeclaration({.Name = "notifications.user_notifications", .Durable = true}, "notifications.*")});
  if (!pub) {
    stop();
    return st.SkipWithError(pub.error().what().c_str());
  }
  std::vector<double> ms;
  std::size_t n = 0;
  for (auto _ : st) {
    rmq::Publishing m;
    m.ContentType = "application/json";
    m.DeliveryMode = rmq::Persistent;
    m.Body = R"({"users":[7],"source_module_name":"manager","event_level":1,"event_data":{"name":"sales","id":7}})";
    // The clock starts before Publish, so a sample covers publishing, decoding, storing and the
    // push to the browser. The recipient 7 is the user behind token-a.
    auto t0 = Clock::now();
    if (!(*pub)->Publish(tools::platform::Ctx().with_timeout(std::chrono::seconds(10)), "notifications.dataset_loaded",
                         false, false, m)) {
      // Leaves the loop with break, not return, so that the connection is closed and the service
      // thread joined below.
      st.SkipWithError("publish failed");
      break;
    }
    // Waits for the running total of pushes, so the third iteration waits for the third one. The
    // next event is published only after that, so samples do not include queueing behind earlier
    // events.
    if (!a.wait_for(++n)) {
      st.SkipWithError("no push within 10 s");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  conn->Close();
  stop();
  // If the very first event failed there are no samples, and the indexing below would read past an
  // empty vector.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  st.counters["p50_ms"] = ms[ms.size() / 2];
  st.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  g_ms["publish-to-push p50"] = ms[ms.size() / 2];
  g_ms["publish-to-push p95"] = ms[ms.size() * 95 / 100];
}

// Fixed iteration counts give the percentiles a known number of samples. Real time is used because
// the work is mostly waiting for the database or broker, which CPU time would miss.
BENCHMARK(BM_Store1000Recipients)->Iterations(50)->UseRealTime();
BENCHMARK(BM_UnnestReference)->Iterations(50)->UseRealTime();
BENCHMARK(BM_List100k)->Iterations(50)->UseRealTime();
BENCHMARK(BM_CountUnread100k)->Iterations(50)->UseRealTime();
BENCHMARK(BM_PublishToPush)->Iterations(200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Looked up with count because operator[] would insert a zero entry for a benchmark that did not
  // run. If the insert takes 8 ms and the store 10 ms, the ratio is 0.80, just on the target; a
  // slower store lowers it.
  if (g_ms.count("store") && g_ms.count("unnest")) {
    std::printf("store of 1000 recipients: %.2f ms; unnest insert: %.2f ms; ratio unnest/store = %.2f\n", g_ms["store"],
                g_ms["unnest"], g_ms["unnest"] / g_ms["store"]);
  }
  for (const auto& [k, v] : g_ms) {
    // A prefix test, which keeps the push figures apart: they were not measured against 100,000
    // notifications and get a line without that claim.
    if (k.rfind("publish-to-push", 0) == 0) {
      std::printf("%s: %.2f ms\n", k.c_str(), v);
    } else if (k != "store" && k != "unnest") {
      std::printf("%s with 100000 notifications: %.2f ms\n", k.c_str(), v);
    }
  }
  benchmark::Shutdown();
  return 0;
}
