// Table replication end to end on the real broker, Redis and databases: a producer over a PostgreSQL table,
// consumers mirroring it on PostgreSQL and SQLite.
#include <gtest/gtest.h>

#include <chrono>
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

namespace {

namespace rmq = tools::rabbitmq;
namespace sync = tools::synchronizer;
namespace testing_ = tools::testing;
using tools::platform::Ctx;
using namespace std::chrono_literals;

std::shared_ptr<rmq::Connection> broker() {
  auto bc = rmq::Dial(testing_::amqp_url(), testing_::unique_name("repl"));
  if (!bc) testing_::server_unavailable("RabbitMQ", "rabbit", testing_::rabbit_port(), bc.error().what());
  return rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(testing_::amqp_url()));
}

std::shared_ptr<db_connector::DB> open(const std::string& kind, const std::string& dsn) {
  auto db = db_connector::OpenDB(kind, dsn);
  EXPECT_TRUE(db) << (db ? "" : db.error().what());
  return *db;
}

// The mirror's rows (id, name, email) ordered by id, as text.
std::vector<std::string> rows_of(db_connector::DB& db, const std::string& table, const std::string& cols) {
  auto c = db.pool()->acquire();
  auto rs = (*c)->query("SELECT " + cols + " FROM " + table + " ORDER BY id");
  std::vector<std::string> out;
  if (!rs) return {rs.error().what()};
  for (const auto& r : rs->rows) {
    std::string line;
    for (const auto& v : r.values()) line += v.to_text() + "|";
    out.push_back(line);
  }
  return out;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

struct Replication : ::testing::Test {
  testing_::PgDatabase src_pg;
  testing_::PgDatabase mirror_pg;
  testing_::SqliteFile mirror_lite;
  testing_::RedisDb redis;
  std::string entity = testing_::unique_name("items");
  std::string producer_name = testing_::unique_name("mgr");
  std::shared_ptr<rmq::Connection> conn = broker();
  std::shared_ptr<db_connector::DB> src, mpg, mlite;

  void SetUp() override {
    src = open("postgres", src_pg.dsn());
    mpg = open("postgres", mirror_pg.dsn());
    mlite = open("sqlite", mirror_lite.path());
    exec(*src, "CREATE TABLE " + entity +
                   " (id bigserial PRIMARY KEY, create_date timestamptz NOT NULL DEFAULT now(),"
                   " update_date timestamptz NOT NULL DEFAULT now(), username text, email text, password_hash text)");
    exec(*mpg, "CREATE TABLE " + entity + "_read_only (id bigint PRIMARY KEY, update_date timestamptz, username text, email text)");
    exec(*mlite, "CREATE TABLE " + entity + "_read_only (id INTEGER PRIMARY KEY, update_date DATETIME, username TEXT, email TEXT)");
  }
  void TearDown() override { conn->Close(); }

  static void exec(db_connector::DB& db, const std::string& sql, const tools::db::Params& p = {}) {
    auto c = db.pool()->acquire();
    auto r = (*c)->exec(sql, p);
    ASSERT_TRUE(r) << r.error().what();
  }
  static int64_t insert(db_connector::DB& db, const std::string& table, const std::string& name) {
    auto c = db.pool()->acquire();
    auto r = (*c)->query_row("INSERT INTO " + table + " (username, email, password_hash) VALUES (?, ?, 'HASH') RETURNING id",
                             {name, name + "@example.test"});
    EXPECT_TRUE(r) << r.error().what();
    return *r->get<int64_t>("id");
  }

  sync::producer::Params producer_params() {
    return {.DB = src, .Redis = redis.client(), .Rabbit = conn, .ServiceName = producer_name, .Entity = entity,
            .RegularEpochSendFrequency = 1h, .Columns = {"id", "create_date", "update_date", "username", "email"}};
  }
  sync::consumer::Params consumer_params(std::shared_ptr<db_connector::DB> db, std::string service, int limit = 10000) {
    sync::consumer::Params p;
    p.DB = std::move(db);
    p.Redis = redis.client();
    p.Rabbit = conn;
    p.ServiceName = std::move(service);
    p.ProducerServiceName = producer_name;
    p.Entity = entity;
    p.MaxEventsQueueLen = limit;
    p.Fields = {"id", "update_date", "username", "email"};
    p.ResponseIdleTimeout = 10s;
    return p;
  }
};



// Reads one message from a queue of the test's own bound to the exchange with the key.
struct Tap {
  std::shared_ptr<rmq::Channel> ch;
  std::shared_ptr<rmq::DeliveryStream> stream;
  std::string queue;
  Tap(rmq::Connection& conn, const std::string& exchange, const std::string& key, bool durable_exchange) {
    ch = *conn.NewChannel();
    queue = testing_::unique_name("tap");
    EXPECT_TRUE(ch->exchange_declare({.Name = exchange, .Kind = "topic", .Durable = durable_exchange}));
    EXPECT_TRUE(ch->queue_declare({.Name = queue, .AutoDelete = true}));
    EXPECT_TRUE(ch->queue_bind(queue, key.empty() ? queue + ".*" : key, exchange));
    stream = *ch->consume(queue, "", true, false, false);
  }
  std::optional<rmq::Delivery> next(std::chrono::milliseconds d = 10s) { return stream->pop_for(d); }
};

TEST_F(Replication, MirrorsFollowTheTableAndResynchroniseOnAGap) {
  int64_t a = insert(*src, entity, "ann"), b = insert(*src, entity, "boris");
  insert(*src, entity, "carl");
  auto answers = sync::producer::NewPrimarySync(producer_params());
  ASSERT_TRUE(answers) << answers.error().what();
  Tap tap(*conn, "events", producer_name + ".event." + entity + ".*", true);
  auto prod = sync::producer::NewProducer(producer_params());
  ASSERT_TRUE(prod) << prod.error().what();

  // The first start has no position: both consumers resynchronise before they return.
  auto c_pg = sync::consumer::NewConsumer({}, consumer_params(mpg, testing_::unique_name("dash")));
  ASSERT_TRUE(c_pg) << c_pg.error().what();
  auto c_lite = sync::consumer::NewConsumer({}, consumer_params(mlite, testing_::unique_name("logk")));
  ASSERT_TRUE(c_lite) << c_lite.error().what();
  const std::string cols = "id, username, email";
  auto source = [&] { return rows_of(*src, entity, cols); };
  EXPECT_EQ(rows_of(*mpg, entity + "_read_only", cols), source());
  EXPECT_EQ(rows_of(*mlite, entity + "_read_only", cols), source());

  auto server_conn = broker();
  auto router = rmq::NewRouter();
  (*c_pg)->RouterBind(*router);
  (*c_lite)->RouterBind(*router);
  auto server = rmq::Server::NewServer(server_conn, router);
  auto [ctx, cancel] = Ctx().with_cancel();
  std::jthread serving([&, ctx = ctx] { (void)server->ListenAndServe(ctx); });

  int64_t d = insert(*src, entity, "dora");
  ASSERT_TRUE((*prod)->EventCreate(Ctx(), d));
  exec(*src, "UPDATE " + entity + " SET username = 'anna', update_date = now() WHERE id = ?", {a});
  ASSERT_TRUE((*prod)->EventUpdate(Ctx(), a));
  exec(*src, "DELETE FROM " + entity + " WHERE id = ?", {b});
  ASSERT_TRUE((*prod)->EventDelete(Ctx(), b));
  for (auto* db : {mpg.get(), mlite.get()})
    EXPECT_TRUE(eventually([&] { return rows_of(*db, entity + "_read_only", cols) == source(); }))
        << ::testing::PrintToString(rows_of(*db, entity + "_read_only", cols));

  // The wire: the epoch task's first event takes number 1 with a null value; then the create, whose row
  // lacks the columns the mirrors do not keep.
  auto epoch = tap.next();
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->RoutingKey, producer_name + ".event." + entity + ".epoch");
  EXPECT_EQ(epoch->Body, R"({"Value":null,"Epoch":1})");
  EXPECT_EQ(epoch->DeliveryMode, rmq::Persistent);
  auto first = tap.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RoutingKey, producer_name + ".event." + entity + ".create");
  auto req = sync::transport::DecodeRequest(first->Body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Epoch, 2);
  EXPECT_EQ(req->Value["username"], "dora");
  EXPECT_FALSE(req->Value.contains("password_hash"));
  EXPECT_EQ(first->Body.find("HASH"), std::string::npos);
  EXPECT_EQ(*redis.client()->get("sync:epoch:" + producer_name + ":" + entity), "4");

  // A consumer whose position does not continue the sequence rebuilds its mirror, then applies the event.
  const std::string pos_key = "sync:epoch:" + (*c_pg)->primary_sync().params().ServiceName + ":" + entity;
  ASSERT_TRUE(redis.client()->set(pos_key, "100"));
  exec(*mpg, "UPDATE " + entity + "_read_only SET username = 'stale' WHERE id = ?", {d});
  exec(*mpg, "INSERT INTO " + entity + "_read_only (id, update_date, username) VALUES (999999, now(), 'ghost')");
  exec(*src, "UPDATE " + entity + " SET email = 'x@example.test', update_date = now() WHERE id = ?", {d});
  ASSERT_TRUE((*prod)->EventUpdate(Ctx(), d));
  EXPECT_TRUE(eventually([&] { return rows_of(*mpg, entity + "_read_only", cols) == source(); }))
      << ::testing::PrintToString(rows_of(*mpg, entity + "_read_only", cols));
  EXPECT_TRUE(eventually([&] { return redis.client()->get(pos_key).value_or(std::nullopt) == "-1"; }));
  EXPECT_TRUE(eventually([&] { return rows_of(*mlite, entity + "_read_only", cols) == source(); }));

  // An event body that is not a Request is settled, and the table's queue moves on.
  {
    auto ch = *conn->NewChannel();
    rmq::Publishing bad;
    bad.Body = "not json";
    ASSERT_TRUE(ch->publish("events", producer_name + ".event." + entity + ".create", false, false, bad));
    ch->close();
  }
  exec(*src, "UPDATE " + entity + " SET username = 'after', update_date = now() WHERE id = ?", {d});
  ASSERT_TRUE((*prod)->EventUpdate(Ctx(), d));
  for (auto* db : {mpg.get(), mlite.get()})
    EXPECT_TRUE(eventually([&] { return rows_of(*db, entity + "_read_only", cols) == source(); }));

  cancel();
  (void)server->Shutdown(Ctx().with_timeout(5s));
}

