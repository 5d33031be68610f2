/*
 * Fills, from outside input, records whose layout is known just at run time, through the TypeOps
 * of each field. JSON goes through JsonDecoder, where value and record call each other down the
 * tree; query, form, path and file input goes through decode_values and text_value. Fields are
 * written as they are decoded, so a failure can leave a record partly filled. Trimming is a
 * separate pass over a filled record and changes just text. All walks follow the schema's fields,
 * not the input's keys.
 */
#include "common/backend/tools/rest-service/binding.hpp"

#include <fmt/format.h>

namespace tools::rest_service {

using platform::fail;
using platform::Status;

namespace {

// Integers and floats share the name "number", since JSON itself does not tell them apart.
std::string json_kind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "null";
  }
}

// The member's type as an error text names it: "string", "list of int", "optional Login".
std::string type_text(const TypeOps* ops) {
  // Wrappers are unfolded from the outside in: an optional vector of int reads "optional list of
  // int".
  switch (ops->kind) {
    case Kind::Optional: return "optional " + type_text(ops->inner);
    case Kind::List: return "list of " + type_text(ops->inner);
    case Kind::Record: return ops->schema()->name;
    case Kind::Json: return "JSON value";
    default: return std::string(ops->type_name);
  }
}

// A NUL byte has no place in a request's text: the databases refuse it inside text values, so a value
// holding one is the client's mistake, refused while binding.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Object keys are checked as well as values, at every depth, because a Json field is stored whole
// with its keys.
bool json_has_nul(const nlohmann::json& j) {
  if (j.is_string()) return has_nul(j.get_ref<const std::string&>());
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (has_nul(it.key()) || json_has_nul(it.value())) return true;
    }
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (json_has_nul(e)) return true;
    }
  }
  return false;
}

Status nul_error(std::string_view where) { return fail(fmt::format("a NUL byte in the text of {}", where)); }

// Holds the record's type name as root; the path of the field below it is passed along as a
// parameter and joined to root in error texts.
struct JsonDecoder {
  std::string root;

  // Numbers are quoted with their value, since the cause may be range and not kind: 300 for an
  // int8 field "age" of record R gives "json: cannot unmarshal number 300 into field R.age of type
  // int8".
  Status mismatch(const nlohmann::json& j, const TypeOps* ops, const std::string& path) {
    std::string what = json_kind(j);
    if (j.is_number()) what = "number " + j.dump();
    if (path.empty())
      return fail(fmt::format("json: cannot unmarshal {} into a value of type {}", what, type_text(ops)));
    return fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, root, path, type_text(ops)));
  }

  // p must point to an object of the type that ops describes; nothing here can check that. List
  // elements keep the path of their list, without an index.
  Status value(const TypeOps* ops, void* p, const nlohmann::json& j, const std::string& path) {
    switch (ops->kind) {
      case Kind::Optional:
        // Tested before emplace, which would otherwise turn null into a present value.
        if (j.is_null()) {
          ops->reset(p);
          return {};
        }
        return value(ops->inner, ops->emplace(p), j, path);
      case Kind::List:
        if (j.is_null()) {
          ops->clear(p);
          return {};
        }
        if (!j.is_array()) return mismatch(j, ops, path);
        // Earlier elements are replaced, not added to.
        ops->clear(p);
        // A null element still takes a place: [1,null,3] into a vector of int gives 1, 0, 3, as
        // append makes a zero that null leaves alone.
        for (const auto& e : j) KV_CHECK(value(ops->inner, ops->append(p), e, path));
        return {};
      case Kind::Record:
        if (j.is_null()) return {};
        if (!j.is_object()) return mismatch(j, ops, path);
        return record(RecordRef{p, ops->schema()}, j, path);
      // A file has no JSON form, so whatever stands under its key is ignored.
      case Kind::File: return {};
      case Kind::Json:
        if (json_has_nul(j)) return nul_error(path.empty() ? root : root + "." + path);
        // Unlike the scalar kinds, a null is stored here as a value.
        ops->set_json(p, j);
        return {};
      default:
        if (j.is_null()) return {};
        if (j.is_string() && has_nul(j.get_ref<const std::string&>()))
          return nul_error(path.empty() ? root : root + "." + path);
        // False means a wrong kind or a number outside the member's range.
        if (!ops->set_json(p, j)) return mismatch(j, ops, path);
        return {};
    }
  }

  Status record(RecordRef rec, const nlohmann::json& obj, const std::string& path) {
    for (const auto& f : rec.schema->fields) {
      // An empty key marks a field hidden with "-"; it cannot be set from JSON.
      if (f.json.empty()) continue;
      auto it = obj.find(f.json);
      if (it == obj.end()) {
        // Keys match without regard to case when there is no exact match.
        for (auto k = obj.begin(); k != obj.end(); ++k) {
          if (::tools::http::message::iequals(k.key(), f.json)) {
            it = k;
            break;
          }
        }
      }
      if (it == obj.end()) continue;
      // Uses the declared key, not the spelling that was sent, so error paths stay the same when
      // "Login" arrives for "login".
      std::string fpath = path.empty() ? f.json : path + "." + f.json;
      KV_CHECK(value(f.ops, f.at(rec.ptr), *it, fpath));
    }
    return {};
  }
};

