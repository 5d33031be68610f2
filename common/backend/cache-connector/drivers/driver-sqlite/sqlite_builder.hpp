#pragma once

// SQL builder of the SQLite cache store: the default builder, except that the case-insensitive pattern
// actions compare lower-cased text (SQLite has no ILIKE) and a column compares as a date through date()
// (CAST(x AS DATE) gives SQLite's NUMERIC affinity: the year alone). Date-time operands are bound in the
// text form the store writes date-times in ("yyyy-mm-dd hh:mm:ss[.fff]+00:00"), so that they compare with
// the stored values as instants do.

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_sqlite {

using namespace abstract_sql_builder;

class SqliteSqlBuilder : public AbstractSqlBuilder {
 public:
  std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const override;
  std::string CastToDate(const std::string& expr) const override { return "date(" + expr + ")"; }
  Value PrepareValue(const Value& v, const std::string& word) const override;
};

// MapperBuild and MapperBuildCount build with SqliteSqlBuilder; the text front doors are the default ones.
// A Datetime ("yyyy-mm-ddThh:mm:ss.fffZ") in the store's date-time text form; any other text unchanged.
std::string StoredDatetimeText(const std::string& datetime);

using SqlLiteSqlBuilderHolder = SqlHolder<SqliteSqlBuilder, kMapperDoors>;

}  // namespace cache_connector::drivers::driver_sqlite
