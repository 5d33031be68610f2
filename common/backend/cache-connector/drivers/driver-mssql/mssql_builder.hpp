#pragma once

// SQL builder of the SQL Server cache store: pattern matching through a case-sensitive collation and
// lower-cased LIKE (no ILIKE), and MEDIAN through a joined PERCENTILE_CONT window per group.

#include "common/backend/cache-connector/abstract-sql-builder/median_join.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_mssql {

using namespace abstract_sql_builder;

inline constexpr const char* kCaseSensitiveCollation = "SQL_Latin1_General_CP1_CS_AS";

// The layout of the median join (see join_median).
inline constexpr std::string_view kMedianJoinFormat =
    "inner join\n(SELECT DISTINCT {},\nPERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY {}) OVER (PARTITION BY {}) as "
    "median\nfrom {}) {}\non {}";

class MsSqlSqlBuilder : public MedianJoinSqlBuilder {
 public:
  MsSqlSqlBuilder() : MedianJoinSqlBuilder(kMedianJoinFormat) {}
  using AbstractSqlBuilder::SqlQueryPath;
  std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const override;
};

// The median join of column `column` (see join_median); "" for other functions.
Result<std::string> joinMedian(Statement& stmt, const Rule& rule, const std::string& column, const std::string& fun,
                               const std::string& path);

// MapperBuild and MapperBuildCount build with MsSqlSqlBuilder. Statements render with @pN placeholders;
// an ODBC connection renders them with Placeholder::Question.
using MsSqlSqlBuilderHolder = SqlHolder<MsSqlSqlBuilder, kMapperDoors>;

}  // namespace cache_connector::drivers::driver_mssql
