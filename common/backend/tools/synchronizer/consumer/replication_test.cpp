// Table replication end to end on the real broker, Redis and databases: a producer over a PostgreSQL table,
// consumers mirroring it on PostgreSQL and SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/synchronizer/consumer/consumer.hpp"
#include "common/backend/tools/synchronizer/producer/primary_sync.hpp"
#include "common/backend/tools/synchronizer/producer/producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/eventually.hpp"

namespace {

namespace rmq = tools::rabbitmq;
namespace sync = tools::synchronizer;
namespace testing_ = tools::testing;
using tools::platform::Ctx;
using namespace std::chrono_literals;

std::shared_ptr<rmq::Connection> broker() {
  auto bc = rmq::Dial(testing_::amqp_url(), testing_::unique_name("repl"));
  if (!bc) testing_::server_unavailable("RabbitMQ", "rabbit", testing_::rabbit_port(), bc.error().what());
  return rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(testing_::amqp_url()), ::tools::logging::new_logger());
}

std::shared_ptr<db_connector::DB> open(const std::string& kind, const std::string& dsn) {
  auto db = db_connector::OpenDB(kind, dsn);
  EXPECT_TRUE(db) << (db ? "" : db.error().what());
  return *db;
}

// The mirror's rows (id, name, email) ordered by id, as text.
std::vector<std::string> rows_of(db_connector::DB& db, const std::string& table, const std::string& cols) {
  auto c = db.pool()->acquire(::tools::testing::test_ctx());
  auto rs = (*c)->query(::tools::testing::test_ctx(), "SELECT " + cols + " FROM " + table + " ORDER BY id");
  std::vector<std::string> out;
  if (!rs) return {rs.error().what()};
  for (const auto& r : rs->rows) {
    std::string line;
    for (const auto& v : r.values()) line += v.to_text() + "|";
    out.push_back(line);
  }
  return out;
}

