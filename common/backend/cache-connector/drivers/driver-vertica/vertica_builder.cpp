/*
 * Binds the shared median join to kMedianJoinFormat, so a caller passes only the rule, column,
 * function and path, never a layout.
 */
#include "common/backend/cache-connector/drivers/driver-vertica/vertica_builder.hpp"

namespace cache_connector::drivers::driver_vertica {

Result<std::string> joinMedian(Statement& stmt, const Rule& rule, const std::string& column, const std::string& fun,
                               const std::string& path) {
  return join_median(stmt, rule, column, fun, path, kMedianJoinFormat);
}

}  // namespace cache_connector::drivers::driver_vertica
