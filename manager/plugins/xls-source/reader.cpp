/*
 * Lists the columns of an uploaded spreadsheet and, for a load, makes the reader that streams its
 * rows out as chunks. Columns and PrepareLoad both run PickKind first and then move the file into
 * Xls or Xlsx, so the kind has to be known before the upload is handed over. A column's Path is
 * its zero-based position in decimal, and the readers key row items with the same text, which ties
 * a load to the columns listed earlier. Both readers skip the header and pass rows to a
 * ChunkCutter, stopping without finish once add answers false.
 */
#include "manager/plugins/xls-source/reader.hpp"

#include <charconv>
#include <cstring>
#include <optional>

#include "common/backend/service/parse-date/parse_date.hpp"
#include "common/backend/source-plugins/file_source.hpp"
#include "manager/plugins/xls-source/dates.hpp"
#include "manager/plugins/xls-source/xls.hpp"
#include "manager/plugins/xls-source/xlsx.hpp"

namespace xls_source {

namespace {

using source_plugins::Log;
using tools::platform::fail;

service::ColumnInfo column(std::size_t i, std::string name, std::string type) {
  service::ColumnInfo c;
  c.Name = std::move(name);
  c.Path = std::to_string(i);
  // Taken before type is moved from on the next line.
  c.BaseType = BaseTypeOfDetected(type);
  c.Type = std::move(type);
  return c;
}

// The first empty header ends the list: a, b, empty, d gives two columns and d is left out. Types
// come from the first data row alone; in a sheet with only a header that row lies outside, so text
// answers "" and DetectType sees an empty text.
std::vector<service::ColumnInfo> legacy_columns(const Xls& x) {
  std::vector<service::ColumnInfo> out;
  for (uint32_t c = 0; c < x.columns(); ++c) {
    std::string name = x.text(0, c);
    if (name.empty()) break;
    out.push_back(column(c, std::move(name), service::parse_date::DetectType(x.text(1, c))));
  }
  return out;
}

// Each column takes its type from its first non-empty value, and the walk goes on only until no
// column lacks one. Values are read through Formatted, so a date cell reaches DetectType as a date
// text and not as a serial number.
Result<std::vector<service::ColumnInfo>> xlsx_columns(Xlsx& x) {
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> types;
  std::optional<tools::platform::Error> problem;
  bool first = true;
  auto formatted = [&](const Cell& c) { return x.Formatted(c); };
  auto walked = x.Rows([&](uint32_t number, std::vector<Cell>& cells) {
    auto texts = Dense(cells, formatted);
    if (!texts) {
      Log((number == 1 ? "GetColumns XLSX get names " : "GetColumns XLSX get values ") + texts.error().what());
      problem = texts.error();
      return false;
    }
    // A header is taken only from row number 1. If the first row delivered has a higher number, it
    // counts as data and the columns get generated names.
    if (first && number == 1) {
      first = false;
      for (std::size_t i = 0; i < texts->size(); ++i)
        names.push_back((*texts)[i].empty() ? source_plugins::UnnamedColumn(i) : (*texts)[i]);
      types.resize(names.size());
      return true;
    }
    first = false;
    // A row wider than the header adds generated names, so types and names stay equally long and
    // types[i] below is in range.
    for (std::size_t i = names.size(); i < texts->size(); ++i) names.push_back(source_plugins::UnnamedColumn(i));
    types.resize(names.size());
    for (std::size_t i = 0; i < texts->size(); ++i)
      if (!types[i] && !(*texts)[i].empty()) types[i] = service::parse_date::DetectType((*texts)[i]);
    for (const auto& t : types)
      if (!t) return true;
    return false;  // every column has its type
  });
  // The callback can only answer true or false, so a cell's error travels in problem and is looked
  // at before the walk's own result.
  if (problem) return fail(*problem);
  if (!walked) {
    Log("GetColumns XLSX get values " + walked.error().what());
    return fail(walked.error());
  }
  std::vector<service::ColumnInfo> out;
  // A column that never held a value is a string.
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back(column(i, names[i], types[i].value_or("string")));
  return out;
}

class LegacyReader : public source_plugins::Reader {
 public:
  LegacyReader(std::unique_ptr<Xls> x, std::size_t columns, int64_t limit)
      : x_(std::move(x)), columns_(columns), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override {
    source_plugins::ChunkCutter cut(chunks, errors, std::move(stop), limit_);
    // Row 0 is the header.
    for (uint32_t r = 1; r < x_->rows(); ++r) {
      service::DataItem row;
      bool any = false;
      for (uint32_t c = 0; c < columns_; ++c) {
        std::string t = x_->text(r, c);
        any = any || !t.empty();
        row.insert_or_assign(std::to_string(c), service::Value(std::move(t)));
      }
      // Wholly empty rows are dropped. A false from add ends the load here, without finish.
      if (any && !cut.add(std::move(row))) return;
    }
    Log("break");
    cut.finish();
  }

