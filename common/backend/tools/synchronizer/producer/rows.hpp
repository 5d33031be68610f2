#pragma once
// Reading a replicated table's rows as the JSON row objects that travel on the wire: one member per
// column, numbers as numbers, text as strings, SQL NULL as null, times as RFC 3339 text, raw bytes as
// the same bytes taken as text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/conn.hpp"

namespace tools::synchronizer::producer {

using tools::platform::Ctx;
using tools::platform::Result;

nlohmann::json RowToJson(const tools::db::Row& row);

class RowReader {
 public:
  // columns empty: every column of the table.
  RowReader(tools::db::Dialect dialect, std::string table, std::vector<std::string> columns);
  // The row with this id; nullopt when there is none.
  Result<std::optional<nlohmann::json>> ById(const Ctx& ctx, tools::db::Conn& c, int64_t id) const;
  // Up to limit rows with an id above after_id, in id order.
  Result<std::vector<nlohmann::json>> PageAfter(const Ctx& ctx, tools::db::Conn& c, std::optional<int64_t> after_id,
                                                int limit) const;

 private:
  std::string select_;  // SELECT <columns> FROM <table>
  tools::db::Dialect dialect_;
};

}  // namespace tools::synchronizer::producer
