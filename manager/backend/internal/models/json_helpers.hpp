#pragma once
// Small readers for decoding records from JSON: a missing key or a null keeps the member's value; a value
// of another kind throws nlohmann's type error (turned into the caller's "Unmarshal failed" error). And
// put_opt, writing an optional member as its value or null.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace manager::internal::models::json_helpers {

template <class T>
void read(const nlohmann::json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

template <class T>
void read(const nlohmann::json& j, std::string_view key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->template get<T>();
}

// j[key] is the value held by v (an optional or a pointer), or null.
template <class J, class P>
void put_opt(J& j, const char* key, const P& v) {
  if (v)
    j[key] = *v;
  else
    j[key] = nullptr;
}

}  // namespace manager::internal::models::json_helpers
