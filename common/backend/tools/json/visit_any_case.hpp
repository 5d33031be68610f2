#pragma once
// Reading a record that lists its members once (tools/json/visit.hpp) from a JSON object whose member names
// may differ in case: each member comes from its listed key or, when the object has no such key, from the
// last key equal to it without regard to ASCII case ("Label", "LABEL"). Otherwise as from_json: an absent
// or null key keeps the member's value, a value of another kind is the JSON library's type error.
//
//   tools::json::read_any_case(nlohmann::ordered_json::parse(text), config);

#include <string>
#include <string_view>

#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/ascii.hpp"

namespace tools::json {

namespace detail {

template <class J>
struct AnyCaseReader {
  const J& j;
  template <class M>
  void operator()(const char* listed, M& m, unsigned flags = kNone) {
    const char* key = listed;
    if (j.is_object() && !j.contains(listed)) {
      for (auto it = j.begin(); it != j.end(); ++it)
        if (::tools::platform::iequals_ascii(it.key(), listed)) key = it.key().c_str();
    }
    Reader<J>{j}(key, m, flags);
  }
};

}  // namespace detail

template <class J, Visitable T>
requires nlohmann::detail::is_basic_json<J>::value void read_any_case(const J& j, T& t) {
  detail::AnyCaseReader<J> r{j};
  t.visit(r);
}

}  // namespace tools::json
