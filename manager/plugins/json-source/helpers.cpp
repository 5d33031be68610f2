/*
 * Reads a JSON layout file as a stream, either for its heading or for its records. walk feeds
 * blocks of the file to the streaming parser, whose Walker remembers which top key it is under and
 * judges each value by that section. ReadHeading runs it without a record callback, so the items
 * are skipped; ReadRecords builds one item at a time and hands it over. JsonReader turns those
 * items into rows for the chunk cutter, which can end the walk early.
 */
#include "manager/plugins/json-source/helpers.hpp"

#include <fmt/format.h>

#include "common/backend/source-plugins/file_source.hpp"
#include "common/backend/tools/json/streamed/streamed.hpp"
#include "common/backend/tools/platform/ascii.hpp"

namespace json_source {

namespace {

using tools::platform::fail;
namespace streamed = tools::json::streamed;

constexpr std::size_t kBlock = 64 * 1024;

enum class Section { none, columns, data_types, field_types, items, other };

using ::tools::platform::iequals_ascii;

// Keys match in any ASCII letter case, so "Items" is the items section. An unknown key gives
// other, whose value is read past.
Section section_of(std::string_view key) {
  for (auto [name, s] : {std::pair{"columns", Section::columns}, std::pair{"data_types", Section::data_types},
                         std::pair{"field_types", Section::field_types}, std::pair{"items", Section::items}})
    if (iequals_ascii(key, name)) return s;
  return Section::other;
}

// Depth of the containers walked into: 1 the top object, 2 a section's list; a record is built whole,
// and every other value that is no text of a section is read past. Numbers arrive as 64-bit
// floating-point values, whatever their form.
struct Walker {
  using Values =
      streamed::MapListValues<service::Value, service::ValueMap, service::ValueList, streamed::Numbers::as_double>;

  Heading heading;
  const std::function<bool(service::ValueMap&)>* record = nullptr;
  bool ended = false;  // the record callback asked to stop
  Section section = Section::none;

  std::string_view section_name() const {
    switch (section) {
      case Section::columns: return "columns";
      case Section::data_types: return "data_types";
      case Section::field_types: return "field_types";
      case Section::items: return "items";
      default: return "";
    }
  }
  // data_types gives null here: its list is still checked to hold texts, but they are not kept.
  std::vector<std::string>* texts() {
    if (section == Section::columns) return &heading.columns;
    if (section == Section::field_types) return &heading.field_types;
    return nullptr;
  }
  Status emit(service::ValueMap item) {
    if (!record) return {};
    if (!(*record)(item)) {
      // Marks the failure below as a requested stop, which walk then reports as success.
      ended = true;
      return fail("the walk ended");
    }
    return {};
  }

  tools::platform::Result<streamed::Open> open(int depth, bool object) {
    if (depth == 0) {
      if (!object) return fail("json: the file is not an object");
      return streamed::Open::enter;
    }
    if (depth == 1) {
      // Sections of no interest may have any shape, so this comes before the list check.
      if (section == Section::other) return streamed::Open::skip;
      if (object) return fail(fmt::format("json: {} is not a list", section_name()));
      if (auto* list = texts()) list->clear();  // a later key of the same name wins
      return streamed::Open::enter;
    }
    if (section != Section::items)
      return fail(fmt::format("json: {} holds a value that is not a text", section_name()));
    if (!object) return fail("json: an item is not an object");
    // Without a callback the items are skipped, which spares building them when just the heading
    // is wanted.
    return record ? streamed::Open::build : streamed::Open::skip;
  }
  Status key(int depth, std::string&& k) {
    if (depth == 1) section = section_of(k);
    return {};
  }
  // A top key's value that is no container, an element of a section's list, or a record built whole.
  Status value(int depth, service::Value&& v) {
    if (depth == 0) return fail("json: the file is not an object");
    if (depth == 1) {
      // A null in place of a section's list counts as no list, not as an error.
      if (section == Section::other || v.is_null()) return {};
      return fail(fmt::format("json: {} is not a list", section_name()));
    }
    if (section == Section::items) {
      if (auto* item = v.get_if<service::ValueMap>()) return emit(std::move(*item));
      // A null item becomes an empty record, which JsonReader turns into a row of nulls.
      if (v.is_null()) return emit({});
      return fail("json: an item is not an object");
    }
    // A null name or type is kept as an empty text, so that columns and field_types still match by
    // position.
    if (v.is_null()) v = std::string();
    auto* s = v.get_if<std::string>();
    if (!s) return fail(fmt::format("json: {} holds a value that is not a text", section_name()));
    if (auto* list = texts()) list->push_back(std::move(*s));
    return {};
  }
  Status close(int depth) {
    // Depth 2 is a section's list; the next key sets the section again.
    if (depth == 2) section = Section::none;
    return {};
  }
};

Status walk(source_plugins::UploadFile& file, Walker& w) {
  // The walker is moved into the parser and back at the end, so the caller finds the heading and
  // the ended flag in w. After an error w is not restored and must not be read.
  streamed::Parser<Walker> p(std::move(w));
  std::string buf(kBlock, '\0');
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    // A read of 0 bytes is the end of the file; the parser still gets that empty block, with more
    // false, to close its input.
    const bool more = *n > 0;
    auto st = p.write(std::string_view(buf.data(), *n), more);
    if (!st) {
      if (p.walker().ended) break;
      return st;
    }
    if (!more) {
      if (!p.done()) return fail("json: the file ends inside its value");
      break;
    }
  }
  w = std::move(p.walker());
  return {};
}

}  // namespace

// Walks the whole file, as the heading lists may stand after the items.
Result<Heading> ReadHeading(source_plugins::UploadFile& file) {
  Walker w;
  KV_CHECK(walk(file, w));
  return std::move(w.heading);
}

// False means the callback asked to stop; true means the file was read to its end.
Result<bool> ReadRecords(source_plugins::UploadFile& file, const std::function<bool(service::ValueMap& item)>& record) {
  Walker w{.record = &record};
  KV_CHECK(walk(file, w));
  return !w.ended;
}

Result<std::vector<service::ColumnInfo>> Columns(const Heading& h) {
  // Each column needs a type: 3 columns with 2 types fail, while 2 columns with 3 types pass.
  if (h.field_types.size() < h.columns.size()) return fail(kInvalidFieldTypes);
  return source_plugins::PositionalColumns(h.columns, h.field_types);
}

void JsonReader::Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) {
  source_plugins::ChunkCutter cut(chunks, errors, std::move(stop), limit_);
  auto done = ReadRecords(file_, [&](service::ValueMap& item) {
    service::DataItem row;
    for (const auto& c : columns_) {
      auto it = item.find(c.Name);
      // A column the item lacks gets a null, so each row has the same keys.
      row.insert_or_assign(c.Path, it == item.end() ? service::Value() : it->second);
    }
    return cut.add(std::move(row));
  });
  if (!done) return cut.fail(done.error().what());
  // When the cutter itself ended the walk, neither fail nor finish is called.
  if (*done) cut.finish();
}

}  // namespace json_source
