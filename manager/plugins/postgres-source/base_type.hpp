#pragma once
// PostgreSQL type names by OID (upper case, as the wire client names them; unknown OIDs by their number),
// the base types of the query model and the excluded types.

#include <string>

#include "common/backend/cache-connector/common/column_type.hpp"

namespace postgres_source {

std::string TypeName(unsigned oid);
// The name the type registry knows the OID by (upper case), "" when it does not know it.
std::string KnownTypeName(unsigned oid);
cache_connector::common::ColumnType BaseType(const std::string& type_name);
bool Excluded(const std::string& type_name);

}  // namespace postgres_source
