// Resynchronising 100,000 rows into an empty mirror, next to two references measured in the same run:
//   - a plain copy of the same rows between the same two PostgreSQL databases (pages of 1,000 read by key,
//     each page one multi-row INSERT in one transaction);
//   - the broker's own ceiling for the answers' traffic: a bare client publishing as many messages of the
//     same size, on one channel, to the exchange "rpc" with a routing key of the answers' shape, to a
//     queue consumed with automatic acknowledgement.
// Each comparison runs several times (argument: the number of runs, 3 by default), then the rate at
// which change events are applied with prefetch 1. Needs the servers of scripts/servers.sh. Prints rows
// per second, the ranges and the ratios.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/synchronizer/consumer/consumer.hpp"
#include "common/backend/tools/synchronizer/producer/primary_sync.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "common/backend/tools/synchronizer/producer/rows.hpp"
#include "common/backend/tools/synchronizer/transport/records.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace rmq = tools::rabbitmq;
namespace repl = tools::synchronizer;
namespace t = tools::testing;
using tools::platform::Ctx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 100000;

void must(const tools::platform::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().what().c_str());
    std::exit(1);
  }
}

void exec(db_connector::DB& db, const std::string& sql) {
  auto c = db.pool()->acquire(::tools::testing::test_ctx());
  auto r = (*c)->exec(::tools::testing::test_ctx(), sql);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().what().c_str());
    std::exit(1);
  }
}

int64_t count(db_connector::DB& db, const std::string& table) {
  auto c = db.pool()->acquire(::tools::testing::test_ctx());
  auto r = (*c)->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM " + table);
  return r ? r->get<int64_t>("n").value_or(-1) : -1;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string uuid_text() {
  uuid_t u;
  uuid_generate_random(u);
  char s[37];
  uuid_unparse_lower(u, s);
  return s;
}

// The reference copy: pages of 1,000 read by key, one multi-row INSERT per page in one transaction.
double plain_copy(db_connector::DB& src, db_connector::DB& dst) {
  auto t0 = Clock::now();
  auto in = src.pool()->acquire(::tools::testing::test_ctx());
  int64_t last = 0;
  for (;;) {
    auto rs = (*in)->query(
        ::tools::testing::test_ctx(),
        "SELECT id, update_date, username, email, score FROM items WHERE id > ? ORDER BY id LIMIT 1000", {last});
    if (!rs) {
      std::fprintf(stderr, "copy read: %s\n", rs.error().what().c_str());
      std::exit(1);
    }
    if (rs->rows.empty()) break;
    std::string sql = "INSERT INTO items_copy (id, update_date, username, email, score) VALUES ";
    tools::db::Params params;
    params.reserve(rs->rows.size() * 5);
    for (size_t i = 0; i < rs->rows.size(); ++i) {
      sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
      for (const auto& v : rs->rows[i].values()) params.push_back(v);
    }
    last = *rs->rows.back().get<int64_t>("id");
    must(dst.pool()->transaction(::tools::testing::test_ctx(),
                                 [&](tools::db::Conn& c) -> tools::platform::Status {
                                   auto r = c.exec(::tools::testing::test_ctx(), sql, params);
                                   if (!r) return std::unexpected(r.error());
                                   return {};
                                 }),
         "copy");
    if (rs->rows.size() < 1000) break;
  }
  return seconds_since(t0);
}

// A bare client connection with channel 1 open.
struct BareClient {
  amqp_connection_state_t c = amqp_new_connection();
  explicit BareClient(const std::string& url) {
    auto cfg = rmq::DialConfig::from_url(url);
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    if (!cfg || !s || amqp_socket_open(s, cfg->host.c_str(), cfg->port) != AMQP_STATUS_OK ||
        amqp_login(c, cfg->vhost.c_str(), 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, cfg->user.c_str(),
                   cfg->password.c_str())
                .reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "bare client: cannot reach the broker\n");
      std::exit(1);
    }
    amqp_channel_open(c, 1);
    check("channel.open");
  }
  ~BareClient() {
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
  void check(const char* what) {
    if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "bare client: %s failed\n", what);
      std::exit(1);
    }
  }
};

