/*
 * Builds the source end of the replication in its constructor: it migrates a fresh Postgres
 * database, opens a pool on it, dials the broker and hands these, with Redis, to the producers and
 * answerers through one Deps value. Tests change a table with sql() and must then announce the
 * change through the matching producer, because sql() sends no event. The destructor releases the
 * answerers and producers before it closes the connection they work on.
 */
#pragma once
// The manager's side of table replication for tests of a running dashboard: a migrated manager schema, the
// four event producers and the four resynchronisation answerers on the test's broker virtual host. A
// dashboard run resynchronises its mirrors before it serves, so every test that runs one needs them.
//
//   tools::testing::Vhost vhost;  tools::testing::RedisDb redis;
//   dashboard::cmd::modules::testing::ManagerSide manager(vhost.url(), redis);
//   manager.sql("INSERT INTO dataset ...");  manager.datasets->EventCreate(ctx, 21);

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/backend/db-connector/connect.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/remote/columns-producer/columns_producer.hpp"
#include "manager/backend/internal/remote/dataset-producer/dataset_producer.hpp"
#include "manager/backend/internal/remote/filter-producer/filter_producer.hpp"
#include "manager/backend/internal/remote/users-producer/users_producer.hpp"

namespace dashboard::cmd::modules::testing {

class ManagerSide {
 public:
  ManagerSide(const std::string& amqp_url, const ::tools::testing::RedisDb& redis) {
    namespace mm = ::manager::internal::migrations;
    {
      // The inner scope ends the migration's runner and connection before the pool is opened. This
      // local conn hides the broker connection member of the same name.
      auto conn = pg.connect();
      auto runner = mm::new_runner(*conn, "1.7.0.1", mm::data::field_encryption_deps(::manager::config::Config{}),
                                   [](const std::string&) {});
      // A fatal ASSERT returns from the function it stands in, which a constructor does not allow,
      // so failures are recorded with EXPECT.
      EXPECT_TRUE(runner && (*runner)->migrate(::tools::testing::test_ctx())) << "manager migrations failed";
    }
    auto opened = db_connector::OpenDB("postgres", pg.dsn());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().what());
    db = *opened;
    auto link = ::tools::rabbitmq::Dial(amqp_url, ::tools::testing::unique_name("manager-side"));
    if (!link) ::tools::testing::server_unavailable("RabbitMQ", "rabbit", 0, link.error().what());
    conn = ::tools::rabbitmq::Connection::NewConnection(*link, ::tools::rabbitmq::DialFuncFor(amqp_url),
                                                        ::tools::logging::new_logger());
    namespace ms = ::manager::internal::remote::synchronizer;
    // Filled by position, so the values must keep the order of the fields in Deps. The null and
    // the empty braces leave two of them unset.
    deps = ms::Deps{db, redis.client(), conn, nullptr, {}, std::make_shared<::tools::tracing::W3CPropagator>()};
    users = ::manager::internal::remote::users_producer::NewUserProducer(deps);
    columns = ::manager::internal::remote::columns_producer::NewColumnProducer(deps);
    filters = ::manager::internal::remote::filter_producer::NewFilterProducer(deps);
    datasets = ::manager::internal::remote::dataset_producer::NewDatasetProducer(deps);
    answerers = ms::startSynchronizerProducer(::tools::testing::test_ctx(), deps, nullptr);
    // One answerer for each replicated table: users, columns, filters and datasets.
    EXPECT_EQ(answerers.size(), 4u);
  }
  // Everything that uses the connection goes first. deps was handed the connection as well, so
  // Close ends it explicitly instead of leaving that to the last owner.
  ~ManagerSide() {
    answerers.clear();
    users.reset();
    columns.reset();
    filters.reset();
    datasets.reset();
    conn->Close();
  }

  // Runs one or more statements on a pooled connection held for this call. A failed ASSERT leaves
  // only this function: the calling test is marked as failed but goes on.
  void sql(const std::string& text) {
    auto c = db->pool()->acquire(::tools::testing::test_ctx());
    ASSERT_TRUE(c);
    auto st = (*c)->exec_script(::tools::testing::test_ctx(), text);
    ASSERT_TRUE(st) << text << ": " << st.error().what();
  }

  ::tools::testing::PgDatabase pg;
  std::shared_ptr<db_connector::DB> db;
  std::shared_ptr<::tools::rabbitmq::Connection> conn;
  ::manager::internal::remote::synchronizer::Deps deps;
  std::shared_ptr<::tools::synchronizer::producer::ProducerInterface> users, columns, filters, datasets;
  std::vector<std::unique_ptr<::tools::synchronizer::producer::PrimarySync>> answerers;
};

}  // namespace dashboard::cmd::modules::testing
