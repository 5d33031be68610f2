/*
 * Builds the SQL text and the argument list for row operations, and creates the row ids. The
 * builders write a plain ? for each bound value and append the argument in the same step, so marks
 * and arguments agree by position; binding then applies the dialect's placeholder form. Names
 * can't be bound, so they go through QuoteName into the text. Index, drop, count and
 * column-description statements are plain strings without arguments. Nothing here touches a
 * connection: callers run what is returned.
 */
#include "common/backend/cache-connector/sql-helpers/mapper_queries.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include "common/backend/cache-connector/sql-helpers/dialector_mssql.hpp"

namespace cache_connector::sql_helpers {

using abstract_sql_builder::bind_part;
using abstract_sql_builder::SqlPart;
using abstract_sql_builder::Statement;
using common::Value;
using tools::platform::fail;

// The random bytes come from OpenSSL's generator (per-thread state, reseeded after a fork): libuuid's own
// random path makes several system calls for every id, which a load of a million rows pays a million
// times. The version (4) and variant (10) bits are set as RFC 4122 says.
namespace {

// Changes the 16 bytes in place and then prints them. Only the upper bits of two bytes are fixed:
// 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf. The buffer holds 36 characters and
// the closing zero, which the returned string leaves out.
std::string format_v4(unsigned char* u) {
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace

std::string NewRowId() {
  uuid_t u;
  // RAND_bytes reports success with 1; on any other result libuuid fills the bytes instead, so an
  // id is still produced.
  if (RAND_bytes(u, sizeof u) != 1) uuid_generate_random(u);
  return format_v4(u);
}

std::vector<std::string> NewRowIds(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  std::vector<unsigned char> bytes(16 * n);
  // With n == 0 there is nothing to draw and the generator is not called. One draw serves the
  // whole batch; if it fails, each id gets its own bytes from libuuid in the loop.
  const bool drawn = n == 0 || RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (!drawn) uuid_generate_random(&bytes[16 * i]);
    out.push_back(format_v4(&bytes[16 * i]));
  }
  return out;
}

// Needed wherever a table or column name enters the text, as the builders below do.
std::string QuoteName(const Dialect& d, std::string_view name) {
  if (d.name == "sqlserver") return DialectorMSSql::Quote(name);
  return abstract_sql_builder::quote_ident(name, d);
}

namespace {

BoundQuery bind(const Dialect& d, SqlPart part) {
  // The marks are ours and match the arguments one to one, and no argument is a list: binding cannot fail.
  return *bind_part(part, d.placeholder, abstract_sql_builder::backslash_escapes(d));
}

}  // namespace

// Names, marks and arguments grow in one pass over the map, which keeps the nth name, mark and
// value together. Null values are bound like the others.
BoundQuery InsertOneQuery(const Dialect& d, std::string_view table, const RowMap& row) {
  SqlPart p;
  std::string names, marks;
  for (const auto& [name, value] : row) {
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += QuoteName(d, name);
    marks += '?';
    p.args.push_back(value);
  }
  p.text = fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteName(d, table), names, marks);
  return bind(d, std::move(p));
}

Result<BoundQuery> InsertManyQuery(const Dialect& d, std::string_view table, const std::vector<RowMap>& rows) {
  if (rows.empty()) return fail("empty slice found");
  // The union must be complete before any row is written, since all rows share one column list.
  // The set also removes repeated names and fixes their order.
  std::set<std::string> all;
  for (const auto& r : rows)
    for (const auto& [name, _] : r) all.insert(name);
  SqlPart p;
  std::string names;
  for (const auto& n : all) {
    if (!names.empty()) names += ',';
    names += QuoteName(d, n);
  }
  p.text = fmt::format("INSERT INTO {} ({}) VALUES ", QuoteName(d, table), names);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    p.text += i ? ",(" : "(";
    bool first = true;
    // Walks the union, not the row, so each group has the same width. Rows {a:1, b:2} and {b:3}
    // give (?,?),(NULL,?) with the arguments 1, 2, 3: a missing name writes NULL and adds no
    // argument.
    for (const auto& n : all) {
      if (!first) p.text += ',';
      first = false;
      auto it = rows[i].find(n);
      if (it == rows[i].end()) {
        p.text += "NULL";
      } else {
        p.text += '?';
        p.args.push_back(it->second);
      }
    }
    p.text += ')';
  }
  return bind(d, std::move(p));
}

BoundQuery FindOneQuery(const Dialect& d, std::string_view table, std::string_view id) {
  Statement st(d);
  st.set_from(SqlPart{QuoteName(d, table), {}});
  st.add_where(SqlPart{"id = ?", {Value{id}}});
  st.set_limit(1);
  return *st.render();
}