using ::tools::testing::eventually;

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
    exec(*mpg, "CREATE TABLE " + entity +
                   "_read_only (id bigint PRIMARY KEY, update_date timestamptz, username text, email text)");
    exec(*mlite, "CREATE TABLE " + entity +
                     "_read_only (id INTEGER PRIMARY KEY, update_date DATETIME, username TEXT, email TEXT)");
  }
  void TearDown() override { conn->Close(); }

  static void exec(db_connector::DB& db, const std::string& sql, const tools::db::Params& p = {}) {
    auto c = db.pool()->acquire(::tools::testing::test_ctx());
    auto r = (*c)->exec(::tools::testing::test_ctx(), sql, p);
    ASSERT_TRUE(r) << r.error().what();
  }
  static int64_t insert(db_connector::DB& db, const std::string& table, const std::string& name) {
    auto c = db.pool()->acquire(::tools::testing::test_ctx());
    auto r =
        (*c)->query_row(::tools::testing::test_ctx(),
                        "INSERT INTO " + table + " (username, email, password_hash) VALUES (?, ?, 'HASH') RETURNING id",
                        {name, name + "@example.test"});
    EXPECT_TRUE(r) << r.error().what();
    return *r->get<int64_t>("id");
  }

  sync::producer::Params producer_params() {
    return {.DB = src,
            .Redis = redis.client(),
            .Rabbit = conn,
            .Propagator = std::make_shared<tools::tracing::W3CPropagator>(),
            .ServiceName = producer_name,
            .Entity = entity,
            .RegularEpochSendFrequency = 1h,
            .Columns = {"id", "create_date", "update_date", "username", "email"}};
  }
  sync::consumer::Params consumer_params(std::shared_ptr<db_connector::DB> db, std::string service, int limit = 10000) {
    sync::consumer::Params p;
    p.DB = std::move(db);
    p.Redis = redis.client();
    p.Rabbit = conn;
    p.Propagator = std::make_shared<tools::tracing::W3CPropagator>();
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
  auto server = rmq::Server::NewServer(server_conn, router, server_conn->log());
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
  EXPECT_EQ(*redis.client()->get(::tools::testing::test_ctx(), "sync:epoch:" + producer_name + ":" + entity), "4");

  // A consumer whose position does not continue the sequence rebuilds its mirror, then applies the event.
  const std::string pos_key = "sync:epoch:" + (*c_pg)->primary_sync().params().ServiceName + ":" + entity;
  ASSERT_TRUE(redis.client()->set(::tools::testing::test_ctx(), pos_key, "100"));
  exec(*mpg, "UPDATE " + entity + "_read_only SET username = 'stale' WHERE id = ?", {d});
  exec(*mpg, "INSERT INTO " + entity + "_read_only (id, update_date, username) VALUES (999999, now(), 'ghost')");
  exec(*src, "UPDATE " + entity + " SET email = 'x@example.test', update_date = now() WHERE id = ?", {d});
  ASSERT_TRUE((*prod)->EventUpdate(Ctx(), d));
  EXPECT_TRUE(eventually([&] { return rows_of(*mpg, entity + "_read_only", cols) == source(); }))
      << ::testing::PrintToString(rows_of(*mpg, entity + "_read_only", cols));
  EXPECT_TRUE(eventually(
      [&] { return redis.client()->get(::tools::testing::test_ctx(), pos_key).value_or(std::nullopt) == "-1"; }));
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
    int waiting = 0;  // events waiting in the queue
  } cases[] = {
      {"no status key", nullptr, true, 10000, false},
      {"not synchronized", "0", true, 10000, false},
      {"synchronized, empty mirror", "-1", false, 10000, false},
      {"synchronized, rows, queue empty", "-1", true, 10000, true},
      {"position N, rows, queue empty", "42", true, 10000, true},
      {"limit below 100", "-1", true, 50, false},
      {"no limit", "-1", true, 0, false},
      {"8,999 waiting at limit 10,000", "-1", true, 10000, true, 8999},
      {"9,000 waiting at limit 10,000", "-1", true, 10000, false, 9000},
  };
  for (const auto& tc : cases) {
    auto p = consumer_params(mpg, testing_::unique_name("chk"), tc.limit);
    sync::consumer::PrimarySync ps(p, {});
    exec(*mpg, "DELETE FROM " + entity + "_read_only");
    if (tc.mirror_rows) exec(*mpg, "INSERT INTO " + entity + "_read_only (id, update_date) VALUES (1, now())");
    if (tc.status) {
      ASSERT_TRUE(redis.client()->set(::tools::testing::test_ctx(), ps.redis_cache().key(), tc.status));
    }
    if (tc.waiting > 0) {
      // Declares and binds the event queue as the consumer does, then fills it.
      auto q = sync::transport::NewChannelListener(conn, "events", ps.event_queue(),
                                                   sync::consumer::keyEntityEvents(producer_name, entity), tc.limit,
                                                   true, false, false, p.Propagator);
      ASSERT_TRUE(q);
      (*q)->Close();
      auto ch = *conn->NewChannel();
      ASSERT_TRUE(ch->confirm_select());
      rmq::Publishing m;
      m.Body = R"({"Value":null,"Epoch":0})";
      for (int i = 0; i < tc.waiting; ++i)
        ASSERT_TRUE(ch->publish("events", producer_name + ".event." + entity + ".epoch", false, false, m));
      ch->close();
    }
    auto ok = ps.SynchronizationCheck(::tools::testing::test_ctx(), true);
    ASSERT_TRUE(ok) << tc.name;
    EXPECT_EQ(*ok, tc.trusted) << tc.name;
    ASSERT_TRUE(ps.ResetSynchronizationStatus(::tools::testing::test_ctx()));
    EXPECT_FALSE(*ps.SynchronizationCheck(::tools::testing::test_ctx(), true)) << tc.name << " after reset";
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
  ask(tap.queue, "{");                                              // undecodable: errorSync, no actions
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

// Serves a set of consumers on a connection of their own until stopped.
struct Serving {
  std::shared_ptr<rmq::Connection> conn;
  std::shared_ptr<rmq::Server> server;
  std::function<void()> cancel;
  std::jthread thread;
  Serving(std::shared_ptr<rmq::Connection> c, const std::vector<sync::consumer::Consumer*>& consumers)
      : conn(std::move(c)) {
    auto router = rmq::NewRouter();
    for (auto* k : consumers) k->RouterBind(*router);
    server = rmq::Server::NewServer(conn, router, conn->log());
    auto [ctx, cancel_fn] = Ctx().with_cancel();
    cancel = cancel_fn;
    thread = std::jthread([this, ctx = ctx] { (void)server->ListenAndServe(ctx); });
  }
  ~Serving() {
    cancel();
    (void)server->Shutdown(Ctx().with_timeout(5s));
  }
};

TEST_F(Replication, ConsumerRestartAfterManyChanges) {
  struct Case {
    const char* name;
    int limit;
    bool resynchronises;
  } cases[] = {{"queue holds every event", 10000, false}, {"queue dropped the oldest", 1000, true}};
  auto answers = sync::producer::NewPrimarySync(producer_params());
  ASSERT_TRUE(answers) << answers.error().what();
  auto prod = sync::producer::NewProducer(producer_params());
  ASSERT_TRUE(prod);
  for (int i = 0; i < 50; ++i) insert(*src, entity, fmt::format("u{}", i));
  const std::string cols = "id, username, email";
  for (const auto& tc : cases) {
    exec(*mpg, "DELETE FROM " + entity + "_read_only");
    auto params = consumer_params(mpg, testing_::unique_name("rs"), tc.limit);
    {
      auto c = sync::consumer::NewConsumer({}, params);
      ASSERT_TRUE(c) << c.error().what();
      Serving s(broker(), {c->get()});
      ASSERT_TRUE(
          eventually([&] { return rows_of(*mpg, entity + "_read_only", cols) == rows_of(*src, entity, cols); }));
    }  // stopped; its durable queue keeps what comes next, up to the limit
    uint64_t answered_before = (*answers)->answered();
    // 5,000 changes while it is away: inserts, updates and deletes.
    std::vector<int64_t> ids;
    for (int i = 0; i < 2000; ++i) {
      ids.push_back(insert(*src, entity, fmt::format("{}-{}", tc.limit, i)));
      ASSERT_TRUE((*prod)->EventCreate(Ctx(), ids.back()));
    }
    for (int i = 0; i < 2000; ++i) {
      exec(*src, "UPDATE " + entity + " SET email = 'changed', update_date = now() WHERE id = ?", {ids[i]});
      ASSERT_TRUE((*prod)->EventUpdate(Ctx(), ids[i]));
    }
    for (int i = 0; i < 1000; ++i) {
      exec(*src, "DELETE FROM " + entity + " WHERE id = ?", {ids[i]});
      ASSERT_TRUE((*prod)->EventDelete(Ctx(), ids[i]));
    }
    auto c = sync::consumer::NewConsumer({}, params);
    ASSERT_TRUE(c) << c.error().what();
    Serving s(broker(), {c->get()});
    EXPECT_TRUE(
        eventually([&] { return rows_of(*mpg, entity + "_read_only", cols) == rows_of(*src, entity, cols); }, 120s))
        << tc.name;
    EXPECT_EQ((*answers)->answered() > answered_before, tc.resynchronises) << tc.name;
  }
}

TEST_F(Replication, BrokerRestartDuringAResynchronisation) {
  rmq::testing::PrivateBroker node;  // stopping it leaves the other tests' broker alone
  ASSERT_TRUE(node.start());
  auto dial_node = [&] {
    auto bc = rmq::Dial(node.url(), testing_::unique_name("node"));
    if (!bc) testing_::server_unavailable("RabbitMQ (private node)", "rabbit", 0, bc.error().what());
    return rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(node.url()), ::tools::logging::new_logger());
  };
  auto prod_conn = dial_node(), cons_conn = dial_node(), serve_conn = dial_node();
  {
    auto c = src->pool()->acquire(::tools::testing::test_ctx());
    ASSERT_TRUE((*c)->exec(
        ::tools::testing::test_ctx(),
        "INSERT INTO " + entity + " (username, email) SELECT 'u' || g, 'e' || g FROM generate_series(1, 50000) g"));
  }
  auto pp = producer_params();
  pp.Rabbit = prod_conn;
  auto answers = sync::producer::NewPrimarySync(pp);
  ASSERT_TRUE(answers);
  auto prod = sync::producer::NewProducer(pp);
  ASSERT_TRUE(prod);

  // Start synchronized on an empty-enough mirror so that the start does not resynchronise: one row, -1.
  auto cp = consumer_params(mpg, testing_::unique_name("brk"));
  cp.Rabbit = cons_conn;
  cp.ResponseIdleTimeout = 5s;
  exec(*mpg, "INSERT INTO " + entity + "_read_only (id, update_date, username) VALUES (1, '2000-01-01Z', 'old')");
  sync::consumer::PrimarySync probe(cp, {});
  ASSERT_TRUE(probe.redis_cache().SetSyncStatus(::tools::testing::test_ctx(), true));
  auto c = sync::consumer::NewConsumer({}, cp);
  ASSERT_TRUE(c) << c.error().what();
  Serving s(serve_conn, {c->get()});

  // A gap: the position says 100, the next event carries another number, and the 50,000 rows follow.
  ASSERT_TRUE(redis.client()->set(::tools::testing::test_ctx(), probe.redis_cache().key(), "100"));
  ASSERT_TRUE((*prod)->EventUpdate(Ctx(), 1));
  auto mirrored = [&] {
    auto conn = mpg->pool()->acquire(::tools::testing::test_ctx());
    auto r = (*conn)->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM " + entity + "_read_only");
    return r ? r->get<int64_t>("n").value_or(0) : 0;
  };
  ASSERT_TRUE(eventually([&] { return mirrored() > 5000; }, 60s));
  node.stop();
  // While the broker is away the producer fails its publishes; after 11 failed attempts it is broken.
  auto ctx = Ctx().with_timeout(15s);  // retries wait at least 1 s each
  (void)(*prod)->EventUpdate(ctx, 2);
  auto broken = (*prod)->Broken();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "rabbit is broken");
  ASSERT_TRUE(node.start());
  // The next successful publish clears it; the consumer's interrupted wait ended and it tried again.
  EXPECT_TRUE(eventually([&] { return (*prod)->EventUpdate(Ctx().with_timeout(5s), 2).has_value(); }, 60s));
  EXPECT_TRUE((*prod)->Broken());
  const std::string cols = "id, username, email";
  EXPECT_TRUE(
      eventually([&] { return rows_of(*mpg, entity + "_read_only", cols) == rows_of(*src, entity, cols); }, 180s));
  // The answerer listens again: a new gap is answered. (The first answer may have gone on after the restart,
  // its publishes retried, rather than the consumer asking again.)
  const auto answered = (*answers)->answered();
  ASSERT_TRUE(redis.client()->set(::tools::testing::test_ctx(), probe.redis_cache().key(), "100"));
  ASSERT_TRUE((*prod)->EventUpdate(Ctx().with_timeout(15s), 3));
  EXPECT_TRUE(eventually([&] { return (*answers)->answered() > answered; }, 60s));
}

