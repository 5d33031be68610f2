#pragma once
// The Office Open XML workbook, read on libzip and expat: the package relationships lead to the workbook,
// the workbook (its date system and first sheet) and its relationships to the sheet, the shared strings and
// the styles, which are read whole (each part's uncompressed size capped); the first sheet is then streamed
// row by row, each cell placed by its reference, so a sheet of any length is never held whole.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/platform/error.hpp"

namespace tools::xlsx_reader {

using tools::platform::Result;
using tools::platform::Status;

// Parts read whole stop at these many uncompressed bytes; the sheet, read as a stream, at the last.
inline constexpr uint64_t kMetadataPartCap = 64ull << 20;
inline constexpr uint64_t kSharedStringsCap = 512ull << 20;
inline constexpr uint64_t kSheetCap = 64ull << 30;
inline constexpr uint32_t kMaxColumns = 16384;
inline constexpr uint32_t kMaxRows = 1u << 31;  // past the format's 1,048,576: long sheets are read too

struct Cell {
  uint32_t col = 0;
  char type = 'n';  // n number, s shared string, i inline string, b boolean, e error, t formula text, d ISO date
  int style = 0;
  std::string text;  // as stored (for s the index)
};

// The number format of a cell style: the built-in id and, for a custom one, its code.
struct NumberFormat {
  int id = 0;
  std::string code;
};

class Xlsx {
 public:
  // Reads the workbook on its own duplicate of `fd`; the caller keeps (and closes) its descriptor.
  static Result<std::unique_ptr<Xlsx>> Open(int fd);
  ~Xlsx();

  // Streams the first sheet: each row with its number (from 1) and cells in column order. `row` answers
  // false to stop. A sheet that is no well-formed sheet fails, after the rows before the fault.
  Status Rows(const std::function<bool(uint32_t number, std::vector<Cell>& cells)>& row);

  // The cell's text as stored (shared strings looked up, booleans TRUE/FALSE).
  Result<std::string> Raw(const Cell& c) const;
  // The number format of a cell style (the cellXfs entry), nullptr when the workbook has none such.
  const NumberFormat* number_format(int style) const;
  std::size_t style_count() const { return styles_.size(); }
  bool date1904() const { return date1904_; }

  struct Zip;

 private:
  Xlsx() = default;
  std::unique_ptr<Zip> zip_;
  std::string sheet_;
  bool date1904_ = false;
  std::vector<std::string> strings_;
  std::vector<NumberFormat> styles_;  // per cellXfs entry
};

// A row's cells as texts by position (gaps and missing cells empty), by `text` of each cell.
Result<std::vector<std::string>> Dense(const std::vector<Cell>& cells,
                                       const std::function<Result<std::string>(const Cell&)>& text);

}  // namespace tools::xlsx_reader
