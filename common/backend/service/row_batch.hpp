#pragma once
// The rows of one pushed chunk in a compact form: the column names once, then one row of values per row,
// in the order of the names. The push receiver decodes a chunk's rows (a MessagePack list of row maps)
// straight into it, so a chunk of a thousand rows costs a few allocations for its values instead of a map
// node per cell. Rows of one chunk usually carry the same keys in the same order; the decoder checks each
// key against the expected column first and looks it up only when it differs.
//
// A key that a row does not carry reads as null in that row (the receivers treat a missing key and a nil
// alike); a repeated key in a row: the last one wins, as in the map form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/backend/service/msgpack.hpp"
#include "common/backend/service/records.hpp"
#include "common/backend/service/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service {

class RowBatch {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // One value a row carried, with the index of its column.
  struct Cell {
    uint32_t column = 0;
    Value value;
  };

  RowBatch() = default;
  // The batch form of rows in map form (tests and receivers handed maps).
  static RowBatch from_items(const std::vector<DataItem>& items);

  const std::vector<std::string>& columns() const { return cols_; }
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // The index of a column, or npos.
  std::size_t find(std::string_view name) const;
  // The values row r carried, each with its column (in the order the row sent them).
  std::span<const Cell> cells(std::size_t r) const {
    const std::size_t b = starts_[r], e = r + 1 < starts_.size() ? starts_[r + 1] : cells_.size();
    return {cells_.data() + b, e - b};
  }
  // Row r's value of column c; null when the row did not carry it. Constant time for a row whose keys come
  // in the order of the columns (the usual case), a scan of the row otherwise.
  const Value& at(std::size_t r, std::size_t c) const;
  // The same, or nullptr when the row did not carry it (a receiver may move the value out).
  Value* get(std::size_t r, std::size_t c);
  // The rows in map form.
  std::vector<DataItem> to_items() const;

  // Decodes a MessagePack list of row maps (nil: no rows), refusing what the map form refuses (keys must be
  // texts, values nest at most msgpack::kMaxDepth). On a fault the reader's error is set and the batch is
  // left partly filled.
  void decode(msgpack::Reader& r);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::size_t column_of(std::string_view name);
  void put(std::size_t row_start, uint32_t column, Value v);

  std::vector<std::string> cols_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  std::vector<Cell> cells_;          // every row's cells, row after row
  std::vector<std::size_t> starts_;  // where each row's cells begin
  std::vector<std::size_t> stamp_;   // per column: 1 + the last row that set it (repeated keys)
};

// CoreTransportPushDataRequest with its rows in batch form; decoded from the same wire record.
struct PushChunk {
  std::string Token;
  bool Complete = false;
  RowBatch Rows;
  std::optional<int64_t> ProgressTotal;
  std::optional<int64_t> ProgressCurrent;
  std::optional<std::string> Error;

  static PushChunk from_request(const CoreTransportPushDataRequest& r);
  // Decodes one encoded push record; trailing bytes are an error.
  static tools::platform::Result<PushChunk> from_bytes(std::string_view data);
};

}  // namespace service
