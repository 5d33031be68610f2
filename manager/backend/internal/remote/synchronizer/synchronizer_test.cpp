// The manager's four producers on a migrated schema, mirrored by consumers as the dashboard service and
// logkeeper keep them. The broker work runs in a virtual host of the test's own: the manager's queue names
// are fixed, and other test runs on the same broker must not answer this one's requests.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/synchronizer/consumer/consumer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/remote/columns-producer/columns_producer.hpp"
#include "manager/backend/internal/remote/dataset-producer/dataset_producer.hpp"
#include "manager/backend/internal/remote/filter-producer/filter_producer.hpp"
#include "manager/backend/internal/remote/users-producer/users_producer.hpp"

namespace {

namespace rmq = tools::rabbitmq;
namespace consumer = tools::synchronizer::consumer;
namespace ms = manager::internal::remote::synchronizer;
namespace testing_ = tools::testing;
using tools::platform::Ctx;
using namespace std::chrono_literals;

// Dials the broker under a unique connection name. The manager side and the consumer side each
// call this, so they use two separate connections, as separate services would.
std::shared_ptr<rmq::Connection> dial(const std::string& url) {
  auto bc = rmq::Dial(url, testing_::unique_name("mgr-repl"));
  if (!bc) testing_::server_unavailable("RabbitMQ", "rabbit", testing_::rabbit_port(), bc.error().what());
  return rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
}

// Flattens each row to text with a bar after each value, so rows from Postgres and SQLite can be
// compared as plain strings: 10 and ann become "10|ann|".
std::vector<std::string> rows_of(db_connector::DB& db, const std::string& sql) {
  auto c = db.pool()->acquire(::tools::testing::test_ctx());
  auto rs = (*c)->query(::tools::testing::test_ctx(), sql);
  // The error text stands in as the only row, so a comparison with real rows prints the message.
  if (!rs) return {rs.error().what()};
  std::vector<std::string> out;
  for (const auto& r : rs->rows) {
    std::string line;
    for (const auto& v : r.values()) line += v.to_text() + "|";
    out.push_back(line);
  }
  return out;
}

// ASSERT_TRUE needs a void function and leaves only this helper; the calling test is marked failed
// but goes on to its next statement.
void exec(db_connector::DB& db, const std::string& sql, const tools::db::Params& p = {}) {
  auto c = db.pool()->acquire(::tools::testing::test_ctx());
  auto r = (*c)->exec(::tools::testing::test_ctx(), sql, p);
  ASSERT_TRUE(r) << sql << ": " << r.error().what();
}

// Replication is asynchronous, so checks on its results wait for up to 20 s instead of reading
// once.
bool eventually(const std::function<bool()>& f) { return rmq::testing::eventually(20s, f); }

// The mirror columns besides id and update_date.
const std::map<std::string, std::vector<std::string>> kDashboardFields = {
    {"app_users", {"create_date", "is_deleted", "username", "first_name", "middle_name", "last_name", "email"}},
    {"column", {"create_date", "base_type"}},
    {"filter",
     {"create_date", "name", "key", "position", "type", "sub_type", "action", "has_default_value", "default_value",
      "dataset_id", "view_column_id", "key_column_id", "order_by", "order_direction", "filters", "custom_select"}},
    {"dataset", {}},
};

// Runs the whole path: rows written to the manager's schema reach five consumers, first by
// resynchronisation and then by events, and each mirror is compared with its source table. The
// order of the steps matters: answerers start, old rows are written, consumers start, and only
// then come the changes with events.
TEST(ManagerReplication, FourProducersMirroredOnPostgresAndSqlite) {
  // Locals are destroyed in reverse order, so the virtual host, databases and Redis declared here
  // outlive the connections, producers and consumers made below.
  rmq::testing::SharedVhost vhost{"kvt"};
  testing_::PgDatabase meta_pg, dash_pg;
  testing_::SqliteFile logk_lite;
  testing_::RedisDb redis;
  {
    auto conn = meta_pg.connect();
    auto deps = manager::internal::migrations::data::field_encryption_deps(manager::config::Config{});
    auto runner = manager::internal::migrations::new_runner(*conn, "1.7.0.1", deps, [](const std::string&) {});
    ASSERT_TRUE(runner);
    ASSERT_TRUE((*runner)->migrate(::tools::testing::test_ctx()));
  }
  // The source and the mirrors are separate databases, so rows can reach a mirror only through
  // replication.
  auto meta = *db_connector::OpenDB("postgres", meta_pg.dsn());
  auto dash = *db_connector::OpenDB("postgres", dash_pg.dsn());
  auto logk = *db_connector::OpenDB("sqlite", logk_lite.path());
  // Mirror tables are named by the entity plus "_read_only" and hold id, update_date and the
  // columns listed in kDashboardFields.
  exec(*dash,
       "CREATE TABLE app_users_read_only (id bigint PRIMARY KEY, update_date timestamptz, create_date timestamptz,"
       " is_deleted boolean, username text, first_name text, middle_name text, last_name text, email text)");
  exec(*dash,
       "CREATE TABLE column_read_only (id bigint PRIMARY KEY, update_date timestamptz, create_date timestamptz,"
       " base_type bigint)");
  exec(*dash,
       "CREATE TABLE filter_read_only (id bigint PRIMARY KEY, update_date timestamptz, create_date timestamptz,"
       " name text, key text, position text, type text, sub_type text, action text, has_default_value boolean,"
       " default_value text, dataset_id bigint, view_column_id bigint, key_column_id bigint, order_by bigint,"
       " order_direction text, filters text, custom_select text)");
  exec(*dash, "CREATE TABLE dataset_read_only (id bigint PRIMARY KEY, update_date timestamptz)");
  // This mirror has no username, email or is_deleted column: a consumer may keep fewer columns
  // than the wire carries.
  exec(*logk,
       "CREATE TABLE app_users_read_only (id INTEGER PRIMARY KEY, update_date DATETIME, create_date DATETIME,"
       " first_name TEXT, middle_name TEXT, last_name TEXT)");

  auto mgr_conn = dial(vhost.url());
  // The values are positional: no system log, an empty fatal function (so a fatal line goes to
  // standard error), and the propagator last. The consumers below reuse the same propagator.
  ms::Deps deps{meta, redis.client(), mgr_conn, nullptr, {}, std::make_shared<::tools::tracing::W3CPropagator>()};
  // A failure to open any of these four producers ends the whole test process, because the
  // constructors exit instead of returning an error.
  auto users = manager::internal::remote::users_producer::NewUserProducer(deps);
  auto columns = manager::internal::remote::columns_producer::NewColumnProducer(deps);
  auto filters = manager::internal::remote::filter_producer::NewFilterProducer(deps);
  auto datasets = manager::internal::remote::dataset_producer::NewDatasetProducer(deps);
  auto answerers = ms::startSynchronizerProducer(Ctx(), deps, nullptr);
  // Answerers that fail to start are dropped from the result, so a count of four shows that each
  // replicated table has one.
  ASSERT_EQ(answerers.size(), 4u);

  // Rows before the consumers start arrive through their first resynchronisation.
  exec(*meta,
       "INSERT INTO app_users (id, create_date, update_date, username, email, password_hash, token)"
       " VALUES (10, now(), now(), 'ann', 'ann@example.test', 'SECRET-HASH', 'SECRET-TOKEN')");
  // No event is ever sent for dataset 20, so its presence in the mirror shows that
  // resynchronisation works.
  exec(*meta, "INSERT INTO dataset (id, create_date, update_date, name) VALUES (20, now(), now(), 'sales')");
  exec(*meta,
       "INSERT INTO \"column\" (id, create_date, update_date, name, base_type) VALUES (30, now(), now(), 'c', 2)");
  // This filter refers to dataset 20, which is why the dataset is inserted before it.
  exec(*meta,
       "INSERT INTO filter (id, create_date, update_date, name, key, dataset_id, filters, has_default_value)"
       " VALUES (40, now(), now(), 'f', 'k', 20, '[1,2]', true)");

  auto cons_conn = dial(vhost.url());
  std::vector<std::unique_ptr<consumer::Consumer>> consumers;
  auto router = rmq::NewRouter();
  // Makes one consumer that mirrors an entity for a service and binds it to the shared router. A
  // failed ASSERT leaves only this lambda, before the push_back, so the count check after the
  // calls is what stops the test.
  auto add = [&](std::shared_ptr<db_connector::DB> db, const std::string& service, const std::string& entity,
                 std::vector<std::string> extra) {
    consumer::Params p;
    p.DB = std::move(db);
    p.Redis = redis.client();
    p.Rabbit = cons_conn;
    p.Propagator = deps.propagator;
    p.ServiceName = service;
    p.ProducerServiceName = "manager";
    p.Entity = entity;
    p.MaxEventsQueueLen = 10000;
    // These two columns are requested for each entity and extra adds the rest; dataset has an
    // empty list and is mirrored with these two alone.
    p.Fields = {"id", "update_date"};
    p.Fields.insert(p.Fields.end(), extra.begin(), extra.end());
    auto c = consumer::NewConsumer({}, p);
    ASSERT_TRUE(c) << entity << ": " << c.error().what();
    (*c)->RouterBind(*router);
    consumers.push_back(std::move(*c));
  };
  // Four consumers for dashboards and one for logkeeper make the five checked below; app_users is
  // mirrored twice, into two kinds of database.
  for (const auto& e : ms::kEntities) add(dash, "dashboards", e, kDashboardFields.at(e));
  add(logk, "logkeeper", "app_users", {"create_date", "first_name", "middle_name", "last_name"});
  ASSERT_EQ(consumers.size(), 5u);
  auto server = rmq::Server::NewServer(cons_conn, router, cons_conn->log());
  auto [ctx, cancel] = Ctx().with_cancel();
  // The serving call runs on its own thread so that the test can go on. The context is copied into
  // the lambda, while server is held by reference and, being declared earlier, is destroyed after
  // the thread is joined.
  std::jthread serving([&, ctx = ctx] { (void)server->ListenAndServe(ctx); });

  // Changes after the start arrive as events.
  exec(*meta,
       "INSERT INTO app_users (id, create_date, update_date, username, first_name, password_hash, token)"
       " VALUES (11, now(), now(), 'bob', 'Bob', 'H2', 'T2')");
  // The row is written before its event is requested, since the call is given only the id and not
  // the row's values.
  ASSERT_TRUE(users->EventCreate(Ctx(), 11));
  exec(*meta, "UPDATE app_users SET last_name = 'Lee', update_date = now() WHERE id = 10");
  ASSERT_TRUE(users->EventUpdate(Ctx(), 10));
  exec(*meta, "UPDATE \"column\" SET base_type = 3, update_date = now() WHERE id = 30");
  ASSERT_TRUE(columns->EventUpdate(Ctx(), 30));
  exec(*meta, "UPDATE filter SET name = 'g', update_date = now() WHERE id = 40");
  ASSERT_TRUE(filters->EventUpdate(Ctx(), 40));
  exec(*meta, "INSERT INTO dataset (id, create_date, update_date, name) VALUES (21, now(), now(), 'more')");
  ASSERT_TRUE(datasets->EventCreate(Ctx(), 21));
  exec(*meta, "INSERT INTO dataset (id, create_date, update_date, name) VALUES (22, now(), now(), 'gone')");
  ASSERT_TRUE(datasets->EventCreate(Ctx(), 22));
  // Row 22 is created and then deleted, with an event for each step, so the dataset mirror must
  // end with ids 20 and 21.
  exec(*meta, "DELETE FROM dataset WHERE id = 22");
  ASSERT_TRUE(datasets->EventDelete(Ctx(), 22));

  // A mirror is compared once its consumer has taken the producer's last event: compared earlier, it can
  // equal the table for a moment (21 in, 22 not yet) and pass with events still to come.
  auto settled = [&](const std::string& service, const std::string& table) {
    // Reads the epoch a service has recorded for a table, for example under
    // "sync:epoch:dashboards:filter".
    auto at = [&](const std::string& who) {
      return redis.client()->get(::tools::testing::test_ctx(), "sync:epoch:" + who + ":" + table);
    };
    bool ok = eventually([&] {
      auto mine = at(service), producers = at("manager");
      // Each read gives a result that holds an optional. Testing the optional as well matters: two
      // missing keys would otherwise compare as equal and count as settled.
      return mine && producers && *mine && *mine == *producers;
    });
    EXPECT_TRUE(ok) << service << " " << table;
    return ok;
  };
  // The returned flags are not used: a table that does not settle is marked failed and the
  // remaining tables are still checked.
  for (const auto& e : ms::kEntities) settled("dashboards", e);
  settled("logkeeper", "app_users");
  // Compares id and the given columns of a mirror with the source table, both sorted by id so that
  // equal contents give equal lists.
  auto same = [&](db_connector::DB& mirror, const std::string& table, const std::vector<std::string>& cols) {
    std::string list = "id";
    for (const auto& c : cols) list += ", " + c;
    // COLUMN is a reserved word in SQL, so the source table needs quotes; the mirror's name,
    // column_read_only, does not.
    std::string src = table == "column" ? "\"column\"" : table;
    auto mirrored = [&] { return rows_of(mirror, "SELECT " + list + " FROM " + table + "_read_only ORDER BY id"); };
    auto source = [&] { return rows_of(*meta, "SELECT " + list + " FROM " + src + " ORDER BY id"); };
    bool ok = eventually([&] { return mirrored() == source(); });
    // Both sides are read again here so that a mismatch prints the two row lists, not just a false
    // result.
    EXPECT_EQ(mirrored(), source()) << table;
    return ok;
  };
  EXPECT_TRUE(same(*dash, "app_users", {"username", "first_name", "last_name", "email", "is_deleted"}));
  EXPECT_TRUE(same(*dash, "column", {"base_type"}));
  EXPECT_TRUE(same(*dash, "filter", {"name", "key", "dataset_id", "has_default_value"}));
  EXPECT_TRUE(same(*dash, "dataset", {}));
  EXPECT_TRUE(same(*logk, "app_users", {"first_name", "last_name"}));
  // Each table had at least one event above, so the manager's epoch must exist and be 1 or more
  // for all four.
  for (const char* t : {"app_users", "column", "filter", "dataset"}) {
    auto n = redis.client()->get(::tools::testing::test_ctx(), std::string("sync:epoch:manager:") + t);
    ASSERT_TRUE(n && *n) << t;
    EXPECT_GE(std::stoll(**n), 1) << t;
  }

  // Cancelling comes before the end of the scope, where the serving thread is joined.
  cancel();
  (void)server->Shutdown(Ctx().with_timeout(5s));
  // The answerers work over the manager's connection, so they are released before it is closed.
  answerers.clear();
  mgr_conn->Close();
}

}  // namespace
