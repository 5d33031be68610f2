/*
 * Carries out the cache operations on Vertica by composing SQL text and handing it to the
 * connection behind DB(). Identifiers cannot be bound, so names pass CheckName before they are
 * formatted into a statement, while row values and ids travel as "?" arguments. Row writes run
 * inside DB().Transaction, whereas creating and dropping tables or columns goes straight to Exec.
 * Aggregate and Count take another path: the rule names are checked, holder_ builds finished text
 * with literals, and RawQuery sends it.
 */
#include "common/backend/cache-connector/drivers/driver-vertica/vertica_driver.hpp"

#include <fmt/format.h>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/cache-connector/connections/dsn.hpp"
#include "common/backend/cache-connector/connections/sql-connection/sql_connection.hpp"
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

namespace cache_connector::drivers::driver_vertica {

using tools::platform::fail;
using tools::platform::fail_wrap;

namespace {

// Row keys become column names in the statement text, so each has to pass before a statement is
// built from the row. The first bad key ends the check; an empty row passes.
Status check_keys(const RowMap& row) {
  for (const auto& [k, _] : row)
    if (auto st = CheckName("column", k); !st) return st;
  return {};
}

}  // namespace

// Names, marks and values grow in the same pass over the row, which keeps the n-th "?" matched to
// the n-th value. For {a: 1, b: "y"} that is "a, b", "?, ?" and [1, "y"]. Nothing is checked here:
// the caller must have passed collection and keys through CheckName.
std::pair<std::string, std::vector<common::Value>> getStmtInsert(const std::string& collection, const RowMap& row) {
  if (row.empty()) return {};
  std::string names, marks;
  std::vector<common::Value> values;
  for (const auto& [k, v] : row) {
    names += (names.empty() ? "" : ", ") + k;
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(v);
  }
  return {fmt::format("INSERT INTO {} ({}) VALUES ({})", collection, names, marks), std::move(values)};
}

std::pair<std::string, std::vector<common::Value>> getStmtUpdate(const std::string& collection, const std::string& id,
                                                                 const RowMap& row) {
  if (row.empty()) return {};
  std::string sets;
  std::vector<common::Value> values;
  for (const auto& [k, v] : row) {
    sets += (sets.empty() ? "" : ", ") + k + " = ?";
    values.push_back(v);
  }
  // The id goes in after the loop because its "?" is the last one, in the WHERE clause. Two
  // columns to set therefore give three values: k1, k2, id.
  values.emplace_back(id);
  return {fmt::format("UPDATE {} SET {} WHERE id = ?", collection, sets), std::move(values)};
}

// A DSN that cannot be turned into a connection string is refused before a pool is made. The
// connection gets the postgres dialect, the same one the rule queries are built for.
Result<std::unique_ptr<EngineHandlersInterface>> NewDriver(const std::string& dsn, const std::string& odbc_driver) {
  auto cs = connections::VerticaOdbc(dsn, odbc_driver.empty() ? "Vertica" : odbc_driver);
  if (!cs) return fail(cs.error());
  auto pool = std::make_shared<tools::db::odbc::OdbcPool>(*cs);
  return std::make_unique<Driver>(std::make_shared<connections::sql_connection::Connection>(
      std::move(pool), abstract_sql_builder::Dialect::postgres()));
}

// Gives an engine whose statements run on the caller's transaction. It is taken by reference, not
// shared as in NewDriver, so the caller keeps ownership of it.
Result<std::unique_ptr<EngineHandlersInterface>> Driver::CopyWithTx(ConnectionInterface& tx) {
  return std::make_unique<Driver>(tx);
}

std::string Driver::GetAliasColumn(ColumnType type) {
  switch (type) {
    case ColumnType::Number: return "NUMERIC";
    case ColumnType::DateTime: return "TIMESTAMP";
    case ColumnType::Boolean: return "BOOLEAN";
    // Text leaves the switch instead of returning, so it shares the final return with a value that
    // matches no case: an unknown type is stored as text.
    case ColumnType::Text: break;
  }
  return "VARCHAR(65000)";
}

// MEDIAN is listed although it is built as a join rather than a plain function call; unlike the
// others it needs a group column in the rule.
std::vector<std::string> Driver::AggregateFuncsImplemented() {
  return {"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "DISTINCT", "COUNT_DISTINCT", "MEDIAN"};
}

Status Driver::CreateCollection(const Ctx& ctx, const std::string& collection, const std::vector<Column>& columns) {
  if (auto st = CheckName("collection", collection); !st) return st;
  std::string defs;
  for (const auto& c : columns) {
    if (auto st = CheckName("column", c.Name); !st) return st;
    // Each definition brings its own leading comma because the id column always comes first in the
    // table. With no columns, defs stays empty and the table has just its id.
    defs += fmt::format(",\n\t\t\t\t\t{} {}", c.Name, GetAliasColumn(c.Type));
  }
  return DB().Exec(ctx, fmt::format("\n\t\t\t\tcreate table {}\n\t\t\t\t(\n\t\t\t\t\tid UUID{}\n\t\t\t\t)\n\t\t\t",
                                    collection, defs));
}

// The UPDATE has no WHERE: the column is set to NULL in every row and stays in the table.
Status Driver::ClearColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) {
    return tx.Exec(ctx, fmt::format("UPDATE {} SET {} = NULL", collection, column));
  });
}

