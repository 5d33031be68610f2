/*
 * Turns a record type's fields() list into tables that ordinary, non-template code can walk at run
 * time. schema_of builds one RecordSchema per record type; each FieldInfo in it pairs names and
 * rules with a way to reach the member and with the TypeOps of its type. ops_of supplies one Ops
 * object per member type, and these nest for optionals and lists. Callers pass a RecordRef or
 * ValueRef, a bare address with its matching table, so the two must agree in type. Schemas and
 * operations are static and constant, while the values they act on belong to the caller.
 */
#pragma once
// Request records declare their fields once; binding, trimming and validation walk that list.
//
//   struct LoginRequest {
//     std::string username;
//     std::string password;
//     std::optional<int> age;
//     std::vector<Item> items;
//     static auto fields() {
//       return std::make_tuple(
//           field("Username", &LoginRequest::username,
//                 {.json = "username", .form = "username", .binding = "required,min=2,username-custom", .mod =
//                 "trim"}),
//           field("Password", &LoginRequest::password, {.json = "password", .binding = "required,password-custom"}),
//           field("Age", &LoginRequest::age, {.json = "age", .binding = "omitempty,gte=18"}),
//           field("Items", &LoginRequest::items, {.json = "items", .binding = "dive"}));
//     }
//   };
//
// The first argument is the field's own name (what required_if names and what paths fall back to).
// Member types: std::string, integers, floating point, bool, std::optional<T>, std::vector<T>, records
// with fields(), nlohmann::json (any JSON kept as is) and tools::http::FormFile (multipart uploads).
// A required std::vector fails when empty; std::optional<std::vector<T>> tells an absent list from an
// empty one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::rest_service {

namespace platform = ::tools::platform;

// A missing json or form tag falls back to the field's own name, but a missing uri tag means the
// field is not bound from the path.
struct Tags {
  std::string_view json{};     // "name" or "name,omitempty"; "-" hides the field from JSON
  std::string_view form{};     // query and form field name
  std::string_view uri{};      // path parameter name
  std::string_view binding{};  // validation rules: "required,min=2"
  std::string_view mod{};      // modifiers: "trim"
};

// Keeps the member as a pointer to member, so one descriptor serves every instance of T.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Tags tags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Tags tags = {}) {
  return Field<T, M>{name, member, tags};
}

template <class T>
concept Described = requires {
  T::fields();
};

// Decides which TypeOps functions mean anything for a type; the others return the base defaults of
// null, zero or false.
enum class Kind { String, Int, Uint, Float, Bool, Optional, List, Record, Json, File, Other };

struct RecordSchema;

// What the binder, sanitizer and validator need to know about one member type.
struct TypeOps {
  Kind kind = Kind::Other;
  std::string_view type_name;                 // Go-like name for decoder messages ("string", "int", "[]string")
  const TypeOps* inner = nullptr;             // element of a list / value of an optional
  const RecordSchema* (*schema)() = nullptr;  // for records
  virtual ~TypeOps() = default;

  // Tells whether the value counts as not given: empty text, 0, false, an empty list, a null JSON
  // value. An optional holding 0 is not zero, and a record is not zero whatever it contains.
  virtual bool is_zero(const void* v) const = 0;
  // Text of a string (String only).
  virtual const std::string* str(const void*) const { return nullptr; }
  virtual std::string* str_mut(void*) const { return nullptr; }
  // Numbers and booleans as numbers.
  virtual double number(const void*) const { return 0; }
  virtual std::int64_t int_value(const void*) const { return 0; }
  virtual std::uint64_t uint_value(const void*) const { return 0; }
  virtual bool bool_value(const void*) const { return false; }
  // Optionals: the value or nullptr; emplace/reset for decoding.
  virtual const void* get(const void*) const { return nullptr; }
  virtual void* emplace(void*) const { return nullptr; }
  virtual void reset(void*) const {}
  // Lists.
  virtual std::size_t size(const void*) const { return 0; }
  virtual const void* at(const void*, std::size_t) const { return nullptr; }
  virtual void* at_mut(void*, std::size_t) const { return nullptr; }
  virtual void* append(void*) const { return nullptr; }
  virtual void clear(void*) const {}
  // Scalars: set from JSON or from text; false when the kinds do not fit.
  virtual bool set_json(void*, const nlohmann::json&) const { return false; }
  // Reports a Status and not a bool, because the text parsers have a message of their own to pass
  // on.
  virtual platform::Status set_text(void*, std::string_view) const { return platform::fail("unsupported type"); }
  virtual void set_file(void*, const ::tools::http::FormFile&) const {}
};