 private:
  std::unique_ptr<Xls> x_;
  // The count from legacy_columns, so cells to the right of the first empty header are not loaded.
  std::size_t columns_;
  int64_t limit_;
};

class XlsxReader : public source_plugins::Reader {
 public:
  XlsxReader(std::unique_ptr<Xlsx> x, std::vector<bool> time_columns, int64_t limit)
      : x_(std::move(x)), time_(std::move(time_columns)), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override {
    source_plugins::ChunkCutter cut(chunks, errors, std::move(stop), limit_);
    std::optional<std::string> problem;
    bool ended = false;
    // Keys are kept across rows, so each position is turned into text once. They grow to cover
    // every cell's col, which also keeps the fill loop's keys[i] in range.
    std::vector<std::string> keys;
    auto walked = x_->Rows([&](uint32_t number, std::vector<Cell>& cells) {
      if (number == 1) return true;  // the header
      service::DataItem row;
      bool any = false;
      for (const auto& c : cells) {
        // Raw and not Formatted: value needs the stored serial number to build an instant.
        auto raw = x_->Raw(c);
        if (!raw) {
          problem = raw.error().what();
          return false;
        }
        while (keys.size() <= c.col) keys.push_back(std::to_string(keys.size()));
        any = any || !raw->empty();
        row.insert_or_assign(keys[c.col], value(c.col, std::move(*raw)));
      }
      if (!any) return true;
      // The cells a row does not hold, up to its last one, are empty texts.
      if (!cells.empty())
        for (uint32_t i = 0; i < cells.back().col; ++i) row.try_emplace(keys[i], service::Value(std::string()));
      if (!cut.add(std::move(row))) {
        ended = true;
        return false;
      }
      return true;
    });
    // ended and problem both stop the walk with false, but only problem is reported as a failure.
    if (ended) return;
    if (!problem && !walked) problem = walked.error().what();
    if (problem) {
      Log("GetColumns XLS reed row " + *problem);
      return cut.fail(*problem);
    }
    cut.finish();
  }

 private:
  // Turns a serial into an instant only in a column requested as time.time and only when the whole
  // text is a number. In such a column 44941 becomes 2023-01-15, while "no number" stays a text.
  service::Value value(uint32_t col, std::string raw) const {
    if (col < time_.size() && time_[col]) {
      double v = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (!raw.empty() && ec == std::errc() && end == raw.data() + raw.size()) {
        if (auto t = SerialToInstant(v, x_->date1904())) return service::Value(*t);
      }
    }
    return service::Value(std::move(raw));
  }

  std::unique_ptr<Xlsx> x_;
  std::vector<bool> time_;
  int64_t limit_;
};

}  // namespace

Result<Kind> PickKind(const source_plugins::UploadFile& file, const std::string& path) {
  char head[8] = {};
  auto n = file.pread(head, sizeof head, 0);
  if (!n) return fail(n.error());
  static constexpr unsigned char kOle2[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // The length is checked too, so a shorter file is never compared through the zero padding of
  // head.
  if (*n == 8 && std::memcmp(head, kOle2, 8) == 0) return Kind::legacy;
  // In a ZIP file, 3 4 after PK opens a file entry, and 5 6 opens the end record, which comes
  // first in an empty archive.
  if (*n >= 4 && head[0] == 'P' && head[1] == 'K' && (head[2] == 3 || head[2] == 5) && (head[3] == 4 || head[3] == 6))
    return Kind::xlsx;
  auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
  return ext == "xls" ? Kind::legacy : Kind::xlsx;
}

Result<std::vector<service::ColumnInfo>> Columns(source_plugins::UploadFile file, const std::string& path) {
  auto kind = PickKind(file, path);
  if (!kind) return fail(kind.error());
  if (*kind == Kind::legacy) {
    auto x = Xls::Open(std::move(file));
    if (!x) return fail(x.error());
    return legacy_columns(**x);
  }
  auto x = Xlsx::Open(std::move(file));
  if (!x) return fail(x.error());
  return xlsx_columns(**x);
}

Result<std::shared_ptr<source_plugins::Reader>> PrepareLoad(source_plugins::UploadFile file, const std::string& path,
                                                            const service::MsTransportLoadDataRequest& req) {
  auto kind = PickKind(file, path);
  if (!kind) return fail(kind.error());
  if (*kind == Kind::legacy) {
    auto x = Xls::Open(std::move(file));
    if (!x) return fail(x.error());
    // The header is read again just for the column count; the legacy reader takes nothing from
    // req.Columns.
    const std::size_t n = legacy_columns(**x).size();
    return std::shared_ptr<source_plugins::Reader>(std::make_shared<LegacyReader>(std::move(*x), n, req.Limit));
  }
  auto x = Xlsx::Open(std::move(file));
  if (!x) return fail(x.error());
  std::vector<bool> time;
  for (const auto& c : req.Columns) {
    if (c.Type != "time.time") continue;
    std::size_t pos = 0;
    auto [end, ec] = std::from_chars(c.Path.data(), c.Path.data() + c.Path.size(), pos);
    // A path that is not wholly a number marks no column. The upper bound keeps a request from
    // growing the vector without limit.
    if (ec != std::errc() || end != c.Path.data() + c.Path.size() || pos >= kMaxColumns) continue;
    // Path "3" grows an empty vector to four entries, the first three false.
    if (time.size() <= pos) time.resize(pos + 1);
    time[pos] = true;
  }
  return std::shared_ptr<source_plugins::Reader>(
      std::make_shared<XlsxReader>(std::move(*x), std::move(time), req.Limit));
}

}  // namespace xls_source
