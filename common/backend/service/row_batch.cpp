#include "common/backend/service/row_batch.hpp"

#include "common/backend/service/codec.hpp"

namespace service {

namespace {
const Value kNull;
}

std::size_t RowBatch::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? npos : it->second;
}

std::size_t RowBatch::column_of(std::string_view name) {
  auto it = index_.find(name);
  if (it != index_.end()) return it->second;
  const std::size_t c = cols_.size();
  cols_.emplace_back(name);
  index_.emplace(std::string(name), c);
  stamp_.push_back(0);
  return c;
}

void RowBatch::put(std::size_t row_start, uint32_t column, Value v) {
  const std::size_t row_id = starts_.size();  // 1 + the index of the row being filled
  if (stamp_[column] == row_id) {
    // A repeated key in this row: the last one wins.
    for (std::size_t i = row_start; i < cells_.size(); ++i) {
      if (cells_[i].column == column) {
        cells_[i].value = std::move(v);
        return;
      }
    }
  }
  stamp_[column] = row_id;
  cells_.push_back(Cell{column, std::move(v)});
}

Value* RowBatch::get(std::size_t r, std::size_t c) {
  const std::size_t b = starts_[r], e = r + 1 < starts_.size() ? starts_[r + 1] : cells_.size();
  if (b + c < e && cells_[b + c].column == c) return &cells_[b + c].value;
  for (std::size_t i = b; i < e; ++i)
    if (cells_[i].column == c) return &cells_[i].value;
  return nullptr;
}

const Value& RowBatch::at(std::size_t r, std::size_t c) const {
  const Value* v = const_cast<RowBatch*>(this)->get(r, c);
  return v ? *v : kNull;
}

std::vector<DataItem> RowBatch::to_items() const {
  std::vector<DataItem> out(size());
  for (std::size_t r = 0; r < size(); ++r)
    for (const auto& cell : cells(r)) out[r].insert_or_assign(cols_[cell.column], cell.value);
  return out;
}

RowBatch RowBatch::from_items(const std::vector<DataItem>& items) {
  RowBatch b;
  for (const auto& item : items) {
    const std::size_t start = b.cells_.size();
    b.starts_.push_back(start);
    for (const auto& [k, v] : item) b.put(start, static_cast<uint32_t>(b.column_of(k)), v);
  }
  return b;
}

void RowBatch::decode(msgpack::Reader& r) {
  *this = RowBatch();
  if (r.try_nil()) return;
  const uint32_t n = r.read_array();
  if (!r.ok()) return;
  starts_.reserve(n);
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    const std::size_t start = cells_.size();
    starts_.push_back(start);
    if (r.try_nil()) continue;  // a nil row: no values
    const uint32_t keys = r.read_map();
    if (!r.ok()) return;
    if (i == 1) {
      // Rows alike: one allocation for the chunk (bounded by what the data can hold: a cell takes two bytes).
      cells_.reserve(std::min(static_cast<std::size_t>(n) * cells_.size(), cells_.size() + r.remaining() / 2));
    }
    for (uint32_t j = 0; j < keys && r.ok(); ++j) {
      const std::string_view key = r.read_str_view();
      if (!r.ok()) return;
      // Rows of a chunk usually repeat the first row's keys in its order.
      const std::size_t c = j < cols_.size() && cols_[j] == key ? j : column_of(key);
      Value v = r.read_value();
      if (!r.ok()) return;
      put(start, static_cast<uint32_t>(c), std::move(v));
    }
  }
}

PushChunk PushChunk::from_request(const CoreTransportPushDataRequest& r) {
  PushChunk c;
  c.Token = r.Token;
  c.Complete = r.Complete;
  c.Rows = RowBatch::from_items(r.Rows);
  c.ProgressTotal = r.ProgressTotal;
  c.ProgressCurrent = r.ProgressCurrent;
  c.Error = r.Error;
  return c;
}

tools::platform::Result<PushChunk> PushChunk::from_bytes(std::string_view data) {
  msgpack::Reader r(data);
  PushChunk out;
  if (!r.try_nil()) {
    // The push record's fields matched by name, as the record decoder does: unknown keys are skipped, a
    // missing key or a nil keeps the zero value.
    const uint32_t n = r.read_map();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      const std::string_view key = r.read_str_view();
      if (!r.ok()) break;
      if (key == "Token") codec::decode(r, out.Token);
      else if (key == "Complete") codec::decode(r, out.Complete);
      else if (key == "Rows") out.Rows.decode(r);
      else if (key == "ProgressTotal") codec::decode(r, out.ProgressTotal);
      else if (key == "ProgressCurrent") codec::decode(r, out.ProgressCurrent);
      else if (key == "Error") codec::decode(r, out.Error);
      else r.skip();
    }
  }
  if (r.ok() && !r.at_end()) r.fail("msgpack: trailing bytes after the value");
  if (!r.ok()) return tools::platform::fail(r.error());
  return out;
}

}  // namespace service
