#pragma once

// SQL builder of the QuestDB cache store: every step is the default one; its driver builds inserts as
// text for the "postgres" dialect (QuestDB speaks the PostgreSQL wire protocol and its literal rules).

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_questdb {

using namespace abstract_sql_builder;

class QuestDbSqlBuilder : public AbstractSqlBuilder {};

class QuestDbSqlBuilderHolder : public AbstractSqlHolder {
 public:
  Result<std::string> BuildInsert(std::string_view dialect, std::string_view table, const RowMap& row) const override {
    return quest_.BuildInsert(dialect, table, row);
  }

 private:
  QuestDbSqlBuilder quest_;
};

}  // namespace cache_connector::drivers::driver_questdb