TEST_F(Replication, StartUpDecision) {
  insert(*src, entity, "ann");
  struct Case {
    const char* name;
    const char* status;  // nullptr: no key
    bool mirror_rows;
    int limit;
    bool trusted;
  } cases[] = {
      {"no status key", nullptr, true, 10000, false},
      {"not synchronized", "0", true, 10000, false},
      {"synchronized, empty mirror", "-1", false, 10000, false},
      {"synchronized, rows, queue empty", "-1", true, 10000, true},
      {"position N, rows, queue empty", "42", true, 10000, true},
      {"limit below 100", "-1", true, 50, false},
      {"no limit", "-1", true, 0, false},
  };
  for (const auto& tc : cases) {
    auto p = consumer_params(mpg, testing_::unique_name("chk"), tc.limit);
    sync::consumer::PrimarySync ps(p, {});
    exec(*mpg, "DELETE FROM " + entity + "_read_only");
    if (tc.mirror_rows) exec(*mpg, "INSERT INTO " + entity + "_read_only (id, update_date) VALUES (1, now())");
    if (tc.status) ASSERT_TRUE(redis.client()->set(ps.redis_cache().key(), tc.status));
    auto ok = ps.SynchronizationCheck(true);
    ASSERT_TRUE(ok) << tc.name;
    EXPECT_EQ(*ok, tc.trusted) << tc.name;
    ASSERT_TRUE(ps.ResetSynchronizationStatus());
    EXPECT_FALSE(*ps.SynchronizationCheck(true)) << tc.name << " after reset";
  }
}

