#pragma once
// Record encoding of the plug-in RPC: a record is a MessagePack map keyed by its field names.
//
// A record lists its members once, in order, in visit() (the same list drives JSON, tools/json/visit.hpp):
//
//   struct FieldValue {
//     std::string Name, Value; std::vector<std::string> MultiValue;
//     template <class V> void visit(V& v) { v("Name", Name); v("Value", Value); v("MultiValue", MultiValue); }
//   };
//
// Encoding writes every listed member under its key (a member flagged tools::json::kOmitEmpty is left out
// when empty).
// Decoding matches keys by name: an unknown key is skipped, a missing key or a nil keeps the field's zero
// value (an optional stays absent). Field kinds: bool, integers (signed are written signed, unsigned
// unsigned; either is read into any integer field it fits), enums (as their integer), double, std::string,
// Value, ValueMap, std::optional<T>, std::vector<T> and nested records.

#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/service/msgpack.hpp"
#include "common/backend/service/value.hpp"
#include "common/backend/tools/json/members.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service::codec {

namespace detail {
struct CountFields {
  uint32_t n = 0;
  template <class M>
  void operator()(const char*, const M& m, unsigned flags = tools::json::kNone) {
    if (!((flags & tools::json::kOmitEmpty) && tools::json::empty_member(m))) ++n;
  }
};
struct WriteFields {
  msgpack::Writer& w;
  template <class M>
  void operator()(const char* key, const M& m, unsigned flags = tools::json::kNone);
};
struct ReadField {
  std::string_view key;
  msgpack::Reader& r;
  bool found = false;
  template <class M>
  void operator()(const char* name, M& m, unsigned = tools::json::kNone);
};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::CountFields& c) {
  t.visit(c);
};

template <class T>
void encode(msgpack::Writer& w, const T& v);
template <class T>
void decode(msgpack::Reader& r, T& out);

template <class T>
void encode(msgpack::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_enum_v<T>) {
    encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.float64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    w.map(static_cast<uint32_t>(v.size()));
    for (const auto& [k, e] : v) {
      w.str(k);
      w.value(e);
    }
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) encode(w, *v);
    else w.nil();
  } else if constexpr (detail::is_vector<T>::value) {
    w.array(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) encode(w, e);
  } else if constexpr (Record<T>) {
    // visit() is not const: it hands out references for reading too; encoding only reads them.
    T& rec = const_cast<T&>(v);
    detail::CountFields c;
    rec.visit(c);
    w.map(c.n);
    detail::WriteFields wf{w};
    rec.visit(wf);
  } else {
    static_assert(sizeof(T) == 0, "type cannot cross the plug-in RPC");
  }
}

template <class T>
void decode(msgpack::Reader& r, T& out) {
  if (r.try_nil()) {
    out = T{};
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (std::is_same_v<T, cache_connector::common::ColumnType>) {
    out = cache_connector::common::column_type_from_int(r.read_int());
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    decode(r, u);
    out = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = r.read_int();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      r.fail(fmt::format("msgpack: integer {} does not fit the field", v));
      return;
    }
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = r.read_uint();
    if (v > std::numeric_limits<T>::max()) {
      r.fail(fmt::format("msgpack: integer {} does not fit the field", v));
      return;
    }
    out = static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(r.read_float());
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = r.read_str();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = r.read_value();
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    if (r.peek() != msgpack::Reader::Tag::Map) {
      r.fail("msgpack: expected a map");
      return;
    }
    Value v = r.read_value();
    if (auto* m = v.get_if<ValueMap>()) out = std::move(*m);
  } else if constexpr (detail::is_optional<T>::value) {
    out.emplace();
    decode(r, *out);
  } else if constexpr (detail::is_vector<T>::value) {
    uint32_t n = r.read_array();
    out.clear();
    out.reserve(std::min<uint32_t>(n, 1024));  // grows with the elements that really come
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      out.emplace_back();
      decode(r, out.back());
    }
  } else if constexpr (Record<T>) {
    out = T{};
    uint32_t n = r.read_map();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      std::string_view key = r.read_str_view();
      if (!r.ok()) return;
      detail::ReadField rf{key, r};
      out.visit(rf);
      if (!rf.found) r.skip();
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot cross the plug-in RPC");
  }
}

namespace detail {
template <class M>
void WriteFields::operator()(const char* key, const M& m, unsigned flags) {
  if ((flags & tools::json::kOmitEmpty) && tools::json::empty_member(m)) return;
  w.str(key);
  encode(w, m);
}
template <class M>
void ReadField::operator()(const char* name, M& m, unsigned) {
  if (!found && key == name) {
    found = true;
    decode(r, m);
  }
}
}  // namespace detail

// One value as its encoded bytes.
template <class T>
std::string to_bytes(const T& v) {
  msgpack::Writer w;
  encode(w, v);
  return w.take();
}

// Decodes exactly one value; trailing bytes are an error.
template <class T>
tools::platform::Result<T> from_bytes(std::string_view data) {
  msgpack::Reader r(data);
  T out{};
  decode(r, out);
  if (r.ok() && !r.at_end()) r.fail("msgpack: trailing bytes after the value");
  if (!r.ok()) return tools::platform::fail(r.error());
  return out;
}

}  // namespace service::codec
