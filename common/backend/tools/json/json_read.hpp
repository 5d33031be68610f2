#pragma once
// Lenient reading of JSON records: an absent or null member leaves the target as it is (an optional
// target becomes empty); a member of the wrong kind is the JSON library's error.

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace tools::json {

template <class J, class T>
requires nlohmann::detail::is_basic_json<J>::value void read_member(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <class J, class T>
requires nlohmann::detail::is_basic_json<J>::value void read_member(const J& j, const char* key,
                                                                    std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  T v{};
  it->get_to(v);
  out = std::move(v);
}

// An optional value as JSON: the value, or null.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace tools::json
