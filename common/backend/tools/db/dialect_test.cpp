/*
 * Pins down placeholder translation and identifier quoting as plain text in and text out, with no
 * database involved.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/db/dialect.hpp"

using namespace tools::db;

TEST(Dialect, PlaceholdersOutsideQuotesAndComments) {
  struct Case {
    Dialect d;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {Dialect::Postgres, "SELECT * FROM t WHERE a = ? AND b IN (?, ?)",
       "SELECT * FROM t WHERE a = $1 AND b IN ($2, $3)"},
      {Dialect::Postgres, "SELECT '?', \"?\", ? -- ?\n, ? /* ? */", "SELECT '?', \"?\", $1 -- ?\n, $2 /* ? */"},
      {Dialect::Postgres, "SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {Dialect::Postgres, "SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1"},
      {Dialect::Postgres, "SELECT $$ ? $$, $tag$ ? $tag$, ?", "SELECT $$ ? $$, $tag$ ? $tag$, $1"},
      {Dialect::Postgres, "SELECT data ?? 'key' FROM t WHERE id = ?", "SELECT data ? 'key' FROM t WHERE id = $1"},
      {Dialect::Postgres, "SELECT $1", "SELECT $1"},
      {Dialect::Mysql, "SELECT 'a\\'?', `?`, ? # ?\n", "SELECT 'a\\'?', `?`, ? # ?\n"},
      {Dialect::Sqlite,
       "SELECT ?, '?"
       "?', ??",
       "SELECT ?, '?"
       "?', ?"},
  };
  // The input is printed on failure, since the loop alone would not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(translate_placeholders(c.d, c.in), c.out) << c.in;
  EXPECT_EQ(count_placeholders("a = ? AND b = '?' AND c = ?"), 2u);
}

TEST(Dialect, QuotesIdentifiersByTheDialectRule) {
  EXPECT_EQ(quote_ident(Dialect::Postgres, "users"), "\"users\"");
  EXPECT_EQ(quote_ident(Dialect::Postgres, "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_ident(Dialect::Postgres, "public.users"), "\"public\".\"users\"");
  // MySQL doubles the backtick, where the other two dialects double the double quote.
  EXPECT_EQ(quote_ident(Dialect::Mysql, "a`b"), "`a``b`");
  EXPECT_EQ(quote_ident(Dialect::Sqlite, "x"), "\"x\"");
}
