#pragma once

// The SQL builder: turns a RuleGroup into the rows query or the count of its rows, and a row into an
// INSERT, in the dialect of a cache store. SqlBuilderInterface lists the 32 steps of a build; every step
// calls the other steps virtually, so a dialect builder that replaces one step gets its replacement used
// inside every default step as well. AbstractSqlBuilder holds the default version of every step.
//
// Two ways to build:
//  - live: MapperBuild / MapperBuildCount take a Statement of the store's dialect and give the statement
//    to run; Statement::render() gives its SQL with placeholders and the arguments to bind;
//  - text: Build / BuildCount / BuildInsert take a dialect name and give SQL text with literal values.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/cache-connector/abstract-sql-builder/builder_errors.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"
#include "common/backend/cache-connector/common/rule.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace cache_connector::abstract_sql_builder {

using common::RowMap;
using common::Rule;
using common::RuleFilter;
using common::RuleGroup;
using common::Value;
using tools::platform::Error;
using tools::platform::Status;

class SqlBuilderInterface {
 public:
  virtual ~SqlBuilderInterface() = default;

  // 1-3: text front doors (dialect name: mysql, sqlite, postgres, sqlserver, clickhouse).
  virtual Result<std::string> Build(std::string_view dialect, const RuleGroup& rules) const = 0;
  virtual Result<std::string> BuildCount(std::string_view dialect, const RuleGroup& rules) const = 0;
  virtual Result<std::string> BuildInsert(std::string_view dialect, std::string_view table,
                                          const RowMap& row) const = 0;
  // 4-5
  virtual std::string CastToDate(const std::string& expr) const = 0;
  virtual std::string CastToDatetime(const std::string& expr) const = 0;
  // 6: the aggregate expression of a function word, or an error refusing it.
  virtual Result<std::string> CreateFunExp(const Statement& stmt, std::string_view fun,
                                           const std::string& expr) const = 0;
  // 7
  virtual Statement FinalSelectColumns(const Statement& base, Statement inner, const RuleGroup& rules) const = 0;
  // 8
  virtual Value FixPtrValue(const Value& v) const = 0;
  // 9
  virtual std::string GetJoinStatement(std::string_view join_type) const = 0;
  // 10-11: live front doors.
  virtual Result<Statement> MapperBuild(const Statement& handle, const RuleGroup& rules) const = 0;
  virtual Result<Statement> MapperBuildCount(const Statement& handle, const RuleGroup& rules) const = 0;
  // 12
  virtual bool IsValidValue(const Value& v) const = 0;
  // 13
  virtual std::string MakeAsOrPath(const std::string& expr, const std::string& alias) const = 0;
  // 14-16: filters. A leaf item (a name, no children, not a date range) that yields no condition is
  // refused with errRuleValidation() wrapped, never left out: a filter that cannot be applied must not
  // widen the result to every row.
  virtual Status MakeFilter(Statement& stmt, const Rule& rule, const std::string& path) const = 0;
  virtual Result<SqlPart> MakeFilterDeep(const Statement& stmt, const std::string& path,
                                         const std::vector<RuleFilter>& items) const = 0;
  // The condition of one item (word in upper case), or "" when the item cannot yield one (unknown word,
  // value not valid for the word); may replace item.Value.
  virtual std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const = 0;
  // 17
  virtual void MakeGroup(Statement& stmt, const Rule& rule, const std::string& path) const = 0;
  // 18
  virtual std::string MakeInExpr(Value& value, const std::string& column) const = 0;
  // 19
  virtual Status MakeJoin(Statement& stmt, const Rule& rule, const std::string& path) const = 0;
  // 20
  virtual std::string MakeNinExpr(Value& value, const std::string& column) const = 0;
  // 21-24
  virtual Result<std::string> MakeQuery(const Statement& handle, const RuleGroup& rules) const = 0;
  virtual Result<Statement> MakeQueryCommon(Statement stmt, const RuleGroup& rules) const = 0;
  virtual Result<std::string> MakeQueryCount(const Statement& handle, const RuleGroup& rules) const = 0;
  virtual Statement MakeQueryPagination(Statement stmt, const RuleGroup& rules) const = 0;
  // 25
  virtual std::vector<RuleFilter> MakeRangeRule(const std::string& name, const std::string& word,
                                                const Value& value) const = 0;
  // 26
  virtual void MakeSort(Statement& stmt, const Rule& rule, const std::string& path) const = 0;
  // 27
  virtual Value PrepareValue(const Value& v, const std::string& word) const = 0;
  // 28
  virtual std::string ReplaceQuote(const Statement& stmt, const std::string& text, const RuleGroup& rules) const = 0;
  // 29: appends one entry per rule column; may grow rule.Group and add joins/grouping to stmt.
  virtual Status SelectColumns(Statement& stmt, Rule& rule, const std::string& path,
                               std::vector<std::string>& select) const = 0;
  // 30-31
  virtual std::string SqlQueryPath(const Statement& stmt, const std::vector<std::string>& parts) const = 0;
  virtual std::string SqlQueryPathJoin(const std::vector<std::string>& parts) const = 0;
  // 32
  virtual Value ValueIsBool(bool b) const = 0;