// vals holds all values sent under one key; a scalar takes the first and ignores the rest.
Status text_value(const TypeOps* ops, void* p, const std::vector<std::string>& vals, const std::string& name) {
  switch (ops->kind) {
    // A key that is present engages the optional even when its text is empty: "age=" gives 0, not
    // an absent value.
    case Kind::Optional: return text_value(ops->inner, ops->emplace(p), vals, name);
    case Kind::List:
      ops->clear(p);
      // Each value becomes one element, so ids=1&ids=2 gives two numbers. The text is not split at
      // commas.
      for (const auto& v : vals) KV_CHECK(text_value(ops->inner, ops->append(p), {v}, name));
      return {};
    case Kind::Record:
    case Kind::File: return {};
    default: {
      if (!vals.empty() && has_nul(vals.front())) return nul_error(name);
      auto st = ops->set_text(p, vals.empty() ? std::string() : vals.front());
      if (!st) return fail(st.error());
      return {};
    }
  }
}

// The range at the end covers the typographic spaces U+2000 to U+200A; the zero-width space U+200B
// lies just outside and is kept.
bool is_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 character at s[i]; sets len (1 for a broken byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Made unsigned first, because a plain char may be negative and the shifts below would then give
  // wrong lengths.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The leading bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4. What remains
  // at 1 is not a valid first byte.
  std::size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (n == 1 || i + n > s.size()) {
    len = 1;
    // The replacement character is not white space, so trimming stops here and keeps the byte.
    return 0xFFFD;
  }
  // The mask drops the length bits. For E3 80 80, n is 3, the mask is 0x0F and c starts at 3; two
  // shifts by six give 0x3000, the ideographic space.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

// The trim flag passes through optionals and lists to the strings inside, so a marked list of
// strings has each element trimmed.
void trim_value(const TypeOps* ops, void* p, bool trim) {
  switch (ops->kind) {
    case Kind::String:
      if (trim) *ops->str_mut(p) = trim_space(*ops->str_mut(p));
      return;
    case Kind::Optional:
      // get comes first because emplace would create a value in an empty optional; on a present
      // one it just returns the address.
      if (ops->get(p)) trim_value(ops->inner, ops->emplace(p), trim);
      return;
    case Kind::List:
      for (std::size_t i = 0; i < ops->size(p); ++i) trim_value(ops->inner, ops->at_mut(p, i), trim);
      return;
    // The outer flag is not handed down: a nested record follows the marks on its own fields.
    case Kind::Record: trim_record(RecordRef{p, ops->schema()}); return;
    default: return;
  }
}

}  // namespace

std::string trim_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, b, len);
    if (!is_space(c)) break;
    b += len;
  }
  std::size_t e = s.size();
  // The bound b keeps this scan off what the first loop removed. Text of nothing but spaces has b
  // at the end already and gives an empty string.
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    std::size_t len;
    char32_t c = decode_at(s, st, len);
    // The length test stops the scan when stray continuation bytes follow a space: the character
    // found at st does not reach e, so cutting there would drop them.
    if (!is_space(c) || st + len != e) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

Status decode_json(RecordRef rec, const nlohmann::json& doc) {
  JsonDecoder d{rec.schema->name};
  // A document that is just null succeeds and leaves the record as it was.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    std::string what = json_kind(doc);
    if (doc.is_number()) what = "number";
    return fail(fmt::format("json: cannot unmarshal {} into a value of type {}", what, rec.schema->name));
  }
  return d.record(rec, doc, "");
}

Status decode_json_text(RecordRef rec, std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
  // A body of JSON white space counts as empty, so callers see "EOF" and not a parser message.
  if (i == body.size()) return fail("EOF");
  // Parses without exceptions, so valid input pays nothing for error handling.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    try {
      // Repeated on failure alone, to get the parser's own message from the exception.
      auto again = nlohmann::json::parse(body);
      (void)again;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return decode_json(rec, doc);
}

// files may be null, in which case file fields are left alone. With by_uri, a field without a uri
// name has an empty key and is skipped.
Status decode_values(RecordRef rec, const std::map<std::string, std::vector<std::string>>& values,
                     const std::vector<::tools::http::FormFile>* files, bool by_uri) {
  for (const auto& f : rec.schema->fields) {
    const std::string& key = by_uri ? f.uri : f.form;
    const TypeOps* ops = f.ops;
    void* p = f.at(rec.ptr);
    // Nested records take their fields from the same values.
    const TypeOps* base = ops->kind == Kind::Optional ? ops->inner : ops;
    if (base->kind == Kind::Record) {
      // An optional nested record is given a value even if none of its keys were sent, as its
      // fields need somewhere to go.
      void* target = ops->kind == Kind::Optional ? ops->emplace(p) : p;
      KV_CHECK(decode_values(RecordRef{target, base->schema()}, values, files, by_uri));
      continue;
    }
    if (key.empty()) continue;
    const TypeOps* elem = base->kind == Kind::List ? base->inner : base;
    if (elem->kind == Kind::File) {
      if (!files) continue;
      bool any = false;
      for (const auto& file : *files) {
        if (file.field != key) continue;
        if (base->kind == Kind::List) {
          void* target = ops->kind == Kind::Optional ? ops->emplace(p) : p;
          // Cleared at the first matching file, so a list with no upload keeps its content and
          // later files are added to the new list.
          if (!any) base->clear(target);
          elem->set_file(base->append(target), file);
        } else {
          // A single file field takes the first upload under its key and stops looking.
          elem->set_file(ops->kind == Kind::Optional ? ops->emplace(p) : p, file);
          any = true;
          break;
        }
        any = true;
      }
      continue;
    }
    // Keys must match exactly here, including case, unlike in JSON. An absent key leaves the field
    // untouched.
    auto it = values.find(key);
    if (it == values.end()) continue;
    auto st = text_value(ops, p, it->second, key);
    if (!st) return fail(st.error());
  }
  return {};
}

void trim_record(RecordRef rec) {
  for (const auto& f : rec.schema->fields) trim_value(f.ops, f.at(rec.ptr), f.trim);
}

}  // namespace tools::rest_service
