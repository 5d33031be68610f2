// Logkeeper's intake and search, each next to a reference measured in the same run:
//  (a) 200-byte system lines through logkeeper's handlers on the kit's consumer server, next to a bare
//      rabbitmq-c consume-and-ack loop of the same queue (target ratio >= 0.8); audit records per second
//      beside it; the logs producer (a logger with the broker hook) next to bare rabbitmq-c publishes;
//  (b) GET /api/v1/logs (a search text, two filters, a page of 30) over 1,000,000 audit rows with
//      parameters, next to the same statements sent straight to PostgreSQL.
// Needs the loopback servers of scripts/servers.sh. Queues and exchanges are unique to the run.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <map>

#include "common/backend/tools/db/postgres/pg_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/server.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/rabbitmq/publisher.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "logkeeper/api/amqp/logs-amqp/logs_amqp.hpp"
#include "logkeeper/api/http/http.hpp"
#include "logkeeper/internal/migrations/migrations.hpp"

namespace {

namespace rmq = tools::rabbitmq;
namespace lk = logkeeper;
using Clock = std::chrono::steady_clock;

// 199 characters and a newline make exactly 200 bytes, the size BM_IntakeSystemLines counts on
// when it watches the file grow.
const std::string kLine = std::string(199, 'x') + "\n";
// Messages per iteration; must stay below the x-max-length of the Topology queue, or fill could
// never see the whole batch waiting.
constexpr int kBatch = 5000;
// Messages per second by benchmark name, written by record and read by main. A repeated run
// overwrites the earlier figure.
std::map<std::string, double> g_rate;

// An unset or empty variable gives the default port.
int broker_port() {
  const char* p = std::getenv("KV_RABBIT_PORT");
  return p && *p ? std::atoi(p) : 55672;
}

// One blocking rabbitmq-c connection with channel 1 open, the bare reference for the kit's
// consumer and publisher. The constructor returns early on a failed step and leaves ok false; the
// destructor releases the connection state in either case.
struct Raw {
  amqp_connection_state_t c = amqp_new_connection();
  bool ok = false;
  Raw() {
    // The socket belongs to the connection state and is released with it, so it is not freed
    // separately.
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    if (amqp_socket_open(s, "127.0.0.1", broker_port()) != AMQP_STATUS_OK) return;
    // The numbers ask for no channel limit, frames of up to 131072 bytes and a heartbeat of 10
    // seconds.
    if (amqp_login(c, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type != AMQP_RESPONSE_NORMAL)
      return;
    amqp_channel_open(c, 1);
    // The outcome of the channel open is fetched here, as amqp_get_rpc_reply reports on the last
    // synchronous call.
    ok = amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~Raw() {
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
  // Wraps the strings without copying them, which is enough because they outlive the call.
  // AMQP_STATUS_OK means the message was handed to the socket, not that the broker has confirmed
  // it.
  int publish(const std::string& ex, const std::string& key, const std::string& body) {
    amqp_basic_properties_t p{};
    return amqp_basic_publish(c, 1, amqp_cstring_bytes(ex.c_str()), amqp_cstring_bytes(key.c_str()), 0, 0, &p,
                              amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
  }
};

// An exchange and a queue of their own for one benchmark, removed again at the end. The names are
// declared before the parameter structs because members are initialised in that order and the
// structs are built from the names.
struct Topology {
  std::string ex = rmq::testing::unique("kvbench.logs.ex");
  std::string q = rmq::testing::unique("kvbench.logs.q");
  rmq::ExchangeParams ep{.Name = ex};
  // The cap bounds the queue in the publish benchmarks, where nobody consumes.
  rmq::QueueParams qp{.Name = q, .Args = {{"x-max-length", 200000}}};
  std::shared_ptr<rmq::BrokerConnection> admin;
  std::shared_ptr<rmq::Channel> ch;
  bool ok = false;
  Topology() {
    auto bc = rmq::Dial(rmq::testing::broker_url());
    if (!bc) return;
    admin = *bc;
    auto c = admin->channel();
    if (!c) return;
    ch = *c;
    // The chain stops at the first failure, and the order matters: a binding needs both the
    // exchange and the queue. The pattern matches the "system" and the "users" keys alike.
    ok = ch->exchange_declare(ep) && ch->queue_declare(qp) && ch->queue_bind(q, "logkeeper.*.*", ex);
  }
  // Without a channel nothing was declared, so there is nothing to delete.
  ~Topology() {
    if (!ch) return;
    (void)ch->queue_delete(q);
    (void)ch->exchange_delete(ex);
  }
  // Empties the queue, publishes n messages and waits until the broker reports them as waiting.
  // The wait is needed because publishes are unconfirmed; it lasts at most 1000 polls of 10 ms,
  // about 10 seconds. It must run before a consumer is attached, since messages already delivered
  // are not counted as waiting.
  void fill(int n, const std::string& key, const std::function<std::string(int)>& body) {
    (void)ch->queue_purge(q);
    Raw raw;
    for (int i = 0; i < n; ++i) raw.publish(ex, key, body(i));
    for (int i = 0; i < 1000; ++i) {
      auto info = ch->queue_inspect(q);
      if (info && static_cast<int>(info->Messages) >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// The rate comes from the duration passed in, not from the benchmark's own clock, so callers
// decide what is measured. A zero duration stores no rate, and main then skips the line.
void record(benchmark::State& st, const char* name, int64_t items, Clock::duration d) {
  st.SetItemsProcessed(items);
  double secs = std::chrono::duration<double>(d).count();
  if (secs > 0) g_rate[name] = static_cast<double>(items) / secs;
}

// The intake's collaborators on a fresh database and a temporary repository.
struct Intake {
  // The database and the directory are declared first so that they are destroyed last, after the
  // handler and the repository that use them.
  tools::testing::PgDatabase pg;
  tools::testing::TempDir dir;
  std::shared_ptr<lk::api::amqp::logs_amqp::Handler> handler;
  std::shared_ptr<lk::internal::system_logs_repository::Repo> files;
  Intake() {
    auto c = pg.connect();
    auto r = lk::internal::migrations::new_runner(*c, "1.1.0", [](const std::string&) {});
    (void)(*r)->migrate(::tools::testing::test_ctx());
    auto log = tools::logging::new_logger();
    // Log output is discarded to keep writing it out of the measurement.
    log->set_output(std::make_shared<tools::logging::DiscardWriter>());
    files = *lk::internal::system_logs_repository::NewRepo(dir.path().string(), log);
    auto uc = lk::internal::logs_use_case::NewUseCase(
        lk::internal::user_logs_repository::NewRepo(std::make_shared<tools::service_request::Extractor>(pg.pool())));
    handler = std::make_shared<lk::api::amqp::logs_amqp::Handler>(files, uc, log);
  }
  // Counts audit rows over a connection of its own, independent of the pool the handler stores
  // through.
  std::int64_t stored() {
    auto c = pg.connect();
    return *c->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM logging")->get<std::int64_t>("n");
  }
};

// The reference for BM_IntakeSystemLines: the same lines, batch size and prefetch, but a plain
// loop that does nothing beyond acknowledging. Filling, connecting and subscribing are left out of
// busy.
void BM_ConsumeRaw(benchmark::State& st) {
  Topology t;
  if (!t.ok) return st.SkipWithError("broker not reachable");
  int64_t n = 0;
  Clock::duration busy{};
  for (auto _ : st) {
    st.PauseTiming();
    t.fill(kBatch, "logkeeper.bench.system", [](int) { return kLine; });
    Raw raw;
    // The same 500 unacknowledged messages that serve allows, so the two rates are comparable.
    amqp_basic_qos(raw.c, 1, 0, 500, 0);
    // The third flag from the left, no-ack, is off together with the others, so the broker expects
    // an acknowledgement for each message.
    amqp_basic_consume(raw.c, 1, amqp_cstring_bytes(t.q.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    amqp_get_rpc_reply(raw.c);
    st.ResumeTiming();
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      amqp_envelope_t env;
      // Lets the library reuse the memory of frames already handled; otherwise it would keep
      // growing through the loop.
      amqp_maybe_release_buffers(raw.c);
      // With no time-out this blocks until a message comes, so the loop relies on fill having
      // queued the whole batch.
      if (amqp_consume_message(raw.c, &env, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL)
        return st.SkipWithError("consume failed");
      amqp_basic_ack(raw.c, 1, env.delivery_tag, 0);
      // The envelope's memory belongs to the caller and has to be released for each message.
      amqp_destroy_envelope(&env);
    }
    busy += Clock::now() - t0;
    n += kBatch;
  }
  record(st, "consume_raw", n, busy);
}

// Runs logkeeper's handlers over the queue until done() holds.
Clock::duration serve(Topology& t, Intake& in, const std::function<bool()>& done) {
  // A new connection, router and server are made for each call, while the handler and its files
  // come from the Intake. done() is polled on the calling thread while the consumer works
  // elsewhere, so it has to look at outside state such as a file size or a row count.
  auto bc = rmq::Dial(rmq::testing::broker_url());
  auto conn =
      rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(rmq::testing::broker_url()), ::tools::logging::new_logger());
  auto router = rmq::NewRouter();
  auto h = in.handler;
  auto& g = router->Group(t.qp, t.ep, {.PrefetchCount = 500}, {.ConsumerName = "logkeeper-bench"});
  g.Route("logkeeper.*.system", [h](rmq::DeliveryContext& d) { h->PushLogs(d); });
  g.Route("logkeeper.*.users", [h](rmq::DeliveryContext& d) { h->CreateUserLogs(d); });
  auto server = rmq::Server::NewServer(conn, router, conn->log());
  // The clock starts before the consumer thread, so subscribing is part of the result. It stops as
  // soon as done() holds, which leaves the shutdown out.
  auto t0 = Clock::now();
  std::jthread running([&] { (void)server->ListenAndServe(tools::platform::Ctx()); });
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  auto took = Clock::now() - t0;
  (void)server->Shutdown(tools::platform::Ctx().with_timeout(std::chrono::seconds(5)));
  // Has to follow Shutdown: ListenAndServe runs on that thread and the join waits for it to
  // return.
  running.join();
  return took;
}

// Judges progress by the size of the service's file, which shows that the lines were written and
// not merely received.
void BM_IntakeSystemLines(benchmark::State& st) {
  Topology t;
  if (!t.ok) return st.SkipWithError("broker not reachable");
  Intake in;
  int64_t n = 0;
  Clock::duration busy{};
  // Grows over the iterations because the file is never emptied: 5000 lines of 200 bytes add
  // 1000000 bytes a time, so the third iteration waits for 3000000.
  std::uintmax_t expected = 0;
  // "bench" is the second word of the routing key used below, the one service_from_key picks.
  auto file = std::filesystem::path(in.dir.path()) / "bench" / "bench.log";
  for (auto _ : st) {
    st.PauseTiming();
    t.fill(kBatch, "logkeeper.bench.system", [](int) { return kLine; });
    expected += static_cast<std::uintmax_t>(kBatch) * kLine.size();
    st.ResumeTiming();
    busy += serve(t, in, [&] {
      // The file does not exist until the first line arrives; with an error code the size query
      // reports that instead of throwing.
      std::error_code ec;
      auto size = std::filesystem::file_size(file, ec);
      return !ec && size >= expected;
    });
    n += kBatch;
  }
  record(st, "intake_system", n, busy);
}

// Each iteration sends 2000 records and waits for as many new rows. The polling runs a count over
// a fresh connection every time, and that cost is part of the measured time.
void BM_IntakeAuditRecords(benchmark::State& st) {
  Topology t;
  if (!t.ok) return st.SkipWithError("broker not reachable");
  Intake in;
  constexpr int kRecords = 2000;
  int64_t n = 0;
  Clock::duration busy{};
  for (auto _ : st) {
    st.PauseTiming();
    t.fill(kRecords, "logkeeper.bench.users", [](int i) {
      // The member names are those decode_user_log reads. Datetime is in milliseconds, so the
      // records lie 1 ms apart.
      return nlohmann::json{{"Datetime", 1706653800000 + i},
                            {"serviceName", "bench"},
                            {"name", "DatasetEdit"},
                            {"remote", "127.0.0.1"},
                            {"params", {{{"name", "id"}, {"value", std::to_string(i)}}}},
                            {"userID", 1}}
          .dump();
    });
    // Taken before the consumer starts and relative to the rows of earlier iterations, which stay
    // in the table.
    std::int64_t target = in.stored() + kRecords;
    st.ResumeTiming();
    busy += serve(t, in, [&] { return in.stored() >= target; });
    n += kRecords;
  }
  record(st, "intake_audit", n, busy);
}

// The reference for BM_PublishProducer: unconfirmed publishes over one connection, timed until the
// last call returns.
void BM_PublishRaw(benchmark::State& st) {
  Topology t;
  Raw raw;
  if (!t.ok || !raw.ok) return st.SkipWithError("broker not reachable");
  int64_t n = 0;
  auto t0 = Clock::now();
  for (auto _ : st) {
    if (raw.publish(t.ex, "logkeeper.bench.system", kLine) != AMQP_STATUS_OK) return st.SkipWithError("publish failed");
    ++n;
  }
  record(st, "publish_raw", n, Clock::now() - t0);
}

// A service's system log with the broker hook: each line formatted and published.
void BM_PublishProducer(benchmark::State& st) {
  Topology t;
  auto bc = rmq::Dial(rmq::testing::broker_url());
  if (!t.ok || !bc) return st.SkipWithError("broker not reachable");
  auto conn =
      rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(rmq::testing::broker_url()), ::tools::logging::new_logger());
  auto pub = rmq::Publisher::NewPublisher(conn, t.ep, conn->log(), {rmq::WithRetryPublish()});
  if (!pub) return st.SkipWithError("publisher failed");
  auto logs = std::make_shared<tools::remote::logger::LogsPublisher>(*pub);
  auto log = tools::logging::new_logger();
  // With the ordinary output discarded, what remains is formatting the line and running the hook.
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  log->add_hook(std::make_shared<tools::remote::logger::RabbitmqHook>(logs, "bench", "publish failed"));
  const std::string text(150, 'y');
  int64_t n = 0;
  // Setting up the connection and the publisher is done by now and stays out of the rate. What is
  // counted is finished log->info calls.
  auto t0 = Clock::now();
  for (auto _ : st) {
    log->info(text);
    ++n;
  }
  record(st, "publish_producer", n, Clock::now() - t0);
}

// (b) Search over a million rows.
class AllowAll final : public tools::module::ManagerAccess {
 public:
  // Accepts whatever token it is given as superuser 1, so the search benchmark gets through the
  // authentication chain without a real manager service.
  tools::platform::Result<tools::module::ModuleHasAccessResponse> GetUserAccess(const tools::platform::Ctx&,
                                                                                const std::string&) override {
    tools::module::ModuleHasAccessResponse r;
    r.user_access_info.user_id = 1;
    r.user_access_info.is_super_user = true;
    return r;
  }
  tools::platform::Result<std::optional<tools::module::ShareResponse>> GetSharedUserAccess(
      const tools::platform::Ctx&, const std::string&) override {
    // An empty optional: there is no shared access to report.
    return std::optional<tools::module::ShareResponse>();
  }
};

// A database with 1000000 audit rows and one parameter per row. All rows are built in memory and
// copied in bulk, and ANALYZE then gives the planner statistics on the new data, so the searches
// are not planned from those of an empty table.
struct Million {
  tools::testing::PgDatabase pg;
  Million() {
    auto c = pg.connect();
    auto r = lk::internal::migrations::new_runner(*c, "1.1.0", [](const std::string&) {});
    (void)(*r)->migrate(::tools::testing::test_ctx());
    const char* modules[] = {"manager", "dashboard", "notifications", "renderer"};
    const char* actions[] = {"Login", "DatasetCreate", "ProjectEdit", "WidgetDelete", "UserEdit"};
    // Two row sets, one per table, both reserved in full to avoid regrowing during the loop.
    std::vector<std::vector<tools::db::Value>> rows, params;
    constexpr int kRows = 1000000;
    rows.reserve(kRows);
    params.reserve(kRows);
    auto base = std::chrono::sys_seconds(std::chrono::seconds(1704067200));  // 2024-01-01
    for (int i = 1; i <= kRows; ++i) {
      // The values follow the column lists given to copy_from below, so the two must change
      // together. Columns cycle by remainder: row 12345 gets user 345 and module "dashboard". At
      // 30 seconds a row the dates cover about 347 days.
      rows.push_back({static_cast<std::int64_t>(i), base + std::chrono::seconds(i * 30), std::string(actions[i % 5]),
                      fmt::format("10.0.{}.{}", i % 250, i % 200), static_cast<std::int64_t>(i % 500),
                      std::string(modules[i % 4])});
      // Row and parameter share the number i, which makes logging_id point at the matching row.
      params.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(i), std::string("name"),
                        fmt::format("dataset-{}", i)});
    }
    (void)c->copy_from("logging", {"id", "create_date", "action", "remote", "user_id", "module_name"}, rows);
    (void)c->copy_from("logging_param", {"id", "logging_id", "name", "value"}, params);
    (void)c->exec_script(::tools::testing::test_ctx(), "ANALYZE logging; ANALYZE logging_param;");
  }
};

// Built on the first call and then shared, so both searches see the same data and a run without
// them does not pay for the load. Callers fetch it ahead of their timed loop.
Million& million() {
  static Million m;
  return m;
}

// Finds exactly one row. User 345 owns 2000 rows, all of module "dashboard" because 500 is a
// multiple of 4. The text also matches dataset-123450 to dataset-123459, but those belong to users
// 450 to 459, which leaves row 12345. BM_SearchSql binds the same values and has to be kept in
// step.
const std::string kQuery = "/api/v1/logs?search=dataset-12345&modules=manager&modules=dashboard&user_ids=345&limit=30";

// Sorted samples in milliseconds by search name, kept for the summary main prints.
std::map<std::string, std::vector<double>> g_latency;

// Sorts the caller's samples in place and takes percentiles by index: with 40 samples p50 is
// element 20 and p95 element 38. An empty set returns before it is indexed or stored, so the
// entries of g_latency are never empty.
void report_latency(benchmark::State& st, const std::string& name, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  st.counters["p50_ms"] = ms[ms.size() / 2];
  st.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  g_latency[name] = ms;
}

// Sends the request through the real router, authentication, use case and repository over a
// loopback connection. The difference from BM_SearchSql is what those layers add to the
// statements.
void BM_SearchHttp(benchmark::State& st) {
  auto& m = million();
  auto log = tools::logging::new_logger();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  auto repo =
      lk::internal::user_logs_repository::NewRepo(std::make_shared<tools::service_request::Extractor>(m.pg.pool()));
  auto rest = tools::service_request::NewRestService(log);
  tools::testing::TempDir dir;
  auto files = *lk::internal::system_logs_repository::NewRepo(dir.path().string(), log);
  lk::api::http::RouterDeps d;
  d.health_check = tools::service_request::HealthCheckHandler("1.1.0");
  d.metrics =
      tools::service_request::MetricsHandler(std::make_shared<tools::service_request::MetricsService>(log), rest);
  d.logs = std::make_shared<lk::api::http::logs::Handler>(rest, lk::internal::logs_service::NewService(files),
                                                          lk::internal::logs_use_case::NewUseCase(repo));
  tools::platform::TimerService timers;
  tools::module::DefaultCacheBackend auth_cache(timers);
  tools::middleware::AuthMiddlewareSettings as;
  // The settings take a plain pointer, so auth_cache has to stay alive while the server handles
  // requests.
  as.cache = &auth_cache;
  as.logger = log;
  d.auth = tools::middleware::NewAuthMiddleware(std::make_shared<AllowAll>(), "", as);
  d.log = log;
  auto engine = lk::api::http::NewRouter(d);
  // Port 0 lets the system pick a free one, which is why the URL is built from server.port() after
  // the start.
  tools::http::Server server(*engine, {.host = "127.0.0.1", .port = 0});
  (void)server.start();
  tools::http_client::Client client;
  tools::http_client::Headers h;
  h.set("Authorization", "Bearer bench");
  std::string url = fmt::format("http://127.0.0.1:{}{}", server.port(), kQuery);
  std::vector<double> ms;
  for (auto _ : st) {
    // Covers the whole round trip as the client sees it; building the URL and the headers is left
    // out.
    auto t0 = Clock::now();
    auto r = client.get(tools::platform::Ctx(), url, h);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) return st.SkipWithError("list failed");
  }
  report_latency(st, "http", ms);
  (void)server.shutdown(std::chrono::seconds(5));
}

// The statements the list sends (count, page, parameters of the page), straight to PostgreSQL.
void BM_SearchSql(benchmark::State& st) {
  auto& m = million();
  auto c = m.pg.connect();
  // Shared by the count and the page, so both see the same filter. The parameters are $1 and $2
  // for modules, $3 for the user, $4 for the search pattern, repeated across the columns, and $5
  // for the time zone in which dates are turned into text.
  const std::string where =
      " FROM view_logging v LEFT JOIN action_translate tr ON tr.action = v.action WHERE v.module_name IN ($1, $2) "
      "AND v.user_id IN ($3) AND (LOWER(v.module_name) LIKE LOWER($4) ESCAPE '\\' OR LOWER(tr.ru) LIKE LOWER($4) "
      "ESCAPE '\\' OR LOWER(v.remote) LIKE LOWER($4) ESCAPE '\\' OR LOWER(v.initiator) LIKE LOWER($4) ESCAPE '\\' "
      "OR v.id IN (SELECT DISTINCT logging_id FROM logging_param WHERE LOWER(value) LIKE LOWER($4) ESCAPE '\\') "
      "OR to_char(v.create_date AT TIME ZONE $5, 'DD.MM.YYYY, HH24:MI:SS') LIKE LOWER($4) ESCAPE '\\')";
  // Bound by position, so the order has to follow the numbers in the condition above.
  tools::db::Params args = {"manager", "dashboard", static_cast<std::int64_t>(345), "%dataset-12345%", "utc"};
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto n = c->query_native(::tools::testing::test_ctx(), "SELECT count(*) AS n" + where, args);
    auto page =
        c->query_native(::tools::testing::test_ctx(),
                        "SELECT v.id, v.create_date, v.module_name, v.action, v.remote, v.user_id, v.initiator, "
                        "tr.ru AS action_translation" +
                            where + " ORDER BY create_date DESC, id DESC LIMIT 30",
                        args);
    if (!n || !page) return st.SkipWithError("sql failed");
    // The page holds the single row that kQuery describes, so binding the id of the first row
    // covers it. That id is column 0 because v.id is selected first.
    if (!page->rows.empty()) {
      (void)c->query_native(::tools::testing::test_ctx(),
                            "SELECT logging_id, name, value FROM logging_param WHERE logging_id IN ($1) ORDER BY id",
                            {page->rows[0][0]});
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report_latency(st, "sql", ms);
}

// The consuming benchmarks use a fixed number of iterations because each one handles a whole
// batch: 5 of 5000 make 25000 messages. Real time is used throughout, as much of the work happens
// on other threads or in the servers and would not show in this thread's CPU time.
BENCHMARK(BM_ConsumeRaw)->Iterations(5)->UseRealTime();
BENCHMARK(BM_IntakeSystemLines)->Iterations(5)->UseRealTime();
BENCHMARK(BM_IntakeAuditRecords)->Iterations(3)->UseRealTime();
// A single publish is too short for a fixed small count, so these two run for at least 2 seconds.
// The library may call the function several times with growing counts, and g_rate keeps the last.
BENCHMARK(BM_PublishRaw)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PublishProducer)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SearchSql)->Iterations(40)->UseRealTime();
BENCHMARK(BM_SearchHttp)->Iterations(40)->UseRealTime();

}  // namespace

// Runs the selected benchmarks and then prints the comparisons, which need the figures of two
// benchmarks and so cannot come from either one alone.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto ratio = [](const char* a, const char* b) {
    // A benchmark left out by a filter or stopped by an error has no rate, and its line is
    // skipped. count comes before the index operator, which would otherwise insert a zero entry.
    // Rates of 80000 and 100000 print as 0.80.
    if (g_rate.count(a) && g_rate.count(b) && g_rate[b] > 0) {
      std::printf("%s / %s = %.2f (%.0f / %.0f msg/s)\n", a, b, g_rate[a] / g_rate[b], g_rate[a], g_rate[b]);
    }
  };
  ratio("intake_system", "consume_raw");
  ratio("publish_producer", "publish_raw");
  if (g_rate.count("intake_audit")) std::printf("audit records stored: %.0f /s\n", g_rate["intake_audit"]);
  for (const auto& [name, ms] : g_latency) {
    // Indexes straight into the samples, relying on report_latency having sorted them and stored
    // no empty set.
    std::printf("search %s: p50 %.2f ms, p95 %.2f ms\n", name.c_str(), ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
  }
  benchmark::Shutdown();
  return 0;
}