TEST_F(Replication, UnappliableEventsAndUpToDateRows) {
  insert(*src, entity, "ann");
  insert(*src, entity, "bob");
  auto answers = sync::producer::NewPrimarySync(producer_params());
  ASSERT_TRUE(answers);
  auto prod = sync::producer::NewProducer(producer_params());
  ASSERT_TRUE(prod);

  // Rows the consumer holds as new or newer cost nothing: only "readySync" comes back.
  {
    Tap tap(*conn, "rpc", "", false);
    auto c = src->pool()->acquire(::tools::testing::test_ctx());
    auto rs = (*c)->query(::tools::testing::test_ctx(), "SELECT id, update_date FROM " + entity);
    sync::transport::SyncRequest req;
    req.ExistEntities.emplace();
    for (const auto& r : rs->rows) {
      auto t = *r.at("update_date")->as_time();
      req.ExistEntities->push_back({*r.get<int64_t>("id"), r.get<int64_t>("id").value() == 1 ? t : t + 1h});
    }
    auto ch = *conn->NewChannel();
    rmq::Publishing m;
    m.Body = sync::transport::EncodeSyncRequest(req);
    m.ReplyTo = tap.queue;
    ASSERT_TRUE(ch->publish("rpc", producer_name + ".rpc.request." + entity, false, false, m));
    auto d = tap.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RoutingKey, tap.queue + ".readySync");
    ch->close();
  }

  // A create that cannot be applied comes back a few times, is then set aside, and the mirror is rebuilt.
  auto c = sync::consumer::NewConsumer({}, consumer_params(mpg, testing_::unique_name("bad")));
  ASSERT_TRUE(c);
  Serving s(broker(), {c->get()});
  uint64_t before = (*answers)->answered();
  {
    auto ch = *conn->NewChannel();
    rmq::Publishing m;
    m.Body = R"({"Value":{"id":"not a number"},"Epoch":0})";
    ASSERT_TRUE(ch->publish("events", producer_name + ".event." + entity + ".create", false, false, m));
    ch->close();
  }
  EXPECT_TRUE(eventually([&] { return (*answers)->answered() > before; }));
  int64_t id = insert(*src, entity, "carl");
  ASSERT_TRUE((*prod)->EventCreate(Ctx(), id));
  const std::string cols = "id, username, email";
  EXPECT_TRUE(eventually([&] { return rows_of(*mpg, entity + "_read_only", cols) == rows_of(*src, entity, cols); }));
}