TEST_F(Replication, AnswererRefusals) {
  auto answers = sync::producer::NewPrimarySync(producer_params());
  ASSERT_TRUE(answers) << answers.error().what();
  const std::string request_key = producer_name + ".rpc.request." + entity;
  Tap tap(*conn, "rpc", "", false);
  auto ch = *conn->NewChannel();
  auto ask = [&](const std::string& reply_to, const std::string& body) {
    rmq::Publishing m;
    m.Body = body;
    m.ReplyTo = reply_to;
    ASSERT_TRUE(ch->publish("rpc", request_key, false, false, m));
  };
  // The reply queue is the tap's own queue name; answers are routed to "<reply-to>.<action>".
  ask(testing_::unique_name("gone"), R"({"ExistEntities":null})");  // dropped without an answer
  ask(tap.queue, "{");  // undecodable: errorSync, no actions
  auto d = tap.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RoutingKey, tap.queue + ".errorSync");
  auto r = sync::transport::DecodeRequest(d->Body);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Value.is_string());
  EXPECT_EQ(r->Epoch, 0);
  ask(tap.queue, R"({"ExistEntities":null})");
  d = tap.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RoutingKey, tap.queue + ".readySync");
  EXPECT_FALSE(tap.next(300ms));
  ch->close();
}

