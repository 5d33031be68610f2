#pragma once

// Pieces of the text forms of times, shared by the database values and the JSON time type.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools::db {

// "2006-01-02T15:04:05.999999999Z" of the second s plus nanos (0 to 999999999): trailing fraction zeros
// dropped, no fraction when nanos is 0.
std::string format_rfc3339_utc(std::chrono::sys_seconds s, int64_t nanos);
// The same in SQL form: "2006-01-02 15:04:05.999999999+00:00".
std::string format_sql_utc(std::chrono::sys_seconds s, int64_t nanos);

// Room for any text the writers below give.
inline constexpr size_t kTimeTextRoom = 64;
// The texts above written into out (kTimeTextRoom characters) without allocating; the length written.
size_t write_rfc3339_utc(char* out, std::chrono::sys_seconds s, int64_t nanos);
size_t write_sql_utc(char* out, std::chrono::sys_seconds s, int64_t nanos);

// Seconds from the epoch within which a time fits the nanosecond clock of database values (Time, about
// the years 1685 to 2255); a time beyond goes as its text.
inline constexpr int64_t kTimeSecondsBound = 9'000'000'000;

// Reads the n decimal digits of s at pos into out; false when s ends first or holds another character.
bool read_digits(std::string_view s, size_t pos, size_t n, int& out);

// Reads the digits of a fraction of a second starting at p (just after its '.' or ','), moving p past
// them, as nanoseconds (digits after the ninth are dropped); false when no digit stands at p.
bool read_fraction(std::string_view s, size_t& p, int64_t& ns);

}  // namespace tools::db
