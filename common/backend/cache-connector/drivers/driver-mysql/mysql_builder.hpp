#pragma once

// SQL builder of the MySQL cache store: case-sensitive LIKE BINARY, lower-cased LIKE for the _I actions,
// and no FULL OUTER JOIN (it becomes a left join).

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_mysql {

using namespace abstract_sql_builder;

class MySqlSqlBuilder : public AbstractSqlBuilder {
 public:
  std::string MakeFilterExp(const std::string& column, const std::string& word, RuleFilter& item) const override;
  std::string GetJoinStatement(std::string_view join_type) const override;
};

// MapperBuild and MapperBuildCount build with MySqlSqlBuilder; the text front doors are the default ones.
using MySqlSqlBuilderHolder = SqlHolder<MySqlSqlBuilder, kMapperDoors>;

}  // namespace cache_connector::drivers::driver_mysql
