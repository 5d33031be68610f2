#pragma once

// The builder's front doors. AbstractSqlHolder runs every front door with the default builder; a dialect
// holder replaces exactly the front doors through which its driver needs the dialect's builder.

#include <utility>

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

// The front doors a dialect holder routes through its own builder.
enum HolderDoors : unsigned {
  kMapperDoors = 1,  // MapperBuild, MapperBuildCount
  kTextDoors = 2,    // Build, BuildCount
  kInsertDoor = 4,   // BuildInsert
};

// The one dialect holder: the doors named in Doors build with the dialect's builder B, the others with
// the default builder. Constructor arguments go to B.
template <class B, unsigned Doors>
class SqlHolder : public AbstractSqlHolder {
 public:
  template <class... A>
  explicit SqlHolder(A&&... args) : dialect_(std::forward<A>(args)...) {}

  Result<Statement> MapperBuild(const Statement& handle, const RuleGroup& rules) const override {
    if constexpr ((Doors & kMapperDoors) != 0) return dialect_.MapperBuild(handle, rules);
    else return AbstractSqlHolder::MapperBuild(handle, rules);
  }
  Result<Statement> MapperBuildCount(const Statement& handle, const RuleGroup& rules) const override {
    if constexpr ((Doors & kMapperDoors) != 0) return dialect_.MapperBuildCount(handle, rules);
    else return AbstractSqlHolder::MapperBuildCount(handle, rules);
  }
  Result<std::string> Build(std::string_view dialect, const RuleGroup& rules) const override {
    if constexpr ((Doors & kTextDoors) != 0) return dialect_.Build(dialect, rules);
    else return AbstractSqlHolder::Build(dialect, rules);
  }
  Result<std::string> BuildCount(std::string_view dialect, const RuleGroup& rules) const override {
    if constexpr ((Doors & kTextDoors) != 0) return dialect_.BuildCount(dialect, rules);
    else return AbstractSqlHolder::BuildCount(dialect, rules);
  }
  Result<std::string> BuildInsert(std::string_view dialect, std::string_view table, const RowMap& row) const override {
    if constexpr ((Doors & kInsertDoor) != 0) return dialect_.BuildInsert(dialect, table, row);
    else return AbstractSqlHolder::BuildInsert(dialect, table, row);
  }

  const B& dialect_builder() const { return dialect_; }

 private:
  B dialect_;
};

}  // namespace cache_connector::abstract_sql_builder
