#pragma once
// JSON for records that declare their members once: a record with
//   template <class V> void visit(V& v) { v("key", Member); ... }
// is written with its keys in that order and read back by the same list (missing keys and nulls keep the
// member's value).

#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/models/json_helpers.hpp"

namespace manager::internal::models {

struct JsonWriterVisitor {
  nlohmann::ordered_json& j;
  template <class M>
  void operator()(const char* key, const M& m) {
    if constexpr (requires {
                    m.has_value();
                    typename M::value_type;
                  }) {
      if (m)
        j[key] = *m;
      else
        j[key] = nullptr;
    } else {
      j[key] = m;
    }
  }
};

struct JsonReaderVisitor {
  const nlohmann::json& j;
  template <class M>
  void operator()(const char* key, M& m) {
    json_helpers::read(j, key, m);
  }
};

template <class T>
concept VisitableRecord = requires(T& t, JsonWriterVisitor& w) {
  t.visit(w);
};

template <VisitableRecord T>
void to_json(nlohmann::ordered_json& j, const T& t) {
  j = nlohmann::ordered_json::object();
  JsonWriterVisitor w{j};
  const_cast<T&>(t).visit(w);
}

template <VisitableRecord T>
void from_json(const nlohmann::json& j, T& t) {
  JsonReaderVisitor r{j};
  t.visit(r);
}

}  // namespace manager::internal::models
