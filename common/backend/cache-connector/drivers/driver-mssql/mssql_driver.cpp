#include "common/backend/cache-connector/drivers/driver-mssql/mssql_driver.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/cache-connector/connections/sql-connection/sql_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_ops.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::drivers::driver_mssql {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

constexpr std::size_t kMaxValues = 2100;     // SQL Server's bound-parameter limit per statement
constexpr std::size_t kMaxRowGroups = 1000;  // row value expressions per INSERT ... VALUES

Status check_keys(const RowMap& row) {
  for (const auto& [k, _] : row)
    if (auto st = CheckName("column", k); !st) return st;
  return {};
}

bool is_byte_string_type(std::string_view t) {
  return t == "BINARY" || t == "VARBINARY" || t == "LONGVARBINARY" || t == "IMAGE";
}

bool is_decimal_type(std::string_view t) {
  return t == "DECIMAL" || t == "NUMERIC" || t == "MONEY" || t == "SMALLMONEY";
}

common::Value decimal_value(const tools::db::Value& v) {
  if (v.is_null()) return {};
  if (const auto* d = v.get_if<double>()) return *d;
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  const std::string text = v.to_text();
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size())
    StdLog(fmt::format("mssql: cannot parse decimal value \"{}\" as a number", text));
  return d;
}

}  // namespace

Rows ReadRows(const tools::db::QueryResult& rs) {
  enum class Conv { Keep, Null, Decimal };
  const auto& cols = *rs.columns;
  std::vector<Conv> conv;
  conv.reserve(cols.size());
  for (const auto& c : cols)
    conv.push_back(is_byte_string_type(c.db_type) ? Conv::Null
                   : is_decimal_type(c.db_type)   ? Conv::Decimal
                                                  : Conv::Keep);
  Rows out;
  out.reserve(std::max<std::size_t>(30, rs.rows.size()));
  for (const auto& row : rs.rows) {
    RowMap m;
    for (std::size_t i = 0; i < cols.size() && i < row.size(); ++i) {
      switch (conv[i]) {
        case Conv::Null: m[cols[i].name] = common::Value{}; break;
        case Conv::Decimal: m[cols[i].name] = decimal_value(row[i]); break;
        case Conv::Keep: m[cols[i].name] = sql_helpers::FromDbValue(row[i]); break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<Rows> Driver::read_rows(const Ctx& ctx, const std::string& query, const std::vector<common::Value>& args) {
  // The driver's connection is always an sql-connection (NewDriver, CopyWithTx over its transactions).
  auto* sql = dynamic_cast<connections::sql_connection::Connection*>(&DB());
  if (sql == nullptr) {
    if (!args.empty()) return fail("mssql: statements with values need the driver's own connection");
    return DB().RawQuery(ctx, query);
  }
  auto rs = sql->Query(ctx, query, args);
  if (!rs) return fail(rs.error());
  return ReadRows(*rs);
}

std::size_t InsertBatchRows(std::size_t columns) {
  // One value short of the limit: some clients reserve a parameter of their own.
  return std::max<std::size_t>(1, std::min(kMaxRowGroups, (kMaxValues - 1) / std::max<std::size_t>(1, columns)));
}

Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn, const std::string& odbc_driver) {
  auto cs = connections::SqlServerOdbc(dsn, odbc_driver);
  if (!cs) return fail_wrap(cs.error(), "mssql NewDriver open mapper connection failed");
  auto pool = std::make_shared<tools::db::odbc::OdbcPool>(*cs);
  {
    auto c = pool->acquire();
    if (!c) return fail_wrap(c.error(), "mssql NewDriver open mapper connection failed");
  }
  return std::make_unique<Driver>(std::make_shared<connections::sql_connection::Connection>(
      std::move(pool), abstract_sql_builder::Dialect::sqlserver()));
}

Result<std::unique_ptr<EngineHandlersInterface>> Driver::CopyWithTx(ConnectionInterface& tx) {
  return std::make_unique<Driver>(tx);
}

std::string Driver::GetAliasColumn(ColumnType type) {
  switch (type) {
    case ColumnType::Number: return "FLOAT";
    case ColumnType::DateTime: return "DATETIME";
    case ColumnType::Boolean: return "BIT";
    case ColumnType::Text: break;
  }
  return "VARCHAR(MAX)";
}

std::vector<std::string> Driver::AggregateFuncsImplemented() {
  return {"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "DISTINCT", "COUNT_DISTINCT", "MEDIAN"};
}

std::string Driver::AddOffsetLimit(const std::string& query, std::uint64_t offset, std::uint64_t limit) {
  return fmt::format("{} order by (select null) offset {} rows fetch next {} rows only", query, offset, limit);
}

Status Driver::CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) {
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    defs += fmt::format(",\n{} {}", c.Name, GetAliasColumn(c.Type));
  }
  return DB().Exec(ctx, fmt::format("create table {}\n(\nid char(36){}\n)", collection, defs));
}

Status Driver::CreateCollectionFromQuery(const Ctx& ctx, const std::string& collection, const std::string& query) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Exec(ctx, fmt::format("select * into {} from ({}) as sq", collection, query));
}

Status Driver::CreateColumn(const Ctx& ctx, const std::string& collection, const Column& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column.Name); !st) return st;
  return DB().Exec(ctx, fmt::format("ALTER TABLE {}\nADD {} {}", collection, column.Name, GetAliasColumn(column.Type)));
}