TEST_F(Replication, AFailingExtendedFunctionRollsTheChangeBack) {
  auto p = consumer_params(mpg, testing_::unique_name("ext"));
  int calls = 0;
  p.AddExtendedFuncs(sync::consumer::OnEventCreateFunc(
      [&](const Ctx&, tools::db::Conn&, const nlohmann::json&) -> tools::platform::Status {
        ++calls;
        return tools::platform::fail("refused");
      }));
  sync::consumer::PrimarySync ps(p, {});
  nlohmann::json row = {{"id", 5}, {"update_date", "2026-01-02T03:04:05.5Z"}, {"username", "eve"}};
  EXPECT_FALSE(ps.event_executor().CreateEventExec(Ctx(), row, 1));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rows_of(*mpg, entity + "_read_only", "id").empty());
  // Without the function the same event applies; a second create of the id changes nothing.
  sync::consumer::PrimarySync plain(consumer_params(mpg, testing_::unique_name("ext")), {});
  EXPECT_TRUE(plain.event_executor().CreateEventExec(Ctx(), row, 1));
  EXPECT_TRUE(plain.event_executor().CreateEventExec(Ctx(), {{"id", 5}, {"username", "other"}}, 2));
  EXPECT_EQ(rows_of(*mpg, entity + "_read_only", "id, username"), std::vector<std::string>{"5|eve|"});
  // An older update changes nothing; a newer one does.
  EXPECT_TRUE(plain.event_executor().UpdateEventExec(
      Ctx(), {{"id", 5}, {"update_date", "2026-01-02T03:04:05Z"}, {"username", "old"}}, 3));
  EXPECT_TRUE(plain.event_executor().UpdateEventExec(
      Ctx(), {{"id", 5}, {"update_date", "2026-01-02T03:04:06Z"}, {"username", "new"}}, 4));
  EXPECT_EQ(rows_of(*mpg, entity + "_read_only", "id, username"), std::vector<std::string>{"5|new|"});
}

}  // namespace
