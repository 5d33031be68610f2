#pragma once

// SQL builder of the SQL Server cache store: pattern matching through a case-sensitive collation and
// lower-cased LIKE (no ILIKE), and MEDIAN through a joined PERCENTILE_CONT window per group.

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_mssql {

using namespace abstract_sql_builder;

inline constexpr const char* kCaseSensitiveCollation = "SQL_Latin1_General_CP1_CS_AS";

class MsSqlSqlBuilder : public AbstractSqlBuilder {
 public:
  using AbstractSqlBuilder::SqlQueryPath;
  std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const override;
  Result<std::string> CreateFunExp(const Statement& stmt, std::string_view fun, const std::string& expr) const override;
  Status SelectColumns(Statement& stmt, Rule& rule, const std::string& path,
                       std::vector<std::string>& select) const override;
};

// The median join of column `column` (see VerticaSqlBuilder for the idea); "" for other functions.
Result<std::string> joinMedian(Statement& stmt, const Rule& rule, const std::string& column, const std::string& fun,
                               const std::string& path);

// MapperBuild and MapperBuildCount build with MsSqlSqlBuilder. Statements render with @pN placeholders;
// an ODBC connection renders them with Placeholder::Question.
class MsSqlSqlBuilderHolder : public AbstractSqlHolder {
 public:
  Result<Statement> MapperBuild(const Statement& handle, const RuleGroup& rules) const override {
    return mssql_.MapperBuild(handle, rules);
  }
  Result<Statement> MapperBuildCount(const Statement& handle, const RuleGroup& rules) const override {
    return mssql_.MapperBuildCount(handle, rules);
  }

 private:
  MsSqlSqlBuilder mssql_;
};

}  // namespace cache_connector::drivers::driver_mssql
