#pragma once
// BindFields copies entered connection values into a plug-in's own settings record. The record lists its
// fields with the key of the entered value each takes (an empty key takes nothing):
//
//   struct Settings {
//     std::string Host; std::vector<std::string> Hosts; int Port = 0;
//     template <class Self, class F> static void kv_bind(Self& s, F&& f) {
//       f("host", s.Host); f("hosts", s.Hosts); f("port", s.Port);
//     }
//   };
//   Settings s; auto st = service::BindFields(req.ConnectFields, &s);
//
// For each field, the first value whose Name equals the key is taken: a text field gets its Value, a
// list-of-text field its MultiValue; other kinds, and fields whose key matches nothing, stay unchanged.
// A null target, or a target that is not such a record, gives "invalid body type".

#include <string>
#include <type_traits>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service {

namespace detail {
struct BindProbe {
  template <class M>
  void operator()(const char*, M&) {}
};
}  // namespace detail

template <class T>
concept BindableRecord = requires(T& t, detail::BindProbe& p) { T::kv_bind(t, p); };

template <class T>
tools::platform::Status BindFields(const std::vector<FieldValue>& values, T* target) {
  if constexpr (!BindableRecord<T>) {
    return tools::platform::fail("invalid body type");
  } else {
    if (target == nullptr) return tools::platform::fail("invalid body type");
    T::kv_bind(*target, [&values](const char* key, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      std::string_view k(key);
      for (const auto& v : values) {
        if (v.Name != k) continue;
        if constexpr (std::is_same_v<M, std::string>) member = v.Value;
        else if constexpr (std::is_same_v<M, std::vector<std::string>>) member = v.MultiValue;
        break;  // the first entry of the name decides
      }
    });
    return {};
  }
}

}  // namespace service
