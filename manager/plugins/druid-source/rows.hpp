#pragma once
// The answer of a load query read as it arrives (Boost.JSON's incremental parser with handlers of our own):
// one JSON list whose elements are objects from a column name to a value. Each element becomes a row keyed by
// the load's column paths the moment its object closes; nothing but the element being read is held.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/service/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace druid_source {

using tools::platform::Result;
using tools::platform::Status;

inline constexpr const char* kNotAnObject = "Cannot convert data to map[string]interface type!";
// The form a TIMESTAMP value arrives in, as the failure names it.
inline constexpr const char* kTimestampMask = "2006-01-02T15:04:05.000Z";

// What a load keeps per column name: the row key and whether its values are rewritten as TIMESTAMP.
struct ColumnData {
  std::string Path;
  std::string Type;
  bool timestamp = false;  // Type in upper case is exactly "TIMESTAMP"
};
using ColumnsMap = std::map<std::string, ColumnData, std::less<>>;

// 2023-05-01T10:20:30.123Z -> 2023-05-01 10:20:30; nullopt for any other form.
std::optional<std::string> RewriteTimestamp(std::string_view text);

// Feeds the answer block by block. `row` takes each element's row and answers false to end the reading
// (the pusher is gone); the parser then refuses further blocks with stopped() set.
class RowParser {
 public:
  RowParser(const ColumnsMap& columns, std::function<bool(service::DataItem&&)> row);
  ~RowParser();
  RowParser(const RowParser&) = delete;
  RowParser& operator=(const RowParser&) = delete;

  Status write(std::string_view block);
  // The answer has ended: fails when it stopped inside its list.
  Status finish();
  bool stopped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace druid_source
