#pragma once
// One typed value of a statement parameter or a result cell: null, bool, signed and unsigned 64-bit
// integers, double, text, bytes or a time instant (UTC, nanosecond resolution).
//
//   conn.query("SELECT id FROM users WHERE login = ? AND age > ?", {"ann", 30});
//   Result<int64_t> id = row.get<int64_t>("id");
//
// The as_*() conversions accept the obvious neighbours (an integer held as text, a bool held as 0/1,
// a time held as RFC 3339 text or Unix seconds) and fail with a clear error otherwise.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/backend/tools/platform/error.hpp"

namespace tools::db {

using platform::Error;
using platform::Result;
using platform::Status;

struct Null {
  bool operator==(const Null&) const = default;
};
// Binary data (a BLOB / bytea / VARBINARY cell or parameter).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
// Nanoseconds in 64 bits: the years 1678 to 2261. Values read from a database outside that range stay text.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

class Value {
 public:
  using Variant = std::variant<Null, bool, int64_t, uint64_t, double, std::string, Bytes, Time>;
  enum class Kind { Null, Bool, Int, Uint, Double, Text, Bytes, Time };

  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i) {
    if constexpr (std::is_signed_v<I>) v_ = static_cast<int64_t>(i);
    else v_ = static_cast<uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  template <class D>
  Value(std::chrono::sys_time<D> t) : v_(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)) {}
  // A null when the optional is empty.
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  static Value bytes(std::string data) { return Value(Bytes{std::move(data)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  Result<bool> as_bool() const;
  Result<int64_t> as_int64() const;
  Result<uint64_t> as_uint64() const;
  Result<double> as_double() const;
  // Text, or the bytes of a Bytes value; numbers and times are not converted (use to_text()).
  Result<std::string> as_text() const;
  Result<std::string> as_bytes() const;
  // A Time; text in RFC 3339 / SQL form ("2024-01-02 03:04:05.5+03") or an integer (Unix seconds).
  Result<Time> as_time() const;

  // Conversion by type: T is one of bool, the integer types, double, std::string, Bytes, Time.
  template <class T>
  Result<T> as() const;

  // A readable text form of any value: "<nil>" for null, "true"/"false", decimal numbers, the text,
  // the bytes as they are, a time in RFC 3339 with nanoseconds.
  std::string to_text() const;

  bool operator==(const Value& o) const = default;

 private:
  Variant v_;
};

std::string_view kind_name(Value::Kind k);

// Row ids (unsigned in the records, BIGINT in the tables) as statement values: one list value for a
// condition "IN (?)", or "?, ?, ?" appended to params for an "IN (...)" written out ("NULL" for no ids,
// which matches no row).
std::vector<Value> id_values(const std::vector<std::uint64_t>& ids);
std::string id_marks(const std::vector<std::uint64_t>& ids, std::vector<Value>& params);

// "2006-01-02T15:04:05.999999999Z" (trailing fraction zeros dropped, no fraction when zero).
std::string format_rfc3339_utc(Time t);
// Its SQL text ("2006-01-02 15:04:05.999999999+00:00") written into out (kTimeTextRoom characters) without
// allocating; the length written.
size_t write_sql_utc(char* out, Time t);
// Parses RFC 3339 and the SQL forms ("2024-01-02 03:04:05", optional fraction, optional zone "Z",
// "+03", "+0330", "+03:30"; a bare date "2024-01-02"). Returns the instant and the zone offset in
// seconds found in the text (0 when none).
struct ParsedTime {
  Time time;
  int offset_seconds = 0;
};
Result<ParsedTime> parse_time_text(std::string_view text);

template <class T>
Result<T> Value::as() const {
  if constexpr (std::is_same_v<T, bool>) {
    return as_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = as_int64();
    if (!r) return std::unexpected(r.error());
    if (*r < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        *r > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return platform::fail("db value " + std::to_string(*r) + " out of range");
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = as_uint64();
    if (!r) return std::unexpected(r.error());
    if (*r > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return platform::fail("db value " + std::to_string(*r) + " out of range");
    return static_cast<T>(*r);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = as_double();
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return as_text();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto r = as_bytes();
    if (!r) return std::unexpected(r.error());
    return Bytes{std::move(*r)};
  } else if constexpr (std::is_same_v<T, Time>) {
    return as_time();
  } else {
    static_assert(sizeof(T) == 0, "unsupported type for Value::as");
  }
}

}  // namespace tools::db
