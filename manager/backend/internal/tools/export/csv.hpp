#pragma once
// The CSV dialect of the exports and the text form of cell values.
//
// Rules:
// - Fields are separated by ","; every line ends with one LF; UTF-8 without byte-order mark.
// - A field is quoted when it holds ",", a double quote, CR or LF, begins with a white-space character
//   (any Unicode space), or is exactly a backslash and a full stop; inside quotes a double quote is doubled,
//   CR and LF stay as they are. Other fields, the empty one included, are bare.
// - Values: text unchanged; integers in decimal; floating point as the shortest decimal that reads back the
//   same, in exponent form (at least two exponent digits: 1e+06, 2.5e-05) when the decimal exponent is below
//   -4 or 6 and above, "NaN", "+Inf", "-Inf"; booleans "true"/"false"; NULL "<nil>"; times as
//   "2006-01-02 15:04:05.5 +0000 UTC" (the fraction only when not zero, trailing zeros dropped); bytes as
//   "[1 2 3]".

#include <string>
#include <string_view>

#include "common/backend/tools/db/value.hpp"

namespace manager::internal::tools::export_ {

std::string ValueText(const ::tools::db::Value& v);
std::string FloatText(double d);
// Appends the field to the line, quoted when the rules ask for it.
void AppendField(std::string& line, std::string_view field);

}  // namespace manager::internal::tools::export_
