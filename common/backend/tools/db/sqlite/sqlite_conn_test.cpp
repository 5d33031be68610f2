/*
 * Opens real database files to check that pooled connections enforce foreign keys, how the DSN
 * forms are read, and which statements are refused. The second test builds on one file: c creates
 * it and the table, then the read-only URI opens the same file.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace tools::db;
using namespace tools::db::sqlite;

TEST(SqliteConn, ForeignKeysAreOnForEveryConnection) {
  tools::testing::SqliteFile f;
  auto pool = f.pool({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(
      pool->exec_script(::tools::testing::test_ctx(),
                        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id))"));
  // a is kept while b is acquired, so the pool has to supply two separate connections.
  auto a = pool->acquire(::tools::testing::test_ctx());
  auto b = pool->acquire(::tools::testing::test_ctx());
  ASSERT_TRUE(a && b);
  for (auto* c : {a->get(), b->get()}) {
    // parent is empty, so 42 refers to no row and the insert fails only where foreign keys are
    // enforced.
    auto r = c->exec(::tools::testing::test_ctx(), "INSERT INTO child (parent_id) VALUES (?)", {42});
    ASSERT_FALSE(r);
    ASSERT_NE(find_db_error(r.error()), nullptr);
    EXPECT_TRUE(find_db_error(r.error())->foreign_key_violation()) << r.error().what();
  }
}

TEST(SqliteConn, DsnFormsAndRefusals) {
  tools::testing::TempDir dir;
  std::string path = (dir.path() / "a.db").string();
  auto c = SqliteConn::open(path + "?_busy_timeout=100&_foreign_keys=1");
  ASSERT_TRUE(c) << c.error().what();
  ASSERT_TRUE((*c)->exec_script(::tools::testing::test_ctx(), "CREATE TABLE t (x INTEGER)"));
  EXPECT_TRUE(std::filesystem::exists(path)) << "parameters are not part of the file name";
  auto uri = SqliteConn::open("file:" + path + "?mode=ro");
  ASSERT_TRUE(uri) << uri.error().what();
  EXPECT_FALSE((*uri)->exec(::tools::testing::test_ctx(), "INSERT INTO t VALUES (1)")) << "read-only URI";
  // UINT64_MAX is above the signed 64-bit maximum, so binding refuses it before the statement
  // runs.
  EXPECT_FALSE((*c)->exec(::tools::testing::test_ctx(), "INSERT INTO t VALUES (?)", {UINT64_MAX}))
      << "no silent wrap of unsigned values";
  EXPECT_FALSE((*c)->query(::tools::testing::test_ctx(), "SELECT 1; DROP TABLE t")) << "one statement per query";
  EXPECT_FALSE((*c)->exec(::tools::testing::test_ctx(), "INSERT INTO t VALUES (?)", {})) << "missing parameter";
  // Only a blank follows the semicolon, which does not count as a second statement.
  EXPECT_TRUE((*c)->query(::tools::testing::test_ctx(), "SELECT 1 AS one; "));
  // SQLite creates a missing file but not missing directories.
  EXPECT_FALSE(SqliteConn::open((dir.path() / "no" / "such" / "dir.db").string()));
}
