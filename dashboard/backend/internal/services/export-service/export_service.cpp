/*
 * Writes tables to temporary files as CSV, Excel, JSON or XML, and joins finished files into one
 * workbook or one zip archive. An export takes a temporary file from the store, pulls the rows one
 * at a time, turns their values into text and writes them through a small buffer or a row-by-row
 * workbook. The caller gets an ExportFile ready to be read from its start, and its Close deletes
 * the file. Files that a library wrote by path are opened again, the others are rewound. Joining
 * consumes its parts: a part's file is deleted once it has been added.
 */
#include "dashboard/backend/internal/services/export-service/export_service.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "common/backend/tools/xlsx-reader/xlsx.hpp"

namespace dashboard::internal::services::export_service {

namespace {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;

constexpr std::size_t kBuffer = 4096;
// Excel's limit on the length of a sheet name, in characters rather than bytes.
constexpr std::size_t kSheetNameMax = 31;

std::string errno_text(int e) { return std::strerror(e); }

// The common error prefix: op "ExportCSV" with step "Write" gives "export_service exportService
// ExportCSV Write failed".
std::string wrap_text(std::string_view op, std::string_view step) {
  return fmt::format("export_service exportService {} {} failed", op, step);
}

// Appends to a descriptor through a buffer of 4096 bytes.
class FdWriter {
 public:
  // The descriptor is borrowed: FdWriter does not close it, so the ExportFile that owns it has to
  // outlive the writer's use.
  explicit FdWriter(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  Status put(std::string_view s) {
    // Flushing first keeps the bytes in order. With 4000 bytes held, a text of 200 would make
    // 4200, so the 4000 go out before it is buffered.
    if (buf_.size() + s.size() > kBuffer) KV_CHECK(flush());
    // The buffer is empty here: had it held even one byte, a text of this size would have passed
    // the limit above and caused a flush. Writing directly therefore cannot overtake older bytes.
    if (s.size() >= kBuffer) return write_all(s);
    buf_.append(s);
    return {};
  }
  Status put(char c) {
    if (buf_.size() + 1 > kBuffer) KV_CHECK(flush());
    buf_.push_back(c);
    return {};
  }
  // There is no flush in a destructor, so bytes still held are lost unless the caller ends with
  // this call. The buffer is emptied even when the write fails, so a later flush does not send the
  // same bytes twice.
  Status flush() {
    if (buf_.empty()) return {};
    auto st = write_all(buf_);
    buf_.clear();
    return st;
  }

 private:
  Status write_all(std::string_view s) {
    // write() may accept only part of the text; the loop drops what was taken and goes on with the
    // rest. A call interrupted by a signal is simply repeated.
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  int fd_;
  std::string buf_;
};

// The rows of a table, from its source or its list.
class RowWalk {
 public:
  explicit RowWalk(ExportDataRequest& r) : r_(r) {}
  // Returns null at the end of the table. When the request has a Rows source, its Data list is
  // ignored. A row from the source lives in row_ and is overwritten by the next call, so callers
  // must finish with one row before asking for another.
  Result<const Row*> next() {
    if (r_.Rows) {
      auto more = r_.Rows(row_);
      if (!more) return fail(more.error());
      return *more ? &row_ : nullptr;
    }
    if (i_ >= r_.Data.size()) return nullptr;
    return &r_.Data[i_++];
  }

 private:
  ExportDataRequest& r_;
  std::size_t i_ = 0;
  Row row_;
};

// Data key -> column position (the first column of that title); keys of other titles have none.
std::unordered_map<std::string, std::size_t> positions(const ExportDataRequest& r) {
  std::unordered_map<std::string, std::size_t> out;
  for (const auto& [key, title] : r.DataKeyToColumnName) {
    // With columns "A", "B", "A", a key titled "A" gets position 0, and the third column stays
    // empty in every row. Two keys may share a title and then share a position.
    auto it = std::find(r.ColumnNames.begin(), r.ColumnNames.end(), title);
    if (it != r.ColumnNames.end()) out.emplace(key, static_cast<std::size_t>(it - r.ColumnNames.begin()));
  }
  return out;
}

// Fills cells by column position. The caller sizes cells to the number of columns, since positions
// are used as indexes unchecked. If two keys of a row share a position, the one met later in the
// row wins.
void cells_of(const Row& row, const std::unordered_map<std::string, std::size_t>& pos, bool decimal_comma,
              std::vector<std::string>& cells) {
  // The vector is reused from row to row, so old texts must go first; otherwise a key missing from
  // this row would show the previous row's value. A missing key leaves an empty cell, whereas a
  // null value becomes "<nil>".
  for (auto& c : cells) c.clear();
  // A row that is not an object still produces a record, with all its cells empty.
  if (!row.is_object()) return;
  for (auto it = row.begin(); it != row.end(); ++it) {
    auto p = pos.find(it.key());
    if (p != pos.end()) cells[p->second] = ValueToString(it.value(), decimal_comma);
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point, or -1 for an invalid byte (len 1).
int32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int n = 0;
  int32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
  // invalid.
  if (i + static_cast<std::size_t>(n) >= s.size()) return -1;
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs n continuation bytes. A smaller result is an overlong form:
  // C0 80 decodes to 0, below 0x80, and is rejected. Surrogates and values above 0x10FFFF are
  // rejected as well.
  static constexpr int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<std::size_t>(n) + 1;
  return cp;
}

bool is_space(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Quotes are needed for the separator ';', a quote, a line break, or white space at the start. A
// decimal comma does not call for them, so "1,5" is written bare, and so is an empty field.
bool csv_needs_quotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(";\"\r\n") != std::string_view::npos) return true;
  const auto first = static_cast<unsigned char>(f[0]);
  if (first < 0x80) return first == ' ' || (first >= '\t' && first <= '\r');
  std::size_t len = 0;
  // An invalid first byte decodes to -1, which is_space answers with false, so it alone does not
  // cause quoting.
  return is_space(decode_utf8(f, 0, len));
}

Status csv_record(FdWriter& w, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) KV_CHECK(w.put(';'));
    const std::string& f = fields[i];
    if (!csv_needs_quotes(f)) {
      KV_CHECK(w.put(f));
      continue;
    }
    KV_CHECK(w.put('"'));
    std::size_t from = 0;
    // Each piece is written up to and including a quote, followed by one more quote to double it.
    // For a"b the pieces are a" then " then b, which makes "a""b" with the outer quotes.
    for (std::size_t q = f.find('"'); q != std::string::npos; q = f.find('"', from)) {
      KV_CHECK(w.put(std::string_view(f).substr(from, q + 1 - from)));
      KV_CHECK(w.put('"'));
      from = q + 1;
    }
    KV_CHECK(w.put(std::string_view(f).substr(from)));
    KV_CHECK(w.put('"'));
  }
  return w.put('\n');
}

// Four digits hold only values up to 0xFFFF; the callers pass ASCII characters, 0x2028 or 0x2029.
void append_hex4(std::string& out, unsigned v) { out += fmt::format("\\u{:04x}", v); }

// A JSON string: quotes, backslashes and control characters escaped, <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
void json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': append_hex4(out, c); break;
        default:
          if (c < 0x20) {
            append_hex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    const int32_t cp = decode_utf8(s, i, len);
    // len is 1 here, so a run of three invalid bytes gives three replacement characters.
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      append_hex4(out, static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// A number as ECMAScript writes it: the shortest form that reads back, in exponent form below 1e-6 and
// from 1e21 upward ("1e-7", "1e+21").
void json_number(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form explicitly, because it is also below 1e-6.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<std::size_t>(end - buf));
  if (exp) {
    std::string s(t);
    auto e = s.find('e');
    // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07". The character two
    // after the 'e' is the first digit; a zero there is dropped, giving "1e-7", while "1e+21"
    // stays as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
  } else {
    out += t;
  }
}

// Writes compact JSON without spaces, calling itself for nested arrays and objects. Signed and
// unsigned integers are separate cases so that values above the int64_t range keep their digits.
void json_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: json_number(out, v.get<double>()); break;
    case nlohmann::json::value_t::string: json_string(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        json_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann's object is ordered by name
        if (!first) out.push_back(',');
        first = false;
        json_string(out, it.key());
        out.push_back(':');
        json_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    // Binary and discarded values have no JSON form and become null.
    default: out += "null";
  }
}

void json_strings(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json_string(out, list[i]);
  }
  out.push_back(']');
}

bool xml_char(int32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// XML character data: & < > " ' tab, LF and CR as references, characters XML does not allow as U+FFFD.
void xml_text(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const int32_t cp = decode_utf8(s, i, len);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // An invalid byte (-1) and a valid code point that XML forbids, such as 0x01, both end
        // here; the literal is U+FFFD in UTF-8.
        if (cp < 0 || !xml_char(cp)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
}

// name goes into the tags unescaped, so it must already be a valid element name; only the items
// are escaped.
void xml_items(std::string& out, std::string_view name, const std::vector<std::string>& list) {
  out += fmt::format("<{}>", name);
  for (const auto& t : list) {
    out += "<item>";
    xml_text(out, t);
    out += "</item>";
  }
  out += fmt::format("</{}>", name);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores case for ASCII letters only: "Data" equals "data", but accented letters have to match
// byte for byte.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The first `max` characters (code points) of a UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t max) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < max) {
    std::size_t len = 0;
    decode_utf8(s, i, len);
    i += len;
    ++n;
  }
  return std::string(s.substr(0, i));
}

// libxlsxwriter stamps a workbook's creation time with gmtime(), whose result lives in one static buffer
// of the C library: workbooks are closed one at a time across the process.
lxw_error close_lxw(lxw_workbook* wb) {
  // One lock for all callers in the process, since the static belongs to the function and not to a
  // service object.
  static std::mutex closing;
  std::lock_guard lock(closing);
  return workbook_close(wb);
}

// Closes the workbook on paths that leave without doing so. wb must be set to null after a close
// elsewhere, because workbook_close frees the workbook and a second close would use freed memory.
struct Workbook {
  lxw_workbook* wb = nullptr;
  ~Workbook() {
    if (wb) close_lxw(wb);
  }
};

// The caller supplies tmpdir, because opt.tmpdir points into that string. Both callers declare it
// before their Workbook, so it is destroyed after the workbook is closed.
Result<lxw_workbook*> new_workbook(const std::filesystem::path& path, const std::filesystem::path& work_dir,
                                   std::string& tmpdir) {
  tmpdir = work_dir.string();
  lxw_workbook_options opt{};
  // In this mode libxlsxwriter keeps only the current row in memory and writes earlier ones to a
  // temporary file in tmpdir. Rows must therefore be written in increasing order; a cell of an
  // earlier row can no longer be added.
  opt.constant_memory = LXW_TRUE;
  opt.tmpdir = tmpdir.data();
  opt.use_zip64 = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  if (!wb) return fail("cannot start the workbook");
  return wb;
}

// row is 0-based, as libxlsxwriter counts, while the error text uses the 1-based number a
// spreadsheet shows. Cells are written as strings, so numbers arrive in the sheet as text.
Status write_row(lxw_worksheet* ws, uint32_t row, const std::vector<std::string>& cells) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    // Nothing is stored for an empty text; the cell is left blank and the later ones keep their
    // columns.
    if (cells[c].empty()) continue;
    lxw_error e = worksheet_write_string(ws, row, static_cast<lxw_col_t>(c), cells[c].c_str(), nullptr);
    if (e != LXW_NO_ERROR) return fail(fmt::format("row {}: {}", row + 1, lxw_strerror(e)));
  }
  return {};
}

