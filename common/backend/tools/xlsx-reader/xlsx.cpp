/*
 * Reads the first sheet of an xlsx workbook, a zip archive of XML parts, without unpacking it to
 * disk. Open follows the relationships from the package to the workbook and on to the sheet, and
 * loads the shared strings and number formats into memory. Rows then streams the sheet block by
 * block and hands each finished row to a callback. Raw, number_format and Dense turn the cells of
 * such a row into text, using the tables Open filled. Every part is read through Zip under a cap
 * on its uncompressed size.
 */
#include "common/backend/tools/xlsx-reader/xlsx.hpp"

#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "common/backend/source-plugins/xml_stream.hpp"

namespace tools::xlsx_reader {

namespace {

using source_plugins::Attribute;
using tools::platform::fail;

// Uncompressed bytes per read. Rows delivers its finished rows after each block, so this also
// limits how much of a sheet waits in memory.
constexpr std::size_t kBlock = 64 * 1024;

// "dir/" of a part name ("xl/workbook.xml" -> "xl/").
std::string dir_of(const std::string& part) {
  // A part in the root has no slash and gives an empty folder, so the result can always be put
  // straight in front of a name.
  auto slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// A relationship target resolved against the folder of the part that names it ("/" from the root).
std::string resolve(const std::string& base_dir, std::string_view target) {
  // With base "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", "../a.xml"
  // becomes "a.xml" and "/xl/b.xml" becomes "xl/b.xml". Archive names carry no leading slash, so
  // none is kept.
  std::string path = target.starts_with('/') ? std::string(target.substr(1)) : base_dir + std::string(target);
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so the path cannot climb out of the archive.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// A missing attribute arrives as null and counts as false.
bool is_true(const char* v) { return v && (std::string_view(v) == "1" || std::string_view(v) == "true"); }

// "AB12" -> column 27 (0-based) and row 12; false when it is no reference within the sheet's bounds.
bool parse_ref(std::string_view r, uint32_t& col, uint32_t& row) {
  std::size_t i = 0;
  uint64_t c = 0;
  while (i < r.size() && ((r[i] >= 'A' && r[i] <= 'Z') || (r[i] >= 'a' && r[i] <= 'z'))) {
    // Base 26 with digits 1 to 26; the | 0x20 folds case. For "AB", A gives 1, then B gives 1 * 26
    // + 2 = 28, which is column 27 counted from 0. Checking the bound at each letter keeps a long
    // run of letters from overflowing.
    c = c * 26 + static_cast<uint64_t>((r[i] | 0x20) - 'a' + 1);
    if (c > kMaxColumns) return false;
    ++i;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(r.data() + i, r.data() + r.size(), n);
  // c == 0 means there were no letters, as in "12". The end check refuses trailing characters, as
  // in "A1x".
  if (c == 0 || ec != std::errc() || end != r.data() + r.size() || n < 1 || n > kMaxRows) return false;
  col = static_cast<uint32_t>(c - 1);
  row = static_cast<uint32_t>(n);
  return true;
}

// Accepts only a whole string of decimal digits up to max. On failure out keeps its value, so
// callers can set a default first. max must fit in 32 bits, because the result is narrowed after
// the check.
bool parse_uint(const char* v, uint64_t max, uint32_t& out) {
  if (!v) return false;
  std::string_view s(v);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n > max) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

// Owns the archive handle. Part names are matched without regard to case, both in has and in
// stream.
struct Xlsx::Zip {
  zip_t* z = nullptr;
  ~Zip() {
    // z is still null when Open fails before the archive is opened. Discarding closes the archive
    // without writing anything back.
    if (z) zip_discard(z);
  }
  bool has(const std::string& name) const { return zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE) >= 0; }
  // Streams the part in blocks; more than `cap` uncompressed bytes fail.
  Status stream(const std::string& name, uint64_t cap, const std::function<Status(const char*, std::size_t, bool)>& f) {
    zip_int64_t idx = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
    if (idx < 0) return fail(fmt::format("xlsx: the workbook has no part {}", name));
    zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
    if (!file) return fail(fmt::format("xlsx: cannot open the part {}: {}", name, zip_strerror(z)));
    // Closes the part on every return below, including when the callback fails.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closer(file, &zip_fclose);
    std::string buf(kBlock, '\0');
    uint64_t total = 0;
    for (;;) {
      zip_int64_t n = zip_fread(file, buf.data(), buf.size());
      if (n < 0) return fail(fmt::format("xlsx: cannot read the part {}: {}", name, zip_file_strerror(file)));
      total += static_cast<uint64_t>(n);
      // Checked before the block is passed on, so the callback never sees a byte beyond the cap.
      // The count is of bytes really unpacked and not of a size the archive declares.
      if (total > cap) return fail(fmt::format("xlsx: the part {} is larger than {} bytes", name, cap));
      // The end is reported by a separate call with zero bytes and last set, so an empty part also
      // gets exactly one call. An error from the callback ends the reading at once.
      KV_CHECK(f(buf.data(), static_cast<std::size_t>(n), n == 0));
      if (n == 0) return {};
    }
  }
  Status parse(const std::string& name, uint64_t cap, source_plugins::XmlStream& xml, const std::string* problem) {
    return stream(name, cap, [&](const char* d, std::size_t n, bool last) -> Status {
      // An XML error takes precedence over a problem noted by the handlers in the same block.
      KV_CHECK(xml.feed(d, n, last));
      if (problem && !problem->empty()) return fail(*problem);
      return {};
    });
  }
};

// Defined here because zip_ can only be destroyed where Zip is a complete type.
Xlsx::~Xlsx() = default;

// The order of the steps matters: each part read names the next one, and the sheet's own part is
// only located here, not read. A missing strings or styles part is accepted and leaves its table
// empty.
Result<std::unique_ptr<Xlsx>> Xlsx::Open(int source_fd) {
  std::unique_ptr<Xlsx> x(new Xlsx());
  x->zip_ = std::make_unique<Zip>();
  // The archive takes over a duplicate, so the caller's descriptor stays open and remains the
  // caller's to close.
  int fd = ::dup(source_fd);
  if (fd < 0) return fail("xlsx: cannot open the workbook");
  int err = 0;
  x->zip_->z = zip_fdopen(fd, ZIP_RDONLY, &err);
  if (!x->zip_->z) {
    ::close(fd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // Copied into a string first, since zip_error_fini releases the text.
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("xlsx: the file is not a workbook: " + msg);
  }
  Zip& zip = *x->zip_;

  // The package relationships name the workbook part.
  std::string workbook = "xl/workbook.xml";
  // Without this part, or without a matching entry in it, the usual path set above is used.
  if (zip.has("_rels/.rels")) {
    std::string found;
    source_plugins::XmlStream rels({.start = [&](std::string_view name, const char** a) {
      const char* type = Attribute(a, "Type");
      const char* target = Attribute(a, "Target");
      if (name == "Relationship" && found.empty() && type && target &&
          std::string_view(type).ends_with("/officeDocument"))
        found = resolve("", target);
    }});
    KV_CHECK(zip.parse("_rels/.rels", kMetadataPartCap, rels, nullptr));
    if (!found.empty()) workbook = found;
  }
  // The workbook: its date system and its first sheet's relationship.
  std::string first_sheet_rel;
  bool in_sheets = false;
  source_plugins::XmlStream wb({.start =
                                    [&](std::string_view name, const char** a) {
                                      if (name == "workbookPr") x->date1904_ = is_true(Attribute(a, "date1904"));
                                      if (name == "sheets") in_sheets = true;
                                      // first_sheet_rel stays empty until a sheet with an id is
                                      // found, so the first such sheet in document order wins.
                                      if (name == "sheet" && in_sheets && first_sheet_rel.empty()) {
                                        if (const char* id = Attribute(a, "id")) first_sheet_rel = id;
                                      }
                                    },
                                .end =
                                    [&](std::string_view name) {
                                      if (name == "sheets") in_sheets = false;
                                    }});
  KV_CHECK(zip.parse(workbook, kMetadataPartCap, wb, nullptr));
  if (first_sheet_rel.empty()) return fail("xlsx: the workbook has no sheet");
  // Its relationships: the sheet, the shared strings and the styles.
  const std::string base = dir_of(workbook);
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
  const std::string wb_rels = base + "_rels/" + workbook.substr(base.size()) + ".rels";
  std::string strings_part, styles_part;
  source_plugins::XmlStream rels({.start = [&](std::string_view name, const char** a) {
    if (name != "Relationship") return;
    const char* id = Attribute(a, "Id");
    const char* type = Attribute(a, "Type");
    const char* target = Attribute(a, "Target");
    if (!target) return;
    // Targets are relative to the workbook's folder, not to the _rels folder that holds this part.
    if (id && first_sheet_rel == id) x->sheet_ = resolve(base, target);
    if (type && std::string_view(type).ends_with("/sharedStrings")) strings_part = resolve(base, target);
    if (type && std::string_view(type).ends_with("/styles")) styles_part = resolve(base, target);
  }});
  KV_CHECK(zip.parse(wb_rels, kMetadataPartCap, rels, nullptr));
  if (x->sheet_.empty()) return fail("xlsx: the workbook's first sheet has no part");

  if (!strings_part.empty() && zip.has(strings_part)) {
    // Each si: its text runs (t, also inside r), without the phonetic runs (rPh).
    int phonetic = 0;
    bool in_si = false, in_t = false;
    std::string text;
    source_plugins::XmlStream sst({.start =
                                       [&](std::string_view name, const char**) {
                                         if (name == "si") {
                                           in_si = true;
                                           text.clear();
                                         } else if (name == "rPh") {
                                           ++phonetic;
                                         } else if (name == "t" && in_si && phonetic == 0) {
                                           in_t = true;
                                         }
                                       },
                                   .end =
                                       [&](std::string_view name) {
                                         if (name == "si") {
                                           in_si = false;
                                           // Pushed even when the text is empty: cells name a
                                           // string by its position, so skipping one would shift
                                           // all that follow.
                                           x->strings_.push_back(std::move(text));
                                           text.clear();
                                         } else if (name == "rPh") {
                                           --phonetic;
                                         } else if (name == "t") {
                                           in_t = false;
                                         }
                                       },
                                   .text =
                                       [&](std::string_view s) {
                                         if (in_t) text.append(s);
                                       }});
    KV_CHECK(zip.parse(strings_part, kSharedStringsCap, sst, nullptr));
  }
  if (!styles_part.empty() && zip.has(styles_part)) {
    std::map<uint32_t, std::string> codes;
    std::vector<uint32_t> xf_formats;
    // xf elements also occur outside cellXfs, and only those inside it are what a cell's style
    // number counts.
    bool in_xfs = false;
    source_plugins::XmlStream st({.start =
                                      [&](std::string_view name, const char** a) {
                                        uint32_t id = 0;
                                        if (name == "numFmt" && parse_uint(Attribute(a, "numFmtId"), 1u << 20, id)) {
                                          const char* code = Attribute(a, "formatCode");
                                          codes[id] = code ? code : "";
                                        } else if (name == "cellXfs") {
                                          in_xfs = true;
                                        } else if (name == "xf" && in_xfs) {
                                          // An unreadable format id becomes 0 but still takes its
                                          // place, which keeps the positions in step with the
                                          // style numbers.
                                          if (!parse_uint(Attribute(a, "numFmtId"), 1u << 20, id)) id = 0;
                                          xf_formats.push_back(id);
                                        }
                                      },
                                  .end =
                                      [&](std::string_view name) {
                                        if (name == "cellXfs") in_xfs = false;
                                      }});
    KV_CHECK(zip.parse(styles_part, kMetadataPartCap, st, nullptr));
    for (uint32_t id : xf_formats) {
      // Looked up after the whole part is parsed, so the order of numFmt and xf does not matter.
      // An id without a numFmt entry keeps its number and gets an empty code.
      auto it = codes.find(id);
      x->styles_.push_back({static_cast<int>(id), it == codes.end() ? "" : it->second});
    }
  }
  return x;
}

// The XML handlers cannot return an error, so they put the first one in problem and finished rows
// in ready; the stream callback deals with both after each block. All parsing state is local, so
// another call starts again at the first row. The callback returns false to stop early, which
// counts as success.
Status Xlsx::Rows(const std::function<bool(uint32_t number, std::vector<Cell>& cells)>& row) {
  struct Pending {
    uint32_t number;
    std::vector<Cell> cells;
  };
  std::vector<Pending> ready;
  std::string problem;
  uint32_t row_number = 0, next_col = 0;
  bool in_data = false, in_row = false, in_cell = false, collecting = false;
  int phonetic = 0;
  Cell cell;
  std::vector<Cell> cells;
  source_plugins::XmlStream xml(
      {.start =
           [&](std::string_view name, const char** a) {
             // After the first problem no new element is looked at, so the first message is the
             // one reported.
             if (!problem.empty()) return;
             if (name == "sheetData") {
               in_data = true;
             } else if (name == "row" && in_data) {
               in_row = true;
               uint32_t n = 0;
               if (const char* r = Attribute(a, "r")) {
                 // Row numbers must rise strictly: after row 5, "5" and "3" fail while "9" is
                 // accepted and leaves a gap. Row 0 fails too, as row_number starts at 0.
                 if (!parse_uint(r, kMaxRows, n) || n <= row_number)
                   problem = fmt::format("xlsx: row {} has an invalid number {:?}", row_number + 1, r);
               } else {
                 n = row_number + 1;
               }
               row_number = n;
               next_col = 0;
               cells.clear();
             } else if (name == "c" && in_row) {
               in_cell = true;
               cell = Cell{};
               // Defaults for a cell without a reference: it sits right after the previous one.
               // After C5 (column 2) that is column 3, and a following "B5" fails because 1 is
               // less than 4.
               uint32_t col = next_col, rown = row_number;
               if (const char* r = Attribute(a, "r")) {
                 if (!parse_ref(r, col, rown) || rown != row_number || col < next_col)
                   problem = fmt::format("xlsx: row {} has an invalid cell reference {:?}", row_number, r);
               } else if (col >= kMaxColumns) {
                 problem = fmt::format("xlsx: row {} has too many cells", row_number);
               }
               cell.col = col;
               next_col = col + 1;
               const char* t = Attribute(a, "t");
               const std::string_view type = t ? t : "n";
               // A missing or unknown type is treated as a number.
               cell.type = type == "s"           ? 's'
                           : type == "inlineStr" ? 'i'
                           : type == "b"         ? 'b'
                           : type == "e"         ? 'e'
                           : type == "str"       ? 't'
                           : type == "d"         ? 'd'
                                                 : 'n';
               uint32_t s = 0;
               if (parse_uint(Attribute(a, "s"), 1u << 20, s)) cell.style = static_cast<int>(s);
             } else if (in_cell && name == "v") {
               // Only v and t switch collecting on, so other text in the cell, such as a formula,
               // is left out.
               collecting = true;
             } else if (in_cell && name == "rPh") {
               ++phonetic;
             } else if (in_cell && name == "t" && phonetic == 0) {
               collecting = true;
             }
           },
       .end =
           [&](std::string_view name) {
             if (name == "v" || name == "t") {
               collecting = false;
             } else if (name == "rPh") {
               --phonetic;
             } else if (name == "c" && in_cell) {
               in_cell = false;
               cells.push_back(std::move(cell));
             } else if (name == "row" && in_row) {
               in_row = false;
               // Queued only while there is no problem, so a row with a bad cell is never
               // delivered.
               if (problem.empty()) ready.push_back({row_number, std::move(cells)});
               cells.clear();
             } else if (name == "sheetData") {
               in_data = false;
             }
           },
       .text =
           [&](std::string_view s) {
             // The parser may deliver one text in several pieces, hence the append.
             if (collecting) cell.text.append(s);
           }});
  bool stopped = false;
  auto st = zip_->stream(sheet_, kSheetCap, [&](const char* d, std::size_t n, bool last) -> Status {
    auto fed = xml.feed(d, n, last);
    // Rows finished before an error in the same block are still delivered, and the error is
    // returned afterwards.
    for (auto& p : ready) {
      if (!row(p.number, p.cells)) {
        stopped = true;
        break;
      }
    }
    ready.clear();
    // An error is the only way to end the stream early; the check after the stream turns it into
    // success.
    if (stopped) return fail("stopped");
    if (!fed) return fed;
    if (!problem.empty()) return fail(problem);
    return {};
  });
  if (stopped) return {};
  return st;
}

// Gives the stored text without applying a number format. A shared string cell holds an index: "2"
// means the third string, and an index beyond the table is an error. Booleans other than 0 and 1
// pass through as they are.
Result<std::string> Xlsx::Raw(const Cell& c) const {
  switch (c.type) {
    case 's': {
      uint32_t i = 0;
      if (!parse_uint(c.text.c_str(), UINT32_MAX, i) || i >= strings_.size())
        return fail(fmt::format("xlsx: a cell names the shared string {:?}, which the workbook does not hold", c.text));
      return strings_[i];
    }
    case 'b': return std::string(c.text == "1" ? "TRUE" : c.text == "0" ? "FALSE" : c.text);
    default: return c.text;
  }
}

const NumberFormat* Xlsx::number_format(int style) const {
  // Null tells the caller that the style has no entry. Otherwise the pointer leads into styles_
  // and is valid only as long as this object lives.
  if (style < 0 || static_cast<std::size_t>(style) >= styles_.size()) return nullptr;
  return &styles_[static_cast<std::size_t>(style)];
}

// Relies on cells being in ascending column order, as Rows delivers them, because the last cell
// sets the width. Cells in columns 0 and 3 give four strings, with 1 and 2 empty. The first cell
// whose text fails makes the whole call fail.
Result<std::vector<std::string>> Dense(const std::vector<Cell>& cells,
                                       const std::function<Result<std::string>(const Cell&)>& text) {
  std::vector<std::string> out;
  if (cells.empty()) return out;
  out.resize(cells.back().col + 1);
  for (const auto& c : cells) {
    auto t = text(c);
    if (!t) return fail(t.error());
    out[c.col] = std::move(*t);
  }
  return out;
}

}  // namespace tools::xlsx_reader