Status Driver::RenameColumn(const Ctx& ctx, const std::string& collection, const std::string& old_name,
                            const std::string& new_name) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", old_name); !st) return st;
  if (auto st = CheckName("column", new_name); !st) return st;
  return DB().Exec(ctx, fmt::format("SP_RENAME '{}.{}','{}'", collection, old_name, new_name));
}

Status Driver::RenameTable(const Ctx& ctx, const std::string& old_name, const std::string& new_name) {
  if (auto st = CheckName("collection", old_name); !st) return st;
  if (auto st = CheckName("collection", new_name); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("sp_rename '{}','{}'", old_name, new_name)); !st)
    return fail_wrap(st.error(), "RenameTable DB.Exec failed");
  return {};
}

Status Driver::DropIndex(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("DROP INDEX idx_{0}_{1} ON {0}", collection, column));
}

Status Driver::DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("ALTER TABLE {} DROP COLUMN IF EXISTS {}", collection, column)); !st)
    return fail_wrap(st.error(), "DropColumn DB.Exec failed");
  return {};
}

Status Driver::Drop(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("DROP TABLE if exists {};", collection)); !st)
    return fail_wrap(st.error(), "mssql Driver Drop MapperDrop failed");
  return {};
}

Status Driver::InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) {
  std::vector<RowMap> one{row};
  auto st = InsertMany(ctx, collection, one);
  row = std::move(one.front());
  return st;
}

Status Driver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  if (rows.empty()) return fail("rows is empty");
  if (auto st = CheckName("collection", collection); !st) return st;
  for (const auto& r : rows)
    if (auto st = check_keys(r); !st) return st;
  // The columns of the first row (keys only later rows have are not written), id first.
  std::vector<std::string> cols{"id"};
  for (const auto& [k, _] : rows.front())
    if (k != "id") cols.push_back(k);
  std::string names;
  for (const auto& c : cols) names += (names.empty() ? "" : ",") + c;
  std::string group = "(";
  for (std::size_t i = 0; i < cols.size(); ++i) group += i ? ", ?" : "?";
  group += ")";
  const std::size_t batch = InsertBatchRows(cols.size());
  for (std::size_t at = 0; at < rows.size(); at += batch) {
    const std::size_t end = std::min(rows.size(), at + batch);
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES", collection, names);
    std::vector<common::Value> values;
    values.reserve((end - at) * cols.size());
    for (std::size_t i = at; i < end; ++i) {
      rows[i].insert_or_assign("id", common::Value{sql_helpers::NewRowId()});
      sql += (i == at ? " " : ", ") + group;
      for (const auto& c : cols) {
        auto it = rows[i].find(c);
        values.push_back(it == rows[i].end() ? common::Value{} : it->second);
      }
    }
    if (auto st = DB().Exec(ctx, sql, values); !st) return st;
  }
  return {};
}

Status Driver::DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Exec(ctx, fmt::format("DELETE FROM {} WHERE id = ?", collection), {common::Value{id}});
}

Status Driver::ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Exec(ctx, fmt::format("UPDATE {} SET {} = NULL", collection, column));
}