Status close_workbook(Workbook& w) {
  lxw_error e = close_lxw(w.wb);
  // Cleared before the result is checked: the workbook is freed even when closing fails, and
  // neither the caller's drop nor the destructor may close it again.
  w.wb = nullptr;
  if (e != LXW_NO_ERROR) return fail(lxw_strerror(e));
  return {};
}

// A text document of the table's rows into w: head, each row's text as row_text appends it to the
// buffer, then tail; the buffer goes to the file whenever it holds kBuffer bytes.
template <typename RowText>
Status write_document(FdWriter& w, ExportDataRequest& req, std::string head, std::string_view tail, RowText row_text) {
  std::string out = std::move(head);
  RowWalk rows(req);
  for (;;) {
    const Row* row = KV_TRY(rows.next());
    if (!row) break;
    row_text(*row, out);
    if (out.size() >= kBuffer) {
      // A text of this size bypasses the writer's buffer and goes straight to the descriptor. The
      // capacity of out is kept for the following rows.
      KV_CHECK(w.put(out));
      out.clear();
    }
  }
  out += tail;
  KV_CHECK(w.put(out));
  return w.flush();
}

}  // namespace

// Gives the text of one cell. Floats are written without an exponent, so 1e21 becomes a 1 with 21
// zeros, and 1234.5 becomes "1234,5" when decimal_comma is set. Arrays and objects become compact
// JSON, in which numbers keep the point whatever the flag says.
std::string ValueToString(const nlohmann::json& v, bool decimal_comma) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // Fixed notation can be long: the largest double has 309 digits, and the smallest needs 324
      // places after the point.
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      std::string s(buf, static_cast<std::size_t>(end - buf));
      if (decimal_comma) {
        if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
      }
      return s;
    }
    case nlohmann::json::value_t::string: return v.get<std::string>();
    default: {
      std::string out;
      json_value(out, v);
      return out;
    }
  }
}

