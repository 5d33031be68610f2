#pragma once

// SQL builder of the QuestDB cache store: every step is the default one; its driver builds inserts as
// text for the "postgres" dialect (QuestDB speaks the PostgreSQL wire protocol and its literal rules).

#include "common/backend/cache-connector/abstract-sql-builder/sql_holder.hpp"

namespace cache_connector::drivers::driver_questdb {

using namespace abstract_sql_builder;

class QuestDbSqlBuilder : public AbstractSqlBuilder {};

using QuestDbSqlBuilderHolder = SqlHolder<QuestDbSqlBuilder, kInsertDoor>;

}  // namespace cache_connector::drivers::driver_questdb
