/*
 * Checks the query builders by the SQL text and bound parameters they render, with no database
 * behind them. Conditions are rendered per dialect where the text differs, and text and parameters
 * are compared separately, so a value written into the statement instead of being bound would show
 * up.
 */
#include <gtest/gtest.h>

#include "common/backend/db-connector/query_functions.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

using namespace db_connector;
using tools::db::Dialect;
using tools::db::Value;

namespace {
std::string where_of(const Query& q, Dialect d = Dialect::Postgres) { return q.where_sql(d).text; }
tools::db::Params params_of(const Query& q, Dialect d = Dialect::Postgres) { return q.where_sql(d).params; }
}  // namespace

TEST(OrderBy, PlainColumnsOnlyElseCreateDateDesc) {
  struct Case {
    const char* field;
    const char* dir;
    const char* want;
  };
  // A refused field or direction drops both: name with up gives create_date DESC, not name. One
  // table qualifier is accepted (u.login), two are not (a.b.c), and an accepted direction keeps
  // the case it was given in.
  const Case cases[] = {
      {"", "ASC", "create_date DESC"},
      {"name", "", "name"},
      {"name", "asc", "name asc"},
      {"u.login", "DESC", "u.login DESC"},
      {"name", "dEsC", "name dEsC"},
      {"name desc", "", "create_date DESC"},
      {"lower(name)", "ASC", "create_date DESC"},
      {"name;drop table users", "", "create_date DESC"},
      {"a.b.c", "ASC", "create_date DESC"},
      {"name", "ASC; DROP TABLE users", "create_date DESC"},
      {"name", "up", "create_date DESC"},
      {"имя", "ASC", "create_date DESC"},
  };
  for (const auto& c : cases) {
    Query q = OrderBy(Query("users"), c.field, c.dir);
    ASSERT_EQ(q.orders().size(), 1u) << c.field;
    EXPECT_EQ(q.orders()[0], c.want) << c.field << " / " << c.dir;
  }
  EXPECT_EQ(OrderBy(Query("users"), "name", "").to_sql(Dialect::Sqlite).text, "SELECT * FROM users ORDER BY name");
}

// A request's ordering column must be a listed one; any other text is the client's 400, never SQL.
TEST(OrderByColumn, ListedColumnsOnlyElseValidationError) {
  const std::vector<std::string_view> columns{"id", "name", "create_date"};
  struct Case {
    const char* field;
    const char* dir;
    const char* want;       // the ORDER BY item, or the field whose error is answered
    const char* condition;  // of the error
  };
  // The field is looked at first: an empty one gives the default even with the direction sideways.
  // Matching is exact, so Name and role.id are refused although name and id are listed. A bad
  // direction is reported under order_direction with its own choices.
  const Case cases[] = {
      {"", "", "create_date DESC", nullptr},
      {"", "sideways", "create_date DESC", nullptr},
      {"name", "", "name", nullptr},
      {"id", "desc", "id desc", nullptr},
      {"'", "", "order_by", "id name create_date"},
      {"role.id", "ASC", "order_by", "id name create_date"},
      {"Name", "", "order_by", "id name create_date"},
      {"name;drop table users", "", "order_by", "id name create_date"},
      {"owner_id", "", "order_by", "id name create_date"},
      {"name", "ASC; DROP TABLE users", "order_direction", "ASC DESC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " / " + c.dir);
    auto q = OrderByColumn(Query("users"), c.field, c.dir, columns);
    // A null condition marks a row that must succeed; want is then the ordering, otherwise the
    // field at fault.
    if (!c.condition) {
      ASSERT_TRUE(q) << q.error().what();
      EXPECT_EQ(q->orders(), std::vector<std::string>{c.want});
      continue;
    }
    ASSERT_FALSE(q);
    // find looks for the typed error within the returned one; the null check has to stop the test
    // before e is read.
    const auto* e = q.error().find<tools::server_errors::ServiceError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->HttpCode, 400);
    EXPECT_EQ(e->Message, "validation error");
    EXPECT_EQ(e->Errors[c.want]["key"], "oneof");
    EXPECT_EQ(e->Errors[c.want]["condition"], c.condition);
  }
}

TEST(ILikeByKey, EscapesLowerCasesAndBinds) {
  Query q = ILikeByKey(Query("t"), "name", "50%_A");
  EXPECT_EQ(where_of(q), "LOWER(name) LIKE ? ESCAPE ?");
  // 50%_A becomes 50%_a, then 50\%\_a, and then gains the outer wildcards. The escape character is
  // bound as well, so one condition takes two parameters.
  EXPECT_EQ(params_of(q), (tools::db::Params{Value("%50\\%\\_a%"), Value("\\")}));
  EXPECT_TRUE(ILikeByKey(Query("t"), "name", "").conditions().empty()) << "empty value: unchanged";
  // A backslash of the value is a literal too (it would otherwise escape the next character).
  EXPECT_EQ(params_of(ILikeByKey(Query("t"), "name", "a\\"))[0], Value("%a\\\\%"));
  // Lower-casing has to reach beyond ASCII, and ß stays one character.
  EXPECT_EQ(params_of(ILikeByKey(Query("t"), "name", "ÀÉÎ Straße ДОМ"))[0], Value("%àéî straße дом%"));
  Query two = ILikeByKey(ILikeByKey(Query("t"), "a", "x"), "b", "y");
  EXPECT_EQ(where_of(two), "LOWER(a) LIKE ? ESCAPE ? AND LOWER(b) LIKE ? ESCAPE ?");
}

