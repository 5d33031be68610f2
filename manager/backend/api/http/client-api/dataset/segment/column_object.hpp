#pragma once
// The column object of the client API (id, create_date, update_date, name, field_type, base_type, path,
// source_path, has_index, order, formatter, calculate) and the dataset answer object built on it. The
// stored column's owner, owner id and calculated-column id are left out; so are the stored dataset's
// data-source id and internal flag.

#include <nlohmann/json.hpp>

#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"

namespace manager::api::http::client_api::dataset::segment {

// calculate holds the column's calculated part when with_calculate is set, else null.
nlohmann::ordered_json ColumnObject(const ::manager::internal::models::Column& column, bool with_calculate);

// The dataset answer object, its columns in column-object form and in stored order.
nlohmann::ordered_json DatasetObject(const ::manager::internal::models::Dataset& dataset);

}  // namespace manager::api::http::client_api::dataset::segment
