/*
 * Builds the Python function of a calculated column and the argument lists to call it with. Both
 * take the variables by order from 0 to n-1, so the parameter at a position and the value at that
 * position belong to the same variable; changing one side alone would feed values to the wrong
 * names. The cascade walk lists the variables of nested unsaved columns first, and the result
 * helpers turn what the script returns into cells.
 */
#include "manager/backend/internal/services/calculate-column-service/script.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::calculate_column_service {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;
using ::tools::platform::fail_wrap;

// Returns a copy of the first match. Because callers ask for every order from 0 to n-1, two
// variables sharing an order leave another order unfilled, and that lookup fails.
Result<models::CalculateColumnVariable> GetVariableByOrder(std::int64_t order, const models::CalculateColumn& column) {
  for (const auto& v : column.Variables)
    if (v.Order == order) return v;
  return std::unexpected(Error(fmt::format("cantFoundVariable with order: {}", order)));
}

bool IsPythonParameterName(const std::string& name) {
  // The hard keywords; soft ones (match, case, type, _) are valid parameter names.
  static constexpr std::array<std::string_view, 35> kKeywords = {
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  // The keyword match is case-sensitive, as in Python: "None" is refused, "none" is allowed.
  if (name.empty() || std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  bool first = true;
  while (i < n) {
    UChar32 c;
    // Reads one whole code point and moves i past it; malformed UTF-8 gives a negative value, so
    // the name is refused.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    // The underscore is named separately because it lacks the XID_Start property, though Python
    // lets a name begin with it. So "_a1" passes and "1a" does not.
    const bool ok =
        first ? (c == '_' || u_hasBinaryProperty(c, UCHAR_XID_START)) : u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
    if (!ok) return false;
    first = false;
  }
  return true;
}

Result<std::string> BuildPythonMainFunc(const models::CalculateColumn& column) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::int64_t order = 0; order < static_cast<std::int64_t>(column.Variables.size()); ++order) {
    auto v = GetVariableByOrder(order, column);
    if (!v) return fail_wrap(v.error(), "calculate_column_service buildPythonMainFunc getVariableByOrder failed");
    // The name goes into the script text as it stands, so it must be checked before the header
    // line is put together.
    if (!IsPythonParameterName(v->Name))
      return std::unexpected(se::BadRequest(fmt::format("invalid variable name: {}", v->Name)).error());
    if (!seen.insert(v->Name).second)
      return std::unexpected(se::BadRequest(fmt::format("duplicate variable name: {}", v->Name)).error());
    names.push_back(v->Name);
  }
  // The formula becomes the function body, so each of its lines needs one level of indentation. "r
  // = ratio\nreturn r * 2" becomes "\tr = ratio\n\treturn r * 2", and deeper indentation in the
  // formula is kept behind the added tab.
  std::string body = "\t";
  for (char c : column.Formula.Text) {
    body += c;
    if (c == '\n') body += '\t';
  }
  // The body is appended after formatting, so braces in a formula are not taken for placeholders.
  return fmt::format("def main({}):\r\n", fmt::join(names, ", ")) + body;
}

namespace {

// Adds a variable to out only after everything its source needs. For a column reading ratio, where
// ratio is a / b, the result is a, b, ratio. Saved calculated columns are not entered, since their
// values are read like those of stored columns.
Status cascade(const models::CalculateColumn& column,
               const std::unordered_map<std::uint64_t, const models::Column*>& by_id, std::vector<std::uint64_t>& path,
               std::vector<models::CalculateColumnVariable>& out) {
  for (const auto& v : column.Variables) {
    // A variable with no source id is treated like one whose source is not in the dataset.
    const auto it = v.VariableColumnId ? by_id.find(*v.VariableColumnId) : by_id.end();
    if (it == by_id.end()) return std::unexpected(se::BadRequest("variable column not found in dataset").error());
    const models::Column& source = *it->second;
    if (IsVirtualColumn(source)) {
      // The walk keeps the calculated records on its path: meeting one again is a cycle, refused as an edit
      // that makes it is.
      const std::uint64_t calc = source.Calculate->Base.Id;
      if (std::find(path.begin(), path.end(), calc) != path.end())
        return std::unexpected(
            se::BadRequest(
                fmt::format("reference cycle not allowed. other column alredy references on column {}", source.Base.Id))
                .error());
      path.push_back(calc);
      KV_CHECK(cascade(*source.Calculate, by_id, path, out));
      // Only records above the current one count as a cycle, so two variables may read the same
      // unsaved column; its variables are then listed once for each.
      path.pop_back();
    }
    out.push_back(v);
  }
  return {};
}

}  // namespace

Result<std::vector<models::CalculateColumnVariable>> GetAllUsedVariablesCascade(const models::CalculateColumn& column,
                                                                                const models::Dataset& dataset) {
  std::vector<models::CalculateColumnVariable> out;
  // The path holds ids of calculation records, not of dataset columns, so the start must be the
  // calculation's own id to match what the walk compares.
  std::vector<std::uint64_t> path{column.Base.Id};
  KV_CHECK(cascade(column, dataset.GetColumnById(), path, out));
  return out;
}

Result<std::vector<nlohmann::json>> GetVariableValuesFromResultRow(const Row& row,
                                                                   const models::CalculateColumn& column) {
  std::vector<nlohmann::json> args;
  args.reserve(column.Variables.size());
  for (std::int64_t order = 0; order < static_cast<std::int64_t>(column.Variables.size()); ++order) {
    auto v = GetVariableByOrder(order, column);
    if (!v) return std::unexpected(v.error());
    auto it = row.find(VariableToKey(*v));
    // The null keeps the argument's place; leaving it out would shift the later arguments onto the
    // wrong parameters.
    args.push_back(it == row.end() ? nlohmann::json(nullptr) : ::cache_connector::common::value_to_json(it->second));
  }
  return args;
}

// Gives one list per row in row order, so the result at position j belongs to row j. One failing
// row fails the whole chunk.
Result<std::vector<std::vector<nlohmann::json>>> GetVariableValuesFromResultChunk(
    const std::vector<Row>& rows, const models::CalculateColumn& column) {
  std::vector<std::vector<nlohmann::json>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto args = GetVariableValuesFromResultRow(row, column);
    if (!args)
      return fail_wrap(args.error(),
                       "calculate_column_service getVariableValuesFromResultChunk "
                       "getVariableValuesFromResultRow failed");
    out.push_back(std::move(*args));
  }
  return out;
}

std::string FindResultError(const std::vector<::tools::remote::datashaper_client::ExecScriptResult>& results) {
  for (const auto& r : results)
    if (!r.error.empty()) return r.error;
  return {};
}

::cache_connector::common::Value ResultToValue(const nlohmann::json& result) {
  // Objects are turned into text before the general conversion is tried, and the catch below does
  // the same for values that conversion rejects.
  if (result.is_object()) return ::cache_connector::common::Value(result.dump());
  try {
    return ::cache_connector::common::value_from_json(result);
  } catch (const nlohmann::json::exception&) {
    // A list holding an object: kept as its JSON text rather than lost.
    return ::cache_connector::common::Value(result.dump());
  }
}

}  // namespace manager::internal::services::calculate_column_service