// The shared ErrMethodNotSupport value is returned so that callers can recognise it with
// common::is_error and carry on without an index.
Status Driver::CreateIndex(const Ctx&, const std::string&, const std::string&) {
  return fail(common::ErrMethodNotSupport());
}
Status Driver::DropIndex(const Ctx&, const std::string&, const std::string&) {
  return fail(common::ErrMethodNotSupport());
}

Status Driver::DeleteOne(const Ctx& ctx, const std::string& collection, const std::string& id) {
  if (auto st = CheckName("collection", collection); !st) return st;
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) {
    return tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE id = ?", collection), {common::Value{id}});
  });
}

Status Driver::Drop(const Ctx& ctx, const std::string& collection) {
  if (auto st = CheckName("collection", collection); !st) return st;
  // "if exists" lets the drop of an absent table succeed, so a repeated Drop is not an error.
  if (auto st = DB().Exec(ctx, fmt::format("DROP TABLE if exists {};", collection)); !st)
    return fail_wrap(st.error(), "vertica Driver Drop MapperDrop failed");
  return {};
}

Status Driver::DropColumn(const Ctx& ctx, const std::string& collection, const std::string& column) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = CheckName("column", column); !st) return st;
  if (auto st = DB().Exec(ctx, fmt::format("\n\t\tALTER TABLE {} DROP COLUMN IF EXISTS {}\n\t", collection, column));
      !st)
    return fail_wrap(st.error(), "DropColumn DB.Exec failed");
  return {};
}

Status Driver::InsertOne(const Ctx& ctx, const std::string& collection, RowMap& row) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = check_keys(row); !st) return st;
  // The id is set after the key check and replaces one the caller supplied. It is written into the
  // caller's row, which is why row is not const and how the caller learns the new id. It also
  // means the row is never empty, so getStmtInsert always gives a statement.
  row.insert_or_assign("id", common::Value{sql_helpers::NewRowId()});
  auto [sql, values] = getStmtInsert(collection, row);
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) { return tx.Exec(ctx, sql, values); });
}

Status Driver::InsertMany(const Ctx& ctx, const std::string& collection, std::vector<RowMap>& rows) {
  if (rows.empty()) return fail("rows is empty");
  if (auto st = CheckName("collection", collection); !st) return st;
  // All rows are checked before the transaction opens, so a bad name in the last row costs no
  // insert.
  for (const auto& r : rows)
    if (auto st = check_keys(r); !st) return st;
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) -> Status {
    for (auto& r : rows) {
      r.insert_or_assign("id", common::Value{sql_helpers::NewRowId()});
      auto [sql, values] = getStmtInsert(collection, r);
      // Returning the error out of the callback is what makes the transaction fail as a whole.
      // Since the statement is built per row, rows may have different columns. Ids already put
      // into the caller's rows stay there after a failure.
      if (auto st = tx.Exec(ctx, sql, values); !st) return st;
    }
    return {};
  });
}

Status Driver::UpdateOne(const Ctx& ctx, const std::string& collection, const std::string& id, const RowMap& row) {
  if (auto st = CheckName("collection", collection); !st) return st;
  if (auto st = check_keys(row); !st) return st;
  auto [sql, values] = getStmtUpdate(collection, id, row);
  // getStmtUpdate answers an empty row with empty text; it is turned into an error here, before a
  // transaction is opened.
  if (sql.empty()) return fail("UpdateOne: no column to set");
  return DB().Transaction(ctx, [&](ConnectionInterface& tx) { return tx.Exec(ctx, sql, values); });
}