  // Convenience: one name as a path.
  std::string SqlQueryPath(const Statement& stmt, const std::string& name) const {
    return SqlQueryPath(stmt, std::vector<std::string>{name});
  }
};

class AbstractSqlBuilder : public SqlBuilderInterface {
 public:
  using SqlBuilderInterface::SqlQueryPath;

  Result<std::string> Build(std::string_view dialect, const RuleGroup& rules) const override;
  Result<std::string> BuildCount(std::string_view dialect, const RuleGroup& rules) const override;
  Result<std::string> BuildInsert(std::string_view dialect, std::string_view table, const RowMap& row) const override;
  std::string CastToDate(const std::string& expr) const override;
  std::string CastToDatetime(const std::string& expr) const override;
  Result<std::string> CreateFunExp(const Statement& stmt, std::string_view fun, const std::string& expr) const override;
  Statement FinalSelectColumns(const Statement& base, Statement inner, const RuleGroup& rules) const override;
  Value FixPtrValue(const Value& v) const override;
  std::string GetJoinStatement(std::string_view join_type) const override;
  Result<Statement> MapperBuild(const Statement& handle, const RuleGroup& rules) const override;
  Result<Statement> MapperBuildCount(const Statement& handle, const RuleGroup& rules) const override;
  bool IsValidValue(const Value& v) const override;
  std::string MakeAsOrPath(const std::string& expr, const std::string& alias) const override;
  Status MakeFilter(Statement& stmt, const Rule& rule, const std::string& path) const override;
  Result<SqlPart> MakeFilterDeep(const Statement& stmt, const std::string& path,
                                 const std::vector<RuleFilter>& items) const override;
  std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const override;
  void MakeGroup(Statement& stmt, const Rule& rule, const std::string& path) const override;
  std::string MakeInExpr(Value& value, const std::string& column) const override;
  Status MakeJoin(Statement& stmt, const Rule& rule, const std::string& path) const override;
  std::string MakeNinExpr(Value& value, const std::string& column) const override;
  Result<std::string> MakeQuery(const Statement& handle, const RuleGroup& rules) const override;
  Result<Statement> MakeQueryCommon(Statement stmt, const RuleGroup& rules) const override;
  Result<std::string> MakeQueryCount(const Statement& handle, const RuleGroup& rules) const override;
  Statement MakeQueryPagination(Statement stmt, const RuleGroup& rules) const override;
  std::vector<RuleFilter> MakeRangeRule(const std::string& name, const std::string& word,
                                        const Value& value) const override;
  void MakeSort(Statement& stmt, const Rule& rule, const std::string& path) const override;
  Value PrepareValue(const Value& v, const std::string& word) const override;
  std::string ReplaceQuote(const Statement& stmt, const std::string& text, const RuleGroup& rules) const override;
  Status SelectColumns(Statement& stmt, Rule& rule, const std::string& path,
                       std::vector<std::string>& select) const override;
  std::string SqlQueryPath(const Statement& stmt, const std::vector<std::string>& parts) const override;
  std::string SqlQueryPathJoin(const std::vector<std::string>& parts) const override;
  Value ValueIsBool(bool b) const override;

 protected:
  // The default filter walk; leaf_args(item as MakeFilterExp left it, word, condition) gives the arguments
  // of a leaf whose condition is not empty (the ClickHouse builder binds differently).
  using LeafArgs = std::function<std::vector<Value>(const RuleFilter&, const std::string&, const std::string&)>;
  Result<SqlPart> filter_walk(const Statement& stmt, const std::string& path, const std::vector<RuleFilter>& items,
                              const LeafArgs& leaf_args) const;
};

// The pattern operators (LIKE family) grouped by form; None for every other word.
enum class PatternForm { None, Like, NotLike, LikeI, NotLikeI };
PatternForm pattern_form(std::string_view word);

// ASCII upper case.
std::string to_upper(std::string_view s);
// filterNull: (rest, had null, ok); removes nulls by moving the last element into their place.
struct FilterNullResult {
  common::ValueList rest;
  bool had_null = false;
  bool ok = true;
};
FilterNullResult filterNull(const SqlBuilderInterface& impl, const common::ValueList& list);
// The bounds of a date range value (getRangeSlice).
std::vector<std::string> getRangeSlice(const Value& v);

}  // namespace cache_connector::abstract_sql_builder