// An event that breaks the epoch sequence is answered by a rebuild, which reads the table after the event
// was published and purges the events queued behind it. Applying the event afterwards would write an older
// state over the rebuilt one: here a create whose row was deleted since would stay in the mirror for good.
TEST_F(Replication, AnEventAnsweredByARebuildIsNotAppliedOverIt) {
  const int64_t kept = insert(*src, entity, "ann");
  auto answers = sync::producer::NewPrimarySync(producer_params());
  ASSERT_TRUE(answers);
  Tap tap(*conn, "events", producer_name + ".event." + entity + ".*", true);
  auto prod = sync::producer::NewProducer(producer_params());
  ASSERT_TRUE(prod);
  ASSERT_TRUE(tap.next());  // the epoch task's first event is out before any consumer queue exists
  const std::string cols = "id, username, email";
  struct Case {
    const char* name;
    const char* position;  // what the consumer's position holds when the create arrives
  } cases[] = {{"position out of sequence", "100"}, {"position unreadable", "not a number"}};
  for (const auto& tc : cases) {
    auto params = consumer_params(mpg, testing_::unique_name("behind"));
    auto c = sync::consumer::NewConsumer({}, params);
    ASSERT_TRUE(c) << c.error().what();
    // Not served yet: the create and the delete wait in the table's queue, in this order.
    const int64_t gone = insert(*src, entity, "gone");
    ASSERT_TRUE((*prod)->EventCreate(Ctx(), gone));
    exec(*src, "DELETE FROM " + entity + " WHERE id = ?", {gone});
    ASSERT_TRUE((*prod)->EventDelete(Ctx(), gone));
    ASSERT_TRUE(
        redis.client()->set(::tools::testing::test_ctx(), (*c)->primary_sync().redis_cache().key(), tc.position));
    const uint64_t answered_before = (*answers)->answered();

    Serving s(broker(), {c->get()});
    ASSERT_TRUE(eventually([&] { return (*answers)->answered() > answered_before; })) << tc.name;
    // Events are applied one after another: once this later update is in, the create has been handled.
    const std::string name = fmt::format("ann-{}", answered_before);
    exec(*src, "UPDATE " + entity + " SET username = ?, update_date = now() WHERE id = ?", {name, kept});
    ASSERT_TRUE((*prod)->EventUpdate(Ctx(), kept));
    ASSERT_TRUE(eventually([&] {
      auto rows = rows_of(*mpg, entity + "_read_only", cols);
      return std::find(rows.begin(), rows.end(), fmt::format("{}|{}|ann@example.test|", kept, name)) != rows.end();
    })) << tc.name;
    EXPECT_EQ(rows_of(*mpg, entity + "_read_only", cols), rows_of(*src, entity, cols)) << tc.name;
    // The update continued the sequence from the rebuild: the position is the producer's counter.
    EXPECT_EQ(*redis.client()->get(::tools::testing::test_ctx(), (*c)->primary_sync().redis_cache().key()),
              *redis.client()->get(::tools::testing::test_ctx(), "sync:epoch:" + producer_name + ":" + entity))
        << tc.name;
  }
}