// A null value becomes the word NULL and adds no argument, so only the other values take a mark.
BoundQuery UpdateOneQuery(const Dialect& d, std::string_view table, std::string_view id, const RowMap& values) {
  SqlPart p;
  std::string sets;
  for (const auto& [name, value] : values) {
    if (!sets.empty()) sets += ", ";
    sets += QuoteName(d, name);
    if (value.is_null()) {
      sets += " = NULL";
    } else {
      sets += " = ?";
      p.args.push_back(value);
    }
  }
  // The id goes in after the values because its mark stands last in the text.
  p.args.emplace_back(id);
  p.text = fmt::format("UPDATE {} SET {} WHERE id = ?", QuoteName(d, table), sets);
  return bind(d, std::move(p));
}

BoundQuery DeleteOneQuery(const Dialect& d, std::string_view table, std::string_view id) {
  return bind(d, SqlPart{fmt::format("DELETE FROM {} WHERE id = ?", QuoteName(d, table)), {Value{id}}});
}

BoundQuery ClearColumnQuery(const Dialect& d, std::string_view table, std::string_view column) {
  return bind(d, SqlPart{fmt::format("UPDATE {} SET {} = NULL", QuoteName(d, table), QuoteName(d, column)), {}});
}

// The index name is derived from table and column, so t and c give idx_t_c. DropIndexQuery
// rebuilds the same name; the two formats must change together.
std::string CreateIndexQuery(const Dialect& d, std::string_view table, std::string_view column) {
  return fmt::format("\n\t\tCREATE INDEX {} ON {} ({})\n\t", QuoteName(d, fmt::format("idx_{}_{}", table, column)),
                     QuoteName(d, table), QuoteName(d, column));
}

std::string DropIndexQuery(const Dialect& d, std::string_view table, std::string_view column) {
  return fmt::format("\n\t\tDROP INDEX {}\n\t", QuoteName(d, fmt::format("idx_{}_{}", table, column)));
}

std::string DropQuery(const Dialect& d, std::string_view table) {
  return fmt::format("DROP TABLE if exists {};", QuoteName(d, table));
}

// The query is pasted in as a subquery, so it must be a single select without a closing semicolon.
// The alias is there because some databases reject a derived table without one.
std::string CountFromQueryText(std::string_view query) { return fmt::format("select count(*) from ({}) a", query); }

std::string CollectionCountText(const Dialect& d, std::string_view table) {
  return CountFromQueryText(fmt::format("select * from {}", QuoteName(d, table)));
}

// The condition is false for any row, so the database returns the column descriptions with an
// empty result.
std::string ColumnsByQueryText(std::string_view query) {
  return fmt::format("select * from ({}) t where 1 = 0", query);
}

// Works in two passes: first the values are regrouped from rows to columns, then each column
// becomes one CASE expression. With ids a, b, a and values 1, 2, 3 for column c, the branches are
// a→3 and b→2, bound as a, 3, b, 2 and followed by the list of ids.
Result<BoundQuery> UpdateManyQuery(const Dialect& d, std::string_view table, const std::vector<std::string>& ids,
                                   const std::vector<UpdateRow>& rows, const UpdateCast& cast) {
  if (ids.size() != rows.size())
    return fail(fmt::format("UpdateMany expects one id per row, got {} ids for {} rows", ids.size(), rows.size()));
  // id_order keeps the branches in order of first appearance, while by_id holds the latest value
  // for each id.
  struct ColumnValues {
    std::string cast;
    std::vector<std::string> id_order;
    std::map<std::string, Value> by_id;
  };
  std::vector<std::string> order;
  std::map<std::string, ColumnValues> columns;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [column, value] : rows[i]) {
      // Columns are matched by name alone; the cast is taken once, from the type given at the
      // column's first appearance.
      auto [it, fresh] = columns.try_emplace(column.Name);
      if (fresh) {
        order.push_back(column.Name);
        it->second.cast = cast ? cast(column.Type) : "";
      }
      auto& cv = it->second;
      // Must come before the assignment below, which would make the id look already known and
      // leave it without a branch.
      if (!cv.by_id.contains(ids[i])) cv.id_order.push_back(ids[i]);
      cv.by_id[ids[i]] = value;
    }
  }
  SqlPart p;
  std::string sets;
  for (const auto& name : order) {
    const auto& cv = columns.at(name);
    std::string branches;
    for (const auto& id : cv.id_order) {
      if (!branches.empty()) branches += ' ';
      branches += "WHEN id = ? THEN ?" + cv.cast;
      // Id first, then value, in the order of the two marks in the branch.
      p.args.emplace_back(id);
      p.args.push_back(cv.by_id.at(id));
    }
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{}=(CASE {} end)", QuoteName(d, name), branches);
  }
  p.text = fmt::format("UPDATE {} SET {} WHERE id IN (?)", QuoteName(d, table), sets);
  // The whole list is one argument for the single mark in IN (?), and it comes last because that
  // mark ends the text.
  p.args.emplace_back(common::TextList(ids.begin(), ids.end()));
  return *bind_part(p, d.placeholder, abstract_sql_builder::backslash_escapes(d));
}

}  // namespace cache_connector::sql_helpers
