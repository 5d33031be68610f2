#include "manager/plugins/json-source/helpers.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "common/backend/source-plugins/file_source.hpp"
#include "common/backend/tools/platform/ascii.hpp"

namespace json_source {

namespace {

using tools::platform::fail;
namespace json = boost::json;

constexpr std::size_t kBlock = 64 * 1024;

enum class Section { none, columns, data_types, field_types, items, other };

using ::tools::platform::iequals_ascii;

Section section_of(std::string_view key) {
  for (auto [name, s] : {std::pair{"columns", Section::columns}, std::pair{"data_types", Section::data_types},
                         std::pair{"field_types", Section::field_types}, std::pair{"items", Section::items}})
    if (iequals_ascii(key, name)) return s;
  return Section::other;
}

// A container being built inside a record.
struct Frame {
  bool is_map = true;
  service::ValueMap map;
  service::ValueList list;
  std::string key;
};

// The parser's handlers. Depth counts the open containers: 1 the top object, 2 a section's list, 3 a record,
// deeper the record's own lists and maps.
struct Handler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Heading heading;
  const std::function<bool(service::ValueMap&)>* record = nullptr;
  std::string problem;  // why a handler refused the document
  bool ended = false;   // the record callback asked to stop

  int depth = 0;
  Section section = Section::none;
  int skip_from = 0;  // >0: inside a value that is read past, opened at that depth
  std::string text;   // a string or key in parts
  std::vector<Frame> frames;

  bool refuse(json::error_code& ec, std::string why) {
    problem = std::move(why);
    ec = json::make_error_code(json::error::syntax);
    return false;
  }
  std::string_view section_name() const {
    switch (section) {
      case Section::columns: return "columns";
      case Section::data_types: return "data_types";
      case Section::field_types: return "field_types";
      case Section::items: return "items";
      default: return "";
    }
  }
  std::vector<std::string>* texts() {
    if (section == Section::columns) return &heading.columns;
    if (section == Section::field_types) return &heading.field_types;
    return nullptr;
  }

  // A complete value at the current place (scalars, and containers built inside a record).
  bool value(service::Value v, json::error_code& ec) {
    if (skip_from > 0) return true;
    if (depth == 0) return refuse(ec, "json: the file is not an object");
    if (depth == 1) {  // a top key's value that is no container
      if (section == Section::other || v.is_null()) return true;
      return refuse(ec, fmt::format("json: {} is not a list", section_name()));
    }
    if (depth == 2) {  // an element of a section's list
      if (section == Section::items) {
        if (v.is_null()) return emit({}, ec);
        return refuse(ec, "json: an item is not an object");
      }
      if (v.is_null()) v = std::string();
      auto* s = v.get_if<std::string>();
      if (!s) return refuse(ec, fmt::format("json: {} holds a value that is not a text", section_name()));
      if (auto* list = texts()) list->push_back(std::move(*s));
      return true;
    }
    Frame& top = frames.back();
    if (top.is_map) top.map.insert_or_assign(std::move(top.key), std::move(v));
    else top.list.push_back(std::move(v));
    return true;
  }
  bool emit(service::ValueMap item, json::error_code& ec) {
    if (!record) return true;
    if (!(*record)(item)) {
      ended = true;
      return refuse(ec, "");
    }
    return true;
  }
  bool open(bool is_map, json::error_code& ec) {
    ++depth;
    if (skip_from > 0) return true;
    if (depth == 1) {
      if (!is_map) return refuse(ec, "json: the file is not an object");
      return true;
    }
    if (depth == 2) {
      if (section == Section::other) {
        skip_from = depth;
        return true;
      }
      if (is_map) return refuse(ec, fmt::format("json: {} is not a list", section_name()));
      if (auto* list = texts()) list->clear();  // a later key of the same name wins
      return true;
    }
    if (depth == 3) {
      if (section != Section::items)
        return refuse(ec, fmt::format("json: {} holds a value that is not a text", section_name()));
      if (!is_map) return refuse(ec, "json: an item is not an object");
      if (!record) {
        skip_from = depth;
        return true;
      }
    }
    frames.push_back(Frame{.is_map = is_map});
    return true;
  }
  bool close(json::error_code& ec) {
    const int d = depth--;
    if (skip_from > 0) {
      if (d == skip_from) skip_from = 0;
      return true;
    }
    if (d <= 2) {
      if (d == 2) section = Section::none;
      return true;
    }
    Frame f = std::move(frames.back());
    frames.pop_back();
    if (d == 3) return emit(std::move(f.map), ec);
    return value(f.is_map ? service::Value(std::move(f.map)) : service::Value(std::move(f.list)), ec);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_object_begin(json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_from == 0) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_from > 0) return true;
    text.append(s.data(), s.size());
    std::string v = std::move(text);
    text.clear();
    return value(service::Value(std::move(v)), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_from == 0) text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_from > 0) return true;
    text.append(s.data(), s.size());
    if (depth == 1) section = section_of(text);
    else frames.back().key = std::move(text);
    text.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) { return value(static_cast<double>(i), ec); }
  bool on_uint64(uint64_t u, json::string_view, json::error_code& ec) { return value(static_cast<double>(u), ec); }
  bool on_double(double d, json::string_view, json::error_code& ec) { return value(d, ec); }
  bool on_bool(bool b, json::error_code& ec) { return value(b, ec); }
  bool on_null(json::error_code& ec) { return value(service::Value(), ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

Status walk(source_plugins::UploadFile& file, Handler& h, const std::function<bool(service::ValueMap&)>* record) {
  json::parse_options opt;
  opt.max_depth = 256;
  json::basic_parser<Handler> p(opt);
  p.handler().record = record;
  std::string buf(kBlock, '\0');
  uint64_t offset = 0;
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    const bool more = *n > 0;
    json::error_code ec;
    offset += p.write_some(more, buf.data(), *n, ec);
    if (ec) {
      if (p.handler().ended) break;
      if (!p.handler().problem.empty()) return fail(p.handler().problem);
      return fail(fmt::format("json: {} near byte {}", ec.message(), offset));
    }
    if (!more) {
      if (!p.done()) return fail("json: the file ends inside its value");
      break;
    }
  }
  h = std::move(p.handler());
  return {};
}

}  // namespace

Result<Heading> ReadHeading(source_plugins::UploadFile& file) {
  Handler h;
  KV_CHECK(walk(file, h, nullptr));
  return std::move(h.heading);
}

Result<bool> ReadRecords(source_plugins::UploadFile& file, const std::function<bool(service::ValueMap& item)>& record) {
  Handler h;
  KV_CHECK(walk(file, h, &record));
  return !h.ended;
}

Result<std::vector<service::ColumnInfo>> Columns(const Heading& h) {
  if (h.field_types.size() < h.columns.size()) return fail(kInvalidFieldTypes);
  return source_plugins::PositionalColumns(h.columns, h.field_types);
}

void JsonReader::Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) {
  source_plugins::ChunkCutter cut(chunks, errors, std::move(stop), limit_);
  auto done = ReadRecords(file_, [&](service::ValueMap& item) {
    service::DataItem row;
    for (const auto& c : columns_) {
      auto it = item.find(c.Name);
      row.insert_or_assign(c.Path, it == item.end() ? service::Value() : it->second);
    }
    return cut.add(std::move(row));
  });
  if (!done) return cut.fail(done.error().what());
  if (*done) cut.finish();
}

}  // namespace json_source
