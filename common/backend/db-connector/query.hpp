#pragma once
// The chainable query handle the list helpers work on: a table, conditions with bound parameters
// (joined with AND, or OR for or_where), parenthesised groups, orderings, limit and offset, rendered to
// SQL for each client. Every method returns a new handle; the one it was called on is left unchanged.
//
//   Query q = Query("users").where("is_active = ?", {true});
//   q = ILikeByKey(q, "login", search);                    // adds one more condition
//   auto rows = q.order("create_date DESC").limit(30).find(*pool);
//
// A list argument expands to one placeholder per element ("id IN (?)" with {1, 2} gives "id IN (?,?)";
// an empty list gives NULL, so the condition holds for no row). where_in() renders "= ANY(?)" with one
// array parameter on PostgreSQL. Texts given to where()/order() are SQL written by the calling code,
// never user input; values always travel as parameters.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/db/pool.hpp"

namespace db_connector {

namespace db = tools::db;
using tools::platform::Result;

// One statement argument: a value, or a list of values.
struct Arg {
  Arg(db::Value v) : value(std::move(v)) {}
  template <class T>
  requires std::is_constructible_v<db::Value, T> Arg(T v) : value(db::Value(std::move(v))) {}
  Arg(std::vector<db::Value> l) : list(std::move(l)) {}
  template <class T>
  Arg(const std::vector<T>& l) : list(std::vector<db::Value>(l.begin(), l.end())) {}

  db::Value value;
  std::optional<std::vector<db::Value>> list;
};

struct Sql {
  // With '?' placeholders (db::Conn::query translates them for the client).
  std::string text;
  db::Params params;
};

class Query {
 public:
  struct Condition {
    bool or_join = false;  // joined to the previous condition with OR (else AND)
    std::string sql;
    std::vector<Arg> args;
    std::shared_ptr<const std::vector<Condition>> group;  // a parenthesised group instead of sql
    std::optional<std::string> in_key;                    // where_in(): key IN / = ANY
  };

  Query() = default;
  explicit Query(std::string table) : table_(std::move(table)) {}

  Query table(std::string name) const;
  // The select list (default "*").
  Query select(std::string columns) const;
  Query where(std::string condition, std::vector<Arg> args = {}) const;
  Query or_where(std::string condition, std::vector<Arg> args = {}) const;
  // The conditions of another handle as one parenthesised condition.
  Query where(const Query& group) const;
  Query or_where(const Query& group) const;
  // key holds one of the values (PostgreSQL: key = ANY(array)).
  Query where_in(std::string key, std::vector<db::Value> values) const;
  // Appends one ORDER BY item.
  Query order(std::string item) const;
  Query limit(int64_t n) const;
  Query offset(int64_t n) const;

  const std::string& table_name() const { return table_; }
  const std::vector<Condition>& conditions() const { return conds_; }
  const std::vector<std::string>& orders() const { return orders_; }
  std::optional<int64_t> limit_value() const { return limit_; }
  std::optional<int64_t> offset_value() const { return offset_; }

  // "SELECT <cols> FROM <table>[ WHERE ...][ ORDER BY ...][ LIMIT ? OFFSET ?]"
  Sql to_sql(db::Dialect d) const;
  // "SELECT count(*) AS count FROM <table>[ WHERE ...]" (ignores order, limit and offset).
  Sql to_count_sql(db::Dialect d) const;
  // Only the conditions, without "WHERE" (empty text when there are none).
  Sql where_sql(db::Dialect d) const;

  Result<db::QueryResult> find(const tools::platform::Ctx& ctx, db::Conn& c) const;
  Result<db::QueryResult> find(const tools::platform::Ctx& ctx, db::Pool& p) const;
  Result<int64_t> count(const tools::platform::Ctx& ctx, db::Conn& c) const;
  Result<int64_t> count(const tools::platform::Ctx& ctx, db::Pool& p) const;

 private:
  std::string table_;
  std::string select_ = "*";
  std::vector<Condition> conds_;
  std::vector<std::string> orders_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
};

// A PostgreSQL array literal ("{1,2}", "{\"a\",\"b\\\"c\"}") of integers, texts, bools and nulls;
// nullopt when a value of another kind is in the list.
std::optional<std::string> pg_array_literal(const std::vector<db::Value>& values);

}  // namespace db_connector
