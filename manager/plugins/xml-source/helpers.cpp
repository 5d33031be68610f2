#include "manager/plugins/xml-source/helpers.hpp"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/backend/source-plugins/base_type.hpp"
#include "common/backend/source-plugins/file_source.hpp"

namespace xml_source {

namespace {

using tools::platform::fail;

constexpr std::size_t kBlock = 64 * 1024;

enum class Section { none, columns, data_types, field_types, items, other };

// The walk's state, shared by the expat callbacks.
struct Walk {
  XML_Parser parser = nullptr;
  bool keep_records = false;
  const std::function<bool(std::vector<std::string>&)>* record = nullptr;
  Heading heading;
  int depth = 0;
  Section section = Section::none;
  bool in_item = false;   // an `item` of a section (depth 3)
  bool in_field = false;  // a `field` of a record item (depth 4)
  bool refused = false;   // a document type declaration
  bool ended = false;     // the record callback asked to stop
  std::string text;
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> ready;  // records parsed in the current block
};

Section section_of(const char* name) {
  if (std::strcmp(name, "columns") == 0) return Section::columns;
  if (std::strcmp(name, "data_types") == 0) return Section::data_types;
  if (std::strcmp(name, "field_types") == 0) return Section::field_types;
  if (std::strcmp(name, "items") == 0) return Section::items;
  return Section::other;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& w = *static_cast<Walk*>(data);
  ++w.depth;
  if (w.depth == 2) {
    w.section = section_of(name);
  } else if (w.depth == 3 && w.section != Section::other && std::strcmp(name, "item") == 0) {
    w.in_item = true;
    w.text.clear();
    w.fields.clear();
  } else if (w.depth == 4 && w.in_item && w.section == Section::items && std::strcmp(name, "field") == 0) {
    w.in_field = true;
    w.text.clear();
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& w = *static_cast<Walk*>(data);
  if (w.depth == 4 && w.in_field) {
    w.in_field = false;
    if (w.keep_records) w.fields.push_back(std::move(w.text));
    w.text.clear();
  } else if (w.depth == 3 && w.in_item) {
    w.in_item = false;
    if (w.section == Section::columns) w.heading.columns.push_back(std::move(w.text));
    if (w.section == Section::field_types) w.heading.field_types.push_back(std::move(w.text));
    if (w.section == Section::items && w.keep_records) w.ready.push_back(std::move(w.fields));
    w.text.clear();
    w.fields.clear();
  } else if (w.depth == 2) {
    w.section = Section::none;
  }
  --w.depth;
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto& w = *static_cast<Walk*>(data);
  const bool own = (w.in_field && w.depth == 4) ||
                   (w.in_item && w.depth == 3 && (w.section == Section::columns || w.section == Section::field_types));
  if (own) w.text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& w = *static_cast<Walk*>(data);
  w.refused = true;
  XML_StopParser(w.parser, XML_FALSE);
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  auto& w = *static_cast<Walk*>(data);
  w.refused = true;
  XML_StopParser(w.parser, XML_FALSE);
}

int XMLCALL on_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;  // never fetched
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Walks the whole file (or until the record callback stops it).
Status walk(source_plugins::UploadFile& file, Walk& w) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return fail("xml: cannot make a parser");
  w.parser = parser.get();
  XML_SetUserData(w.parser, &w);
  XML_SetElementHandler(w.parser, on_start, on_end);
  XML_SetCharacterDataHandler(w.parser, on_text);
  XML_SetStartDoctypeDeclHandler(w.parser, on_doctype);
  XML_SetEntityDeclHandler(w.parser, on_entity);
  XML_SetExternalEntityRefHandler(w.parser, on_external);
  XML_SetParamEntityParsing(w.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  for (;;) {
    void* buf = XML_GetBuffer(w.parser, static_cast<int>(kBlock));
    if (!buf) return fail("xml: out of memory");
    auto n = file.read(static_cast<char*>(buf), kBlock);
    if (!n) return fail(n.error());
    const bool last = *n == 0;
    const bool parsed = XML_ParseBuffer(w.parser, static_cast<int>(*n), last) == XML_STATUS_OK;
    // The records complete before a fault go out first.
    if (w.record && !w.refused) {
      for (auto& r : w.ready) {
        if (!(*w.record)(r)) {
          w.ended = true;
          return {};
        }
      }
    }
    w.ready.clear();
    if (!parsed) {
      if (w.refused) return fail("xml: a document type declaration is not accepted");
      return fail(fmt::format("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(w.parser)),
                              XML_GetCurrentLineNumber(w.parser)));
    }
    if (last) return {};
  }
}

}  // namespace

Result<Heading> ReadHeading(source_plugins::UploadFile& file) {
  Walk w;
  KV_CHECK(walk(file, w));
  return std::move(w.heading);
}

Result<bool> ReadRecords(source_plugins::UploadFile& file,
                         const std::function<bool(std::vector<std::string>& fields)>& record) {
  Walk w;
  w.keep_records = true;
  w.record = &record;
  KV_CHECK(walk(file, w));
  return !w.ended;
}

Result<std::vector<service::ColumnInfo>> Columns(const Heading& h) {
  if (h.columns.size() != h.field_types.size()) return fail(kInvalidFieldTypes);
  std::vector<service::ColumnInfo> out;
  out.reserve(h.columns.size());
  for (std::size_t i = 0; i < h.columns.size(); ++i) {
    service::ColumnInfo c;
    c.Name = h.columns[i].empty() ? source_plugins::UnnamedColumn(i) : h.columns[i];
    c.Path = std::to_string(i);
    c.Type = h.field_types[i];
    c.BaseType = source_plugins::BaseTypeOfFieldType(c.Type);
    out.push_back(std::move(c));
  }
  return out;
}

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
    for (const auto& [path, pos] : columns_)
      row.insert_or_assign(path, pos < fields.size() ? service::Value(fields[pos]) : service::Value());
    return cut.add(std::move(row));
  });
  if (!done) return cut.fail(done.error().what());
  if (*done) cut.finish();
}

}  // namespace xml_source
