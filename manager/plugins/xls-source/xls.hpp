#pragma once
// The legacy binary workbook, read with FreeXL (the first sheet is held in memory once opened). Cell texts:
// a text as stored, an integer in decimal, a float in its shortest round-trip form, dates and times as
// FreeXL writes them (yyyy-mm-dd, yyyy-mm-dd hh:mm:ss, hh:mm:ss), a blank cell empty.

#include <cstdint>
#include <memory>
#include <string>

#include "common/backend/source-plugins/upload_file.hpp"

namespace xls_source {

inline constexpr const char* kSheetNotFound = "sheet not found";

class Xls {
 public:
  // Opens the workbook and selects its first sheet ("sheet not found" without one).
  static tools::platform::Result<std::unique_ptr<Xls>> Open(source_plugins::UploadFile file);
  ~Xls();
  uint32_t rows() const { return rows_; }
  uint32_t columns() const { return cols_; }
  // The cell's text; a cell outside the sheet is empty.
  std::string text(uint32_t row, uint32_t col) const;

 private:
  Xls() = default;
  source_plugins::UploadFile file_;
  const void* handle_ = nullptr;
  uint32_t rows_ = 0;
  uint32_t cols_ = 0;
};

}  // namespace xls_source
