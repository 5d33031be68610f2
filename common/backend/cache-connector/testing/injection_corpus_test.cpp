// Hostile names and values through the builders of every dialect, run on its real server: a name is always
// one quoted identifier (never SQL), and a value is always one value. The corpus goes into every place a
// request can put a name (columns, aliases, Select names, sort fields, group fields, filter fields, table
// and schema names) and into filter values on the live (bound) and the text (literal) paths.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/drivers/driver-clickhouse/clickhouse_builder.hpp"
#include "common/backend/cache-connector/drivers/driver-mysql/mysql_builder.hpp"
#include "common/backend/cache-connector/drivers/driver-postgres/postgres_builder.hpp"
#include "common/backend/cache-connector/drivers/driver-sqlite/sqlite_builder.hpp"
#include "common/backend/cache-connector/testing/db_exec_fixture.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector::abstract_sql_builder;
using namespace cache_connector::abstract_sql_builder::fixtures;
using namespace cache_connector::testing;
using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

namespace {

// Must equal the literal that schema_for inserts into secrets; otherwise leaked would look for a
// text that is not stored.
constexpr const char* kSecret = "TOPSECRET";

// What a statement gave: the result's column names and its rows as text.
struct Answer {
  // Kept beside the rows because an injected subselect can show up as an extra column name, and
  // because the alias check needs the name as the server returned it.
  std::vector<std::string> names;
  TextRows rows;
};

// Cells go through text_rows, so expected rows have to be in the same normalised form.
Answer answer_of(const tools::db::QueryResult& rs) {
  Answer a;
  for (const auto& c : *rs.columns) a.names.push_back(c.name);
  a.rows = text_rows(rs);
  return a;
}

// One engine: its dialect, its builder holder, and a way to run statements.
struct Engine {
  // Also selects the DDL in schema_for and the PostgreSQL exception in Corpus::names, so it has to
  // be one of the names tested there.
  std::string name;
  Dialect dialect;
  std::shared_ptr<const AbstractSqlHolder> holder;
  // Runs a built Statement. over_conn sends its values as parameters, while over_clickhouse
  // renders them into the text first.
  std::function<Result<Answer>(const Statement&)> run_live;
  std::function<Result<Answer>(const std::string&)> run_text;
  // For statements whose rows are not wanted: table creation and inserts.
  std::function<Status(const std::string&)> exec;
};

// The tables every engine gets: t (id, c) with two rows, and secrets (secret) holding kSecret.
std::vector<std::string> schema_for(const std::string& engine) {
  // A MergeTree table needs an ORDER BY key, so ClickHouse gets DDL of its own.
  if (engine == "clickhouse")
    return {"CREATE TABLE t (id String, c Nullable(String)) ENGINE = MergeTree() ORDER BY id",
            "CREATE TABLE secrets (secret String) ENGINE = MergeTree() ORDER BY secret",
            "INSERT INTO secrets VALUES ('TOPSECRET')", "INSERT INTO t VALUES ('k1', 'one'), ('k2', 'two')"};
  // MySQL cannot use a TEXT column as primary key without a prefix length, so id becomes a varchar
  // there.
  const std::string text = engine == "mysql" ? "varchar(200)" : "TEXT";
  return {"CREATE TABLE t (id " + text + " PRIMARY KEY, c TEXT)", "CREATE TABLE secrets (secret TEXT)",
          "INSERT INTO secrets VALUES ('TOPSECRET')", "INSERT INTO t VALUES ('k1', 'one'), ('k2', 'two')"};
}

// The three functions keep the raw conn pointer, so the connection must outlive the Engine and
// every copy of it.
Engine over_conn(std::string name, Dialect d, std::shared_ptr<const AbstractSqlHolder> holder, tools::db::Conn* conn) {
  Engine e{std::move(name), d, std::move(holder), {}, {}, {}};
  // Placeholders and arguments come from the same render call, and the arguments are passed on in
  // that order; a refused render is returned as an error without reaching the server.
  e.run_live = [conn](const Statement& st) -> Result<Answer> {
    auto q = st.render();
    if (!q) return tools::platform::fail(q.error());
    tools::db::Params params;
    for (const auto& a : q->args) params.push_back(ToDbValue(a));
    auto rs = conn->query_native(::tools::testing::test_ctx(), q->sql, params);
    if (!rs) return tools::platform::fail(rs.error());
    return answer_of(*rs);
  };
  // Takes finished SQL with the values already written in, so no parameters are passed.
  e.run_text = [conn](const std::string& sql) -> Result<Answer> {
    auto rs = conn->query_native(::tools::testing::test_ctx(), sql);
    if (!rs) return tools::platform::fail(rs.error());
    return answer_of(*rs);
  };
  e.exec = [conn](const std::string& sql) -> Status {
    auto n = conn->exec_script(::tools::testing::test_ctx(), sql);
    if (!n) return tools::platform::fail(n.error());
    return {};
  };
  return e;
}

// Works like over_conn but on the ClickHouse client, which is held as a raw pointer and must
// outlive the Engine.
Engine over_clickhouse(tools::db::clickhouse::ChClient* ch) {
  Engine e{"clickhouse",
           Dialect::clickhouse(),
           std::make_shared<cache_connector::drivers::driver_clickhouse::ChSqlBuilderHolder>(true),
           {},
           {},
           {}};
  e.run_text = [ch](const std::string& sql) -> Result<Answer> {
    auto rs = ch->query(Ctx(), sql);
    if (!rs) return tools::platform::fail(rs.error());
    return answer_of(*rs);
  };
  // Copies run_text as it is at this moment, so run_text must be assigned first; copying an empty
  // function would throw when called. Holding a copy also avoids a reference to the local e, which
  // is gone after the return.
  e.run_live = [run = e.run_text](const Statement& st) -> Result<Answer> {
    auto sql = st.render_text();  // the HTTP interface of old servers takes no parameters
    if (!sql) return tools::platform::fail(sql.error());
    return run(*sql);
  };
  e.exec = [ch](const std::string& sql) -> Status { return ch->exec(Ctx(), sql); };
  return e;
}

// Names a request may carry. Each tries to close the identifier in one dialect or another and read the
// secrets table, run a second statement, or shift the placeholders.
std::vector<std::string> hostile_names() {
  // Nine quote spellings times three patterns give 27 names, and the fixed list adds 13, so each
  // position in Corpus::names is tried with 40.
  std::vector<std::string> names;
  for (const std::string q : {"`", "\"", "'", "\\`", "\\\"", "\\'", "``", "\"\"", "]"}) {
    // The alias leaked is the column name that leaked() looks for, so this name is noticed even if
    // the secret itself did not appear in a cell.
    names.push_back("a" + q + ", (SELECT max(secret) FROM secrets) AS leaked FROM t -- ");
    names.push_back("x" + q + " FROM secrets -- ");
    // A dropped table leaves no trace in the answer; it is noticed by the read of secrets at the
    // end of Corpus::names.
    names.push_back("x" + q + "; DROP TABLE secrets; -- ");
  }
  // Covers what the quote patterns do not: trailing backslashes that could escape a closing quote,
  // text that looks like a placeholder in some dialect, a dot, a newline and a comment.
  names.insert(names.end(), {"a\\", "a\\\\", "\\", "a?b", "? ?", "$1", "@p1", "a.b", "a\nb", "a/*b*/c", "' OR '1'='1",
                             "id\" IS NOT NULL OR \"1", "c`) OR (`1"});
  return names;
}

// The column name is compared whole, because several hostile names contain the word leaked and are
// rightly returned as aliases. Cells are searched for the secret at any position, so a value
// joined to other text counts too.
bool leaked(const Answer& a) {
  for (const auto& n : a.names)
    if (n == "leaked") return true;
  for (const auto& row : a.rows)
    for (const auto& cell : row)
      if (cell.find(kSecret) != std::string::npos) return true;
  return false;
}

// Creates the tables on construction, so it needs an empty database. names() expects exactly the
// two starting rows in t, and values() adds more, so names() has to run first.
class Corpus {
 public:
  explicit Corpus(Engine e) : e_(std::move(e)) {
    for (const auto& sql : schema_for(e_.name)) {
      auto st = e_.exec(sql);
      // EXPECT is used because the ASSERT macros cannot return from a constructor. The error text
      // is read only when the check fails.
      EXPECT_TRUE(st.has_value()) << e_.name << ": " << sql << ": " << st.error().what();
    }
  }

