#pragma once

// An SQL dialect as the builder sees it: its name, identifier quotes, placeholder form, paging form and
// the rules by which a value is written as a literal.

#include <string>
#include <string_view>

#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace cache_connector::abstract_sql_builder {

using tools::platform::Result;

enum class Placeholder { Question, Dollar, AtP };        // ?   $1   @p1
enum class Paging { LimitOffset, Sqlite, OffsetFetch };  // LIMIT n OFFSET m / sqlite / OFFSET .. FETCH
enum class Literals { Standard, MySql, ClickHouse };     // how text literals are escaped

struct Dialect {
  std::string name;  // postgres, mysql, sqlite, clickhouse, sqlserver
  char quote = '"';
  Placeholder placeholder = Placeholder::Question;
  Paging paging = Paging::LimitOffset;
  Literals literals = Literals::Standard;

  static Dialect postgres();
  static Dialect mysql();
  static Dialect sqlite();
  static Dialect clickhouse();
  static Dialect sqlserver();
  // One of the five names above, else "SQL Dialect not support".
  static Result<Dialect> by_name(std::string_view name);
};

// Identifier quote of a dialect name: double quotes for postgres and sqlserver, back-quotes for mysql,
// clickhouse and sqlite; any other name prints "Got unknown dialect: <name>" and gives double quotes.
char quoter_by_dialect(std::string_view name);

// One identifier between the quotes, a quote of the same kind inside doubled. With backslash escapes (the
// ClickHouse lexer reads them inside quoted names too) a backslash and the quote are written with a
// backslash before them instead, and NUL as \0, so no name can end the quotes early.
std::string quote_ident(std::string_view name, char quote, bool backslash_escapes = false);
// One identifier by the dialect's own rules (ClickHouse: backslash escapes).
std::string quote_ident(std::string_view name, const Dialect& d);
// True for dialects whose quoted names and literals honour backslash escapes.
bool backslash_escapes(const Dialect& d);

// The SQL Server dialect's identifier quoting: a name already in double quotes comes out unchanged, a
// dotted path is quoted part by part, a double quote inside a part is doubled. A name the part rules would
// leave open (quote characters only) is quoted whole.
void QuoteToMsSql(std::string& out, std::string_view name);

// A text literal by the dialect's full rules:
//  Standard:   single quotes doubled (PostgreSQL with standard strings, SQLite, SQL Server, Vertica);
//  MySql:      single quotes doubled, backslashes doubled and NUL written as \0: with backslash escapes on
//              (the default) the text reads back unchanged; with them off nothing can end the literal early;
//  ClickHouse: backslash escapes for backslash, quote and control characters.
// A NUL byte is refused where the dialect cannot carry it in a literal (Standard).
Result<std::string> quote_text_literal(std::string_view s, Literals style);

// Any scalar or list value as a literal: NULL, true/false (1/0 on ClickHouse), decimal integers, shortest floats,
// quoted texts/Date/Datetime, date-time instants as 'yyyy-mm-dd hh:mm:ss[.fff]' ('0000-00-00 00:00:00' for the zero
// time), lists as their elements' literals joined by commas. Non-finite floats are refused.
Result<std::string> literal(const common::Value& v, const Dialect& d);

// 'yyyy-mm-dd hh:mm:ss' with up to three fraction digits when they are not zero.
std::string format_time_value(const common::TimeValue& t);

}  // namespace cache_connector::abstract_sql_builder
