/*
 * Turns one pushed row into a table row by handling each column on its own: find the value by
 * source path, choose a conversion by base type, store the result under the column's path. The
 * conversions switch on the kind the value actually has and share no state. None of them reports
 * an error; an unsuitable value ends as null or as the type's fallback, so one bad value does not
 * stop the rest of the row.
 */
#include "manager/backend/internal/services/column-service/parse_by_columns.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/backend/service/parse-date/parse_date.hpp"

namespace manager::internal::services::column_service {

namespace cc = ::cache_connector::common;
using SV = ::service::Value;

namespace {

// Keeps the instant alone; the offset and zone name of the source are dropped and the seconds are
// not shifted.
cc::TimeValue to_time(const ::service::TimeInstant& t) { return cc::TimeValue{t.seconds, t.nanos}; }

std::string float_text(double d) {
  // The shortest form that reads back exactly; exponent form below 1e-4 and from 1e21 on.
  char buf[64];
  // The shortest form of a double fits well within 64 characters, so the error code can be
  // ignored. No terminating zero is written, hence the string is built up to p.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, p);
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Text of whitespace only has to leave here, since substr throws when its start is npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Matches whole words in the listed spellings only: "Yes" counts, "yEs" does not.
bool true_word(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" ||
         s == "true" || s == "True" || s == "TRUE";
}

cc::Value as_text(const SV& v) {
  std::string out;
  switch (v.kind()) {
    case SV::Kind::Null: return nullptr;
    case SV::Kind::Text: out = v.get<std::string>(); break;
    case SV::Kind::Bytes: out = v.get<::service::Bytes>().data; break;
    case SV::Kind::Bool: out = v.get<bool>() ? "true" : "false"; break;
    case SV::Kind::Int: out = std::to_string(v.get<int64_t>()); break;
    case SV::Kind::Uint: out = std::to_string(v.get<uint64_t>()); break;
    case SV::Kind::Float: out = float_text(v.get<double>()); break;
    case SV::Kind::Time: out = v.get<::service::TimeInstant>().to_string(); break;
    default: out = v.debug_string(); break;
  }
  // Empty text and empty bytes are stored as null; text is not trimmed, so a single space stays a
  // value.
  if (out.empty()) return nullptr;
  return out;
}

cc::Value as_number(const SV& v) {
  double d = 0;
  switch (v.kind()) {
    case SV::Kind::Null: return nullptr;
    case SV::Kind::Text: {
      const std::string t = trim(v.get<std::string>());
      // Blank text means no value and gives null, unlike unreadable text, which gives 0 below.
      if (t.empty()) return nullptr;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // The number must span the whole text. For "12abc" parsing stops after 12, so the 12 is
      // discarded and the result is 0; "yes" gives 1.
      if (ec != std::errc() || p != t.data() + t.size()) d = true_word(t) ? 1 : 0;
      break;
    }
    case SV::Kind::Bool: d = v.get<bool>() ? 1 : 0; break;
    case SV::Kind::Int: d = static_cast<double>(v.get<int64_t>()); break;
    case SV::Kind::Uint: d = static_cast<double>(v.get<uint64_t>()); break;
    case SV::Kind::Float: d = v.get<double>(); break;
    // Lists and maps count their entries: a list of two gives 2.
    case SV::Kind::List: d = static_cast<double>(v.get<::service::ValueList>().size()); break;
    case SV::Kind::Map: d = static_cast<double>(v.get<::service::ValueMap>().size()); break;
    default: d = 0; break;
  }
  // Stands after the switch because from_chars accepts "nan" and "inf" as text too, not just Float
  // input.
  if (std::isnan(d) || d > std::numeric_limits<double>::max()) return nullptr;
  // Integers leave as doubles too, so values beyond 2^53 may lose their last digits.
  return d;
}

// Only instants and readable text give a date-time. A number becomes null and is not taken as
// milliseconds, as the number to date-time converter would.
cc::Value as_time(const SV& v) {
  if (const auto* t = v.get_if<::service::TimeInstant>()) return to_time(*t);
  if (const auto* s = v.get_if<std::string>()) {
    auto parsed = ::service::parse_date::Parse(*s);
    if (parsed) return to_time(*parsed);
  }
  return nullptr;
}

cc::Value as_bool(const SV& v) {
  switch (v.kind()) {
    case SV::Kind::Null: return nullptr;
    case SV::Kind::Text: return true_word(v.get<std::string>());
    case SV::Kind::Bool: return v.get<bool>();
    case SV::Kind::Int: return v.get<int64_t>() != 0;
    case SV::Kind::Uint: return v.get<uint64_t>() != 0;
    case SV::Kind::Float: {
      const double d = v.get<double>();
      // NaN differs from 0, so it needs its own test to count as false.
      return !std::isnan(d) && d != 0;
    }
    case SV::Kind::List: return !v.get<::service::ValueList>().empty();
    case SV::Kind::Map: return !v.get<::service::ValueMap>().empty();
    case SV::Kind::Time: return to_time(v.get<::service::TimeInstant>()) != cc::TimeValue{};
    default: return false;
  }
}

// A value of no typed column passes unchanged, as far as the cache store has such a kind.
cc::Value as_is(const SV& v) {
  switch (v.kind()) {
    case SV::Kind::Bool: return v.get<bool>();
    case SV::Kind::Int: return v.get<int64_t>();
    case SV::Kind::Float: return v.get<double>();
    case SV::Kind::Time: return to_time(v.get<::service::TimeInstant>());
    case SV::Kind::Null: return nullptr;
    // Unsigned numbers, text, bytes, lists and maps go through as_text: unsigned 7 becomes "7" and
    // empty text becomes null.
    default: return as_text(v);
  }
}

}  // namespace

cc::RowMap ParseByColumns(const ::service::DataItem& row, const std::vector<Info>& columns) {
  // Stands in for a source path the row lacks, so a missing value and a null one take the same
  // way. Being static, it lets v refer to either without a copy.
  static const SV kNull;
  cc::RowMap out;
  for (const auto& c : columns) {
    auto it = row.find(c.SourcePath);
    const SV& v = it == row.end() ? kNull : it->second;
    cc::Value typed;
    switch (c.BaseType) {
      case 0: typed = as_text(v); break;
      case 1: typed = as_number(v); break;
      case 2: typed = as_time(v); break;
      case 3: typed = as_bool(v); break;
      default: typed = as_is(v); break;
    }
    // A later column with the same path replaces the earlier one. Columns may share a source path,
    // since the value is only read.
    out[c.Path] = std::move(typed);
  }
  return out;
}

}  // namespace manager::internal::services::column_service