// The broker's ceiling for the answers: n messages of this body on one channel through "rpc" with a key
// of the answers' shape ("<producer>.rpc.response.<consumer>.<table>.<uid>.create"), into an auto-delete
// queue consumed with automatic acknowledgement; from the first publish to the last delivery.
double broker_ceiling(const std::string& producer, const std::string& body, int n) {
  BareClient pub(t::amqp_url()), sub(t::amqp_url());
  const std::string queue =
      fmt::format("{}.rpc.response.{}.items.{}", producer, t::unique_name("ceiling"), uuid_text());
  const std::string key = queue + ".create";
  amqp_exchange_declare(sub.c, 1, amqp_cstring_bytes("rpc"), amqp_cstring_bytes("topic"), 0, 0, 0, 0, amqp_empty_table);
  sub.check("exchange.declare");
  amqp_queue_declare(sub.c, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, amqp_empty_table);
  sub.check("queue.declare");
  amqp_queue_bind(sub.c, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("rpc"),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  sub.check("queue.bind");
  amqp_basic_consume(sub.c, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  sub.check("basic.consume");
  auto t0 = Clock::now();
  std::jthread publishing([&] {
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    p.content_type = amqp_cstring_bytes("application/json");
    amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
    for (int i = 0; i < n; ++i) {
      if (amqp_basic_publish(pub.c, 1, amqp_cstring_bytes("rpc"), amqp_cstring_bytes(key.c_str()), 0, 0, &p, b) !=
          AMQP_STATUS_OK) {
        std::fprintf(stderr, "bare client: publish failed\n");
        std::exit(1);
      }
    }
  });
  timeval limit{60, 0};
  for (int i = 0; i < n; ++i) {
    amqp_maybe_release_buffers(sub.c);
    amqp_envelope_t env;
    if (amqp_consume_message(sub.c, &env, &limit, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "bare client: delivery %d of %d did not come\n", i, n);
      std::exit(1);
    }
    amqp_destroy_envelope(&env);
  }
  return seconds_since(t0);
}

// Each side of the resynchronisation without the broker. The answerer's part: the table read in pages
// of 1,000 by key and every row encoded as a "create" answer (kept in out).
double answers_alone(db_connector::DB& src, std::vector<std::string>& out) {
  out.clear();
  out.reserve(kRows);
  repl::producer::RowReader rows(src.dialect(), "items", {});
  auto t0 = Clock::now();
  auto c = src.pool()->acquire(::tools::testing::test_ctx());
  std::optional<int64_t> after;
  for (;;) {
    auto page = rows.PageAfter(::tools::testing::test_ctx(), **c, after, 1000);
    if (!page) {
      std::fprintf(stderr, "answers read: %s\n", page.error().what().c_str());
      std::exit(1);
    }
    for (const auto& row : *page) out.push_back(repl::transport::EncodeRequest({row, 0}));
    if (page->size() < 1000) break;
    after = page->back()["id"].get<int64_t>();
  }
  return seconds_since(t0);
}

// The consumer's part: the answers decoded and applied to the mirror in batches of 1,000, each batch one
// transaction, as the response listener does with a full batch.
double apply_alone(const repl::consumer::PrimarySync& ps, const std::vector<std::string>& bodies) {
  auto t0 = Clock::now();
  std::vector<repl::consumer::Change> changes;
  changes.reserve(1000);
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto r = repl::transport::DecodeRequest(bodies[i]);
    if (!r) std::exit(1);
    changes.push_back({repl::consumer::Action::Create, std::move(r->Value)});
    if (changes.size() == 1000 || i + 1 == bodies.size()) {
      must(ps.event_executor().ApplyBatch(Ctx(), changes), "apply");
      changes.clear();
    }
  }
  return seconds_since(t0);
}

struct Range {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::string text(const char* f = "{:.0f}") const {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format(fmt::runtime(std::string(f) + "-" + f), *lo, *hi);
  }
};

// Writes nothing: the per-delivery log line would cost the event loop a write each.
struct Quiet : tools::logging::LineLogger {
  void InfoStr(const Ctx&, const std::string&) override {}
  void ErrorStr(const Ctx&, const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  t::PgDatabase src_pg, dst_pg;
  t::RedisDb redis;
  auto src = *db_connector::OpenDB("postgres", src_pg.dsn());
  auto dst = *db_connector::OpenDB("postgres", dst_pg.dsn());
  const std::string entity = "items";
  exec(*src,
       "CREATE TABLE items (id bigserial PRIMARY KEY, update_date timestamptz NOT NULL DEFAULT now(),"
       " username text, email text, score bigint)");
  exec(*src, fmt::format("INSERT INTO items (username, email, score) SELECT 'user' || g, 'u' || g || '@example.test', g"
                         " FROM generate_series(1, {}) g",
                         kRows));
  const char* mirror_cols =
      " (id bigint PRIMARY KEY, update_date timestamptz, username text, email text, score bigint)";
  exec(*dst, std::string("CREATE TABLE items_read_only") + mirror_cols);
  exec(*dst, std::string("CREATE TABLE items_copy") + mirror_cols);

  auto bc = rmq::Dial(t::amqp_url(), "resync-bench");
  if (!bc) return std::fprintf(stderr, "broker: %s\n", bc.error().what().c_str()), 1;
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(t::amqp_url()), ::tools::logging::new_logger());
  std::string producer_name = t::unique_name("benchmgr");
  repl::producer::Params pp{.DB = src,
                            .Redis = redis.client(),
                            .Rabbit = conn,
                            .Propagator = std::make_shared<tools::tracing::W3CPropagator>(),
                            .ServiceName = producer_name,
                            .Entity = entity,
                            .RegularEpochSendFrequency = std::chrono::hours(1)};
  auto answers = repl::producer::NewPrimarySync(pp);
  auto prod = repl::producer::NewProducer(pp);
  if (!answers || !prod) return std::fprintf(stderr, "producer failed\n"), 1;

  // An answer as the producer sends it, for the broker's ceiling.
  std::string answer_body;
  {
    auto c = src->pool()->acquire(::tools::testing::test_ctx());
    auto row = repl::producer::RowReader(src->dialect(), entity, {}).ById(::tools::testing::test_ctx(), **c, kRows / 2);
    if (!row || !*row) return std::fprintf(stderr, "no sample row\n"), 1;
    answer_body = repl::transport::EncodeRequest({**row, 0});
  }

  // The consumer side has a connection of its own, as it would in the other service's process.
  auto cons_conn = rmq::Connection::NewConnection(*rmq::Dial(t::amqp_url(), "resync-bench-consumer"),
                                                  rmq::DialFuncFor(t::amqp_url()), ::tools::logging::new_logger());
  repl::consumer::Params cp;
  cp.DB = dst;
  cp.Redis = redis.client();
  cp.Rabbit = cons_conn;
  cp.Propagator = pp.Propagator;
  cp.ServiceName = t::unique_name("benchdash");
  cp.ProducerServiceName = producer_name;
  cp.Entity = entity;
  cp.MaxEventsQueueLen = 10000;
  cp.Fields = {"id", "update_date", "username", "email", "score"};
  cp.LoggerConfig.Logger = std::make_shared<Quiet>();
  repl::consumer::PrimarySync ps(cp, {});

  Range resync, copy, ceiling, ratio, of_ceiling, answering, applying;
  std::vector<std::string> bodies;
  for (int run = 1; run <= runs; ++run) {
    exec(*dst, "TRUNCATE items_read_only, items_copy");
    auto t0 = Clock::now();
    must(ps.Synchronize(Ctx(), false), "resynchronisation");
    double resync_s = seconds_since(t0);
    if (count(*dst, "items_read_only") != kRows) return std::fprintf(stderr, "mirror incomplete\n"), 1;
    double copy_s = plain_copy(*src, *dst);
    if (count(*dst, "items_copy") != kRows) return std::fprintf(stderr, "copy incomplete\n"), 1;
    double ceiling_s = broker_ceiling(producer_name, answer_body, kRows);
    double answer_s = answers_alone(*src, bodies);
    exec(*dst, "TRUNCATE items_read_only");
    double apply_s = apply_alone(ps, bodies);
    if (count(*dst, "items_read_only") != kRows) return std::fprintf(stderr, "applied mirror incomplete\n"), 1;
    std::printf(
        "run %d: resynchronisation %.0f rows/s; plain copy %.0f rows/s; broker ceiling %.0f msg/s;"
        " answerer alone %.0f rows/s; mirror apply alone %.0f rows/s\n",
        run, kRows / resync_s, kRows / copy_s, kRows / ceiling_s, kRows / answer_s, kRows / apply_s);
    std::fflush(stdout);
    resync.add(kRows / resync_s);
    copy.add(kRows / copy_s);
    ceiling.add(kRows / ceiling_s);
    ratio.add(copy_s / resync_s);
    of_ceiling.add(ceiling_s / resync_s);
    answering.add(copy_s / answer_s);
    applying.add(copy_s / apply_s);
  }

  // Events applied one after another (prefetch 1).
  constexpr int kEvents = 2000;
  auto consumer = repl::consumer::NewConsumer({}, cp);
  if (!consumer) return 1;
  auto serve_conn = rmq::Connection::NewConnection(*rmq::Dial(t::amqp_url(), "resync-bench-serve"),
                                                   rmq::DialFuncFor(t::amqp_url()), ::tools::logging::new_logger());
  auto router = rmq::NewRouter();
  (*consumer)->RouterBind(*router);
  auto server = rmq::Server::NewServer(serve_conn, router, serve_conn->log());
  auto [ctx, cancel] = Ctx().with_cancel();
  std::jthread serving([&, ctx = ctx] { (void)server->ListenAndServe(ctx); });
  exec(*src, "UPDATE items SET email = 'changed', update_date = now() WHERE id <= " + std::to_string(kEvents));
  auto t0 = Clock::now();
  for (int i = 1; i <= kEvents; ++i) must((*prod)->EventUpdate(Ctx(), i), "publish");
  for (;;) {
    auto c = dst->pool()->acquire(::tools::testing::test_ctx());
    auto r = (*c)->query_row(::tools::testing::test_ctx(),
                             "SELECT count(*) AS n FROM items_read_only WHERE email = 'changed'");
    if (r && r->get<int64_t>("n").value_or(0) == kEvents) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double events_s = seconds_since(t0);
  cancel();
  (void)server->Shutdown(Ctx().with_timeout(std::chrono::seconds(5)));
  serving.join();

  std::printf("resynchronisation: %s rows/s; plain copy: %s rows/s; ratio %s (target >= 0.5), %d runs\n",
              resync.text().c_str(), copy.text().c_str(), ratio.text("{:.2f}").c_str(), runs);
  std::printf(
      "broker ceiling (bare client, one channel, same exchange, key shape and body size): %s msg/s;"
      " resynchronisation at %s of it\n",
      ceiling.text().c_str(), of_ceiling.text("{:.2f}").c_str());
  std::printf(
      "without the broker: answerer (read and encode) at %s, mirror (decode and apply) at %s of the"
      " plain copy's rate\n",
      answering.text("{:.2f}").c_str(), applying.text("{:.2f}").c_str());
  std::printf("events applied at prefetch 1: %.0f events/s\n", kEvents / events_s);

  // The producer's request queue and the consumer's event queue outlive their owners by design; this
  // run's are removed so that runs leave nothing on the broker.
  if (auto ch = conn->NewChannel()) {
    (void)(*ch)->queue_delete(fmt::format("{}.rpc.request.{}", producer_name, entity));
    (void)(*ch)->queue_delete(fmt::format("{}.event.{}.{}", producer_name, entity, cp.ServiceName));
    (void)(*ch)->close();
  }
  consumer->reset();
  answers->reset();
  prod->reset();
  conn->Close();
  return 0;
}
