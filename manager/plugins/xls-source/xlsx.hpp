#pragma once
// The Office Open XML workbook of an upload: the toolkit's streaming reader, with the cell styles' number
// formats read as dates.

#include <memory>
#include <string>
#include <vector>

#include "common/backend/source-plugins/upload_file.hpp"
#include "common/backend/tools/xlsx-reader/xlsx.hpp"
#include "manager/plugins/xls-source/dates.hpp"

namespace xls_source {

using tools::platform::Result;
using tools::platform::Status;
using tools::xlsx_reader::Cell;
using tools::xlsx_reader::Dense;
using tools::xlsx_reader::kMaxColumns;
using tools::xlsx_reader::kMaxRows;

class Xlsx {
 public:
  static Result<std::unique_ptr<Xlsx>> Open(source_plugins::UploadFile file);

  // Streams the first sheet (tools::xlsx_reader::Xlsx::Rows).
  Status Rows(const std::function<bool(uint32_t number, std::vector<Cell>& cells)>& row) { return x_->Rows(row); }
  // The cell's text as stored (shared strings looked up, booleans TRUE/FALSE).
  Result<std::string> Raw(const Cell& c) const { return x_->Raw(c); }
  // The text with the cell's number format applied as far as dates go (yyyy-mm-dd[ hh:mm:ss]); else Raw.
  Result<std::string> Formatted(const Cell& c) const;
  bool date1904() const { return x_->date1904(); }

 private:
  explicit Xlsx(std::unique_ptr<tools::xlsx_reader::Xlsx> x) : x_(std::move(x)) {}
  std::unique_ptr<tools::xlsx_reader::Xlsx> x_;
  std::vector<DateKind> styles_;  // per cellXfs entry
};

}  // namespace xls_source