// Makes a sheet name that Excel accepts and that differs from those in taken. Forbidden characters
// are dropped, so "a/b" becomes "ab", and a name with nothing left becomes "Sheet".
std::string SheetName(std::string_view wanted, const std::vector<std::string>& taken) {
  std::string clean;
  for (char c : wanted) {
    if (std::string_view(":\\/?*[]").find(c) == std::string_view::npos) clean.push_back(c);
  }
  if (clean.empty()) clean = "Sheet";
  std::string name = cut_chars(clean, kSheetNameMax);
  auto used = [&](const std::string& n) {
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return same_name(t, n); });
  };
  for (int k = 2; used(name); ++k) {
    const std::string suffix = fmt::format(" ({})", k);
    // Cuts clean rather than the previous name, so suffixes do not pile up. " (2)" takes 4
    // characters and leaves 27 for the name; " (10)" takes 5 and leaves 26, so the result stays
    // within 31.
    name = cut_chars(clean, kSheetNameMax - suffix.size()) + suffix;
  }
  return name;
}

TmpFilesStore::TmpFilesStore(std::shared_ptr<tools::tmp_files::TmpFileRepo> repo) : repo_(std::move(repo)) {
  if (!repo_) throw std::invalid_argument("export_service: tmp files is nil!");
}

