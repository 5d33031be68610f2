#pragma once

// SQL builder of the ClickHouse cache store: date-time texts compared through parseDateTime64BestEffort,
// lists of date-times as OR/AND chains of comparisons, booleans bound as 1/0, MEDIAN as quantile, and
// dates cast to Nullable(DATE).
//
// The ClickHouse HTTP interface of older servers takes no query parameters: the driver sends a built
// statement as Statement::render_text(), which writes every argument as a literal by ClickHouse's rules
// (backslash escapes).

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_clickhouse {

using namespace abstract_sql_builder;

class ChSqlBuilder : public AbstractSqlBuilder {
 public:
  // legacy_datetime: servers before DateTime64 (e.g. 18.x) parse date-time texts with
  // parseDateTimeBestEffort instead.
  explicit ChSqlBuilder(bool legacy_datetime = false) : legacy_datetime_(legacy_datetime) {}

  std::string CastToDate(const std::string& expr) const override;
  std::string CastToDatetime(const std::string& expr) const override;
  Value ValueIsBool(bool b) const override;
  Result<std::string> CreateFunExp(const Statement& stmt, std::string_view fun, const std::string& expr) const override;
  std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const override;
  Result<SqlPart> MakeFilterDeep(const Statement& stmt, const std::string& path,
                                 const std::vector<RuleFilter>& items) const override;

 private:
  bool legacy_datetime_;
};

// A list of Datetime values (any length), or a non-empty list of texts that are all date-time texts.
bool isValueDateTimeArray(const Value& v);

// MapperBuild and MapperBuildCount build with ChSqlBuilder (constructor argument: legacy_datetime).
using ChSqlBuilderHolder = SqlHolder<ChSqlBuilder, kMapperDoors>;

}  // namespace cache_connector::drivers::driver_clickhouse
