#pragma once

// SQL builder of the PostgreSQL cache store: the default builder with MEDIAN as a continuous percentile.

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_postgres {

using namespace abstract_sql_builder;

class PostgresSqlBuilder : public AbstractSqlBuilder {
 public:
  Result<std::string> CreateFunExp(const Statement& stmt, std::string_view fun,
                                   const std::string& expr) const override {
    if (fun == "MEDIAN") return "PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY " + expr + ")";
    return AbstractSqlBuilder::CreateFunExp(stmt, fun, expr);
  }
};

// MapperBuild and MapperBuildCount build with PostgresSqlBuilder.
using PostgresSqlBuilderHolder = SqlHolder<PostgresSqlBuilder, kMapperDoors>;

}  // namespace cache_connector::drivers::driver_postgres