Result<TempFile> TmpFilesStore::CreateTemp(std::string_view pattern, std::chrono::nanoseconds ttl) {
  auto t = repo_->CreateTemp(tools::platform::Ctx(), std::string(pattern), ttl);
  if (!t) return std::unexpected(t.error());
  // release() gives up ownership of the descriptor: whoever receives the TempFile has to close it.
  // ExportService::create does so by handing it to an ExportFile.
  return TempFile{repo_->RelativeToAbsolutePath(t->name), t->file.release()};
}

std::filesystem::path TmpFilesStore::Folder() const { return repo_->root(); }

// Only closes the descriptor. The file stays on disk unless Close was called or a failing path
// removed it.
ExportFile::~ExportFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 at the end of the file. An interrupted read is repeated, and reading after Close fails
// with EBADF.
Result<std::size_t> ExportFile::Read(std::span<char> out) {
  for (;;) {
    ssize_t n = fd_ < 0 ? (errno = EBADF, -1) : ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail_wrap(Error(errno_text(errno)), "export_service exportFileResponse Read Read failed");
  }
}

Status ExportFile::Close(const tools::logging::Logger* log) {
  if (fd_ < 0) return fail_wrap(Error("invalid argument"), "export_service exportFileResponse Close Close failed");
  int rc = ::close(fd_);
  // Forgotten before the result is examined, so the destructor cannot close the same number again
  // after it may have been given to another file. A second Close returns an error.
  fd_ = -1;
  if (rc != 0) return fail_wrap(Error(errno_text(errno)), "export_service exportFileResponse Close Close failed");
  std::error_code ec;
  // A failed removal is only logged, and Close still succeeds.
  if (!std::filesystem::remove(path_, ec) && log) {
    log->errorf("export_service exportFileResponse Close Remove failed: {}",
                ec ? ec.message() : std::string("no such file"));
  }
  return {};
}

