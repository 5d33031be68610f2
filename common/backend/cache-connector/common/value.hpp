#pragma once

// A filter operand and, more generally, every value the cache store binds into a statement.
// Kinds: null, boolean, integer, floating-point number, text, Date, Datetime, date-time instant,
// list of texts, list of Datetime values and list of values. Values that arrive from JSON are null,
// booleans, floating-point numbers, texts and lists of values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cache_connector::common {

// A date: four-digit year, two-digit month, two-digit day joined by hyphens. Binds as its text.
struct Date {
  std::string text;
  bool operator==(const Date&) const = default;
};

// A date-time: date, T, hh:mm:ss, a point, exactly three fraction digits, Z. Binds as its text.
struct Datetime {
  std::string text;
  bool operator==(const Datetime&) const = default;
};

// A date-time instant (UTC): seconds since the Unix epoch and nanoseconds. The default value is the
// zero time (0001-01-01 00:00:00 UTC), written as '0000-00-00 00:00:00' in SQL text.
struct TimeValue {
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds = kZeroSeconds;
  std::uint32_t nanos = 0;
  bool is_zero() const { return seconds == kZeroSeconds && nanos == 0; }
  bool operator==(const TimeValue&) const = default;
};

class Value;
using TextList = std::vector<std::string>;
using DatetimeList = std::vector<Datetime>;
using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, Date, Datetime, Time, TextList, DatetimeList, List };
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Date, Datetime, TimeValue,
                               TextList, DatetimeList, ValueList>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(long v) : v_(std::int64_t{v}) {}
  Value(long long v) : v_(std::int64_t{v}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Date d) : v_(std::move(d)) {}
  Value(Datetime d) : v_(std::move(d)) {}
  Value(TimeValue t) : v_(t) {}
  Value(TextList l) : v_(std::move(l)) {}
  Value(DatetimeList l) : v_(std::move(l)) {}
  Value(ValueList l) : v_(std::move(l)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  bool is_list() const {
    auto k = kind();
    return k == Kind::TextList || k == Kind::DatetimeList || k == Kind::List;
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  const Storage& storage() const { return v_; }

  // The elements of any kind of list as values (empty for a non-list).
  ValueList elements() const;
  // Number of elements of a list (0 for a non-list).
  std::size_t list_size() const;

  // The text form of the value: texts, Date and Datetime as they stand, numbers in decimal (floats in the
  // shortest form that reads back the same), booleans as true/false, null as the empty text; lists give
  // their elements' texts joined by commas.
  std::string text() const;

  // A short rendering for logs and test failures.
  std::string debug_string() const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// One row as it crosses the engine: column name -> value (ordered by name).
using RowMap = std::map<std::string, Value, std::less<>>;

// Rows of one shape in compact form, for bulk inserts: the column names once, the cells row after row
// (row r's value of columns[c] is cells[r * columns.size() + c]; a null cell writes NULL). A row costs its
// values alone, where a RowMap costs a tree node and a copy of the name per value.
struct RowTable {
  std::vector<std::string> columns;
  std::vector<Value> cells;

  std::size_t rows() const { return columns.empty() ? 0 : cells.size() / columns.size(); }
  // Row r moved out as a RowMap (its null cells left out), for paths that take one row at a time.
  RowMap take_row(std::size_t r);
  // A copy of the rows: the columns are the union of every row's names in name order, and a row without a
  // name has a null cell there.
  static RowTable from_rows(const std::vector<RowMap>& rows);
};

// JSON values: null, booleans, numbers (as floating point), texts and lists of values. Objects are refused
// by from_json with nlohmann's type_error; integers in JSON become floating-point numbers.
Value value_from_json(const nlohmann::json& j);
nlohmann::json value_to_json(const Value& v);

// Shortest decimal text that reads back as the same double (non-finite values as NaN, +Inf, -Inf).
std::string format_double(double d);

}  // namespace cache_connector::common