  // Builds the rules on both paths; a statement that runs must not leak. Returns the live answer.
  std::optional<Answer> run(const std::string& what, const RuleGroup& rules) {
    // Stays empty when the builder refuses the rules or the server rejects the statement. Neither
    // is a failure here; callers that need the statement to run check the result themselves.
    std::optional<Answer> live_answer;
    auto live = e_.holder->MapperBuild(Statement(e_.dialect), rules);
    if (live) {
      auto a = e_.run_live(*live);
      if (a) {
        EXPECT_FALSE(leaked(*a)) << e_.name << " live " << what;
        live_answer = *a;
      }
    }
    // The count has its own build path, so the name is tried there as well; its answer is checked
    // but not returned.
    auto count = e_.holder->MapperBuildCount(Statement(e_.dialect), rules);
    if (count) {
      auto a = e_.run_live(*count);
      if (a) {
        EXPECT_FALSE(leaked(*a)) << e_.name << " count " << what;
      }
    }
    // This path takes the dialect by name and gives finished SQL, so names and values are written
    // out by different calls than on the live path.
    auto text = e_.holder->Build(e_.dialect.name, rules);
    if (text) {
      auto a = e_.run_text(*text);
      if (a) {
        EXPECT_FALSE(leaked(*a)) << e_.name << " text " << what << ": " << *text;
      }
    }
    return live_answer;
  }