ExportService::ExportService(TempStore& store, std::shared_ptr<tools::logging::Logger> log,
                             std::chrono::nanoseconds lifetime)
    : store_(store), log_(std::move(log)), lifetime_(lifetime) {
  if (!log_) throw std::invalid_argument("export_service: log is nil!");
}

Result<std::unique_ptr<ExportFile>> ExportService::create(std::string_view op) {
  auto t = store_.CreateTemp("*", lifetime_);
  if (!t) return fail_wrap(t.error(), wrap_text(op, "CreateTemp"));
  return std::make_unique<ExportFile>(t->path, t->fd);
}

// A file its library wrote by name (possibly replacing it) is opened again for the caller.
Result<std::unique_ptr<ExportFile>> ExportService::reopen(std::unique_ptr<ExportFile> file, std::string_view op) {
  // If the library replaced the file, the old descriptor still refers to the previous one, so its
  // content cannot be used. The new descriptor starts at offset 0 and needs no rewind; the old one
  // is closed when file is destroyed.
  int fd = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_wrap(Error(errno_text(errno)), wrap_text(op, "WriteTo"));
  return std::make_unique<ExportFile>(file->path(), fd);
}

// The descriptor stands at the end after writing, and a reader would get nothing without this. A
// failed seek is logged, not returned.
void ExportService::rewind(ExportFile& f, std::string_view op) {
  if (::lseek(f.fd(), 0, SEEK_SET) < 0)
    log_->errorf("export_service exportService {} Seek failed: {}", op, errno_text(errno));
}

Result<std::unique_ptr<ExportFile>> ExportService::ExportCSV(ExportDataRequest& req) {
  constexpr std::string_view op = "ExportCSV";
  auto file = KV_TRY(create(op));
  FdWriter w(file->fd());
  // Wrapped in a lambda so that an error leaves only the lambda, and the flush and rewind below
  // still run.
  auto written = [&]() -> Status {
    KV_CHECK(csv_record(w, req.ColumnNames));
    const auto pos = positions(req);
    std::vector<std::string> cells(req.ColumnNames.size());
    RowWalk rows(req);
    for (;;) {
      const Row* row = KV_TRY(rows.next());
      if (!row) break;
      cells_of(*row, pos, true, cells);
      KV_CHECK(csv_record(w, cells));
    }
    return {};
  }();
  auto flushed = w.flush();
  rewind(*file, op);
  // The error from the rows comes first, since it happened before any error of the final flush.
  if (!written) return fail_wrap(written.error(), wrap_text(op, "Write"));
  if (!flushed) return fail_wrap(flushed.error(), wrap_text(op, "Write"));
  return file;
}