// A create whose row is read before a concurrent delete commits must not reach the exchange after that
// delete: the consumer would insert the row the delete had already removed. The producer reads the row
// through a view that waits on an advisory lock the test holds, so the read has taken its snapshot (the
// row still there) when the delete commits and its event is sent.
TEST_F(Replication, ACreateReadBeforeADeleteIsPublishedBeforeIt) {
  const std::string view = entity + "_gate";
  exec(*src,
       "CREATE VIEW " + view + " AS SELECT * FROM " + entity + " WHERE pg_advisory_xact_lock_shared(4242)::text = ''");
  auto params = producer_params();
  params.Entity = view;
  Tap tap(*conn, "events", producer_name + ".event." + view + ".*", true);
  auto prod = sync::producer::NewProducer(params);
  ASSERT_TRUE(prod);
  ASSERT_TRUE(tap.next());  // the epoch task's first event

  auto holder = src->pool()->acquire(::tools::testing::test_ctx());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->exec(::tools::testing::test_ctx(), "SELECT pg_advisory_lock(4242)"));
  const int64_t id = insert(*src, entity, "brief");
  std::jthread create([&] { EXPECT_TRUE((*prod)->EventCreate(Ctx(), static_cast<uint64_t>(id))); });
  // The read has started (and taken its snapshot) once it waits for the lock.
  ASSERT_TRUE(eventually([&] {
    auto c = src->pool()->acquire(::tools::testing::test_ctx());
    auto r = (*c)->query_row(
        ::tools::testing::test_ctx(),
        "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND NOT granted"
        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    return r && r->get<int64_t>("n").value_or(0) > 0;
  }));
  exec(*src, "DELETE FROM " + entity + " WHERE id = ?", {id});
  std::jthread remove([&] { EXPECT_TRUE((*prod)->EventDelete(Ctx(), static_cast<uint64_t>(id))); });
  // Nothing may overtake the create that is being read.
  EXPECT_FALSE(tap.next(1s));
  ASSERT_TRUE((*holder)->exec(::tools::testing::test_ctx(), "SELECT pg_advisory_unlock(4242)"));
  create.join();
  remove.join();

  auto first = tap.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RoutingKey, producer_name + ".event." + view + ".create");
  auto req = sync::transport::DecodeRequest(first->Body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Value["username"], "brief");
  auto second = tap.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->RoutingKey, producer_name + ".event." + view + ".delete");
  EXPECT_EQ(sync::transport::DecodeRequest(second->Body)->Epoch, req->Epoch + 1);
}

}  // namespace
