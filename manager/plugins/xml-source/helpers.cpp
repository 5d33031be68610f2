/*
 * Reads a sectioned XML file as a stream, for its heading or for its records. Both ReadHeading and
 * ReadRecords run the same walk, which follows element depth and gathers texts into a Walk;
 * keep_records and record decide whether records are kept and handed on. Columns and LoadPositions
 * translate between column lists and field positions, and XmlReader::Read joins the records with
 * those positions to fill chunks.
 */
#include "manager/plugins/xml-source/helpers.hpp"

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/backend/source-plugins/file_source.hpp"
#include "common/backend/source-plugins/xml_stream.hpp"

namespace xml_source {

namespace {

using tools::platform::fail;

constexpr std::size_t kBlock = 64 * 1024;

enum class Section { none, columns, data_types, field_types, items, other };

// The walk's state.
struct Walk {
  // Off for ReadHeading, so the records it passes over are not stored.
  bool keep_records = false;
  const std::function<bool(std::vector<std::string>&)>* record = nullptr;
  Heading heading;
  int depth = 0;
  Section section = Section::none;
  bool in_item = false;   // an `item` of a section (depth 3)
  bool in_field = false;  // a `field` of a record item (depth 4)
  bool ended = false;     // the record callback asked to stop
  std::string text;
  std::vector<std::string> fields;
  // Filled by the parser's callbacks and emptied after each block, so memory holds the records of
  // one block and not of the whole file.
  std::vector<std::vector<std::string>> ready;  // records parsed in the current block
};

Section section_of(std::string_view name) {
  if (name == "columns") return Section::columns;
  if (name == "data_types") return Section::data_types;
  if (name == "field_types") return Section::field_types;
  if (name == "items") return Section::items;
  return Section::other;
}

// Walks the whole file (or until the record callback stops it).
Status walk(source_plugins::UploadFile& file, Walk& w) {
  source_plugins::XmlStream xml(
      {.start =
           [&](std::string_view name, const char**) {
             // The root is depth 1, a section 2, an item 3 and a field 4. The end handler lowers
             // depth last, so an element sees the same number at its start and its end.
             ++w.depth;
             if (w.depth == 2) {
               w.section = section_of(name);
             } else if (w.depth == 3 && w.section != Section::other && name == "item") {
               w.in_item = true;
               w.text.clear();
               w.fields.clear();
             } else if (w.depth == 4 && w.in_item && w.section == Section::items && name == "field") {
               w.in_field = true;
               w.text.clear();
             }
           },
       .end =
           [&](std::string_view) {
             if (w.depth == 4 && w.in_field) {
               w.in_field = false;
               if (w.keep_records) w.fields.push_back(std::move(w.text));
               // The text was moved from or is not wanted; clearing it gives the next element a
               // known empty string.
               w.text.clear();
             } else if (w.depth == 3 && w.in_item) {
               w.in_item = false;
               // Items of data_types are walked like the others, but their content is not kept.
               if (w.section == Section::columns) w.heading.columns.push_back(std::move(w.text));
               if (w.section == Section::field_types) w.heading.field_types.push_back(std::move(w.text));
               if (w.section == Section::items && w.keep_records) w.ready.push_back(std::move(w.fields));
               w.text.clear();
               w.fields.clear();
             } else if (w.depth == 2) {
               w.section = Section::none;
             }
             --w.depth;
           },
       .text =
           [&](std::string_view s) {
             // Only text directly inside the element counts; text of an element nested in it is
             // one level deeper and is dropped. One text may arrive in several pieces, hence the
             // append.
             const bool own =
                 (w.in_field && w.depth == 4) ||
                 (w.in_item && w.depth == 3 && (w.section == Section::columns || w.section == Section::field_types));
             if (own) w.text.append(s);
           }});
  std::string buf(kBlock, '\0');
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    // A read of 0 bytes is the end of the file. It is still fed to the parser, marked as last, so
    // a document cut off halfway can be reported.
    const bool last = *n == 0;
    auto parsed = xml.feed(buf.data(), *n, last);
    // The records complete before a fault go out first.
    if (w.record) {
      for (auto& r : w.ready) {
        if (!(*w.record)(r)) {
          // A stop asked for by the callback is no error: walk answers success, and ended lets
          // ReadRecords tell it from the end of the file.
          w.ended = true;
          return {};
        }
      }
    }
    w.ready.clear();
    if (!parsed) return parsed;
    if (last) return {};
  }
}

}  // namespace

// Goes through the whole file, so the sections may stand in any order.
Result<Heading> ReadHeading(source_plugins::UploadFile& file) {
  Walk w;
  KV_CHECK(walk(file, w));
  return std::move(w.heading);
}

// Answers true when the file was read to its end and false when the callback stopped it.
Result<bool> ReadRecords(source_plugins::UploadFile& file,
                         const std::function<bool(std::vector<std::string>& fields)>& record) {
  Walk w;
  w.keep_records = true;
  w.record = &record;
  KV_CHECK(walk(file, w));
  return !w.ended;
}

Result<std::vector<service::ColumnInfo>> Columns(const Heading& h) {
  // Names and types are paired by position, so three names with two types fail the call.
  if (h.columns.size() != h.field_types.size()) return fail(kInvalidFieldTypes);
  return source_plugins::PositionalColumns(h.columns, h.field_types);
}

// Path "2" gives the pair ("2", 2). An empty path, "2a" or "-1" fails the whole call.
Result<std::vector<std::pair<std::string, std::size_t>>> LoadPositions(const std::vector<service::ColumnInfo>& cols) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& c : cols) {
    std::size_t pos = 0;
    auto [end, ec] = std::from_chars(c.Path.data(), c.Path.data() + c.Path.size(), pos);
    if (c.Path.empty() || ec != std::errc() || end != c.Path.data() + c.Path.size())
      return fail(fmt::format("invalid column path {:?}", c.Path));
    out.emplace_back(c.Path, pos);
  }
  return out;
}

void XmlReader::Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) {
  source_plugins::ChunkCutter cut(chunks, errors, std::move(stop), limit_);
  auto done = ReadRecords(file_, [&](std::vector<std::string>& fields) {
    service::DataItem row;
    // A record too short for a position gets a default Value there: with two fields, position 2 is
    // past the end.
    for (const auto& [path, pos] : columns_)
      row.insert_or_assign(path, pos < fields.size() ? service::Value(fields[pos]) : service::Value());
    return cut.add(std::move(row));
  });
  if (!done) return cut.fail(done.error().what());
  // After a stop from add, neither finish nor fail is called.
  if (*done) cut.finish();
}

}  // namespace xml_source
