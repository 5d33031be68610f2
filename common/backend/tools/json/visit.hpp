#pragma once
// JSON for records that list their members once:
//
//   struct Right {
//     std::string name;
//     std::optional<int64_t> code;
//     template <class V> void visit(V& v) { v("name", name); v("code", code); }
//   };
//   namespace my_ns { using tools::json::to_json; using tools::json::from_json; }   // once per namespace
//
//   nlohmann::ordered_json j = right;      // {"name": ..., "code": ...} in the listed order
//   Right r = j.get<Right>();              // the same list read back
//
// Written: every listed member under its key, an empty optional (or null pointer) as null, a nested record
// by its own list; a member flagged kOmitEmpty is left out when empty. Read leniently: an absent or null key keeps the
// member's value (an optional becomes empty); a value of another kind is the JSON library's type error. A record may
// list members for JSON only in visit() and give a different column list elsewhere.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/backend/tools/json/json_read.hpp"
#include "common/backend/tools/json/members.hpp"

namespace tools::json {

// How listed keys become JSON keys: as listed, or in snake case for records whose members are named
// in CamelCase ("StringFormatParameters" -> "string_format_parameters", "SysName" -> "sys_name").
enum class Keys { kAsListed, kSnakeCase };

// An underscore before each capital that follows a lower-case letter or a digit, or that starts a word
// after a run of capitals ("DSNName" -> "dsn_name"); everything lower-cased.
inline std::string snake_case(std::string_view key) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::string out;
  out.reserve(key.size() + 4);
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (upper(c)) {
      bool after_word = i > 0 && lower_or_digit(key[i - 1]);
      bool starts_word = i > 0 && upper(key[i - 1]) && i + 1 < key.size() && lower_or_digit(key[i + 1]);
      if (after_word || starts_word) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace detail {

inline const char* c_str(const char* s) { return s; }
inline const char* c_str(const std::string& s) { return s.c_str(); }

template <Keys K>
auto key_of(const char* key) {
  if constexpr (K == Keys::kSnakeCase) return snake_case(key);
  else return key;
}

template <class J, Keys K = Keys::kAsListed>
struct Writer {
  J& j;
  template <class M>
  void operator()(const char* listed, const M& m, unsigned flags = kNone) {
    if ((flags & kOmitEmpty) && empty_member(m)) return;
    const auto key = key_of<K>(listed);
    if constexpr (NullableMember<M>) {
      if (m) j[key] = *m;
      else j[key] = nullptr;
    } else {
      j[key] = m;
    }
  }
};

template <class J, Keys K = Keys::kAsListed>
struct Reader {
  const J& j;
  template <class M>
  void operator()(const char* listed, M& m, unsigned = kNone) {
    const auto key = key_of<K>(listed);
    if constexpr (
        requires {
          typename M::element_type;
          m.reset();
        } &&
        !requires { m.has_value(); }) {
      // A shared or unique pointer member: allocated when the key holds a value.
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) {
        m.reset();
        return;
      }
      using E = typename M::element_type;
      auto v = std::make_unique<E>();
      it->get_to(*v);
      m = std::move(v);
    } else {
      read_member(j, c_str(key), m);
    }
  }
};

}  // namespace detail

template <class T>
concept Visitable = requires(T& t, detail::Writer<nlohmann::ordered_json>& w) {
  t.visit(w);
};

template <class J, Visitable T>
requires nlohmann::detail::is_basic_json<J>::value void to_json(J& j, const T& t) {
  j = J::object();
  detail::Writer<J> w{j};
  // visit() is not const: it hands out references for reading too; writing only reads them.
  const_cast<T&>(t).visit(w);
}

template <class J, Visitable T>
requires nlohmann::detail::is_basic_json<J>::value void from_json(const J& j, T& t) {
  detail::Reader<J> r{j};
  t.visit(r);
}

// The same with the keys in another style, for records whose JSON form names members otherwise than
// their listed (wire) keys: void to_json(nlohmann::json& j, const R& r) { write_as<Keys::kSnakeCase>(j, r); }
template <Keys K, class J, Visitable T>
requires nlohmann::detail::is_basic_json<J>::value void write_as(J& j, const T& t) {
  j = J::object();
  detail::Writer<J, K> w{j};
  const_cast<T&>(t).visit(w);
}

template <Keys K, class J, Visitable T>
requires nlohmann::detail::is_basic_json<J>::value void read_as(const J& j, T& t) {
  detail::Reader<J, K> r{j};
  t.visit(r);
}

}  // namespace tools::json
