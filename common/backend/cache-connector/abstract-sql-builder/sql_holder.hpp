#pragma once

// The builder's front doors. AbstractSqlHolder runs every front door with the default builder; a dialect
// holder replaces exactly the front doors through which its driver needs the dialect's builder.

#include "common/backend/cache-connector/abstract-sql-builder/sql_builder.hpp"

namespace cache_connector::abstract_sql_builder {

class AbstractSqlHolder {
 public:
  virtual ~AbstractSqlHolder() = default;

  virtual Result<Statement> MapperBuild(const Statement& handle, const RuleGroup& rules) const {
    return builder.MapperBuild(handle, rules);
  }
  virtual Result<Statement> MapperBuildCount(const Statement& handle, const RuleGroup& rules) const {
    return builder.MapperBuildCount(handle, rules);
  }
  virtual Result<std::string> Build(std::string_view dialect, const RuleGroup& rules) const {
    return builder.Build(dialect, rules);
  }
  virtual Result<std::string> BuildCount(std::string_view dialect, const RuleGroup& rules) const {
    return builder.BuildCount(dialect, rules);
  }
  virtual Result<std::string> BuildInsert(std::string_view dialect, std::string_view table, const RowMap& row) const {
    return builder.BuildInsert(dialect, table, row);
  }

 protected:
  AbstractSqlBuilder builder;
};

}  // namespace cache_connector::abstract_sql_builder
