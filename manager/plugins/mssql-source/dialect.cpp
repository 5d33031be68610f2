/*
 * Wraps a user's query as a derived table to build the SQL Server statements that probe its
 * columns, count, page and load it. SQL Server refuses a plain ORDER BY inside a derived table, so
 * the clause is first found by pattern matching and lifted out by takeOutOrderBy. Paging and
 * loading put it back on the outer SELECT, while probing and counting drop it. MakeDialect bundles
 * these functions with the connection string and the type rules for the generic ODBC code.
 */
#include "manager/plugins/mssql-source/dialect.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"

namespace mssql_source {

using cache_connector::common::ColumnType;

namespace {

const RE2& repeat_re() {
  static const RE2 re("(?i)(order by).*(?i)(order by)");
  return re;
}
const RE2& clause_re() {
  // The groups are the keyword with the blanks before it, the sort text and the direction. The
  // second is greedy: in "ORDER BY name desc" it takes "name desc" whole and the third stays
  // empty. Only when a character outside its set comes between, as a line break does, is the
  // direction caught by the third.
  static const RE2 re(
      "(?i)([ \\t\\n\\r]*order[ \\t\\n\\r]*by)([ \\t\\n\\r]*[A-Za-z0-9_ \"']*)"
      "([ \\t\\n\\r]*asc|[ \\t\\n\\r]*desc|)");
  return re;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string strip_all(std::string q) {
  for (;;) {
    auto t = takeOutOrderBy(q);
    q = t.rest;
    // Each pass that finds a sort text shortens the query by at least that clause, so the loop
    // ends.
    if (t.sort.empty()) return q;
  }
}

std::string sort_clause(const TakenOut& t) {
  // A direction that was taken along in the sort text is not repeated, since the order is then
  // ascending. The blank at the end lets PageSql append OFFSET directly.
  return "ORDER BY " + t.sort + (t.order == service::kSortDesc ? " desc" : "") + " ";
}

}  // namespace

std::string BuildDSN(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  using db_plugins::QueryEscape;
  // Login, password, port and database are escaped so that characters such as "@", ":" or "/" in
  // them cannot be taken for the URL's own separators.
  return fmt::format("sqlserver://{}:{}@{}:{}?database={}", QueryEscape(Field(f, "login")),
                     QueryEscape(Field(f, "password")), Field(f, "host"), QueryEscape(Field(f, "port")),
                     QueryEscape(Field(f, "database")));
}

db_plugins::Status noMoreOneOrderByCheck(const std::string& query) {
  // Called for paging and counting; ProbeSql and LoadSql do not make this check.
  if (RE2::PartialMatch(query, repeat_re())) return tools::platform::fail(kTooManyOrderBy);
  return {};
}

TakenOut takeOutOrderBy(const std::string& query) {
  std::string g1, g2, g3;
  if (!RE2::PartialMatch(query, clause_re(), &g1, &g2, &g3)) return {query, "", service::kSortAsc};
  TakenOut t;
  t.order = lower(trim(g3)) == "desc" ? service::kSortDesc : service::kSortAsc;
  // The groups are adjacent, so joined they are exactly the matched text. "SELECT a FROM t ORDER
  // BY a" gives " ORDER BY a", and the rest is "SELECT a FROM t".
  std::string m = g1 + g2 + g3;
  // Cut at every occurrence of the clause and keep the first two pieces.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = query.find(m, start);
    if (at == std::string::npos) {
      pieces.push_back(query.substr(start));
      break;
    }
    pieces.push_back(query.substr(start, at - start));
    start = at + m.size();
  }
  t.rest = pieces[0] + (pieces.size() > 1 ? pieces[1] : "");
  t.sort = trim(g2);
  return t;
}

std::string ProbeSql(const std::string& query) {
  // The condition is never true, so the server describes the columns without returning rows.
  return fmt::format("SELECT * FROM ({}) t  WHERE 1 = 0", strip_all(query));
}

db_plugins::Result<std::string> PageSql(const std::string& query, const std::string& order_by, service::SortOrder order,
                                        int64_t limit, int64_t offset) {
  KV_CHECK(noMoreOneOrderByCheck(query));
  auto t = takeOutOrderBy(query);
  std::string sql = fmt::format("SELECT * FROM ({}) t ", t.rest);
  // A negative limit means no limit: with -1 and offset 0 the statement gets neither OFFSET nor
  // FETCH.
  bool paged = limit >= 0 || offset > 0;
  // The caller's column wins over the query's own sort, which is then dropped.
  if (!order_by.empty()) {
    sql += "ORDER BY [";
    for (char c : order_by) {
      sql += c;
      // A closing bracket is doubled so that it does not end the quoted name: a]b becomes [a]]b].
      if (c == ']') sql += ']';
    }
    sql += "]";
    sql += order == service::kSortDesc ? " desc " : " ";
  } else if (!t.sort.empty()) {
    sql += sort_clause(t);
  } else if (paged) {
    // OFFSET and FETCH are valid only after an ORDER BY; this one satisfies the syntax without
    // asking for a particular order.
    sql += "ORDER BY (SELECT NULL) ";
  }
  if (offset > 0) sql += fmt::format("OFFSET {} ROWS ", offset);
  if (limit >= 0) {
    // FETCH needs an OFFSET before it, even for the first page: limit 10 gives "OFFSET 0 ROW FETCH
    // NEXT 10 ROWS ONLY".
    if (offset <= 0) sql += "OFFSET 0 ROW ";
    sql += fmt::format("FETCH NEXT {} ROWS ONLY", limit);
  }
  return sql;
}

std::string LoadSql(const std::string& query) {
  auto t = takeOutOrderBy(query);
  std::string sql = fmt::format("SELECT * FROM ({}) t ", t.rest);
  if (!t.sort.empty()) sql += sort_clause(t);
  return sql;
}

std::shared_ptr<const db_plugins::odbc::Dialect> MakeDialect() {
  auto d = std::make_shared<db_plugins::odbc::Dialect>();
  d->dsn = BuildDSN;
  std::string driver = cache_connector::connections::MssqlOdbcDriver();
  d->odbc = [driver](const std::string& dsn) { return cache_connector::connections::SqlServerOdbc(dsn, driver); };
  // Upper case because the tables and comparisons below hold upper-case names; a driver's
  // "decimal" would otherwise be treated as text.
  d->type_name = [](int, const std::string& driver_type) {
    std::string up;
    for (char c : driver_type) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  };
  d->base_type = [](const std::string& t) {
    static const std::map<std::string, ColumnType, std::less<>> m = {
        {"DECIMAL", ColumnType::Number},     {"SMALLINT", ColumnType::Number},
        {"INT", ColumnType::Number},         {"TINYINT", ColumnType::Number},
        {"BIGINT", ColumnType::Number},      {"MONEY", ColumnType::Number},
        {"SMALLMONEY", ColumnType::Number},  {"FLOAT", ColumnType::Number},
        {"REAL", ColumnType::Number},        {"DATETIME", ColumnType::DateTime},
        {"DATE", ColumnType::DateTime},      {"DATETIMEOFFSET", ColumnType::DateTime},
        {"DATETIME2", ColumnType::DateTime}, {"SMALLDATETIME", ColumnType::DateTime},
        {"BIT", ColumnType::Boolean},
    };
    auto it = m.find(t);
    return it == m.end() ? ColumnType::Text : it->second;
  };
  d->excluded = [](const std::string& t) {
    static const std::set<std::string, std::less<>> s = {"BINARY", "VARBINARY", "IMAGE"};
    return s.contains(t);
  };
  d->convert = [](service::Value v, const std::string& t) {
    // Only exact numerics that arrive as text are turned into floats; nulls, other types and
    // values that are not strings pass unchanged.
    if (v.is_null() || (t != "MONEY" && t != "SMALLMONEY" && t != "DECIMAL")) return v;
    if (auto s = v.get_if<std::string>()) return service::Value(db_plugins::DecimalToFloat(*s));
    return v;
  };
  d->probe_sql = ProbeSql;
  d->count_sql = [](const std::string& q) -> db_plugins::Result<std::string> {
    KV_CHECK(noMoreOneOrderByCheck(q));
    return fmt::format("SELECT count(*) FROM ({}) t ", strip_all(q));
  };
  d->page_sql = PageSql;
  d->load_sql = LoadSql;
  d->convert_pages = false;
  return d;
}

}  // namespace mssql_source
