#pragma once

// The statements of the mapper-level collection operations, built with the dialect's identifier quotes
// and placeholders. Row identifiers and values are always bound; table and column names (the store's
// generated names) are quoted as identifiers.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/cache-connector/common/value.hpp"

namespace cache_connector::sql_helpers {

using abstract_sql_builder::BoundQuery;
using abstract_sql_builder::Dialect;
using common::RowMap;
using tools::platform::Result;

// A new random row identifier: a version 4 UUID in its 36-character text form.
std::string NewRowId();
// n of them at once (one draw of random bytes).
std::vector<std::string> NewRowIds(std::size_t n);

// One identifier in the dialect's quotes (SQL Server: its own quoting).
std::string QuoteName(const Dialect& d, std::string_view name);

// INSERT INTO t (names ascending) VALUES (bound values).
BoundQuery InsertOneQuery(const Dialect& d, std::string_view table, const RowMap& row);
// One INSERT for all rows: the union of the rows' names ascending, NULL where a row lacks a name;
// "empty slice found" for no rows.
Result<BoundQuery> InsertManyQuery(const Dialect& d, std::string_view table, const std::vector<RowMap>& rows);
// SELECT * FROM t WHERE id = ? with a limit of one row in the dialect's paging form.
BoundQuery FindOneQuery(const Dialect& d, std::string_view table, std::string_view id);
// UPDATE t SET names ascending (null values written as NULL, others bound) WHERE id = ?.
BoundQuery UpdateOneQuery(const Dialect& d, std::string_view table, std::string_view id, const RowMap& values);
BoundQuery DeleteOneQuery(const Dialect& d, std::string_view table, std::string_view id);
BoundQuery ClearColumnQuery(const Dialect& d, std::string_view table, std::string_view column);

// Statements run through a connection's Exec, without arguments.
std::string CreateIndexQuery(const Dialect& d, std::string_view table, std::string_view column);
std::string DropIndexQuery(const Dialect& d, std::string_view table, std::string_view column);
std::string DropQuery(const Dialect& d, std::string_view table);

// "select count(*) from (<query>) a" and the count of a whole table.
std::string CountFromQueryText(std::string_view query);
std::string CollectionCountText(const Dialect& d, std::string_view table);
// "select * from (<query>) t where 1 = 0": the result columns of a query without its rows.
std::string ColumnsByQueryText(std::string_view query);

// One row of a multi-row update: the new value of each named column.
using UpdateRow = std::vector<std::pair<common::Column, common::Value>>;
// The cast written behind each value placeholder of a column (PostgreSQL: "::float" for numbers,
// "::timestamp" for date-times), "" for none.
using UpdateCast = std::function<std::string(common::ColumnType)>;

// UPDATE t SET c=(CASE WHEN id = ? THEN ?<cast> ... end), ... WHERE id IN (?): row i's values go to the
// row whose id is ids[i]; a later value for the same id and column wins. The ids are bound (in the CASE
// branches and in the IN list), never written into the text. One id per row is required.
Result<BoundQuery> UpdateManyQuery(const Dialect& d, std::string_view table, const std::vector<std::string>& ids,
                                   const std::vector<UpdateRow>& rows, const UpdateCast& cast = {});

}  // namespace cache_connector::sql_helpers
