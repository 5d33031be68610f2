#pragma once

// A SELECT statement under construction together with its dialect. Conditions and the FROM expression
// carry their operands as arguments, each standing as a question mark in the text; rendering turns the
// marks into the dialect's placeholders (live statements) or into literals (SQL text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/cache-connector/abstract-sql-builder/dialect.hpp"
#include "common/backend/cache-connector/common/value.hpp"

namespace cache_connector::abstract_sql_builder {

// SQL text with "?" marks and the arguments in the order of their marks.
struct SqlPart {
  std::string text;
  std::vector<common::Value> args;
};

// A finished statement: the dialect's placeholders and one scalar argument per placeholder.
struct BoundQuery {
  std::string sql;
  std::vector<common::Value> args;
};

class Statement {
 public:
  explicit Statement(Dialect dialect) : dialect_(std::move(dialect)) {}

  const Dialect& dialect() const { return dialect_; }
  // A new, empty statement of the same dialect.
  Statement fresh() const { return Statement(dialect_); }

  void set_from(SqlPart from) { from_ = std::move(from); }
  void add_join(SqlPart join) { joins_.push_back(std::move(join)); }
  void add_where(SqlPart cond) { where_.push_back(std::move(cond)); }
  void set_select(std::string list) { select_ = std::move(list); }
  void add_group(std::string entry) { group_.push_back(std::move(entry)); }
  void add_order(std::string entry) { order_.push_back(std::move(entry)); }
  void set_limit(std::int64_t n) { limit_ = n; }
  void set_offset(std::int64_t n) { offset_ = n; }

  const SqlPart& from() const { return from_; }
  const std::vector<SqlPart>& joins() const { return joins_; }
  const std::vector<SqlPart>& where() const { return where_; }
  const std::string& select() const { return select_; }
  const std::vector<std::string>& group() const { return group_; }
  const std::vector<std::string>& order() const { return order_; }
  std::optional<std::int64_t> limit() const { return limit_; }
  std::optional<std::int64_t> offset() const { return offset_; }

  // The rows query with "?" marks (lists not yet expanded).
  SqlPart to_part() const;
  // "(" rows query ") " alias, with the arguments kept.
  SqlPart subquery(std::string_view alias) const;

  // Live form: the dialect's placeholders (or the given form, e.g. "?" for ODBC) and flat arguments.
  Result<BoundQuery> render(std::optional<Placeholder> placeholder = {}) const;
  // Text form: every argument written as a literal by the dialect's rules.
  Result<std::string> render_text() const;

 private:
  Dialect dialect_;
  SqlPart from_;
  std::vector<SqlPart> joins_;
  std::vector<SqlPart> where_;
  std::string select_;
  std::vector<std::string> group_;
  std::vector<std::string> order_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
};

// Number of "?" marks outside quoted names and literals (escapes: the dialect's quoted tokens honour
// backslash escapes, see backslash_escapes()).
std::size_t count_marks(std::string_view text, bool escapes = false);

// Marks to placeholders. A list argument right after "(" becomes one placeholder per element (an empty
// list one placeholder bound to null); a list elsewhere becomes a parenthesised list of placeholders (an
// empty one the text (NULL)).
Result<BoundQuery> bind_part(const SqlPart& part, Placeholder placeholder, bool escapes = false);
// Marks to literals, with the same list expansion.
Result<std::string> inline_part(const SqlPart& part, const Dialect& dialect);

}  // namespace cache_connector::abstract_sql_builder
