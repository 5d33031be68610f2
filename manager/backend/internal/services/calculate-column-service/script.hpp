#pragma once
// The Python text of a calculated column, the walk through variables whose source columns are themselves
// unsaved calculated columns, and the argument lists of rows.
//
//   def main(a, b):\r\n\t<formula, every line feed followed by a tab>
//
// Variable names become the function's parameters, so each must be a Python identifier, not a keyword,
// and unique in its column; anything else is refused before a script is opened.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"

namespace manager::internal::services::calculate_column_service {

using ::tools::platform::Result;
using ::tools::platform::Status;
using Row = ::cache_connector::common::RowMap;

// The variable of that order; none: "cantFoundVariable with order: N".
Result<models::CalculateColumnVariable> GetVariableByOrder(std::int64_t order, const models::CalculateColumn& column);

// A name the function's parameter list can take: a Python identifier (Unicode letters, digits and "_", not
// starting with a digit) that is not a keyword.
bool IsPythonParameterName(const std::string& name);

// The script text; a missing order fails, as does a name that is no parameter name or repeats (400 naming it).
Result<std::string> BuildPythonMainFunc(const models::CalculateColumn& column);

// Every variable needed to compute column, each nested unsaved column's variables before the variable that
// reads it. A source column outside the dataset is 400 "variable column not found in dataset"; a column
// reached again on its own path is 400 "reference cycle not allowed. other column alredy references on
// column N".
Result<std::vector<models::CalculateColumnVariable>> GetAllUsedVariablesCascade(const models::CalculateColumn& column,
                                                                                const models::Dataset& dataset);

// The argument list of one row (order 0..n-1; a key the row lacks gives null), and of each row in turn.
Result<std::vector<nlohmann::json>> GetVariableValuesFromResultRow(const Row& row,
                                                                   const models::CalculateColumn& column);
Result<std::vector<std::vector<nlohmann::json>>> GetVariableValuesFromResultChunk(
    const std::vector<Row>& rows, const models::CalculateColumn& column);

// The first non-empty per-call error; empty when every call succeeded.
std::string FindResultError(const std::vector<::tools::remote::datashaper_client::ExecScriptResult>& results);

// A script's return value as a cell: JSON null, booleans, numbers, texts and lists as themselves; an object
// as its JSON text.
::cache_connector::common::Value ResultToValue(const nlohmann::json& result);

}  // namespace manager::internal::services::calculate_column_service
