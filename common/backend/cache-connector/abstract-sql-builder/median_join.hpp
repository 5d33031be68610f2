#pragma once

// A builder step shared by the stores that compute MEDIAN by joining a derived table holding the median
// of each group: a PERCENTILE_CONT window partitioned by the rule's group columns. The stores differ only
// in how the join text is laid out.

#include <string>
#include <string_view>
#include <vector>

#include "common/backend/cache-connector/abstract-sql-builder/sql_builder.hpp"

namespace cache_connector::abstract_sql_builder {

// Adds the median join of column `column` to stmt and gives its alias, "" for a function other than
// MEDIAN, or "median function requires group" when the rule has no group columns (yet). join_format is
// the fmt layout of the join; its six fields take, in order: the group columns as their median aliases,
// the quoted column, the partition columns, path, the join's alias and the join conditions.
Result<std::string> join_median(Statement& stmt, const Rule& rule, const std::string& column, const std::string& fun,
                                const std::string& path, std::string_view join_format);

// MEDIAN reads the joined median (CreateFunExp) and SelectColumns adds the join for every MEDIAN column;
// a DISTINCT column becomes a group column.
class MedianJoinSqlBuilder : public AbstractSqlBuilder {
 public:
  explicit MedianJoinSqlBuilder(std::string_view join_format) : join_format_(join_format) {}

  Result<std::string> CreateFunExp(const Statement& stmt, std::string_view fun, const std::string& expr) const override;
  Status SelectColumns(Statement& stmt, Rule& rule, const std::string& path,
                       std::vector<std::string>& select) const override;

 private:
  std::string_view join_format_;
};

}  // namespace cache_connector::abstract_sql_builder