Result<RowMap> Driver::FindOne(const Ctx& ctx, const std::string& collection, const std::string& id) {
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  if (auto st = CheckName("collection", collection); !st) return fail(st.error());
  auto rows = SafeQuery(ctx, fmt::format("SELECT TOP 1 * FROM {} WHERE id = '{}'", collection, id));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return RowMap{};
  return std::move(rows->front());
}

Status Driver::UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) {
  if (!IsUuid(id)) return fail(ErrUnableParseUuid());
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = check_keys(row); !st) return st;
  std::string sets;
  std::vector<common::Value> values;
  for (const auto& [k, v] : row) {
    sets += (sets.empty() ? "" : ", ") + k + (v.is_null() ? " = NULL" : " = ?");
    if (!v.is_null()) values.push_back(v);
  }
  values.emplace_back(id);
  return DB().Exec(ctx, fmt::format("UPDATE {} SET {} WHERE id = ?", collection, sets), values);
}

Result<Rows> Driver::SafeQuery(const Ctx& ctx, const std::string& query) {
  return read_rows(ctx, query);  // the column descriptions come with the result
}

Result<Rows> Driver::Aggregate(const Ctx& ctx, const RuleGroup& rules) {
  if (auto st = check_rule_names(ctx, rules); !st) return fail(st.error());
  auto built = holder_.MapperBuild(abstract_sql_builder::Statement(abstract_sql_builder::Dialect::sqlserver()), rules);
  if (!built) return fail(built.error());
  auto q = built->render(abstract_sql_builder::Placeholder::Question);
  if (!q) return fail(q.error());
  return read_rows(ctx, q->sql, q->args);
}

Result<std::int64_t> Driver::Count(const Ctx& ctx, const RuleGroup& rules) {
  if (auto st = check_rule_names(ctx, rules); !st) return fail(st.error());
  auto built =
      holder_.MapperBuildCount(abstract_sql_builder::Statement(abstract_sql_builder::Dialect::sqlserver()), rules);
  if (!built) return fail(built.error());
  auto q = built->render(abstract_sql_builder::Placeholder::Question);
  if (!q) return fail(q.error());
  auto rows = read_rows(ctx, q->sql, q->args);
  if (!rows) return fail(rows.error());
  return connections::ScanCount(*rows);
}

Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const Ctx& ctx,
                                                                              const common::RequestParams& params) {
  auto count = DB().RawQuery(ctx, "SELECT COUNT(*)\nFROM information_schema.tables t");
  if (!count) return fail(count.error());
  auto total = connections::ScanCount(*count);
  if (!total) return fail(total.error());
  auto rows = DB().RawQuery(
      ctx,
      fmt::format("SELECT f.table_schema, f.table_name, f.column_name, f.data_type\nFROM information_schema.columns "
                  "f\nJOIN ( SELECT t.table_schema, t.table_name\nFROM information_schema.tables t\nORDER BY "
                  "t.table_schema, t.table_name\nOFFSET {} ROWS FETCH NEXT {} ROWS ONLY\n) t ON t.table_schema = "
                  "f.table_schema and t.table_name = f.table_name\nORDER BY f.table_schema, f.table_name, "
                  "f.column_name, f.data_type",
                  std::max<std::int64_t>(0, params.Offset), std::max<std::int64_t>(0, params.Limit)));
  if (!rows) return fail(rows.error());
  return std::pair{TablesFromListing(*rows), *total};
}

std::string Driver::GetOverrideQuery(const std::string& first, const std::string& second,
                                     const std::vector<std::string>& selects, const std::vector<std::string>& aliases) {
  std::string list, cond;
  for (std::size_t i = 0; i < selects.size(); ++i) {
    list += fmt::format("{}{} as {}", i ? ", " : "", selects[i], aliases[i]);
    cond += (i ? " is not null or " : "") + selects[i];
  }
  return fmt::format(
      "select {} from\n(select d.*, row_number() over (ORDER BY (SELECT NULL)) as row_idx from {} d order by row_idx "
      "offset 0 rows) first\nfull outer join\n(select d.*, row_number() over (ORDER BY (SELECT NULL)) as row_idx from "
      "{} "
      "d order by row_idx offset 0 rows) second\non first.row_idx = second.row_idx\nwhere {} is not null",
      list, first, second, cond);
}

}  // namespace cache_connector::drivers::driver_mssql
