#pragma once
// UTCTime: a point in time that is always stored and sent in UTC. It keeps the zone offset it was read
// with (JSON reading keeps the zone of the text), but every write converts to UTC:
//   JSON write     "2006-01-02T15:04:05.999999999Z" (fraction without trailing zeros, none when zero);
//                  a year outside 0..9999 is an error, as the ordinary time writer has it;
//   JSON read      RFC 3339 text ("null" leaves the value alone);
//   database write the instant in UTC;
//   database read  a time converted to UTC; an integer as Unix seconds; anything else (NULL, text ...)
//                  leaves the value unchanged and is not an error.
// The default value is the zero time, 0001-01-01T00:00:00Z.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::types {

using platform::Result;
using platform::Status;

class UTCTime {
 public:
  // The zero time.
  UTCTime();
  template <class D>
  UTCTime(std::chrono::sys_time<D> t) {
    auto s = std::chrono::floor<std::chrono::seconds>(t);
    secs_ = s.time_since_epoch().count();
    nanos_ = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count());
  }
  static UTCTime from_unix(int64_t seconds, int64_t nanoseconds = 0);
  // The clock's time in UTC.
  static UTCTime now(const platform::Clock& clock);
  static UTCTime now();
  // RFC 3339 ("2006-01-02T15:04:05.999999999+03:00"); the zone of the text is kept.
  static Result<UTCTime> parse_rfc3339(std::string_view text);

  int64_t unix_seconds() const { return secs_; }
  int32_t nanosecond() const { return nanos_; }
  // The zone offset the value was read with (0 for UTC).
  int offset_seconds() const { return offset_; }
  // The same instant with offset 0.
  UTCTime utc() const;
  bool is_zero() const;
  // The year in UTC.
  int year() const;
  std::chrono::sys_seconds seconds_point() const { return std::chrono::sys_seconds(std::chrono::seconds(secs_)); }
  // As a database time (nanoseconds; fails outside the years 1678..2261).
  Result<db::Time> time_point() const;

  // "2006-01-02T15:04:05.999999999Z" without quotes; an error for a year outside 0..9999.
  Result<std::string> format_rfc3339() const;
  // The JSON text: the quoted RFC 3339 form.
  Result<std::string> marshal_json() const;
  // The JSON text of a string (or null, which changes nothing).
  Status unmarshal_json(std::string_view json);

  Result<db::Value> to_db() const;
  Status from_db(const db::Value& v);

  // Compares instants (the offset does not matter).
  friend bool operator==(const UTCTime& a, const UTCTime& b) { return a.secs_ == b.secs_ && a.nanos_ == b.nanos_; }
  friend std::strong_ordering operator<=>(const UTCTime& a, const UTCTime& b) {
    if (auto c = a.secs_ <=> b.secs_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t secs_;  // Unix seconds of the instant
  int32_t nanos_ = 0;
  int offset_ = 0;
};

// nlohmann::json: a write of an out-of-range year throws nlohmann::json::other_error.
void to_json(nlohmann::json& j, const UTCTime& t);
void from_json(const nlohmann::json& j, UTCTime& t);
void to_json(nlohmann::ordered_json& j, const UTCTime& t);
void from_json(const nlohmann::ordered_json& j, UTCTime& t);

}  // namespace tools::types
