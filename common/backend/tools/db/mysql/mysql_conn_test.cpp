/*
 * Runs MysqlConn against a live MariaDB server on 127.0.0.1. One test sends values through bound
 * parameters and reads them back, checking the kinds they arrive as and the fields of a foreign
 * key error; the other checks that a refused login comes back as a database error with its server
 * code.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/db/mysql/mysql_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace tools::db;
using namespace tools::db::mysql;

TEST(MysqlConn, LongValuesForeignKeysAndTypes) {
  tools::testing::MariaDatabase db;
  auto c = db.connect();
  ASSERT_TRUE(c->exec_script(
      ::tools::testing::test_ctx(),
      "CREATE TABLE parent (id bigint unsigned PRIMARY KEY);"
      "CREATE TABLE child (id int PRIMARY KEY, parent_id bigint unsigned, doc longtext, price decimal(10,2),"
      " CONSTRAINT fk_child_parent FOREIGN KEY (parent_id) REFERENCES parent(id))"));
  // No parent row 5 exists, so the server refuses the insert. The child table stays empty, which
  // lets the later insert use id 1 again.
  auto fk = c->exec(::tools::testing::test_ctx(), "INSERT INTO child (id, parent_id) VALUES (?, ?)", {1, uint64_t(5)});
  ASSERT_FALSE(fk);
  ASSERT_NE(find_db_error(fk.error()), nullptr);
  EXPECT_TRUE(find_db_error(fk.error())->foreign_key_violation());
  EXPECT_EQ(find_db_error(fk.error())->constraint, "fk_child_parent");
  EXPECT_EQ(find_db_error(fk.error())->code, 1452);

  // The length makes the read go far beyond a small fixed buffer, and the quote would end a
  // literal if the value were spliced into the SQL text.
  std::string doc(300000, 'x');
  doc[123] = '\'';
  // This is 2^64 - 1, which does not fit int64, so only a path that stays unsigned both ways
  // returns it intact.
  ASSERT_TRUE(
      c->exec(::tools::testing::test_ctx(), "INSERT INTO parent VALUES (?)", {uint64_t(18446744073709551615ull)}));
  ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO child VALUES (?, ?, ?, ?)",
                      {1, uint64_t(18446744073709551615ull), doc, "12.50"}));
  auto r = c->query_row(::tools::testing::test_ctx(),
                        "SELECT parent_id, doc, price, CAST(NULL AS CHAR) AS nothing FROM child");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->find("parent_id")->kind(), Value::Kind::Uint);
  EXPECT_EQ(r->get<uint64_t>("parent_id").value(), 18446744073709551615ull);
  EXPECT_EQ(r->get<std::string>("doc").value(), doc);
  EXPECT_EQ(*r->find("price"), Value("12.50"));
  EXPECT_TRUE(r->find("nothing")->is_null());
  EXPECT_EQ(r->columns()[2].db_type, "DECIMAL");
}

TEST(MysqlConn, WrongPasswordIsAnError) {
  auto c = MysqlConn::open("kv:wrong@tcp(127.0.0.1:" + std::to_string(tools::testing::mariadb_port()) + ")/");
  ASSERT_FALSE(c);
  ASSERT_NE(find_db_error(c.error()), nullptr);
  EXPECT_EQ(find_db_error(c.error())->code, 1045) << c.error().what();
}
