#pragma once
// BindFields copies entered connection values into a plug-in's own settings record. The record lists its
// members in visit() with the name of the entered value each takes:
//
//   struct Settings {
//     std::string Host; std::vector<std::string> Hosts; int Port = 0;
//     template <class V> void visit(V& v) { v("host", Host); v("hosts", Hosts); v("port", Port); }
//   };
//   Settings s; auto st = service::BindFields(req.ConnectFields, &s);
//
// For each field, the first value whose Name equals the key is taken: a text field gets its Value, a
// list-of-text field its MultiValue; other kinds, and fields whose key matches nothing, stay unchanged.
// A null target, or a target that is not such a record, gives "invalid body type".

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service {

namespace detail {
struct BindProbe {
  template <class M>
  void operator()(const char*, M&, unsigned = 0) {}
};
// Takes the first entered value named as the member's key: a text member its Value, a list-of-text
// member its MultiValue.
struct BindMember {
  const std::vector<FieldValue>& values;
  template <class M>
  void operator()(const char* key, M& member, unsigned = 0) {
    std::string_view k(key);
    for (const auto& v : values) {
      if (v.Name != k) continue;
      if constexpr (std::is_same_v<M, std::string>) member = v.Value;
      else if constexpr (std::is_same_v<M, std::vector<std::string>>) member = v.MultiValue;
      break;  // the first entry of the name decides
    }
  }
};
}  // namespace detail

template <class T>
concept BindableRecord = requires(T& t, detail::BindProbe& p) {
  t.visit(p);
};

template <class T>
tools::platform::Status BindFields(const std::vector<FieldValue>& values, T* target) {
  if constexpr (!BindableRecord<T>) {
    return tools::platform::fail("invalid body type");
  } else {
    if (target == nullptr) return tools::platform::fail("invalid body type");
    detail::BindMember bind{values};
    target->visit(bind);
    return {};
  }
}

}  // namespace service
