/*
 * Encodes values into MessagePack bytes and decodes them again with bounds checks. Writer methods
 * append to one buffer; those for containers write just a header, so the caller must follow with
 * that many elements. Reader moves a pointer through bytes it does not own, and lengths are
 * checked with need() before the bytes they cover are consumed. The first fault is kept and moves
 * the pointer to the end, so nested reads and loops stop by themselves, and results count only
 * while ok() holds.
 */
#include "common/backend/service/msgpack.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <msgpack/pack.hpp>

namespace service::msgpack {

namespace {
struct StrBuf {
  std::string* s;
  void write(const char* b, std::size_t n) { s->append(b, n); }
};
using Packer = ::msgpack::packer<StrBuf>;

void put_be(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace

// The packer keeps a reference to sb, so sb must be declared first and live as long as pk. Both
// are plain locals made per call; the state that lasts is buf_.
#define KV_PACKER   \
  StrBuf sb{&buf_}; \
  Packer pk(sb)

void Writer::nil() { buf_.push_back(static_cast<char>(0xc0)); }
void Writer::boolean(bool b) { buf_.push_back(static_cast<char>(b ? 0xc3 : 0xc2)); }

void Writer::int64(int64_t v) {
  KV_PACKER;
  // Picks the narrowest signed form. 200 does not fit int8, so it becomes d1 00 c8 and not the
  // shorter unsigned cc c8, which the Reader would report as Uint.
  if (v >= -128 && v <= 127) {
    pk.pack_int8(static_cast<int8_t>(v));  // fixint or 0xd0, never an unsigned marker
  } else if (v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max()) {
    pk.pack_fix_int16(static_cast<int16_t>(v));
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    pk.pack_fix_int32(static_cast<int32_t>(v));
  } else {
    pk.pack_fix_int64(v);
  }
}

void Writer::uint64(uint64_t v) {
  KV_PACKER;
  // Small values get a marker too: 5 is written cc 05, because a bare 05 is a positive fixint and
  // peek() reports that as Int.
  if (v <= 0xff) {
    pk.pack_fix_uint8(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    pk.pack_fix_uint16(static_cast<uint16_t>(v));
  } else if (v <= 0xffffffffu) {
    pk.pack_fix_uint32(static_cast<uint32_t>(v));
  } else {
    pk.pack_fix_uint64(v);
  }
}

void Writer::float64(double d) {
  // Always 0xcb: msgpack-cxx's pack_double writes an integral double as an integer.
  uint64_t raw;
  std::memcpy(&raw, &d, 8);
  buf_.push_back(static_cast<char>(0xcb));
  put_be(buf_, raw, 8);
}

void Writer::str(std::string_view s) {
  KV_PACKER;
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void Writer::bin(std::string_view b) {
  KV_PACKER;
  pk.pack_bin(static_cast<uint32_t>(b.size()));
  pk.pack_bin_body(b.data(), static_cast<uint32_t>(b.size()));
}

// Header only. A list of n needs n values written next, a map of n needs n keys each followed by
// its value; a wrong count shifts the meaning of everything after it.
void Writer::array(uint32_t n) {
  KV_PACKER;
  pk.pack_array(n);
}

void Writer::map(uint32_t n) {
  KV_PACKER;
  pk.pack_map(n);
}

void Writer::time(const TimeInstant& t) {
  // The extension header (fixext 16 without a zone name, else ext 8/16/32), then the 16 fixed bytes.
  const std::size_t len = 16 + t.zone.size();
  // The longest header takes 1 + 4 + 1 = 6 bytes and the fixed part 16. Each is appended to buf_
  // before the array is filled again from n = 0, so 22 is enough.
  char out[22];
  std::size_t n = 0;
  auto be_into = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out[n++] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // d8 implies 16 bytes and carries no length. The zone "UTC" gives len = 19 and the header c7 13
  // 01.
  if (len == 16) {
    out[n++] = static_cast<char>(0xd8);
  } else if (len <= 0xff) {
    out[n++] = static_cast<char>(0xc7);
    be_into(len, 1);
  } else if (len <= 0xffff) {
    out[n++] = static_cast<char>(0xc8);
    be_into(len, 2);
  } else {
    out[n++] = static_cast<char>(0xc9);
    be_into(static_cast<uint32_t>(len), 4);
  }
  out[n++] = static_cast<char>(kTimeExt);
  buf_.append(out, n);
  n = 0;
  be_into(static_cast<uint64_t>(t.seconds), 8);
  be_into(t.nanos, 4);
  be_into(static_cast<uint32_t>(t.offset), 4);
  buf_.append(out, n);
  buf_ += t.zone;
}

// Dispatches on the type held, so an int64_t 5 and a uint64_t 5 leave with different markers.
// Lists and maps call value() again for their elements.
void Writer::value(const Value& v) {
  struct V {
    Writer& w;
    void operator()(std::monostate) const { w.nil(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(int64_t i) const { w.int64(i); }
    void operator()(uint64_t u) const { w.uint64(u); }
    void operator()(double d) const { w.float64(d); }
    void operator()(const std::string& s) const { w.str(s); }
    void operator()(const Bytes& b) const { w.bin(b.data); }
    void operator()(const TimeInstant& t) const { w.time(t); }
    void operator()(const ValueList& l) const {
      w.array(static_cast<uint32_t>(l.size()));
      for (const auto& e : l) w.value(e);
    }
    void operator()(const ValueMap& m) const {
      w.map(static_cast<uint32_t>(m.size()));
      for (const auto& [k, e] : m) {
        w.str(k);
        w.value(e);
      }
    }
  };
  std::visit(V{*this}, v.storage());
}

#undef KV_PACKER

// ---- Reader ----

void Reader::fail(std::string why) {
  // Only the first fault is kept, so the message names the cause and not its consequences. Moving
  // to the end makes at_end() true after a fault as well, so a caller has to ask ok() before
  // taking at_end() as success.
  if (err_.empty()) err_ = std::move(why);
  p_ = end_;
}

// Checks without consuming. byte() and be() do no checks of their own, so a need() or a peek()
// that saw the byte must come first.
bool Reader::need(std::size_t n) {
  if (!err_.empty()) return false;
  if (remaining() < n) {
    fail("msgpack: unexpected end of data");
    return false;
  }
  return true;
}

uint64_t Reader::be(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | byte();
  return v;
}

Reader::Tag Reader::peek() const {
  if (!err_.empty()) return Tag::Invalid;
  if (p_ == end_) return Tag::End;
  uint8_t b = static_cast<uint8_t>(*p_);
  // The one-byte forms hold their value or count in the marker itself and are matched by range: a3
  // is a text of 3 bytes, 92 a list of 2, and e0 to ff are the integers -32 to -1.
  if (b <= 0x7f || b >= 0xe0) return Tag::Int;
  if ((b & 0xf0) == 0x80) return Tag::Map;
  if ((b & 0xf0) == 0x90) return Tag::Array;
  if ((b & 0xe0) == 0xa0) return Tag::Str;
  switch (b) {
    case 0xc0: return Tag::Nil;
    case 0xc2:
    case 0xc3: return Tag::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6: return Tag::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return Tag::Ext;
    case 0xca:
    case 0xcb: return Tag::Float;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: return Tag::Uint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: return Tag::Int;
    case 0xd9:
    case 0xda:
    case 0xdb: return Tag::Str;
    case 0xdc:
    case 0xdd: return Tag::Array;
    case 0xde:
    case 0xdf: return Tag::Map;
    default: return Tag::Invalid;  // 0xc1 is never used
  }
}

bool Reader::try_nil() {
  if (peek() == Tag::Nil) {
    ++p_;
    return true;
  }
  return false;
}

bool Reader::read_bool() {
  if (!need(1)) return false;
  uint8_t b = static_cast<uint8_t>(*p_);
  if (b == 0xc2 || b == 0xc3) {
    ++p_;
    return b == 0xc3;
  }
  fail("msgpack: expected a boolean");
  return false;
}

// mag holds the two's complement bits, not the absolute value: -1 gives all ones with *neg set.
// The outputs mean something only when the result is true.
bool Reader::read_any_int(uint64_t* mag, bool* neg, bool* is_uint) {
  if (!need(1)) return false;
  uint8_t b = static_cast<uint8_t>(*p_);
  *neg = false;
  *is_uint = false;
  auto signed_val = [&](int64_t v) {
    *neg = v < 0;
    *mag = static_cast<uint64_t>(v);
  };
  if (b <= 0x7f) {
    ++p_;
    *mag = b;
    return true;
  }
  if (b >= 0xe0) {
    ++p_;
    signed_val(static_cast<int8_t>(b));
    return true;
  }
  int n = 0;
  bool uns = false;
  switch (b) {
    case 0xcc:
      n = 1;
      uns = true;
      break;
    case 0xcd:
      n = 2;
      uns = true;
      break;
    case 0xce:
      n = 4;
      uns = true;
      break;
    case 0xcf:
      n = 8;
      uns = true;
      break;
    case 0xd0: n = 1; break;
    case 0xd1: n = 2; break;
    case 0xd2: n = 4; break;
    case 0xd3: n = 8; break;
    default: fail("msgpack: expected an integer"); return false;
  }
  if (!need(1 + static_cast<std::size_t>(n))) return false;
  ++p_;
  uint64_t raw = be(n);
  if (uns) {
    *is_uint = true;
    *mag = raw;
    return true;
  }
  // The cast to the wire width comes first so that the sign is extended: d0 9c has raw = 0x9c,
  // which is -100 as int8_t but would be 156 if widened directly.
  switch (n) {
    case 1: signed_val(static_cast<int8_t>(raw)); break;
    case 2: signed_val(static_cast<int16_t>(raw)); break;
    case 4: signed_val(static_cast<int32_t>(raw)); break;
    default: signed_val(static_cast<int64_t>(raw)); break;
  }
  return true;
}

int64_t Reader::read_int() {
  uint64_t mag = 0;
  bool neg = false, uns = false;
  if (!read_any_int(&mag, &neg, &uns)) return 0;
  // Negative values also have the top bit set in mag, hence the test of neg. What is refused here
  // is an unsigned value of 2^63 or more.
  if (!neg && mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    fail(fmt::format("msgpack: integer {} overflows a signed 64-bit field", mag));
    return 0;
  }
  return static_cast<int64_t>(mag);
}

uint64_t Reader::read_uint() {
  uint64_t mag = 0;
  bool neg = false, uns = false;
  if (!read_any_int(&mag, &neg, &uns)) return 0;
  if (neg) {
    fail(fmt::format("msgpack: negative integer {} in an unsigned field", static_cast<int64_t>(mag)));
    return 0;
  }
  return mag;
}

double Reader::read_float() {
  if (!need(1)) return 0;
  uint8_t b = static_cast<uint8_t>(*p_);
  if (b == 0xca) {
    if (!need(5)) return 0;
    ++p_;
    uint32_t raw = static_cast<uint32_t>(be(4));
    float f;
    std::memcpy(&f, &raw, 4);
    return f;
  }
  if (b == 0xcb) {
    if (!need(9)) return 0;
    ++p_;
    uint64_t raw = be(8);
    double d;
    std::memcpy(&d, &raw, 8);
    return d;
  }
  Tag t = peek();
  if (t == Tag::Int) return static_cast<double>(read_int());
  if (t == Tag::Uint) return static_cast<double>(read_uint());
  fail("msgpack: expected a number");
  return 0;
}

// Returns a view into the input, valid only as long as those bytes are. hdr counts the length
// bytes after the marker: a5 has none and len = 5, da 01 00 has two and len = 256. An empty view
// may be an empty text or a fault; ok() tells which.
std::string_view Reader::read_body(bool allow_str, bool allow_bin) {
  if (!need(1)) return {};
  uint8_t b = static_cast<uint8_t>(*p_);
  std::size_t len = 0;
  int hdr = 0;
  bool is_str = false;
  if ((b & 0xe0) == 0xa0) {
    is_str = true;
    len = b & 0x1f;
    hdr = 0;
  } else {
    switch (b) {
      case 0xd9:
        is_str = true;
        hdr = 1;
        break;
      case 0xda:
        is_str = true;
        hdr = 2;
        break;
      case 0xdb:
        is_str = true;
        hdr = 4;
        break;
      case 0xc4: hdr = 1; break;
      case 0xc5: hdr = 2; break;
      case 0xc6: hdr = 4; break;
      default: fail("msgpack: expected a text"); return {};
    }
  }
  if ((is_str && !allow_str) || (!is_str && !allow_bin)) {
    fail(is_str ? "msgpack: expected a byte string" : "msgpack: expected a text");
    return {};
  }
  if (!need(1 + static_cast<std::size_t>(hdr))) return {};
  ++p_;
  if (hdr > 0) len = static_cast<std::size_t>(be(hdr));
  if (!need(len)) return {};
  std::string_view body(p_, len);
  p_ += len;
  return body;
}

std::string_view Reader::read_str_view() { return read_body(true, true); }
std::string Reader::read_str() { return std::string(read_body(true, true)); }

uint32_t Reader::read_array() {
  if (!need(1)) return 0;
  uint8_t b = static_cast<uint8_t>(*p_);
  uint32_t n = 0;
  if ((b & 0xf0) == 0x90) {
    ++p_;
    n = b & 0x0f;
  } else if (b == 0xdc || b == 0xdd) {
    int hdr = b == 0xdc ? 2 : 4;
    if (!need(1 + static_cast<std::size_t>(hdr))) return 0;
    ++p_;
    n = static_cast<uint32_t>(be(hdr));
  } else {
    fail("msgpack: expected a list");
    return 0;
  }
  // Each element takes at least one byte, so a header such as dd ff ff ff ff with little behind it
  // is refused before a caller loops or reserves by n.
  if (n > remaining()) {
    fail("msgpack: list longer than its data");
    return 0;
  }
  return n;
}

uint32_t Reader::read_map() {
  if (!need(1)) return 0;
  uint8_t b = static_cast<uint8_t>(*p_);
  uint32_t n = 0;
  if ((b & 0xf0) == 0x80) {
    ++p_;
    n = b & 0x0f;
  } else if (b == 0xde || b == 0xdf) {
    int hdr = b == 0xde ? 2 : 4;
    if (!need(1 + static_cast<std::size_t>(hdr))) return 0;
    ++p_;
    n = static_cast<uint32_t>(be(hdr));
  } else {
    fail("msgpack: expected a map");
    return 0;
  }
  // Multiplied in 64 bits: n = 0x80000000 doubled in 32 bits would wrap to 0 and pass.
  if (static_cast<uint64_t>(n) * 2 > remaining()) {
    fail("msgpack: map longer than its data");
    return 0;
  }
  return n;
}

TimeInstant Reader::read_ext_time(int8_t type, std::string_view body) {
  // Big-endian read inside body without a bounds check; each branch below tests the size before
  // using it.
  auto rd = [&](std::size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(body[off + static_cast<std::size_t>(i)]);
    return v;
  };
  TimeInstant t;
  if (type == kTimeExt) {
    if (body.size() < 16) {
      fail("msgpack: time instant shorter than 16 bytes");
      return {};
    }
    t.seconds = static_cast<int64_t>(rd(0, 8));
    t.nanos = static_cast<uint32_t>(rd(8, 4));
    // Going through uint32_t and then int32_t restores the sign: the bytes ff ff b9 b0 give
    // -18000.
    t.offset = static_cast<int32_t>(static_cast<uint32_t>(rd(12, 4)));
    t.zone = std::string(body.substr(16));
  } else {  // standard timestamp
    t.zone = "UTC";
    if (body.size() == 4) {
      t.seconds = static_cast<int64_t>(rd(0, 4));
    } else if (body.size() == 8) {
      // The upper 30 bits are nanoseconds and the lower 34 seconds. Thirty bits reach 1073741823,
      // so this form needs the range check at the end as well.
      uint64_t v = rd(0, 8);
      t.nanos = static_cast<uint32_t>(v >> 34);
      t.seconds = static_cast<int64_t>(v & 0x3ffffffffULL);
    } else if (body.size() == 12) {
      // In this form the nanoseconds come before the seconds, the reverse of kTimeExt.
      t.nanos = static_cast<uint32_t>(rd(0, 4));
      t.seconds = static_cast<int64_t>(rd(4, 8));
    } else {
      fail("msgpack: bad timestamp length");
      return {};
    }
  }
  if (t.nanos > 999'999'999) {
    fail("msgpack: time instant with nanoseconds out of range");
    return {};
  }
  return t;
}

Value Reader::read_value_at(int depth) {
  // The outermost value has depth 0, so depth 100 is still read and 101 refused. The limit bounds
  // the recursion, whatever the input says.
  if (depth > kMaxDepth) {
    fail("msgpack: values nested too deep");
    return {};
  }
  switch (peek()) {
    case Tag::Nil: ++p_; return {};
    case Tag::Bool: return Value(read_bool());
    case Tag::Int: return Value(read_int());
    case Tag::Uint: return Value(read_uint());
    case Tag::Float: return Value(read_float());
    case Tag::Str: return Value(std::string(read_body(true, false)));
    case Tag::Bin: return Value(Bytes{std::string(read_body(false, true))});
    case Tag::Array: {
      uint32_t n = read_array();
      ValueList l;
      l.reserve(std::min<uint32_t>(n, 1024));  // grows with the elements that really come
      for (uint32_t i = 0; i < n && ok(); ++i) l.push_back(read_value_at(depth + 1));
      // After a fault the elements read so far are dropped and a null value is returned.
      return ok() ? Value(std::move(l)) : Value();
    }
    case Tag::Map: {
      uint32_t n = read_map();
      ValueMap m;
      for (uint32_t i = 0; i < n && ok(); ++i) {
        std::string k = read_str();
        Value v = read_value_at(depth + 1);
        // Writers send keys in order, so the end is the usual place (a repeated key: the last wins).
        if (ok()) m.insert_or_assign(m.end(), std::move(k), std::move(v));
      }
      return ok() ? Value(std::move(m)) : Value();
    }
    case Tag::Ext: {
      uint8_t b = byte();
      std::size_t len = 0;
      switch (b) {
        case 0xd4: len = 1; break;
        case 0xd5: len = 2; break;
        case 0xd6: len = 4; break;
        case 0xd7: len = 8; break;
        case 0xd8: len = 16; break;
        case 0xc7:
          if (!need(1)) return {};
          len = static_cast<std::size_t>(be(1));
          break;
        case 0xc8:
          if (!need(2)) return {};
          len = static_cast<std::size_t>(be(2));
          break;
        default:
          if (!need(4)) return {};
          len = static_cast<std::size_t>(be(4));
          break;
      }
      if (!need(1 + len)) return {};
      int8_t type = static_cast<int8_t>(byte());
      std::string_view body(p_, len);
      p_ += len;
      if (type != kTimeExt && type != kStdTimestampExt) {
        fail(fmt::format("msgpack: unknown extension type {}", type));
        return {};
      }
      TimeInstant t = read_ext_time(type, body);
      return ok() ? Value(std::move(t)) : Value();
    }
    case Tag::End: fail("msgpack: unexpected end of data"); return {};
    default: fail("msgpack: invalid marker byte"); return {};
  }
}

// Walks containers without building them, under the same depth limit. Anything that is not a list,
// map, text or byte string is decoded and thrown away, so an unknown extension type is a fault
// here too.
bool Reader::skip_at(int depth) {
  if (depth > kMaxDepth) {
    fail("msgpack: values nested too deep");
    return false;
  }
  switch (peek()) {
    case Tag::Array: {
      uint32_t n = read_array();
      for (uint32_t i = 0; i < n && ok(); ++i) skip_at(depth + 1);
      return ok();
    }
    case Tag::Map: {
      uint32_t n = read_map();
      for (uint32_t i = 0; i < 2 * n && ok(); ++i) skip_at(depth + 1);
      return ok();
    }
    case Tag::Str:
    case Tag::Bin: read_body(true, true); return ok();
    default: read_value_at(depth); return ok();  // scalars and extensions
  }
}

// The view spans exactly the bytes passed over, in the input's own memory, and can be given to
// Writer::raw() as it is. A fault yields an empty view.
std::string_view Reader::skip() {
  const char* start = p_;
  if (!skip_at(0)) return {};
  return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

}  // namespace service::msgpack
