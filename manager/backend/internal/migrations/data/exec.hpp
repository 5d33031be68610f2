/*
 * Runs SQL on the migration's transaction and reports just success or the error: one helper takes
 * a statement with bound parameters and drops its result, the other a text of several statements
 * without parameters.
 */
#pragma once
// Statement helpers of the data steps.

#include <string_view>

#include "common/backend/migrations/migration.hpp"
#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::migrations::data::detail {

inline ::tools::platform::Status exec(::migrations::Tx& tx, std::string_view sql,
                                      const ::tools::db::Params& params = {}) {
  auto r = tx.exec(sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

inline ::tools::platform::Status script(::migrations::Tx& tx, std::string_view sql) { return tx.exec_script(sql); }

}  // namespace manager::internal::migrations::data::detail