struct FieldInfo {
  std::string name;       // the field's own name
  std::string json;       // JSON key ("" when hidden)
  std::string form;       // form/query key
  std::string uri;        // path parameter key
  std::string path_name;  // the name in error paths: json, else form, else uri, else name
  std::string binding;
  std::string mod;
  bool trim = false;
  const TypeOps* ops = nullptr;
  // A plain function made for one pair of record and member type; it casts both untyped pointers
  // back, so record must really be of the schema's type.
  void* (*member)(void* record, const void* field_ptr) = nullptr;
  const void* field_ptr = nullptr;  // the Field<T, M> descriptor (keeps the member pointer)
  void* at(void* record) const { return member(record, field_ptr); }
  // The const_cast lets reading share the same function; the address goes back out as const.
  const void* at(const void* record) const { return member(const_cast<void*>(record), field_ptr); }
};

struct RecordSchema {
  std::string name;  // type name, first segment of validator namespaces
  // type_index has no default constructor, so void stands in until schema_of sets the real type.
  std::type_index type = typeid(void);
  std::vector<FieldInfo> fields;
  // Matches the field's own name exactly, not its JSON or form key. The pointer leads into fields
  // and would dangle if that vector changed.
  const FieldInfo* by_name(std::string_view n) const {
    for (const auto& f : fields) {
      if (f.name == n) return &f;
    }
    return nullptr;
  }
};

// A record of any described type, for the type-erased operations.
struct RecordRef {
  // Owns nothing: the record must outlive the reference.
  void* ptr = nullptr;
  const RecordSchema* schema = nullptr;
};
// The read-only counterpart for a single value of any supported type, a record included.
struct ValueRef {
  const void* ptr = nullptr;
  const TypeOps* ops = nullptr;
};

std::string short_type_name(const std::type_info& t);

// Declared ahead because Ops needs both functions while their definitions need Ops.
template <class M>
const TypeOps& ops_of();
template <class T>
const RecordSchema* schema_of();

namespace detail {

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {
  using type = X;
};
template <class X>
struct is_vector : std::false_type {};
template <class X, class A>
struct is_vector<std::vector<X, A>> : std::true_type {
  using type = X;
};

platform::Status parse_int_text(std::string_view s, std::int64_t& out, int bits);
platform::Status parse_uint_text(std::string_view s, std::uint64_t& out, int bits);
platform::Status parse_float_text(std::string_view s, double& out);
platform::Status parse_bool_text(std::string_view s, bool& out);

// The implementation for one member type M. Each override picks its branch at compile time, so
// code that would not compile for M is left out and the function returns a neutral value.
template <class M>
struct Ops final : TypeOps {
  // The order of the tests matters: bool is an integral type too, so it must be caught before the
  // integer branches.
  Ops() {
    if constexpr (std::is_same_v<M, std::string>) {
      kind = Kind::String;
      type_name = "string";
    } else if constexpr (std::is_same_v<M, bool>) {
      kind = Kind::Bool;
      type_name = "bool";
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      kind = Kind::Int;
      type_name = sizeof(M) == 8 ? "int64" : sizeof(M) == 4 ? "int32" : sizeof(M) == 2 ? "int16" : "int8";
      // Replaces "int32" where the member is a plain int, so messages name it "int".
      if constexpr (std::is_same_v<M, int>) type_name = "int";
    } else if constexpr (std::is_integral_v<M>) {
      kind = Kind::Uint;
      type_name = sizeof(M) == 8 ? "uint64" : sizeof(M) == 4 ? "uint32" : sizeof(M) == 2 ? "uint16" : "uint8";
    } else if constexpr (std::is_floating_point_v<M>) {
      kind = Kind::Float;
      type_name = sizeof(M) == 4 ? "float32" : "float64";
    } else if constexpr (is_optional<M>::value) {
      kind = Kind::Optional;
      // Builds the inner operations on the way: an optional vector of strings leads to the
      // vector's Ops, and that to the string's.
      inner = &ops_of<typename is_optional<M>::type>();
      type_name = inner->type_name;
    } else if constexpr (is_vector<M>::value) {
      kind = Kind::List;
      inner = &ops_of<typename is_vector<M>::type>();
      type_name = "slice";
    } else if constexpr (Described<M>) {
      kind = Kind::Record;
      // Stores the function and does not call it. A record that holds a list of its own type would
      // otherwise enter schema_of again while its static schema is still being built.
      schema = &schema_of<M>;
      type_name = "struct";
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
      kind = Kind::Json;
      type_name = "json";
    } else if constexpr (std::is_same_v<M, ::tools::http::FormFile>) {
      kind = Kind::File;
      type_name = "file";
    } else {
      // The condition depends on M, so it fails just when an unsupported type reaches this branch,
      // not whenever the header is compiled.
      static_assert(sizeof(M) == 0, "member type not supported by request records");
    }
  }
  static const M& v(const void* p) { return *static_cast<const M*>(p); }
  static M& m(void* p) { return *static_cast<M*>(p); }