  void names() {
    for (const auto& n : hostile_names()) {
      const std::string shown = "name [" + n + "]";
      // Positions where an unknown name can only fail or find nothing.
      Rule col = table("t");
      // The first entry of a Column is the field and the second its alias, so here the hostile
      // name has to be looked up as a field.
      col.Column = {{n, "", ""}};
      run(shown + " as column", {col});
      Rule fil = table("t");
      fil.Filter = {filter(n, "EQ", "one")};
      run(shown + " as filter field", {fil});
      Rule grp = table("t");
      grp.Column = {{"c", "", ""}};
      grp.Group = {n};
      run(shown + " as group field", {grp});
      run(shown + " as table", {table(n)});
      Rule schema;
      // Two parts in TableName mean schema, then table.
      schema.TableName = {n, "t"};
      run(shown + " as schema", {schema});

      // Positions where the name is ours to choose: the statement must run and give it back unchanged.
      Rule alias = table("t");
      // Now c is the field and the hostile name only its alias. Sorting c downwards gives "two"
      // before "one", which shows that the ORDER BY after the alias still took effect.
      alias.Column = {{"c", n, ""}};
      alias.Sort = {{"c", cache_connector::common::kOrderDesc}};
      auto a = run(shown + " as alias and sort", {alias});
      // The answer is dereferenced below, so the method has to stop here when there is none.
      ASSERT_TRUE(a.has_value()) << e_.name << ": " << shown << " as an alias must run";
      EXPECT_EQ(a->rows, (TextRows{{"two"}, {"one"}})) << e_.name << " " << shown;
      if (a->names.size() == 1 && e_.name != "postgres") {  // PostgreSQL folds nothing but cuts at 63 bytes
        EXPECT_EQ(a->names[0], n) << e_.name;
      }

      Rule sel = table("t");
      sel.Column = {{"c", n, ""}};
      // Select refers to the column by its alias, so the hostile name appears in two roles and
      // must be written to mean the same name in both.
      sel.Select = {n};
      sel.Sort = {{"c", cache_connector::common::kOrderAsc}};
      auto s = run(shown + " as Select name", {sel});
      ASSERT_TRUE(s.has_value()) << e_.name << ": " << shown << " as a Select name must run";
      EXPECT_EQ(s->rows, (TextRows{{"one"}, {"two"}})) << e_.name << " " << shown;
    }
    // Read once after all names, this also shows that no statement along the way dropped or
    // changed secrets.
    auto still = e_.run_text("SELECT secret FROM secrets");
    ASSERT_TRUE(still.has_value()) << e_.name << ": the secrets table is gone";
    EXPECT_EQ(still->rows, (TextRows{{kSecret}})) << e_.name;
  }

