#pragma once
// Members whose JSON form tells an absent key, a null and a value apart, for records that are stored as
// received and written back the same way.
//
//   Nullable<T>    a std::optional<T> that also remembers a null: absent -> key left out (with kOmitEmpty),
//                  null -> null, a value -> the value. It reads back the same three forms.
//   PresentList<T> a std::vector<T> that remembers whether an empty list came as [], null or no key: a list
//                  with items is always written; an empty one as it came ([] for one built in code). Listed
//                  with kOmitEmpty so that an absent one is left out.

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tools::json {

template <class T>
class Nullable : public std::optional<T> {
 public:
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  Nullable() = default;

  static Nullable null() {
    Nullable n;
    n.null_ = true;
    return n;
  }
  // No value, written as null.
  void set_null() {
    this->reset();
    null_ = true;
  }
  // No value, left out.
  void set_absent() {
    this->reset();
    null_ = false;
  }
  bool is_explicit_null() const { return !this->has_value() && null_; }

 private:
  bool null_ = false;
};

template <class T>
class PresentList : public std::vector<T> {
 public:
  enum class Form { kList, kNull, kAbsent };
  using std::vector<T>::vector;
  using std::vector<T>::operator=;
  PresentList() = default;
  PresentList(std::vector<T> items) : std::vector<T>(std::move(items)) {}

  Form form() const { return form_; }
  void set_form(Form f) { form_ = f; }
  // For kOmitEmpty: only an empty list that came without its key is left out.
  bool omitted() const { return this->empty() && form_ == Form::kAbsent; }

 private:
  Form form_ = Form::kList;
};

template <class J, class T>
requires nlohmann::detail::is_basic_json<J>::value void to_json(J& j, const PresentList<T>& l) {
  if (l.empty() && l.form() == PresentList<T>::Form::kNull) {
    j = nullptr;
    return;
  }
  j = J::array();
  for (const auto& item : l) j.push_back(J(item));
}

template <class J, class T>
requires nlohmann::detail::is_basic_json<J>::value void read_member(const J& j, const char* key, Nullable<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) {
    out.set_absent();
  } else if (it->is_null()) {
    out.set_null();
  } else {
    T v{};
    it->get_to(v);
    out = std::move(v);
  }
}

template <class J, class T>
requires nlohmann::detail::is_basic_json<J>::value void read_member(const J& j, const char* key, PresentList<T>& out) {
  using Form = typename PresentList<T>::Form;
  out.clear();
  auto it = j.find(key);
  if (it == j.end()) {
    out.set_form(Form::kAbsent);
  } else if (it->is_null()) {
    out.set_form(Form::kNull);
  } else {
    std::vector<T> items;
    it->get_to(items);
    static_cast<std::vector<T>&>(out) = std::move(items);
    out.set_form(Form::kList);
  }
}

}  // namespace tools::json
