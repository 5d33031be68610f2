#pragma once

// SQL builder of the Vertica cache store. Its rule queries are built for the "postgres" dialect; a MEDIAN
// column is computed by joining a derived table that holds the median of each group (a PERCENTILE_CONT
// window partitioned by the rule's group columns).

#include "common/backend/cache-connector/abstract-sql-builder/median_join.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_vertica {

using namespace abstract_sql_builder;

// The layout of the median join (see join_median).
inline constexpr std::string_view kMedianJoinFormat =
    "inner join\n\t\t\t\t\t(SELECT DISTINCT {},\n\t\t\t\t\tPERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY {}) OVER "
    "(PARTITION BY {}) as median \n\t\t\t\t\tfrom {}) {} \n\t\t\t\t\ton {}";

class VerticaSqlBuilder : public MedianJoinSqlBuilder {
 public:
  VerticaSqlBuilder() : MedianJoinSqlBuilder(kMedianJoinFormat) {}
  using AbstractSqlBuilder::SqlQueryPath;
};

// Adds the median join of column `column` to stmt and gives its alias, "" for a function other than
// MEDIAN, or "median function requires group" when the rule has no group columns (yet).
Result<std::string> joinMedian(Statement& stmt, const Rule& rule, const std::string& column, const std::string& fun,
                               const std::string& path);

// Build and BuildCount (text, values as literals) build with VerticaSqlBuilder, as do MapperBuild and
// MapperBuildCount, which keep the values as bound arguments for a connection that takes "?" parameters
// (render the statement with Placeholder::Question).
using VerticaSqlBuilderHolder = SqlHolder<VerticaSqlBuilder, kMapperDoors | kTextDoors>;

}  // namespace cache_connector::drivers::driver_vertica
