#include "manager/plugins/vertica-source/dialect.hpp"

#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"

namespace vertica_source {

using cache_connector::common::ColumnType;

std::string BuildDSN(const std::vector<db_plugins::FieldValue>& f) {
  using db_plugins::Field;
  using db_plugins::QueryEscape;
  return fmt::format("vertica://{}:{}@{}:{}/{}", QueryEscape(Field(f, "login")), QueryEscape(Field(f, "password")),
                     Field(f, "host"), QueryEscape(Field(f, "port")), QueryEscape(Field(f, "database")));
}

std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset) {
  std::string sql = fmt::format("select * from ({}) t ", query);
  if (!order_by.empty())
    sql += fmt::format("order by {} {} ", db_plugins::QuoteIdent(order_by, '"'),
                       order == service::kSortDesc ? "desc" : "asc");
  if (limit > 0) sql += fmt::format("LIMIT {} OFFSET {} ", limit, offset);
  return sql;
}

service::Value Convert(service::Value v, const std::string& type) {
  if (v.is_null() || (type != "TIME" && type != "TIMETZ")) return v;
  if (auto t = v.get_if<service::TimeInstant>()) {
    int64_t s = ((t->seconds + t->offset) % 86400 + 86400) % 86400;
    return service::Value(fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60));
  }
  if (auto s = v.get_if<std::string>(); s && s->size() >= 8) return service::Value(s->substr(0, 8));
  return v;
}

namespace {

std::string type_name(int sql_type, const std::string& driver_type) {
  std::string lower;
  for (char c : driver_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "geometry" || lower == "geography") return lower;
  switch (sql_type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT: return "INT";
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return "FLOAT";
    case SQL_NUMERIC:
    case SQL_DECIMAL: return "NUMERIC";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME: return lower.find("tz") != std::string::npos ? "TIMETZ" : "TIME";
    case SQL_TYPE_TIMESTAMP:
      return lower.find("tz") != std::string::npos || lower.find("zone") != std::string::npos ? "TIMESTAMPTZ"
                                                                                              : "TIMESTAMP";
    case SQL_BIT: return "BOOL";
    case SQL_BINARY: return "BINARY";
    case SQL_VARBINARY: return "VARBINARY";
    case SQL_LONGVARBINARY: return "LONG VARBINARY";
    case SQL_CHAR:
    case SQL_WCHAR: return "CHAR";
    case SQL_VARCHAR:
    case SQL_WVARCHAR: return "VARCHAR";
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return "LONG VARCHAR";
    default: {
      std::string up;
      for (char c : driver_type) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return up;
    }
  }
}

}  // namespace

std::shared_ptr<const db_plugins::odbc::Dialect> MakeDialect() {
  auto d = std::make_shared<db_plugins::odbc::Dialect>();
  d->dsn = BuildDSN;
  std::string driver = cache_connector::connections::VerticaOdbcDriver();
  d->odbc = [driver](const std::string& dsn) { return cache_connector::connections::VerticaOdbc(dsn, driver); };
  d->type_name = type_name;
  d->base_type = [](const std::string& t) {
    static const std::map<std::string, ColumnType, std::less<>> m = {
        {"INT", ColumnType::Number},         {"FLOAT", ColumnType::Number},  {"NUMERIC", ColumnType::Number},
        {"TIMESTAMP", ColumnType::DateTime}, {"DATE", ColumnType::DateTime}, {"TIMESTAMPTZ", ColumnType::DateTime},
        {"BOOL", ColumnType::Boolean},
    };
    auto it = m.find(t);
    return it == m.end() ? ColumnType::Text : it->second;
  };
  d->excluded = [](const std::string& t) {
    static const std::set<std::string, std::less<>> s = {"BINARY", "VARBINARY", "LONG VARBINARY", "geometry",
                                                         "geography"};
    return s.contains(t);
  };
  d->convert = Convert;
  d->probe_sql = [](const std::string& q) { return fmt::format("select * from ({}) t where 1 = 0", q); };
  d->count_sql = [](const std::string& q) -> db_plugins::Result<std::string> {
    return fmt::format("select count(*) from ({}) t", q);
  };
  d->page_sql = [](const std::string& q, const std::string& o, service::SortOrder so, int64_t l,
                   int64_t off) -> db_plugins::Result<std::string> { return PageSql(q, o, so, l, off); };
  d->load_sql = [](const std::string& q) { return fmt::format("select * from ({}) t ", q); };
  d->convert_pages = true;
  return d;
}

}  // namespace vertica_source