TEST(InByKey, AbsentEmptyAndListsPerDialect) {
  std::optional<std::vector<uint64_t>> absent;
  EXPECT_TRUE(InByKey(Query("t"), "id", absent).conditions().empty());
  EXPECT_TRUE(InByKey(Query("t"), "id", static_cast<const std::vector<uint64_t>*>(nullptr)).conditions().empty());

  std::vector<uint64_t> empty;
  // An empty list must not act like an absent one, which would let every row through. IN (NULL) is
  // true for no row and stays valid SQL in MySQL, where IN () is not; Postgres compares with an
  // empty array instead.
  Query none = InByKey(Query("t"), "id", &empty);
  EXPECT_EQ(where_of(none, Dialect::Mysql), "id IN (NULL)");
  EXPECT_EQ(where_of(none, Dialect::Postgres), "id = ANY(?)");
  EXPECT_EQ(params_of(none, Dialect::Postgres), (tools::db::Params{Value("{}")}));

  std::vector<uint64_t> ids{3, 1, 2};
  Query some = InByKey(Query("t"), "id", std::optional(ids));
  EXPECT_EQ(where_of(some, Dialect::Sqlite), "id IN (?,?,?)");
  EXPECT_EQ(params_of(some, Dialect::Sqlite), (tools::db::Params{uint64_t(3), uint64_t(1), uint64_t(2)}));
  // Postgres binds the whole list as one array literal, so the statement text is the same for
  // three values as for none.
  EXPECT_EQ(where_of(some, Dialect::Postgres), "id = ANY(?)");
  EXPECT_EQ(params_of(some, Dialect::Postgres), (tools::db::Params{Value("{3,1,2}")}));
  // Quotes and backslashes are escaped inside the quoted element; a null is the bare word NULL,
  // since in quotes it would be ordinary text.
  EXPECT_EQ(pg_array_literal({Value("a\"b"), Value("c\\"), Value()}), "{\"a\\\"b\",\"c\\\\\",NULL}");
  // The generic form: a list argument expands in place.
  Query gen = Query("t").where("kind = ? AND id IN (?)", {Arg("x"), Arg(std::vector<int>{7, 8})});
  // Rendered for Postgres too, yet as IN (?,?): the ANY form comes from InByKey, not from list
  // arguments in general.
  EXPECT_EQ(where_of(gen), "kind = ? AND id IN (?,?)");
}

TEST(SearchByKeys, OneParenthesisedOrGroup) {
  Query base("t");
  Query q = Query("t").where("owner_id = ?", {5});
  Query s = SearchByKeys(base, q, "Ab", {"name", "description"});
  // AND binds tighter than OR, so without the parentheses a match on description would bring in
  // rows of other owners.
  EXPECT_EQ(where_of(s), "owner_id = ? AND (LOWER(name) LIKE ? ESCAPE ? OR LOWER(description) LIKE ? ESCAPE ?)");
  EXPECT_EQ(params_of(s), (tools::db::Params{5, "%ab%", "\\", "%ab%", "\\"}));
  EXPECT_TRUE(base.conditions().empty()) << "the base handle is not changed";
  EXPECT_EQ(where_of(SearchByKeys(base, q, "Ab", {})), "owner_id = ?");
  EXPECT_EQ(where_of(SearchByKeys(base, q, "", {"name"})), "owner_id = ?");
  EXPECT_EQ(SearchByKeys(base, static_cast<const Query*>(nullptr), "Ab", {"name"}), std::nullopt);
  // Lower-case first, then escape.
  EXPECT_EQ(params_of(SearchByKeys(base, Query("t"), "5%_X", {"name"}))[0], Value("%5\\%\\_x%"));
}

TEST(QueryHandle, RendersLimitOffsetAndCount) {
  Query q =
      Query("users").select("id, login").where("a = ?", {1}).or_where("b = ?", {2}).order("id").limit(10).offset(20);
  auto s = q.to_sql(Dialect::Postgres);
  EXPECT_EQ(s.text, "SELECT id, login FROM users WHERE a = ? OR b = ? ORDER BY id LIMIT ? OFFSET ?");
  // Parameters follow their placeholders: conditions first, then limit, then offset.
  EXPECT_EQ(s.params, (tools::db::Params{1, 2, int64_t(10), int64_t(20)}));
  // The count is of all matching rows, so ordering, limit and offset are left out.
  EXPECT_EQ(q.to_count_sql(Dialect::Mysql).text, "SELECT count(*) AS count FROM users WHERE a = ? OR b = ?");
  auto only_offset = Query("u").offset(5).to_sql(Dialect::Sqlite);
  EXPECT_EQ(only_offset.text, "SELECT * FROM u LIMIT ? OFFSET ?");
  // SQLite accepts OFFSET only after a LIMIT, and a negative limit there means no limit.
  EXPECT_EQ(only_offset.params[0], Value(int64_t(-1)));
  // A raw condition holding OR is kept together when more conditions follow.
  EXPECT_EQ(where_of(Query("u").where("a = 1 OR b = 2").where("c = 3")), "(a = 1 OR b = 2) AND c = 3");
}
