/*
 * Hands out two shared error values, each made once on first call in a function-local static, so
 * callers get the same object to compare.
 */
#include "common/backend/cache-connector/abstract-sql-builder/builder_errors.hpp"

namespace cache_connector::abstract_sql_builder {

const tools::platform::Error& errDialectNotSupport() {
  static const tools::platform::Error e = common::make_shared_error("SQL Dialect not support");
  return e;
}
const tools::platform::Error& errRuleValidation() {
  static const tools::platform::Error e = common::make_shared_error("SQL Error rule validation");
  return e;
}

}  // namespace cache_connector::abstract_sql_builder
