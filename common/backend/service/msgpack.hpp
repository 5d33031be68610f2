#pragma once
// MessagePack writing and reading for the plug-in RPC (docs/plugin-rpc.md).
//
// Writer appends to a byte buffer through msgpack-cxx's packer, choosing the markers itself so that signed
// and unsigned integers stay apart on the wire (signed: fixint / 0xd0-0xd3, unsigned: 0xcc-0xcf, floats:
// always 0xcb). Reader is a bounds-checked decoder of our own: msgpack-cxx's object model folds every
// non-negative integer into "positive integer" and so loses that distinction. Reader never throws: the
// first fault sets error() and every later read returns a zero value.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/backend/service/value.hpp"

namespace service::msgpack {

// The extension type of a time instant: int64 seconds, uint32 nanoseconds, int32 offset (big-endian,
// 16 bytes), then the zone name in UTF-8. The standard timestamp extension (-1) is read as UTC.
inline constexpr int8_t kTimeExt = 1;
inline constexpr int8_t kStdTimestampExt = -1;
// Values nest at most this deep (a list in a map in a list ...); deeper input is refused.
inline constexpr int kMaxDepth = 100;

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string buffer) : buf_(std::move(buffer)) {}

  void nil();
  void boolean(bool b);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void float64(double d);
  void str(std::string_view s);
  void bin(std::string_view b);
  void array(uint32_t n);
  void map(uint32_t n);
  void time(const TimeInstant& t);
  void value(const Value& v);
  // Appends bytes that already are one encoded MessagePack value.
  void raw(std::string_view encoded) { buf_.append(encoded); }

  std::string& buffer() { return buf_; }
  const std::string& buffer() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

class Reader {
 public:
  enum class Tag { Nil, Bool, Int, Uint, Float, Str, Bin, Array, Map, Ext, End, Invalid };

  explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }
  void fail(std::string why);
  bool at_end() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // The kind of the next value without consuming it. Int: a negative integer or a signed marker;
  // Uint: an unsigned marker (0xcc-0xcf); positive fixint reads as Int.
  Tag peek() const;
  // Consumes a nil when one comes next.
  bool try_nil();

  bool read_bool();
  // Any integer that fits; a float is refused.
  int64_t read_int();
  uint64_t read_uint();
  // A float or any integer.
  double read_float();
  // Text; a byte string is taken as text too.
  std::string read_str();
  std::string_view read_str_view();
  // Header of an array / map: the number of elements (each at least one byte, checked).
  uint32_t read_array();
  uint32_t read_map();
  Value read_value() { return read_value_at(0); }
  // Skips one value; returns its encoded bytes.
  std::string_view skip();

 private:
  Value read_value_at(int depth);
  bool skip_at(int depth);
  bool need(std::size_t n);
  uint8_t byte() { return static_cast<uint8_t>(*p_++); }
  uint64_t be(int n);
  // Reads a str/bin header, returns the body.
  std::string_view read_body(bool allow_str, bool allow_bin);
  // Reads an integer of either kind; *neg tells a negative value.
  bool read_any_int(uint64_t* mag, bool* neg, bool* is_uint);
  TimeInstant read_ext_time(int8_t type, std::string_view body);

  const char* p_;
  const char* end_;
  std::string err_;
};

}  // namespace service::msgpack
