#pragma once

// The mapper-level collection operations run on a connection of the shared database layer (SQLite,
// PostgreSQL, MySQL/MariaDB). Statements come from mapper_queries.hpp in the connection's dialect; every
// failure is the connection's error, returned unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/cache-connector/abstract-sql-builder/dialect.hpp"
#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/db/conn.hpp"

namespace cache_connector::sql_helpers {

using common::RowMap;
using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

// The builder's dialect of a connection.
abstract_sql_builder::Dialect DialectOf(const tools::db::Conn& conn);

// Values across the two value models (texts, Date and Datetime as text; instants as time points).
tools::db::Value ToDbValue(const common::Value& v);
common::Value FromDbValue(const tools::db::Value& v);

// Sets row["id"] to a new random UUID (replacing one given by the caller) and inserts the row.
Status MapperInsertOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, RowMap& row);
// Gives every row a new id and inserts all rows in one statement.
Status MapperInsertMany(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::vector<RowMap>& rows);
// The row with that id; an empty map when none matches.
Result<RowMap> MapperFindOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view id);
Status MapperUpdateOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view id,
                       const RowMap& values);
Status MapperDeleteOne(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view id);
Status MapperClearColumn(const Ctx& ctx, tools::db::Conn& conn, std::string_view table, std::string_view column);

// The result columns of a query, each with the base type of what the client delivers for it: numbers
// (and byte strings, and columns of no declared type) 1, date-times 2, booleans 3, texts 0.
Result<std::vector<common::Column>> GetColumnsByQuery(const Ctx& ctx, tools::db::Conn& conn, std::string_view query);
// The base type of a result column described by the shared database layer (by its type name: SQLite).
common::ColumnType ClientColumnBaseType(std::string_view db_type);
// The base type of the value the client of dialect delivers for a result column: booleans 3, integers,
// floats, decimals and byte strings 1, date-times 2, everything delivered as text 0 (MySQL TIME,
// PostgreSQL INTERVAL). MySQL BIT arrives as bytes: 1.
common::ColumnType ClientValueBaseType(tools::db::Dialect dialect, const tools::db::Column& c);

Result<std::int64_t> CountFromQuery(const Ctx& ctx, tools::db::Conn& conn, std::string_view query);
Result<std::int64_t> CollectionCount(const Ctx& ctx, tools::db::Conn& conn, std::string_view table);

}  // namespace cache_connector::sql_helpers
