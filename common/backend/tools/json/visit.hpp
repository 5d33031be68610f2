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
// by its own list; a member flagged kOmitEmpty is left out when empty. Read leniently: an absent or null key keeps the member's value (an optional becomes
// empty); a value of another kind is the JSON library's type error. A record may list members for JSON only
// in visit() and give a different column list elsewhere.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/backend/tools/json/json_read.hpp"
#include "common/backend/tools/json/members.hpp"

namespace tools::json {

namespace detail {

template <class J>
struct Writer {
  J& j;
  template <class M>
  void operator()(const char* key, const M& m, unsigned flags = kNone) {
    if ((flags & kOmitEmpty) && empty_member(m)) return;
    if constexpr (NullableMember<M>) {
      if (m) j[key] = *m;
      else j[key] = nullptr;
    } else {
      j[key] = m;
    }
  }
};

template <class J>
struct Reader {
  const J& j;
  template <class M>
  void operator()(const char* key, M& m, unsigned = kNone) {
    if constexpr (requires { typename M::element_type; m.reset(); } && !requires { m.has_value(); }) {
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
      read_member(j, key, m);
    }
  }
};

}  // namespace detail

template <class T>
concept Visitable = requires(T& t, detail::Writer<nlohmann::ordered_json>& w) { t.visit(w); };

template <class J, Visitable T>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const T& t) {
  j = J::object();
  detail::Writer<J> w{j};
  // visit() is not const: it hands out references for reading too; writing only reads them.
  const_cast<T&>(t).visit(w);
}

template <class J, Visitable T>
  requires nlohmann::detail::is_basic_json<J>::value
void from_json(const J& j, T& t) {
  detail::Reader<J> r{j};
  t.visit(r);
}

}  // namespace tools::json