// Writes the tables below one another on a single sheet, each with its header row, pulling rows
// straight from the request into the workbook.
Result<std::unique_ptr<ExportFile>> ExportService::excel(std::string_view op, std::vector<ExportDataRequest*> tables) {
  auto file = KV_TRY(create(op));
  std::string tmpdir;
  Workbook w;
  auto drop = [&] {
    // Closing comes before the removal, because closing writes the workbook to this path and would
    // create the file again.
    if (w.wb) close_lxw(w.wb);
    w.wb = nullptr;
    std::filesystem::remove(file->path());
  };
  auto wb = new_workbook(file->path(), store_.Folder(), tmpdir);
  if (!wb) {
    drop();
    return fail_wrap(wb.error(), wrap_text(op, "WriteTo"));
  }
  w.wb = *wb;
  lxw_worksheet* ws = workbook_add_worksheet(w.wb, "Sheet1");
  auto rows_written = [&]() -> Status {
    uint32_t next = 0;  // 0-based sheet row of the next header
    for (std::size_t t = 0; t < tables.size(); ++t) {
      ExportDataRequest& req = *tables[t];
      KV_CHECK(write_row(ws, next, req.ColumnNames));
      uint32_t last = next;
      const auto pos = positions(req);
      std::vector<std::string> cells(req.ColumnNames.size());
      RowWalk rows(req);
      for (;;) {
        const Row* row = KV_TRY(rows.next());
        if (!row) break;
        cells_of(*row, pos, true, cells);
        KV_CHECK(write_row(ws, ++last, cells));
      }
      // last is the table's final row, so one row stays blank before the next header. A header at
      // row 0 with three rows ends at row 3, and the next header goes to row 5; with no rows it
      // goes to row 2.
      next = last + 2;
    }
    return {};
  }();
  if (!rows_written) {
    drop();
    return fail_wrap(rows_written.error(), wrap_text(op, "SetSheetRow"));
  }
  if (auto closed = close_workbook(w); !closed) {
    drop();
    return fail_wrap(closed.error(), wrap_text(op, "WriteTo"));
  }
  return reopen(std::move(file), op);
}

Result<std::unique_ptr<ExportFile>> ExportService::ExportExcel(ExportDataRequest& req) {
  return excel("ExportExcel", {&req});
}

Result<std::unique_ptr<ExportFile>> ExportService::ExportExcelMultipleSamePage(std::vector<ExportDataRequest>& reqs) {
  std::vector<ExportDataRequest*> tables;
  for (auto& r : reqs) tables.push_back(&r);
  return excel("ExportExcelMultipleSamePage", std::move(tables));
}

Result<std::unique_ptr<ExportFile>> ExportService::ExportJSON(ExportDataRequest& req) {
  constexpr std::string_view op = "ExportJSON";
  auto file = KV_TRY(create(op));
  FdWriter w(file->fd());
  std::string head = "{\"columns\":";
  json_strings(head, req.ColumnNames);
  head += ",\"field_types\":";
  json_strings(head, req.ColumnTypes);
  head += ",\"items\":[";
  // Maps a title to its value for the current row. It holds views and pointers into the request
  // and the row, so it is cleared at the start of each row. Members come out sorted by title, not
  // in column order.
  std::map<std::string_view, const nlohmann::json*> members;
  bool first = true;
  auto written = write_document(w, req, std::move(head), "]}", [&](const Row& row, std::string& out) {
    members.clear();
    if (row.is_object()) {
      for (auto it = row.begin(); it != row.end(); ++it) {
        auto title = req.DataKeyToColumnName.find(it.key());
        // Unlike the formats that go through positions, this also keeps a title absent from
        // ColumnNames. A key missing from the row yields no member at all, and for two keys with
        // one title the later one wins.
        if (title != req.DataKeyToColumnName.end()) members[title->second] = &it.value();
      }
    }
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    bool first_member = true;
    for (const auto& [name, value] : members) {
      if (!first_member) out.push_back(',');
      first_member = false;
      json_string(out, name);
      out.push_back(':');
      json_value(out, *value);
    }
    out.push_back('}');
  });
  return document_written(std::move(file), written, op);
}