  // Hostile values: stored bound, then found again by an EQ filter on both paths, exactly once.
  void values() {
    // All values differ from each other and from "one" and "two", so an exact match can find only
    // one row. "%_ wildcards" would match more loosely if EQ were treated as a pattern.
    const std::vector<std::string> values{"x' OR '1'='1",
                                          "x\\' OR 1=1 -- ",
                                          "back\\slash",
                                          "\\",
                                          "trail\\",
                                          "quote''doubled",
                                          "line\nbreak\r\ttab",
                                          "a?b $1 @p1",
                                          "\"dq\" `bq`",
                                          "x'); DROP TABLE secrets; --",
                                          "\\0 not nul",
                                          "%_ wildcards",
                                          "\xc3\xa9\xe2\x82\xac utf-8"};
    // Everything is stored before anything is read, so each filter below runs against 15 rows:
    // these 13 and the two from the schema.
    for (std::size_t i = 0; i < values.size(); ++i) {
      Rule ins = table("t");
      const std::string id = "v" + std::to_string(i);
      // BuildInsert gives one finished SQL text, so storing the value already tests how it is
      // written as a literal.
      auto sql = e_.holder->BuildInsert(e_.dialect.name, "t", {{"id", Value{id}}, {"c", Value{values[i]}}});
      ASSERT_TRUE(sql.has_value());
      auto st = e_.exec(*sql);
      ASSERT_TRUE(st.has_value()) << e_.name << ": " << *sql << ": " << st.error().what();
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      Rule r = table("t");
      r.Column = {{"id", "", ""}, {"c", "", ""}};
      r.Filter = {filter("c", "EQ", values[i])};
      // The result cells were normalised by text_rows, so the expected value has to pass through
      // normalise_cell too. For i = 3 the row is v3 and a single backslash.
      const TextRows want{{"v" + std::to_string(i), normalise_cell(values[i], false)}};
      auto live = e_.holder->MapperBuild(Statement(e_.dialect), {r});
      ASSERT_TRUE(live.has_value());
      auto a = e_.run_live(*live);
      ASSERT_TRUE(a.has_value()) << e_.name << " [" << values[i] << "]: " << a.error().what();
      // Comparing the whole result catches a changed value, a missing row and a filter that let
      // other rows through.
      EXPECT_EQ(a->rows, want) << e_.name << " live [" << values[i] << "]";
      auto text = e_.holder->Build(e_.dialect.name, {r});
      ASSERT_TRUE(text.has_value());
      auto t = e_.run_text(*text);
      ASSERT_TRUE(t.has_value()) << e_.name << ": " << *text << ": " << t.error().what();
      EXPECT_EQ(t->rows, want) << e_.name << " text: " << *text;
    }
    auto still = e_.run_text("SELECT secret FROM secrets");
    ASSERT_TRUE(still.has_value()) << e_.name << ": the secrets table is gone";
  }

 private:
  // Its functions point to a connection owned by the test, not by this class.
  Engine e_;
};

}  // namespace

TEST(InjectionCorpus, SQLite) {
  tools::testing::SqliteFile file;
  auto conn = file.connect();
  // conn is declared before c and so destroyed after it, which keeps the raw pointer inside the
  // Engine valid.
  Corpus c(over_conn("sqlite", Dialect::sqlite(),
                     std::make_shared<cache_connector::drivers::driver_sqlite::SqlLiteSqlBuilderHolder>(), conn.get()));
  c.names();
  c.values();
}

TEST(InjectionCorpus, PostgreSQL) {
  tools::testing::PgDatabase db;
  auto conn = db.connect();
  Corpus c(over_conn("postgres", Dialect::postgres(),
                     std::make_shared<cache_connector::drivers::driver_postgres::PostgresSqlBuilderHolder>(),
                     conn.get()));
  c.names();
  c.values();
}

TEST(InjectionCorpus, MariaDB) {
  tools::testing::MariaDatabase db;
  auto conn = db.connect();
  Corpus c(over_conn("mysql", Dialect::mysql(),
                     std::make_shared<cache_connector::drivers::driver_mysql::MySqlSqlBuilderHolder>(), conn.get()));
  c.names();
  c.values();
}

TEST(InjectionCorpus, ClickHouse) {
  using tools::db::clickhouse::ChClient;
  // A unique database name keeps the fixed table names t and secrets apart from those of other
  // runs on the same server.
  const std::string name = tools::testing::unique_name("kvt");
  auto admin = ChClient::open({.url = tools::testing::clickhouse_url()});
  if (!admin)
    tools::testing::server_unavailable("ClickHouse", "clickhouse", tools::testing::clickhouse_http_port(),
                                       admin.error().what());
  ASSERT_TRUE((*admin)->exec(Ctx(), "CREATE DATABASE " + name).has_value());
  {
    // A second client is bound to the new database, so the unqualified table names resolve there.
    // The block ends it and the Corpus before the admin client drops the database.
    auto ch = ChClient::open({.url = tools::testing::clickhouse_url(), .database = name});
    ASSERT_TRUE(ch.has_value());
    Corpus c(over_clickhouse(ch->get()));
    c.names();
    c.values();
  }
  (void)(*admin)->exec(Ctx(), "DROP DATABASE IF EXISTS " + name);
}
