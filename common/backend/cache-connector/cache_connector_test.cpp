// The engine factory: the seven names exactly, the log line and "Driver not found" for any other, and the
// open failure wrapped with "CreateEngine failed".

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/env.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using cache_connector::CreateEngine;

TEST(CreateEngine, NamesOutsideTheSevenAreNotFound) {
  for (const char* name : {"SQLite", "", "Postgres", "sqlite3", " sqlite"}) {
    ::testing::internal::CaptureStderr();
    auto e = CreateEngine(name, "dataset.db", nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e.has_value()) << name;
    EXPECT_TRUE(cache_connector::common::is_error(e.error(), cache_connector::common::ErrDriverNotFound()));
    EXPECT_NE(log.find(std::string("Dialect ") + name + " not support\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('/'), 4u) << "a local date and time come first: " << log;
  }
}

TEST(CreateEngine, SqliteOpensAndAnUnopenableFileFails) {
  tools::testing::SqliteFile file;
  auto e = CreateEngine("sqlite", file.path(), nullptr);
  ASSERT_TRUE(e.has_value()) << e.error().what();
  EXPECT_EQ((*e)->GetDbDialect(), "sqlite");
  ASSERT_TRUE((*e)->CreateCollection(::tools::testing::test_ctx(), "collection_1",
                                     {{"col_0", cache_connector::common::ColumnType::Text}})
                  .has_value());
  (*e)->Disconnect();

  auto bad = CreateEngine("sqlite", (file.dir() / "no-such-folder" / "x.db").string(), nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what().rfind("CreateEngine failed: ", 0), 0u) << bad.error().what();
}

// The usual DSN of a loopback server, TLS switched off, opens the cache store and says so in the log.
TEST(CreateEngine, PostgresWithSslmodeDisableOpensWithAWarning) {
  tools::testing::PgDatabase db;
  const std::string dsn =
      fmt::format("postgres://postgres:postgres@127.0.0.1:{}/{}?sslmode=disable", tools::testing::pg_port(), db.name());
  ::testing::internal::CaptureStderr();
  auto e = CreateEngine("postgres", dsn, nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e.has_value()) << e.error().what();
  auto one = (*e)->SafeQuery(tools::platform::Ctx(), "select 1 as one");
  ASSERT_TRUE(one.has_value()) << one.error().what();
  (*e)->Disconnect();
  EXPECT_NE(log.find("postgres: sslmode=disable: the connection to 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("postgres:postgres@"), std::string::npos) << log;
}

// The ODBC engines take their driver names from the same settings the plug-ins read: with the PostgreSQL
// driver named for both, each opens on the test PostgreSQL through its own DSN form.
TEST(CreateEngine, OdbcDriverNamesFromTheSharedSettings) {
  tools::testing::PgDatabase db;
  const std::string at = fmt::format("postgres:@127.0.0.1:{}", tools::testing::pg_port());
  struct Case {
    const char* dialect;
    const char* env;
    std::string dsn;
  };
  for (const auto& c : std::vector<Case>{
           {"mssql", "KV_MSSQL_ODBC_DRIVER", fmt::format("sqlserver://{}?database={}", at, db.name())},
           {"vertica", "KV_VERTICA_ODBC_DRIVER", fmt::format("vertica://{}/{}", at, db.name())},
       }) {
    tools::testing::ScopedEnv driver(c.env, "PostgreSQL Unicode");
    auto e = CreateEngine(c.dialect, c.dsn, nullptr);
    ASSERT_TRUE(e.has_value()) << c.dialect << ": " << e.error().what();
    auto one = (*e)->SafeQuery(tools::platform::Ctx(), "select 1 as one");
    ASSERT_TRUE(one.has_value()) << c.dialect << ": " << one.error().what();
    EXPECT_EQ(one->size(), 1u);
  }
}