  // Compares by type: arithmetic members, bool included, with their default value, and a file by
  // having neither name nor content.
  bool is_zero(const void* p) const override {
    const M& x = v(p);
    if constexpr (std::is_same_v<M, std::string>) return x.empty();
    else if constexpr (std::is_arithmetic_v<M>) return x == M{};
    else if constexpr (is_optional<M>::value) return !x.has_value();
    else if constexpr (is_vector<M>::value) return x.empty();
    else if constexpr (std::is_same_v<M, nlohmann::json>) return x.is_null();
    else if constexpr (std::is_same_v<M, ::tools::http::FormFile>) return x.filename.empty() && x.size() == 0;
    else return false;
  }
  const std::string* str(const void* p) const override {
    if constexpr (std::is_same_v<M, std::string>) return &v(p);
    else return nullptr;
  }
  std::string* str_mut(void* p) const override {
    if constexpr (std::is_same_v<M, std::string>) return &m(p);
    else return nullptr;
  }
  // A double holds whole numbers exactly up to 2^53; int_value and uint_value exist beside it for
  // larger ones.
  double number(const void* p) const override {
    if constexpr (std::is_arithmetic_v<M>) return static_cast<double>(v(p));
    else return 0;
  }
  std::int64_t int_value(const void* p) const override {
    if constexpr (std::is_arithmetic_v<M>) return static_cast<std::int64_t>(v(p));
    else return 0;
  }
  std::uint64_t uint_value(const void* p) const override {
    if constexpr (std::is_arithmetic_v<M>) return static_cast<std::uint64_t>(v(p));
    else return 0;
  }
  bool bool_value(const void* p) const override {
    if constexpr (std::is_same_v<M, bool>) return v(p);
    else return false;
  }
  const void* get(const void* p) const override {
    // Gives the address of the contained value, not of the optional, so the result goes with inner
    // and not with these operations.
    if constexpr (is_optional<M>::value) return v(p) ? &*v(p) : nullptr;
    else return nullptr;
  }
  void* emplace(void* p) const override {
    if constexpr (is_optional<M>::value) {
      // A value already there is kept, so decoding into a present optional record changes just the
      // fields that were sent.
      if (!m(p)) m(p).emplace();
      return &*m(p);
    } else {
      return nullptr;
    }
  }
  void reset(void* p) const override {
    if constexpr (is_optional<M>::value) m(p).reset();
  }
  std::size_t size(const void* p) const override {
    if constexpr (is_vector<M>::value) return v(p).size();
    else return 0;
  }
  const void* at(const void* p, std::size_t i) const override {
    if constexpr (is_vector<M>::value) return &v(p)[i];
    else return nullptr;
  }
  void* at_mut(void* p, std::size_t i) const override {
    // The index is not checked; callers stay below size().
    if constexpr (is_vector<M>::value) return &m(p)[i];
    else return nullptr;
  }
  void* append(void* p) const override {
    // Adds a default value and returns its address. A later append may move the elements, so the
    // address is good just until then.
    if constexpr (is_vector<M>::value) return &m(p).emplace_back();
    else return nullptr;
  }
  void clear(void* p) const override {
    if constexpr (is_vector<M>::value) m(p).clear();
  }
  // Kinds are not converted: the text "5" does not fit a number, nor 1 a bool. On false the member
  // keeps its old value.
  bool set_json(void* p, const nlohmann::json& j) const override {
    if constexpr (std::is_same_v<M, std::string>) {
      if (!j.is_string()) return false;
      m(p) = j.get<std::string>();
      return true;
    } else if constexpr (std::is_same_v<M, bool>) {
      if (!j.is_boolean()) return false;
      m(p) = j.get<bool>();
      return true;
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      if (j.is_number_integer()) {
        std::int64_t x = j.get<std::int64_t>();
        // Above INT64_MAX the signed copy x would have wrapped to a negative number, so the
        // unsigned form is checked before x is trusted.
        if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
        // Refuses what the narrower type cannot hold: 300 for an int8 is over 127, and the cast
        // below would change it without notice.
        if (x < static_cast<std::int64_t>(std::numeric_limits<M>::min()) ||
            x > static_cast<std::int64_t>(std::numeric_limits<M>::max()))
          return false;
        m(p) = static_cast<M>(x);
        return true;
      }
      return false;
    } else if constexpr (std::is_integral_v<M>) {
      // The library may hold a non-negative number in its signed form, so both forms are accepted;
      // -1 is refused.
      if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
        std::uint64_t x = j.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) return false;
        m(p) = static_cast<M>(x);
        return true;
      }
      return false;
    } else if constexpr (std::is_floating_point_v<M>) {
      // Whole numbers are welcome too: 3 fits a double, while 3.0 does not fit an integer member.
      if (!j.is_number()) return false;
      m(p) = j.get<M>();
      return true;
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
      m(p) = j;
      return true;
    } else {
      return false;
    }
  }
  platform::Status set_text(void* p, std::string_view s) const override {
    if constexpr (std::is_same_v<M, std::string>) {
      m(p) = std::string(s);
      return {};
    } else if constexpr (std::is_same_v<M, bool>) {
      bool b = false;
      // Empty text means false and not an error, as a form sends an empty field as "name=".
      // Numbers below become 0 in the same way.
      if (!s.empty()) KV_CHECK(parse_bool_text(s, b));
      m(p) = b;
      return {};
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      std::int64_t x = 0;
      // The width comes from the member, so an int16 is parsed with 16 bits and the cast after it
      // cannot lose anything.
      if (!s.empty()) KV_CHECK(parse_int_text(s, x, sizeof(M) * 8));
      m(p) = static_cast<M>(x);
      return {};
    } else if constexpr (std::is_integral_v<M>) {
      std::uint64_t x = 0;
      if (!s.empty()) KV_CHECK(parse_uint_text(s, x, sizeof(M) * 8));
      m(p) = static_cast<M>(x);
      return {};
    } else if constexpr (std::is_floating_point_v<M>) {
      double x = 0;
      if (!s.empty()) KV_CHECK(parse_float_text(s, x));
      m(p) = static_cast<M>(x);
      return {};
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
      // The text is kept as a JSON string and not parsed: {"a":1} sent as a form value stays text.
      m(p) = std::string(s);
      return {};
    } else {
      return platform::fail("unsupported type");
    }
  }
  void set_file(void* p, const ::tools::http::FormFile& f) const override {
    if constexpr (std::is_same_v<M, ::tools::http::FormFile>) m(p) = f;
  }
};