// Each row goes through UpdateOne and its own Transaction call, unlike InsertMany, and the loop
// stops at the first error. The lengths must agree because ids[i] is paired with rows[i].
Status Driver::UpdateMany(const Ctx& ctx, const std::string& collection, const std::vector<std::string>& ids,
                          const std::vector<ColumnValues>& rows) {
  if (ids.empty()) return fail("ids is empty");
  if (rows.empty()) return fail("rows is empty");
  if (ids.size() != rows.size()) return fail("ids and rows are different lengths");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The skip has to come before UpdateOne, which refuses a row with nothing to set.
    if (rows[i].empty()) continue;  // a missing row is skipped
    RowMap m;
    // Only the column's name is used, not its type; if a name occurs twice, the later value wins.
    for (const auto& [c, v] : rows[i]) m[c.Name] = v;
    if (auto st = UpdateOne(ctx, collection, ids[i], m); !st) return st;
  }
  return {};
}

Result<std::pair<std::vector<common::Table>, std::int64_t>> Driver::TableList(const Ctx& ctx,
                                                                              const common::RequestParams& params) {
  auto count = DB().RawQuery(ctx, "SELECT count(*) FROM v_catalog.tables");
  if (!count) return fail(count.error());
  auto total = connections::ScanCount(*count);
  if (!total) return fail(total.error());
  // The page is cut in the subselect, over tables, and the columns are joined afterwards. Limiting
  // the joined rows instead would count columns and could split a table. The inner ORDER BY keeps
  // pages stable, and a negative offset or limit becomes 0. The total above comes from its own
  // query and ignores the page.
  auto rows = DB().RawQuery(
      ctx,
      fmt::format("\n\t\t\tSELECT f.table_schema, f.table_name, f.column_name, f.data_type \n\t\t\tFROM "
                  "v_catalog.columns f\n\t\t\t  JOIN ( SELECT table_schema, table_name \n\t\t\t\t\t FROM "
                  "v_catalog.tables\n\t\t\t\t\t ORDER BY table_schema, table_name\n\t\t\t\t\t OFFSET {} LIMIT "
                  "{}\n\t\t\t\t   ) t ON t.table_schema = f.table_schema AND t.table_name = f.table_name\n\t\t\tORDER "
                  "BY f.table_schema, f.table_name, f.column_name, f.data_type\n\t\t",
                  std::max<std::int64_t>(0, params.Offset), std::max<std::int64_t>(0, params.Limit)));
  if (!rows) return fail(rows.error());
  return std::pair{TablesFromListing(*rows), *total};
}

Result<Rows> Driver::Aggregate(const Ctx& ctx, const RuleGroup& rules) {
  // The names are checked first because the built text goes to RawQuery as it is, with no
  // arguments.
  if (auto st = check_rule_names(ctx, rules); !st) return fail(st.error());
  auto sql = holder_.Build("postgres", rules);
  if (!sql) return fail(sql.error());
  return DB().RawQuery(ctx, *sql);
}

Result<std::int64_t> Driver::Count(const Ctx& ctx, const RuleGroup& rules) {
  if (auto st = check_rule_names(ctx, rules); !st) return fail(st.error());
  // BuildCount leaves out sorting and paging, so the number covers the whole result, not the page
  // Aggregate would return.
  auto sql = holder_.BuildCount("postgres", rules);
  if (!sql) return fail(sql.error());
  auto rows = DB().RawQuery(ctx, *sql);
  if (!rows) return fail(rows.error());
  return connections::ScanCount(*rows);
}

// Builds a full outer join by row number from two halves. The left join keeps all rows of first;
// the right join, cut by "first.id is null", adds the rows of second that found no partner. With 3
// rows over 5 that is 3 + 2 = 5; without the cut the 3 pairs would appear twice, since "union all"
// keeps duplicates. aliases must not be empty and must match selects in length and order.
std::string Driver::GetOverrideQuery(const std::string& first, const std::string& second,
                                     const std::vector<std::string>& selects, const std::vector<std::string>& aliases) {
  std::string s;
  for (std::size_t i = 0; i < selects.size(); ++i)
    s += fmt::format("{}{} as {}", i ? ", " : "", selects[i], aliases[i]);
  auto t = [&](const char* join) {
    return fmt::format(
        "\n\t\tselect {} from \n\t\t(select d.*, row_number() over () as row_idx from {} d) first "
        "\n\t\t\t{}\n\t\t(select d.*, row_number() over () as row_idx from {} d) second \n\t\t\ton "
        "first.row_idx = second.row_idx\n\t",
        s, first, join, second);
  };
  // The last " is not null" comes from the format string below, so aliases a and b give "a is not
  // null or b is not null". Rows in which all chosen columns are null are dropped.
  std::string w;
  for (std::size_t i = 0; i < aliases.size(); ++i) w += (i ? " is not null or " : "") + aliases[i];
  return fmt::format("\n\t\tselect * from ({} union all {} where first.id is null) subq where {} is not null\n\t",
                     t("left join"), t("right join"), w);
}

}  // namespace cache_connector::drivers::driver_vertica
