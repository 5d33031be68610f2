// Resynchronising 100,000 rows into an empty mirror, next to a plain copy of the same rows between the same
// two PostgreSQL databases (pages of 1,000 read by key, each page one multi-row INSERT in one transaction),
// in the same run; and the rate at which change events are applied with prefetch 1. Needs the servers of
// scripts/servers.sh. Prints rows per second and the ratio.
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/synchronizer/consumer/consumer.hpp"
#include "common/backend/tools/synchronizer/producer/primary_sync.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace rmq = tools::rabbitmq;
namespace repl = tools::synchronizer;
namespace t = tools::testing;
using tools::platform::Ctx;
using Clock = std::chrono::steady_clock;

static void must(const tools::platform::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().what().c_str());
    std::exit(1);
  }
}

static int64_t count(db_connector::DB& db, const std::string& table) {
  auto c = db.pool()->acquire();
  auto r = (*c)->query_row("SELECT count(*) AS n FROM " + table);
  return r ? r->get<int64_t>("n").value_or(-1) : -1;
}

int main() {
  constexpr int kRows = 100000;
  t::PgDatabase src_pg, dst_pg;
  t::RedisDb redis;
  auto src = *db_connector::OpenDB("postgres", src_pg.dsn());
  auto dst = *db_connector::OpenDB("postgres", dst_pg.dsn());
  auto exec = [](db_connector::DB& db, const std::string& sql) {
    auto c = db.pool()->acquire();
    auto r = (*c)->exec(sql);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().what().c_str());
      std::exit(1);
    }
  };
  const std::string entity = "items";
  exec(*src, "CREATE TABLE items (id bigserial PRIMARY KEY, update_date timestamptz NOT NULL DEFAULT now(),"
             " username text, email text, score bigint)");
  exec(*src, fmt::format("INSERT INTO items (username, email, score) SELECT 'user' || g, 'u' || g || '@example.test', g"
                         " FROM generate_series(1, {}) g", kRows));
  const char* mirror_cols = " (id bigint PRIMARY KEY, update_date timestamptz, username text, email text, score bigint)";
  exec(*dst, std::string("CREATE TABLE items_read_only") + mirror_cols);
  exec(*dst, std::string("CREATE TABLE items_copy") + mirror_cols);

  auto bc = rmq::Dial(t::amqp_url(), "resync-bench");
  if (!bc) return std::fprintf(stderr, "broker: %s\n", bc.error().what().c_str()), 1;
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(t::amqp_url()));
  std::string producer_name = t::unique_name("benchmgr");
  repl::producer::Params pp{.DB = src, .Redis = redis.client(), .Rabbit = conn, .ServiceName = producer_name,
                            .Entity = entity, .RegularEpochSendFrequency = std::chrono::hours(1)};
  auto answers = repl::producer::NewPrimarySync(pp);
  auto prod = repl::producer::NewProducer(pp);
  if (!answers || !prod) return std::fprintf(stderr, "producer failed\n"), 1;

  // The consumer side has a connection of its own, as it would in the other service's process.
  auto cons_conn = rmq::Connection::NewConnection(*rmq::Dial(t::amqp_url(), "resync-bench-consumer"),
                                                  rmq::DialFuncFor(t::amqp_url()));
  repl::consumer::Params cp;
  cp.DB = dst;
  cp.Redis = redis.client();
  cp.Rabbit = cons_conn;
  cp.ServiceName = t::unique_name("benchdash");
  cp.ProducerServiceName = producer_name;
  cp.Entity = entity;
  cp.MaxEventsQueueLen = 10000;
  cp.Fields = {"id", "update_date", "username", "email", "score"};
  repl::consumer::PrimarySync ps(cp, {});

  auto t0 = Clock::now();
  must(ps.Synchronize(Ctx(), false), "resynchronisation");
  double resync_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (count(*dst, "items_read_only") != kRows) return std::fprintf(stderr, "mirror incomplete\n"), 1;

  // The plain copy: pages of 1,000 read by key, one multi-row INSERT per page in one transaction.
  t0 = Clock::now();
  {
    auto in = src->pool()->acquire();
    int64_t last = 0;
    for (;;) {
      auto rs = (*in)->query("SELECT id, update_date, username, email, score FROM items WHERE id > ? ORDER BY id LIMIT 1000",
                             {last});
      if (!rs) return 1;
      if (rs->rows.empty()) break;
      std::string sql = "INSERT INTO items_copy (id, update_date, username, email, score) VALUES ";
      tools::db::Params params;
      params.reserve(rs->rows.size() * 5);
      for (size_t i = 0; i < rs->rows.size(); ++i) {
        sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
        for (const auto& v : rs->rows[i].values()) params.push_back(v);
      }
      last = *rs->rows.back().get<int64_t>("id");
      must(dst->pool()->transaction([&](tools::db::Conn& c) -> tools::platform::Status {
        auto r = c.exec(sql, params);
        if (!r) return std::unexpected(r.error());
        return {};
      }), "copy");
      if (rs->rows.size() < 1000) break;
    }
  }
  double copy_s = std::chrono::duration<double>(Clock::now() - t0).count();

  // Events applied one after another (prefetch 1).
  constexpr int kEvents = 2000;
  auto consumer = repl::consumer::NewConsumer({}, cp);
  if (!consumer) return 1;
  auto serve_conn = rmq::Connection::NewConnection(*rmq::Dial(t::amqp_url(), "resync-bench-serve"),
                                                   rmq::DialFuncFor(t::amqp_url()));
  auto router = rmq::NewRouter();
  (*consumer)->RouterBind(*router);
  auto server = rmq::Server::NewServer(serve_conn, router);
  auto [ctx, cancel] = Ctx().with_cancel();
  std::jthread serving([&, ctx = ctx] { (void)server->ListenAndServe(ctx); });
  exec(*src, "UPDATE items SET email = 'changed', update_date = now() WHERE id <= " + std::to_string(kEvents));
  t0 = Clock::now();
  for (int i = 1; i <= kEvents; ++i) must((*prod)->EventUpdate(Ctx(), i), "publish");
  for (;;) {
    auto c = dst->pool()->acquire();
    auto r = (*c)->query_row("SELECT count(*) AS n FROM items_read_only WHERE email = 'changed'");
    if (r && r->get<int64_t>("n").value_or(0) == kEvents) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double events_s = std::chrono::duration<double>(Clock::now() - t0).count();
  cancel();
  (void)server->Shutdown(Ctx().with_timeout(std::chrono::seconds(5)));

  std::printf("resynchronisation: %.0f rows/s; plain copy: %.0f rows/s; ratio %.2f (target >= 0.5)\n",
              kRows / resync_s, kRows / copy_s, copy_s / resync_s);
  std::printf("events applied at prefetch 1: %.0f events/s\n", kEvents / events_s);
  answers->reset();
  conn->Close();
  return 0;
}
