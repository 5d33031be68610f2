// questdb-source over the PostgreSQL wire protocol of the test PostgreSQL server.

#include <gtest/gtest.h>

#include "common/backend/db-plugins/plugin_test_support.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/plugins/questdb-source/db_connector.hpp"

namespace {

using namespace service;
using db_plugins::testing::CoreServer;
using db_plugins::testing::eventually;
using db_plugins::testing::PluginProcess;
using db_plugins::testing::Receiver;

std::vector<FieldValue> fields(const std::string& db, const std::string& login = "postgres") {
  return {{"host", "127.0.0.1", {}},
          {"port", std::to_string(tools::testing::pg_port()), {}},
          {"database", db, {}},
          {"login", login, {}},
          {"password", "", {}}};
}

TEST(QuestDbSourceUnits, PagingText) {
  EXPECT_EQ(questdb_source::PageSql("q", "price", kSortDesc, 10, 20),
            "select * from (q) t order by \"price\" desc LIMIT 10 OFFSET 20 ");
  EXPECT_EQ(questdb_source::PageSql("q", "", kSortDesc, 0, 20), "select * from (q) t ");
  EXPECT_EQ(questdb_source::BuildDSN({}), "postgresql://:@:/");
}

TEST(QuestDbSource, OverTheWireProtocol) {
  tools::testing::PgDatabase db;
  ASSERT_TRUE(db.connect()->exec(::tools::testing::test_ctx(),
                                 "create table t (id int8, v float8, at timestamp, ok bool, js jsonb, "
                                 "m money)"));
  ASSERT_TRUE(db.connect()->exec(::tools::testing::test_ctx(),
                                 "insert into t select g, g * 0.5, '2024-01-02 03:04:05', true, '{}', 1 "
                                 "from generate_series(1, 15) g"));
  PluginProcess p("questdb-source");
  ASSERT_TRUE(p.ok());
  auto bad = p.call<std::string>("CheckConnection", MsTransportConnectRequest{fields(db.name(), "no_such_role")});
  ASSERT_FALSE(bad);
  db_plugins::testing::ExpectPortFieldChecked(p, fields(db.name()));
  std::vector<FieldValue> q = {{"sql", "select * from t", {}}};
  auto cols = p.call<MsTransportGetColumnsResponse>("GetColumns", MsTransportGetColumnsRequest{fields(db.name()), q});
  ASSERT_TRUE(cols) << cols.error().what();
  std::vector<std::string> names;
  for (auto& c : cols->Columns) names.push_back(c.Name + ":" + c.Type + ":" + std::to_string(int(c.BaseType)));
  EXPECT_EQ(names,
            (std::vector<std::string>{"id:int8:1", "v:float8:1", "at:timestamp:2", "ok:bool:3", "js:jsonb:0", "m::0"}));
  auto page = p.call<MsTransportGetRowsResponse>(
      "GetRows", MsTransportGetRowsRequest{fields(db.name()), q, 0, 3, "id", kSortDesc});
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 15);
  EXPECT_EQ(page->Rows.size(), 15u);  // limit 0: every row
  EXPECT_EQ(page->Rows[0].at("id"), Value(int64_t{15}));

  auto recv = std::make_shared<Receiver>(p.dir().file("core.sock"));
  CoreServer core(recv);
  ASSERT_TRUE((p.call<std::string>("LoadData", core.load(fields(db.name()), "select * from t", 5))));
  ASSERT_TRUE(eventually([&] { return recv->done.load(); }));
  std::lock_guard l(recv->mu);
  ASSERT_EQ(recv->chunks.size(), 4u);
  EXPECT_EQ(recv->chunks[3].ProgressCurrent, 15);
  EXPECT_TRUE(recv->chunks[0].Rows[0].contains("js"));  // nothing left out
}

}  // namespace
