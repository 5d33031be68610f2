/*
 * Reads the first sheet of a legacy workbook through FreeXL. Open selects the sheet and records
 * its size, and text then looks up single cells within that size. The object owns both the upload
 * and the handle, so an early return from Open releases them through the destructor.
 */
#include "manager/plugins/xls-source/xls.hpp"

#include <freexl.h>

#include <charconv>

#include <fmt/format.h>

namespace xls_source {

tools::platform::Result<std::unique_ptr<Xls>> Xls::Open(source_plugins::UploadFile file) {
  std::unique_ptr<Xls> x(new Xls());
  x->file_ = std::move(file);
  // Opened through the descriptor: the file checked to be an upload is the one read.
  const std::string path = x->file_.proc_path();
  if (int rc = freexl_open(path.c_str(), &x->handle_); rc != FREEXL_OK) {
    // Cleared so the destructor does not close a handle that never opened.
    x->handle_ = nullptr;
    return tools::platform::fail(fmt::format("xls: the file is not a legacy workbook (error {})", rc));
  }
  unsigned int sheets = 0;
  if (freexl_get_info(x->handle_, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK || sheets == 0 ||
      freexl_select_active_worksheet(x->handle_, 0) != FREEXL_OK)
    return tools::platform::fail(kSheetNotFound);
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (freexl_worksheet_dimensions(x->handle_, &rows, &cols) != FREEXL_OK) return tools::platform::fail(kSheetNotFound);
  x->rows_ = rows;
  x->cols_ = cols;
  return x;
}

Xls::~Xls() {
  if (handle_) freexl_close(handle_);
}

std::string Xls::text(uint32_t row, uint32_t col) const {
  // Must come before the cast below: column 65536 would wrap to 0 as an unsigned short and answer
  // the wrong cell.
  if (row >= rows_ || col >= cols_) return "";
  FreeXL_CellValue v;
  if (freexl_get_cell_value(handle_, row, static_cast<unsigned short>(col), &v) != FREEXL_OK) return "";
  switch (v.type) {
    case FREEXL_CELL_INT: return std::to_string(v.value.int_value);
    case FREEXL_CELL_DOUBLE: {
      // The shortest round-trip form of a double takes at most 24 characters.
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.value.double_value);
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME: return v.value.text_value ? std::string(v.value.text_value) : std::string();
    default: return "";
  }
}

}  // namespace xls_source