Result<std::unique_ptr<ExportFile>> ExportService::ExportXML(ExportDataRequest& req) {
  constexpr std::string_view op = "ExportXML";
  auto file = KV_TRY(create(op));
  FdWriter w(file->fd());
  std::string head = "<xmlExportScheme>";
  xml_items(head, "columns", req.ColumnNames);
  xml_items(head, "field_types", req.ColumnTypes);
  head += "<items>";
  const auto pos = positions(req);
  std::vector<std::string> cells(req.ColumnNames.size());
  auto written =
      write_document(w, req, std::move(head), "</items></xmlExportScheme>", [&](const Row& row, std::string& out) {
        // XML keeps the decimal point, where CSV and Excel use a comma. Each item has one field
        // per column, empty when the row lacks the key.
        cells_of(row, pos, false, cells);
        out += "<item>";
        for (const auto& c : cells) {
          out += "<field>";
          xml_text(out, c);
          out += "</field>";
        }
        out += "</item>";
      });
  return document_written(std::move(file), written, op);
}

// A document written whole is rewound for its reader; one that failed is removed.
Result<std::unique_ptr<ExportFile>> ExportService::document_written(std::unique_ptr<ExportFile> file,
                                                                    const Status& written, std::string_view op) {
  if (!written) {
    std::filesystem::remove(file->path());
    return fail_wrap(written.error(), wrap_text(op, "Copy"));
  }
  rewind(*file, op);
  return file;
}

// Copies each part into a sheet of its own, named after the part's Filename, and deletes the part
// as soon as its rows are written. Parts already copied are gone even if a later one fails.
Result<std::unique_ptr<ExportFile>> ExportService::ConcatExcelDifferentPages(std::vector<ConcatRequest>& parts) {
  constexpr std::string_view op = "ConcatExcelDifferentPages";
  auto file = KV_TRY(create(op));
  std::string tmpdir;
  Workbook w;
  auto drop = [&] {
    if (w.wb) close_lxw(w.wb);
    w.wb = nullptr;
    std::filesystem::remove(file->path());
  };
  auto wb = new_workbook(file->path(), store_.Folder(), tmpdir);
  if (!wb) {
    drop();
    return fail_wrap(wb.error(), wrap_text(op, "WriteTo"));
  }
  w.wb = *wb;
  std::vector<std::string> names;
  for (auto& part : parts) {
    if (!part.File) {
      drop();
      return fail_wrap(Error("no file"), wrap_text(op, "OpenReader"));
    }
    auto reader = tools::xlsx_reader::Xlsx::Open(part.File->fd());
    if (!reader) {
      drop();
      return fail_wrap(reader.error(), wrap_text(op, "OpenReader"));
    }
    // names holds the sheets added so far, so two parts called "report" become "report" and
    // "report (2)".
    names.push_back(SheetName(part.Filename, names));
    lxw_worksheet* ws = workbook_add_worksheet(w.wb, names.back().c_str());
    if (!ws) {
      drop();
      return fail_wrap(Error("cannot add the sheet " + names.back()), wrap_text(op, "SetSheetRow"));
    }
    // Carries an error out of the row callback, which can only answer true or false. It is already
    // wrapped with its step, so it is returned below without a second wrapping, and it is checked
    // before the walk's own result.
    std::optional<Error> write_error;
    auto walked = (*reader)->Rows([&](uint32_t number, std::vector<tools::xlsx_reader::Cell>& cells) {
      auto texts =
          tools::xlsx_reader::Dense(cells, [&](const tools::xlsx_reader::Cell& c) { return (*reader)->Raw(c); });
      if (!texts) {
        write_error = texts.error().wrap(wrap_text(op, "GetRows"));
        return false;
      }
      // The reader's row numbers start at 1, those of write_row at 0.
      if (auto st = write_row(ws, number - 1, *texts); !st) {
        write_error = st.error().wrap(wrap_text(op, "SetSheetRow"));
        return false;
      }
      return true;
    });
    if (write_error) {
      drop();
      return fail(*write_error);
    }
    if (!walked) {
      drop();
      return fail_wrap(walked.error(), wrap_text(op, "GetRows"));
    }
    std::error_code ec;
    if (!std::filesystem::remove(part.File->path(), ec)) {
      drop();
      return fail_wrap(Error(ec ? ec.message() : "no such file"), wrap_text(op, "Remove"));
    }
    part.File.reset();
  }
  // A workbook needs at least one sheet, so an empty list of parts gives one blank sheet.
  if (parts.empty()) workbook_add_worksheet(w.wb, "Sheet1");
  if (auto closed = close_workbook(w); !closed) {
    drop();
    return fail_wrap(closed.error(), wrap_text(op, "WriteTo"));
  }
  return reopen(std::move(file), op);
}

