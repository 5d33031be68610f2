#pragma once

// SQL builder of the SQLite cache store: the default builder, except that the case-insensitive pattern
// actions compare lower-cased text (SQLite has no ILIKE) and a column compares as a date through date()
// (CAST(x AS DATE) gives SQLite's NUMERIC affinity: the year alone).

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_sqlite {

using namespace abstract_sql_builder;

class SqliteSqlBuilder : public AbstractSqlBuilder {
 public:
  std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const override;
  std::string CastToDate(const std::string& expr) const override { return "date(" + expr + ")"; }
};

// MapperBuild and MapperBuildCount build with SqliteSqlBuilder; the text front doors are the default ones.
using SqlLiteSqlBuilderHolder = SqlHolder<SqliteSqlBuilder, kMapperDoors>;

}  // namespace cache_connector::drivers::driver_sqlite
