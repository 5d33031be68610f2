/*
 * Wraps the toolkit's workbook reader and adds date formatting. Open works out once which cell
 * styles are dates, and Formatted uses that list to turn serial numbers into date texts.
 */
#include "manager/plugins/xls-source/xlsx.hpp"

#include <charconv>

namespace xls_source {

Result<std::unique_ptr<Xlsx>> Xlsx::Open(source_plugins::UploadFile file) {
  auto x = tools::xlsx_reader::Xlsx::Open(file.fd());
  if (!x) return tools::platform::fail(x.error());
  std::unique_ptr<Xlsx> out(new Xlsx(std::move(*x)));
  for (std::size_t i = 0; i < out->x_->style_count(); ++i) {
    const auto* format = out->x_->number_format(static_cast<int>(i));
    // Pushed in style order, so a cell's style number indexes this list directly.
    out->styles_.push_back(DateKindOfFormat(format->id, format->code));
  }
  return out;
}

Result<std::string> Xlsx::Formatted(const Cell& c) const {
  if (c.type == 'n' && !c.text.empty() && c.style >= 0 && static_cast<std::size_t>(c.style) < styles_.size()) {
    const DateKind kind = styles_[static_cast<std::size_t>(c.style)];
    if (kind != DateKind::none) {
      double v = 0;
      auto [end, ec] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), v);
      if (ec == std::errc() && end == c.text.data() + c.text.size()) {
        if (auto text = SerialText(v, x_->date1904(), kind)) return *text;
      }
    }
  }
  // Reached by non-numbers, cells without a date style, and serials that SerialText cannot turn
  // into a date.
  return Raw(c);
}

}  // namespace xls_source