Result<std::unique_ptr<ExportFile>> ExportService::ConcatToZip(std::vector<ConcatRequest>& parts) {
  constexpr std::string_view op = "ConcatToZip";
  auto file = KV_TRY(create(op));
  int err = 0;
  // The path already exists as an empty temporary file; truncating makes libzip start a new
  // archive instead of reading it as one.
  zip_t* z = zip_open(file->path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    std::filesystem::remove(file->path());
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail_wrap(Error(msg), wrap_text(op, "Create"));
  }
  // The common way out for errors once the archive is open. The reason is passed as a std::string,
  // so a message taken from zip_strerror(z) is copied before zip_discard frees z.
  auto failed = [&](std::string step, std::string why) -> Result<std::unique_ptr<ExportFile>> {
    zip_discard(z);
    std::filesystem::remove(file->path());
    log_->errorf("export_service exportService ConcatToZip {} failed: {}", step, why);
    return fail_wrap(Error(why), wrap_text(op, step));
  };
  for (auto& part : parts) {
    // "report" and "csv" give "report.csv". Names are not made unique as sheet names are: libzip
    // refuses a second entry of the same name, and the whole call fails.
    const std::string name = part.Filename + "." + part.Filetype;
    if (!part.File) return failed("Create", name + ": no file");
    // The entry begins at the part's current position, so a part that was partly read contributes
    // only the rest. A failed lseek counts as position 0.
    const off_t start = ::lseek(part.File->fd(), 0, SEEK_CUR);
    // libzip reads the data only in zip_close, after the part's own descriptor has been closed, so
    // the entry needs a duplicate.
    int fd = ::dup(part.File->fd());
    FILE* in = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (!in) {
      if (fd >= 0) ::close(fd);
      return failed("Copy", name + ": " + errno_text(errno));
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_filep_create(in, start < 0 ? 0 : static_cast<zip_uint64_t>(start), -1, &ze);
    if (!src) {
      std::string msg = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      // Until a source exists, the stream is still ours to close; afterwards the source owns it.
      std::fclose(in);
      return failed("Copy", name + ": " + msg);
    }
    zip_error_fini(&ze);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive takes over the source only when the entry was added, so a failed add leaves it
      // to be freed here.
      zip_source_free(src);
      return failed("Create", name + ": " + zip_strerror(z));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(z, i, 0, 0x21, 0) != 0)
      return failed("Create", name + ": " + zip_strerror(z));
    // The entry is read at the close through its own descriptor; the path goes now.
    std::error_code ec;
    // On POSIX systems an unlinked file stays readable through descriptors that are still open,
    // here the duplicate held by the source.
    if (!std::filesystem::remove(part.File->path(), ec))
      return failed("Remove", name + ": " + (ec ? ec.message() : std::string("no such file")));
    part.File.reset();
  }
  // Compression and writing happen here, so read errors of the parts show up now too. A failed
  // zip_close leaves z valid, which is why failed may still discard it.
  if (zip_close(z) != 0) return failed("Close", zip_strerror(z));
  auto out = reopen(std::move(file), op);
  return out;
}

}  // namespace dashboard::internal::services::export_service
