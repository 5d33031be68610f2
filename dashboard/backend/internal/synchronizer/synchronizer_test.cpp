// The dashboard's four mirrors against the manager's own producers and answerers, on migrated manager and
// dashboard schemas, in a virtual host of the test's own (the queue names are fixed).
#include "dashboard/backend/internal/synchronizer/synchronizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/server.hpp"
#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/remote/columns-producer/columns_producer.hpp"
#include "manager/backend/internal/remote/dataset-producer/dataset_producer.hpp"
#include "manager/backend/internal/remote/filter-producer/filter_producer.hpp"
#include "manager/backend/internal/remote/users-producer/users_producer.hpp"

namespace dashboard::internal::synchronizer {
namespace {

namespace rmq = ::tools::rabbitmq;
namespace ms = ::manager::internal::remote::synchronizer;
namespace testing_ = ::tools::testing;
using namespace std::chrono_literals;

std::shared_ptr<rmq::Connection> dial(const std::string& url) {
  auto bc = rmq::Dial(url, testing_::unique_name("dash-mirrors"));
  if (!bc) testing_::server_unavailable("RabbitMQ", "rabbit", testing_::rabbit_port(), bc.error().what());
  return rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(url), ::tools::logging::new_logger());
}

std::vector<std::string> rows_of(db_connector::DB& db, const std::string& sql) {
  auto c = db.pool()->acquire(testing_::test_ctx());
  auto rs = (*c)->query(testing_::test_ctx(), sql);
  if (!rs) return {rs.error().what()};
  std::vector<std::string> out;
  for (const auto& r : rs->rows) {
    std::string line;
    for (const auto& v : r.values()) line += v.to_text() + "|";
    out.push_back(line);
  }
  return out;
}

void exec(db_connector::DB& db, const std::string& sql) {
  auto c = db.pool()->acquire(testing_::test_ctx());
  auto r = (*c)->exec_script(testing_::test_ctx(), sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().what();
}

// The manager side (schema, four producers, four answerers) and the dashboard side (schema, consumers).
struct Mirrors {
  Mirrors() {
    {
      auto conn = meta_pg.connect();
      auto deps = manager::internal::migrations::data::field_encryption_deps(manager::config::Config{});
      auto runner = manager::internal::migrations::new_runner(*conn, "1.7.0.1", deps, [](const std::string&) {});
      EXPECT_TRUE(runner && (*runner)->migrate(testing_::test_ctx()));
    }
    meta = *db_connector::OpenDB("postgres", meta_pg.dsn());
    dash = *db_connector::OpenDB("postgres", dash_db.pg.dsn());
    mgr_conn = dial(vhost.url());
    mgr = ms::Deps{meta, redis.client(), mgr_conn, nullptr, {}, std::make_shared<::tools::tracing::W3CPropagator>()};
    users = manager::internal::remote::users_producer::NewUserProducer(mgr);
    columns = manager::internal::remote::columns_producer::NewColumnProducer(mgr);
    filters = manager::internal::remote::filter_producer::NewFilterProducer(mgr);
    datasets = manager::internal::remote::dataset_producer::NewDatasetProducer(mgr);
    answerers = ms::startSynchronizerProducer(testing_::test_ctx(), mgr, nullptr);
    EXPECT_EQ(answerers.size(), 4u);
  }
  ~Mirrors() {
    stop();
    answerers.clear();
    mgr_conn->Close();
  }

  // The dashboard's consumers and their server; returns once StartSynchronizerConsumer returned.
  void start() {
    dash_conn = dial(vhost.url());
    router = rmq::NewRouter();
    Deps d{.db = dash,
           .redis = redis.client(),
           .rabbit = dash_conn,
           .propagator = mgr.propagator,
           .system_log = nullptr,
           .app_log = nullptr,
           .fatal = {},
           .settings_items = repository::db::NewSettingsItemRepository(dash_db.ext),
           .widget_delete_columns = widget_step,
           .settings_item_delete_columns = item_step};
    auto started = StartSynchronizerConsumer(d, *router);
    ASSERT_TRUE(started) << started.error().what();
    consumers = std::move(*started);
    server = rmq::Server::NewServer(dash_conn, router, dash_conn->log());
    auto [ctx, cancel] = testing_::test_ctx().with_cancel();
    cancel_ = cancel;
    serving = std::jthread([this, ctx = ctx] { (void)server->ListenAndServe(ctx); });
  }
  void stop() {
    if (!server) return;
    cancel_();
    (void)server->Shutdown(testing_::test_ctx().with_timeout(5s));
    serving = {};
    server.reset();
    consumers.clear();
    dash_conn->Close();
  }

  std::string epoch_of(const std::string& who, const std::string& table) {
    auto v = redis.client()->get(testing_::test_ctx(), "sync:epoch:" + who + ":" + table);
    return v && *v ? **v : "<none>";
  }
  // Waits until the dashboard took the producer's last event of the table.
  bool settled(const std::string& table) {
    return testing_::eventually([&] { return epoch_of("dashboards", table) == epoch_of("manager", table); }, 90s);
  }
  bool same(const std::string& table, const std::string& cols) {
    std::string src = table == "column" ? "\"column\"" : table;
    auto mirrored = [&] { return rows_of(*dash, "SELECT id, " + cols + " FROM " + table + "_read_only ORDER BY id"); };
    auto source = [&] { return rows_of(*meta, "SELECT id, " + cols + " FROM " + src + " ORDER BY id"); };
    testing_::eventually([&] { return mirrored() == source(); }, 90s);
    EXPECT_EQ(mirrored(), source()) << table;
    return mirrored() == source();
  }

  rmq::testing::SharedVhost vhost{"kvd"};
  testing_::PgDatabase meta_pg;
  repository::db::testing::RepoDb dash_db;
  testing_::RedisDb redis;
  std::shared_ptr<db_connector::DB> meta, dash;
  std::shared_ptr<rmq::Connection> mgr_conn, dash_conn;
  ms::Deps mgr;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> users, columns, filters, datasets;
  std::vector<std::unique_ptr<::tools::synchronizer::producer::PrimarySync>> answerers;
  DeleteColumnsFunc widget_step, item_step;
  std::shared_ptr<rmq::Router> router;
  std::vector<std::unique_ptr<consumer::Consumer>> consumers;
  std::shared_ptr<rmq::Server> server;
  std::function<void()> cancel_;
  std::jthread serving;
};

const char* kUserCols = "username, first_name, last_name, email, is_deleted";
const char* kFilterCols = "name, key, dataset_id, has_default_value";

TEST(DashboardMirrors, FirstStartResynchronisesAllFourThenEventsAndFollowUps) {
  Mirrors m;
  exec(*m.meta, R"sql(
    INSERT INTO app_users (id, create_date, update_date, username, email, password_hash, token)
      VALUES (10, now(), now(), 'ann', 'ann@example.test', 'H', 'T');
    INSERT INTO dataset (id, create_date, update_date, name) VALUES (20, now(), now(), 'sales');
    INSERT INTO "column" (id, create_date, update_date, name, base_type) VALUES
      (30, now(), now(), 'c', 2), (31, now(), now(), 'd', 2);
    INSERT INTO filter (id, create_date, update_date, name, key, dataset_id, filters, has_default_value)
      VALUES (40, now(), now(), 'f', 'k', 20, '[1,2]', true), (41, now(), now(), 'g', 'k2', 20, '[]', false);
  )sql");
  // Filter items: 1 and 2 follow filter 40 (2 keeps its payload), 3 follows 41, 4 follows nothing.
  m.dash_db.exec(R"sql(
    INSERT INTO project (id, name) VALUES (1, 'P');
    INSERT INTO layer (id, project_id, name) VALUES (1, 1, 'L');
    INSERT INTO widget (id, name) VALUES (1, 'w');
    INSERT INTO settings_item (id, layer_id, type, payload) VALUES
      (1, 1, 'filter', '{"dont_override": "false", "name": "old", "mine": 1}'),
      (2, 1, 'filter', '{"dont_override": "true", "name": "old"}'),
      (3, 1, 'filter', '{"dont_override": "false", "name": "old"}'),
      (4, 1, 'filter', '{"dont_override": "false", "name": "old"}');
    INSERT INTO entity_settings_item VALUES ('filter', 40, 1), ('filter', 40, 2), ('filter', 41, 3);
  )sql");
  // The column follow-ups write in the mirror's transaction; the table items' step fails twice.
  std::atomic<int> widget_calls{0}, item_failures{0};
  m.widget_step = [&](const Ctx& ctx, ::tools::db::Conn& tx, std::uint64_t id) -> Status {
    ++widget_calls;
    KV_CHECK(tx.exec(ctx, "UPDATE widget SET name = name || '-' || ? WHERE id = 1", {std::to_string(id)}));
    return {};
  };
  m.item_step = [&](const Ctx&, ::tools::db::Conn&, std::uint64_t) -> Status {
    if (item_failures < 2) {
      ++item_failures;
      return ::tools::platform::fail("table items step failed");
    }
    return {};
  };

  m.start();
  // No waiting: every mirror is current when the start returns.
  for (const char* t : {"app_users", "column", "filter", "dataset"}) EXPECT_EQ(m.epoch_of("dashboards", t), "-1") << t;
  EXPECT_EQ(rows_of(*m.dash, "SELECT id, username FROM app_users_read_only"), (std::vector<std::string>{"10|ann|"}));
  EXPECT_EQ(rows_of(*m.dash, "SELECT id FROM column_read_only ORDER BY id"), (std::vector<std::string>{"30|", "31|"}));
  EXPECT_EQ(rows_of(*m.dash, "SELECT id, name FROM filter_read_only ORDER BY id"),
            (std::vector<std::string>{"40|f|", "41|g|"}));
  EXPECT_EQ(rows_of(*m.dash, "SELECT id FROM dataset_read_only"), (std::vector<std::string>{"20|"}));
  EXPECT_EQ(widget_calls, 0);

  // No-ops: a create of a present id, an update that is not newer, a delete of an absent id.
  exec(*m.dash, "UPDATE app_users_read_only SET username = 'kept' WHERE id = 10");
  ASSERT_TRUE(m.users->EventCreate(Ctx(), 10));
  exec(*m.dash, "UPDATE dataset_read_only SET update_date = now() + interval '1 day' WHERE id = 20");
  exec(*m.meta, "UPDATE dataset SET name = 'older' WHERE id = 20");
  ASSERT_TRUE(m.datasets->EventUpdate(Ctx(), 20));
  ASSERT_TRUE(m.columns->EventDelete(Ctx(), 99));
  ASSERT_TRUE(m.settled("app_users") && m.settled("dataset") && m.settled("column"));
  EXPECT_EQ(rows_of(*m.dash, "SELECT username FROM app_users_read_only"), (std::vector<std::string>{"kept|"}));
  EXPECT_EQ(widget_calls, 0);  // no follow-up for a delete that changed nothing

  // A column deleted: both follow-ups in one transaction; twice the second fails and everything is rolled
  // back (the column stays, the widget's change is undone) and the event comes back. Its epoch is taken by
  // then, so it is answered by a resynchronisation, whose delete runs both follow-ups again: the widget
  // ends changed once.
  exec(*m.meta, "DELETE FROM \"column\" WHERE id = 30");
  ASSERT_TRUE(m.columns->EventDelete(Ctx(), 30));
  ASSERT_TRUE(testing_::eventually(
      [&] { return rows_of(*m.dash, "SELECT id FROM column_read_only") == std::vector<std::string>{"31|"}; }, 90s));
  EXPECT_EQ(item_failures, 2);
  EXPECT_EQ(widget_calls, 3);
  EXPECT_EQ(m.dash_db.text("SELECT name FROM widget WHERE id = 1"), "w-30");

  // Filter update: merged into the linked items whose payload says dont_override 'false', and only those.
  exec(*m.meta, "UPDATE filter SET name = 'renamed', update_date = now() WHERE id = 40");
  ASSERT_TRUE(m.filters->EventUpdate(Ctx(), 40));
  // The consumer takes an event's epoch before it applies the event: wait for the items themselves.
  ASSERT_TRUE(testing_::eventually(
      [&] { return m.dash_db.text("SELECT payload->>'name' FROM settings_item WHERE id = 1") == "renamed"; }, 90s));
  ASSERT_TRUE(m.settled("filter"));
  EXPECT_EQ(m.dash_db.text("SELECT payload->>'name' FROM settings_item WHERE id = 1"), "renamed");
  EXPECT_EQ(m.dash_db.text("SELECT payload->>'mine' FROM settings_item WHERE id = 1"), "1");
  EXPECT_EQ(m.dash_db.text("SELECT payload->>'key' FROM settings_item WHERE id = 1"), "k");
  EXPECT_EQ(m.dash_db.text("SELECT payload->>'create_date' FROM settings_item WHERE id = 1"), "<nil>");
  for (int id : {2, 3, 4})
    EXPECT_EQ(m.dash_db.text(fmt::format("SELECT payload->>'name' FROM settings_item WHERE id = {}", id)), "old") << id;

  // Filter delete: exactly the linked items go.
  exec(*m.meta, "DELETE FROM filter WHERE id = 41");
  ASSERT_TRUE(m.filters->EventDelete(Ctx(), 41));
  ASSERT_TRUE(testing_::eventually([&] { return m.dash_db.scalar("SELECT count(*) FROM settings_item") == 3; }, 90s));
  EXPECT_EQ(m.dash_db.scalar("SELECT count(*) FROM settings_item WHERE id = 3"), 0);
  EXPECT_TRUE(m.same("filter", kFilterCols));

  // An epoch gap: the stored position jumps ahead, the next event resynchronises the whole mirror.
  exec(*m.meta,
       "INSERT INTO app_users (id, create_date, update_date, username, password_hash, token)"
       " VALUES (11, now(), now(), 'bob', 'H2', 'T2')");  // no event for this one
  ASSERT_TRUE(m.redis.client()->set(testing_::test_ctx(), "sync:epoch:dashboards:app_users", "1000"));
  exec(*m.meta, "UPDATE app_users SET last_name = 'Lee', update_date = now() WHERE id = 10");
  ASSERT_TRUE(m.users->EventUpdate(Ctx(), 10));
  EXPECT_TRUE(m.same("app_users", kUserCols));  // bob arrived and ann's 'kept' is replaced
  EXPECT_TRUE(testing_::eventually([&] { return m.epoch_of("dashboards", "app_users") == "-1"; }, 90s));
  EXPECT_TRUE(m.same("column", "base_type"));
  EXPECT_TRUE(m.same("dataset", "id"));
}

// The event queue's length decides at start: 9000 waiting events mean the mirror cannot be trusted.
TEST(DashboardMirrors, NineThousandQueuedEventsForceAResynchronisation) {
  Mirrors m;
  exec(*m.meta, "INSERT INTO dataset (id, create_date, update_date, name) VALUES (20, now(), now(), 's')");
  m.start();
  m.stop();
  auto conn = dial(m.vhost.url());
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch) << ch.error().what();
  const std::string queue = "manager.event.dataset.dashboards";
  auto fill = [&](int n) {
    ASSERT_TRUE((*ch)->queue_purge(queue));
    rmq::Publishing msg;
    msg.Body = R"({"Value":{"id":20},"Epoch":0})";
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*ch)->publish("", queue, false, false, msg));
    ASSERT_TRUE(testing_::eventually(
        [&] {
          auto q = (*ch)->queue_inspect(queue);
          return q && q->Messages == static_cast<std::uint32_t>(n);
        },
        60s));
  };
  consumer::Params p = NewConsumerCommonParams(m.dash, m.redis.client(), conn);
  p.Propagator = m.mgr.propagator;
  p.Entity = "dataset";
  p.Fields = MirrorFields("dataset");
  consumer::PrimarySync sync(p, {});
  fill(8999);
  auto trusted = sync.SynchronizationCheck(testing_::test_ctx());
  ASSERT_TRUE(trusted) << trusted.error().what();
  EXPECT_TRUE(*trusted);
  fill(9000);
  trusted = sync.SynchronizationCheck(testing_::test_ctx());
  ASSERT_TRUE(trusted) << trusted.error().what();
  EXPECT_FALSE(*trusted);
  conn->Close();
}

}  // namespace
}  // namespace dashboard::internal::synchronizer
