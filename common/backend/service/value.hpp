#pragma once
// The dynamically typed value of a row (one cell of a DataItem) as it crosses the plug-in RPC.
// Kinds: null, boolean, signed and unsigned 64-bit integers (kept apart), 64-bit float, text, byte string,
// time instant with its zone, list of values and map from text to value. See docs/plugin-rpc.md for the
// wire form of each kind.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace service {

// A byte string (kept apart from text on the wire).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A time instant with the zone it was read in: seconds and nanoseconds since the Unix epoch (UTC), the
// zone's offset east of UTC in seconds and the zone's name ("UTC", "Local", "Europe/Moscow", "" when unknown).
// Seconds and nanoseconds rather than one count of nanoseconds, so instants far from 1970 (year 1 included)
// survive the trip.
struct TimeInstant {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // 0 .. 999'999'999
  int32_t offset = 0;
  std::string zone;

  bool operator==(const TimeInstant&) const = default;

  static TimeInstant from_sys(std::chrono::system_clock::time_point t, int32_t offset = 0, std::string zone = "UTC");
  // The instant as a system_clock time point (saturating outside its range).
  std::chrono::system_clock::time_point to_sys() const;
  // RFC 3339 text in the instant's own offset, e.g. 2021-03-04T05:06:07.5+03:00.
  std::string to_string() const;
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

// One row: column path -> value.
using DataItem = ValueMap;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, Text, Bytes, Time, List, Map };
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, TimeInstant,
                               ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(unsigned long v) : v_(uint64_t{v}) {}
  Value(unsigned long long v) : v_(uint64_t{v}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(TimeInstant t) : v_(std::move(t)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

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
  bool operator==(const Value&) const = default;

  // A short rendering for logs and test failures (not a wire form).
  std::string debug_string() const;

 private:
  Storage v_;
};

}  // namespace service
