/*
 * Builds one SELECT prefix per table and turns the rows it returns into JSON objects. ById and
 * PageAfter add their conditions to that prefix and pass values as bound parameters; both convert
 * through RowToJson, so events and resynchronisation answers show a row in the same form.
 */
#include "common/backend/tools/synchronizer/producer/rows.hpp"

#include <cmath>

#include "common/backend/tools/synchronizer/transport/records.hpp"

namespace tools::synchronizer::producer {

namespace db = tools::db;

static nlohmann::json value_to_json(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::Null: return nullptr;
    case db::Value::Kind::Bool: return *v.get_if<bool>();
    case db::Value::Kind::Int: return *v.get_if<int64_t>();
    // Kept apart from Int so that values above the int64_t maximum keep their value and sign.
    case db::Value::Kind::Uint: return *v.get_if<uint64_t>();
    case db::Value::Kind::Double: {
      double d = *v.get_if<double>();
      // JSON has no NaN or infinity, so these travel as null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case db::Value::Kind::Text: return *v.get_if<std::string>();
    case db::Value::Kind::Bytes: return v.get_if<db::Bytes>()->data;
    case db::Value::Kind::Time: return transport::FormatTime(*v.get_if<db::Time>());
  }
  return nullptr;
}

nlohmann::json RowToJson(const db::Row& row) {
  nlohmann::json o = nlohmann::json::object();
  const auto& cols = row.columns();
  // Members are keyed by column name; if a result repeats a name, the later column wins.
  for (size_t i = 0; i < row.size() && i < cols.size(); ++i) o[cols[i].name] = value_to_json(row[i]);
  return o;
}

// Columns {id, name} of items give SELECT id, name FROM items, each name quoted for the dialect. A
// list for a table served by PrimarySync must include id, since send_actions rejects rows without
// it.
RowReader::RowReader(db::Dialect dialect, std::string table, std::vector<std::string> columns) : dialect_(dialect) {
  std::string list;
  if (columns.empty()) {
    list = "*";
  } else {
    for (const auto& c : columns) {
      if (!list.empty()) list += ", ";
      list += db::quote_ident(dialect, c);
    }
  }
  select_ = "SELECT " + list + " FROM " + db::quote_ident(dialect, table);
}

Result<std::optional<nlohmann::json>> RowReader::ById(const Ctx& ctx, db::Conn& c, int64_t id) const {
  auto rs = c.query(ctx, select_ + " WHERE id = ?", {id});
  if (!rs) return std::unexpected(rs.error());
  // No row is a success with an empty optional, which callers must tell apart from a failed query.
  if (rs->rows.empty()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(RowToJson(rs->rows.front()));
}

// Continues from an id, not an offset, so rows deleted between two calls do not shift the next
// page. With ids 1, 2, 5 and limit 2, the first call returns 1 and 2, and the call after 2 returns
// 5. Without after_id it starts at the lowest id.
Result<std::vector<nlohmann::json>> RowReader::PageAfter(const Ctx& ctx, db::Conn& c, std::optional<int64_t> after_id,
                                                         int limit) const {
  Result<db::QueryResult> rs = after_id
                                   ? c.query(ctx, select_ + " WHERE id > ? ORDER BY id LIMIT ?", {*after_id, limit})
                                   : c.query(ctx, select_ + " ORDER BY id LIMIT ?", {limit});
  if (!rs) return std::unexpected(rs.error());
  std::vector<nlohmann::json> out;
  out.reserve(rs->rows.size());
  for (const auto& r : rs->rows) out.push_back(RowToJson(r));
  return out;
}

}  // namespace tools::synchronizer::producer
