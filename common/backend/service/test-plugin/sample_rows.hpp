#pragma once
// Rows of every value kind, the same for the test plug-in, the tests and the benchmarks.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/backend/service/value.hpp"

namespace service::test_plugin {

// Row i: id (signed), name (32-byte text), amount (float), ok (bool), at (time in +03:00), note (null on
// every third row, else text), big (unsigned beyond int64), raw (bytes), tags (list), attrs (map).
inline DataItem sample_row(int64_t i) {
  DataItem r;
  r["id"] = Value(i);
  r["name"] = Value(fmt::format("row-{:028}", i));
  r["amount"] = Value(static_cast<double>(i) * 1.25);
  r["ok"] = Value(i % 2 == 0);
  r["at"] = Value(TimeInstant{1'600'000'000 + i, static_cast<uint32_t>(i % 1000) * 1000, 3 * 3600, "MSK"});
  r["note"] = i % 3 == 0 ? Value() : Value(fmt::format("note {}", i));
  return r;
}

// A row with the kinds beyond the scalars as well.
inline DataItem rich_row(int64_t i) {
  DataItem r = sample_row(i);
  r["big"] = Value(uint64_t{18'000'000'000'000'000'000ull} + static_cast<uint64_t>(i));
  r["raw"] = Value(Bytes{std::string("\x00\x01\xff", 3)});
  r["tags"] = Value(ValueList{Value("a"), Value(i), Value(), ValueList{Value(true)}});
  r["attrs"] = Value(ValueMap{{"k", Value("v")}, {"n", Value(ValueMap{{"deep", Value(-1)}})}});
  return r;
}

}  // namespace service::test_plugin
