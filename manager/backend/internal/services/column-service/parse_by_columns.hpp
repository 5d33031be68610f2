#pragma once
// The column service's typing of pushed rows: a row as a plug-in pushed it (source path -> value) becomes
// a row of the dataset's table (column path -> value typed by the column's base type).

#include <vector>

#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/service/value.hpp"
#include "manager/backend/internal/tools/ms-manager/ms_point.hpp"

namespace manager::internal::services::column_service {

using Info = tools::ms_manager::ColumnDescription;

// Every column of the list is present in the result, null where the value cannot be typed as text or
// date-time; numbers and booleans fall back to 0 and false. Never fails.
::cache_connector::common::RowMap ParseByColumns(const ::service::DataItem& row, const std::vector<Info>& columns);

}  // namespace manager::internal::services::column_service
