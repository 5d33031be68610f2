#pragma once
// Rows of the metadata tables to model records and back, by one list of columns per record:
//
//   struct Column { ...
//     template <class V> void columns(V& v) { v("id", Base.Id); v("name", Name); v("base_type", BaseType); ... }
//   };
//   Column c;  KV_CHECK(scan_row(row, c));                 // members whose column the row lacks stay as they are
//   auto id = KV_TRY(insert_row(ctx, conn, "\"column\"", c));    // INSERT ... RETURNING id (without the id column)
//
// A record without columns() but with visit() (the records whose JSON keys are their column names) is
// mapped by visit(). Member types: integers, enums, bool, double, text, std::optional of those (null
// both ways), and types with to_db()/from_db() (UTCTime, RawJSON, the JSON-encoded settings). A failing
// column is named in the error: "models scan column base_type failed: ...".

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/db/dialect.hpp"
#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/types/raw_json.hpp"

namespace db_connector {

namespace row_detail {

using ::tools::db::Value;
using ::tools::platform::Result;
using ::tools::platform::Status;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Status read_value(const Value& v, T& out) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type x{};
    if (out) x = *out;
    KV_CHECK(read_value(v, x));
    out = std::move(x);
    return {};
  } else if constexpr (requires { out.from_db(v); }) {
    return out.from_db(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    out = KV_TRY(v.as_bool());
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    if (v.is_null()) return {};
    out = static_cast<T>(KV_TRY(v.as_int64()));
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (v.is_null()) return {};
    out = static_cast<T>(KV_TRY(v.as_uint64()));
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return {};
    out = static_cast<T>(KV_TRY(v.as_int64()));
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return {};
    out = static_cast<T>(KV_TRY(v.as_double()));
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    out = KV_TRY(v.as_text());
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no row mapping for this member type");
  }
}

template <class T>
Result<Value> write_value(const T& m) {
  if constexpr (is_optional<T>::value) {
    if (!m) return Value();
    return write_value(*m);
  } else if constexpr (requires { m.to_db(); }) {
    if constexpr (requires { m.to_db().has_value(); }) return m.to_db();
    else return Value(m.to_db());
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(m);
  } else if constexpr (std::is_enum_v<T>) {
    return Value(static_cast<std::int64_t>(m));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return Value(static_cast<std::uint64_t>(m));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<std::int64_t>(m));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(m));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(m);
  } else {
    static_assert(sizeof(T) == 0, "no row mapping for this member type");
  }
}

struct Reader {
  const ::tools::db::Row& row;
  Status status;
  template <class M>
  void operator()(const char* column, M&& member) {
    if (!status) return;
    const Value* v = row.find(column);
    if (!v) return;
    if (auto s = read_value(*v, member); !s)
      status = std::unexpected(s.error().wrap(fmt::format("models scan column {} failed", column)));
  }
};

struct Writer {
  std::vector<std::string> names;
  ::tools::db::Params values;
  Status status;
  const char* skip = nullptr;
  template <class M>
  void operator()(const char* column, M&& member) {
    if (!status || (skip && std::string_view(column) == skip)) return;
    auto v = write_value(member);
    if (!v) {
      status = std::unexpected(v.error().wrap(fmt::format("models write column {} failed", column)));
      return;
    }
    names.emplace_back(column);
    values.push_back(std::move(*v));
  }
};

template <class T>
void walk(T& record, auto& v) {
  if constexpr (requires { record.columns(v); }) record.columns(v);
  else record.visit(v);
}

}  // namespace row_detail

// Optional raw JSON stored in a bytea column (filter.default_value): written as bytes, so backslashes in
// the JSON are never read as bytea escapes; null when empty.
struct JsonAsBytes {
  ::tools::types::RawJSON& ref;
  ::tools::platform::Result<::tools::db::Value> to_db() const {
    ::tools::db::Value v = ref.to_db();
    if (auto* t = v.get_if<std::string>()) return ::tools::db::Value::bytes(*t);
    return v;
  }
  ::tools::platform::Status from_db(const ::tools::db::Value& v) {
    if (v.is_null()) {
      ref = ::tools::types::RawJSON{};
      return {};
    }
    return ref.from_db(v);
  }
};

// Fills record from the row's columns.
template <class T>
::tools::platform::Status scan_row(const ::tools::db::Row& row, T& record) {
  row_detail::Reader r{row, {}};
  row_detail::walk(record, r);
  return r.status;
}

template <class T>
::tools::platform::Result<T> scan_row(const ::tools::db::Row& row) {
  T t{};
  KV_CHECK(scan_row(row, t));
  return t;
}

// INSERT of every listed column but "id"; returns the new id. table is written as given (quote it when
// it is a reserved word, as "column" is).
template <class T>
::tools::platform::Result<std::uint64_t> insert_row(const ::tools::platform::Ctx& ctx, ::tools::db::Conn& conn,
                                                    std::string_view table, const T& record) {
  row_detail::Writer w;
  w.skip = "id";
  row_detail::walk(const_cast<T&>(record), w);
  KV_CHECK(w.status);
  std::string sql = fmt::format("INSERT INTO {} (", table);
  for (size_t i = 0; i < w.names.size(); ++i)
    sql += (i ? ", " : "") + ::tools::db::quote_ident(conn.dialect(), w.names[i]);
  sql += ") VALUES (";
  for (size_t i = 0; i < w.names.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") RETURNING id";
  auto row = KV_TRY(conn.query_row(ctx, sql, w.values));
  return KV_TRY(row.get<std::uint64_t>("id"));
}

}  // namespace db_connector