std::string path_name_of(const Tags& t, std::string_view name);
std::string first_part(std::string_view tag);

// Copies names and rules out of the tags and ties the descriptor to its type-erased accessor. f
// must live as long as the result, which keeps its address.
template <class T, class M>
FieldInfo make_field_info(const Field<T, M>& f) {
  FieldInfo i;
  i.name = std::string(f.name);
  i.json = first_part(f.tags.json);
  // "-" becomes an empty key, the sign for the decoder to skip the field; an absent tag takes the
  // field's name instead.
  if (i.json == "-") i.json.clear();
  else if (i.json.empty()) i.json = i.name;
  i.form = first_part(f.tags.form);
  if (i.form == "-") i.form.clear();
  else if (i.form.empty()) i.form = i.name;
  // There is no fallback to the field's name, so path parameters bind just where a uri tag asks
  // for them.
  i.uri = first_part(f.tags.uri);
  i.path_name = path_name_of(f.tags, f.name);
  i.binding = std::string(f.tags.binding);
  i.mod = std::string(f.tags.mod);
  i.ops = &ops_of<M>();
  // The address is kept, not a copy; schema_of passes descriptors from a static tuple for this
  // reason.
  i.field_ptr = &f;
  // Captures nothing, so it converts to a plain function pointer. The types T and M are fixed
  // here, and the member pointer arrives through fp.
  i.member = [](void* rec, const void* fp) -> void* {
    const auto* d = static_cast<const Field<T, M>*>(fp);
    return &(static_cast<T*>(rec)->*(d->member));
  };
  return i;
}

void finish_schema(RecordSchema& s);

}  // namespace detail

// One object per type, made on first use and shared from then on; initialization of a function's
// static is thread-safe.
template <class M>
const TypeOps& ops_of() {
  static const detail::Ops<M> ops;
  return ops;
}

template <class T>
const RecordSchema* schema_of() {
  static_assert(Described<T>, "a request record needs a static fields() list");
  // The descriptors must outlive the schema: keep the tuple in a static too.
  static const auto descriptors = T::fields();
  // Built once by a lambda that runs on the first call, so later calls just return the address.
  static const RecordSchema schema = [] {
    RecordSchema s;
    s.name = short_type_name(typeid(T));
    s.type = typeid(T);
    // The comma fold visits the tuple from left to right, so fields keep the order of the fields()
    // list, and decoding and trimming follow it.
    std::apply([&](const auto&... f) { (s.fields.push_back(detail::make_field_info(f)), ...); }, descriptors);
    // Has to come after all fields are in, since it reads their modifiers to set the trim flags.
    detail::finish_schema(s);
    return s;
  }();
  return &schema;
}

// Takes a non-const record because binding and trimming write through the reference.
template <class T>
RecordRef record_ref(T& t) {
  return RecordRef{&t, schema_of<T>()};
}

// A temporary binds to v as well, but the result keeps just its address, so it must not be used
// after the value is gone.
template <class M>
ValueRef value_ref(const M& v) {
  return ValueRef{&v, &ops_of<M>()};
}

}  // namespace tools::rest_service
