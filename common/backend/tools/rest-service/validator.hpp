#pragma once
// Validation of request records by the rules of their fields (the `binding` tags):
// required, omitempty, gt, gte, lt, lte, eq, ne, min, max, len (text length in characters, list sizes,
// number values), oneof, email, url (a scheme and a host), dive, required_if, datetime, excluded_unless-custom
// (Field value: present when the sibling holds value, empty otherwise), not_only_spaces-custom, and rules registered by
// name (such as "username-custom"). Record-level checks registered per record type run after the field rules.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/backend/tools/rest-service/record.hpp"

namespace tools::rest_service {

// A rule parameter the record's author got wrong: a fault of the program, not of the request. The rest
// service answers it as an unhandled error (500), never as a validation answer.
struct RuleDefinitionFault : platform::ErrorPayload {
  std::string message;
  explicit RuleDefinitionFault(std::string m) : message(std::move(m)) {}
  std::string text() const override { return message; }
};

// One failed rule.
struct FieldError {
  std::string ns;     // validator namespace: "CreateRequest.items[1].name"
  std::string path;   // the answer's key: "items.1.name"
  std::string tag;    // "required", "min", "username-custom"
  std::string param;  // "2" for min=2, empty for required
};

// The value a named rule checks (optional values already unwrapped).
struct FieldLevel {
  ValueRef value;
  std::string_view param;
  // The text when the value is a string, else nullptr.
  const std::string* text() const { return value.ops ? value.ops->str(value.ptr) : nullptr; }
};

class StructLevel {
 public:
  StructLevel(RecordRef current, std::string ns, std::vector<FieldError>& out)
      : current_(current), ns_(std::move(ns)), out_(out) {}
  const void* current() const { return current_.ptr; }
  template <class T>
  const T& current_as() const {
    return *static_cast<const T*>(current_.ptr);
  }
  // Reports a failure of the record's field (named as in paths) under a tag of the check's own.
  void report_error(std::string_view field_name, std::string_view tag, std::string_view param = {});

 private:
  RecordRef current_;
  std::string ns_;
  std::vector<FieldError>& out_;
};

class Validator {
 public:
  using FieldCheck = std::function<bool(const FieldLevel&)>;
  using StructCheck = std::function<void(StructLevel&)>;

  Validator();
  // Registers a named rule; an empty name is refused.
  platform::Status register_validation(std::string tag, FieldCheck check);
  void register_struct_validation(StructCheck check, std::vector<std::type_index> types);

  // Rule failures in the validator's order (fields in declaration order, depth first). An error result
  // is a failure that is no rule failure (an unknown rule name, a rule that does not apply to the type).
  platform::Result<std::vector<FieldError>> validate(RecordRef record) const;
  // One value against a rule text ("dive" over a list of records, "required,min=1").
  platform::Result<std::vector<FieldError>> validate_var(ValueRef value, std::string_view rules) const;

  struct Rule {
    std::string tag;
    std::string param;
  };
  static platform::Result<std::vector<Rule>> parse_rules(std::string_view text);

 private:
  struct Walk;
  std::map<std::string, FieldCheck, std::less<>> checks_;
  std::map<std::type_index, std::vector<StructCheck>> struct_checks_;
};

// Go-layout time check as the datetime rule uses it ("2006-01-02", "15:04", "2006-01-02T15:04:05Z07:00").
bool matches_time_layout(std::string_view text, std::string_view layout);
// Length in Unicode code points.
std::size_t code_points(std::string_view s);

}  // namespace tools::rest_service
