#pragma once

// The builder's two shared error values (compared by identity with common::is_error).

#include "common/backend/cache-connector/common/errors.hpp"

namespace cache_connector::abstract_sql_builder {

const tools::platform::Error& errDialectNotSupport();  // "SQL Dialect not support"
const tools::platform::Error& errRuleValidation();     // "SQL Error rule validation"

}  // namespace cache_connector::abstract_sql_builder
