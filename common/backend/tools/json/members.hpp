#pragma once
// Member flags of visit() lists, shared by every encoder that walks them (JSON here, MessagePack in the
// plug-in RPC): v("key", member, kOmitEmpty).

#include <type_traits>

namespace tools::json {

enum : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,  // not written when empty (see empty_member)
};

namespace detail {

template <class M>
concept NullableMember = requires(const M& m) {
  static_cast<bool>(m);
  *m;
}
&&(
    requires(const M& m) { m.has_value(); } || requires(const M& m) { m.get(); } || std::is_pointer_v<M>);

}  // namespace detail

// The member is empty for kOmitEmpty: an empty optional or pointer, text, list or raw JSON, a zero
// number, false, a JSON null. Members that keep their JSON form (presence.hpp) are empty only when they came
// without their key.
template <class M>
bool empty_member(const M& m) {
  if constexpr (requires { m.is_explicit_null(); }) return !m && !m.is_explicit_null();
  else if constexpr (requires { m.omitted(); }) return m.omitted();
  else if constexpr (detail::NullableMember<M>) return !m;
  else if constexpr (std::is_same_v<M, bool>) return !m;
  else if constexpr (std::is_arithmetic_v<M>) return m == M{};
  else if constexpr (requires { m.is_null(); }) return m.is_null();
  else if constexpr (requires { m.empty(); }) return m.empty();
  else return false;
}

}  // namespace tools::json
