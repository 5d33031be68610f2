#include "manager/plugins/druid-source/rows.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

namespace druid_source {

namespace {

using tools::platform::fail;
namespace json = boost::json;

bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A container being built inside an element (a nested list or map of a value).
struct Frame {
  bool is_map = true;
  service::ValueMap map;
  service::ValueList list;
  std::string key;
};

// Depth counts the open containers: 1 the answer's list, 2 an element, deeper the element's own values.
struct Handler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  const ColumnsMap* columns = nullptr;
  std::function<bool(service::DataItem&&)>* emit = nullptr;
  std::string problem;
  bool ended = false;

  int depth = 0;
  std::string text;
  const ColumnData* column = nullptr;  // the column of the element's current key (null: none)
  service::DataItem row;
  std::vector<Frame> frames;

  bool refuse(json::error_code& ec, std::string why) {
    problem = std::move(why);
    ec = json::make_error_code(json::error::syntax);
    return false;
  }
  // A member's value in the element being read.
  bool member(service::Value v, json::error_code& ec) {
    if (column && column->timestamp && !v.is_null()) {
      const auto* s = v.get_if<std::string>();
      auto rewritten = s ? RewriteTimestamp(*s) : std::nullopt;
      if (!rewritten)
        return refuse(ec, fmt::format("Cannot convert string to Time format by mask {}!", kTimestampMask));
      v = std::move(*rewritten);
    }
    row.insert_or_assign(column ? column->Path : std::string(), std::move(v));
    return true;
  }
  bool value(service::Value v, json::error_code& ec) {
    if (depth == 0) return refuse(ec, "json: the answer is not a list");
    if (depth == 1) return refuse(ec, kNotAnObject);
    if (frames.empty()) return member(std::move(v), ec);
    Frame& top = frames.back();
    if (top.is_map) top.map.insert_or_assign(std::move(top.key), std::move(v));
    else top.list.push_back(std::move(v));
    return true;
  }
  bool open(bool is_map, json::error_code& ec) {
    ++depth;
    if (depth == 1) return is_map ? refuse(ec, "json: the answer is not a list") : true;
    if (depth == 2) {
      if (!is_map) return refuse(ec, kNotAnObject);
      row.clear();
      return true;
    }
    frames.push_back(Frame{.is_map = is_map});
    return true;
  }
  bool close(json::error_code& ec) {
    const int d = depth--;
    if (d == 1) return true;
    if (d == 2) {
      if (!(*emit)(std::move(row))) {
        ended = true;
        return refuse(ec, "");
      }
      row = {};
      return true;
    }
    Frame f = std::move(frames.back());
    frames.pop_back();
    return value(f.is_map ? service::Value(std::move(f.map)) : service::Value(std::move(f.list)), ec);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_object_begin(json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    text.append(s.data(), s.size());
    std::string v = std::move(text);
    text.clear();
    return value(service::Value(std::move(v)), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    if (frames.empty()) {
      auto it = columns->find(text);
      column = it == columns->end() ? nullptr : &it->second;
    } else {
      frames.back().key = text;
    }
    text.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  // Numbers arrive as 64-bit floating-point values, whatever their form.
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) { return value(static_cast<double>(i), ec); }
  bool on_uint64(uint64_t u, json::string_view, json::error_code& ec) { return value(static_cast<double>(u), ec); }
  bool on_double(double d, json::string_view, json::error_code& ec) { return value(d, ec); }
  bool on_bool(bool b, json::error_code& ec) { return value(b, ec); }
  bool on_null(json::error_code& ec) { return value(service::Value(), ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options options() {
  json::parse_options o;
  o.max_depth = 256;
  return o;
}

}  // namespace

std::optional<std::string> RewriteTimestamp(std::string_view s) {
  // yyyy-mm-ddThh:mm:ss.mmmZ
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[23] != 'Z')
    return std::nullopt;
  if (!digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2) || !digits(s, 11, 2) || !digits(s, 14, 2) ||
      !digits(s, 17, 2) || !digits(s, 20, 3))
    return std::nullopt;
  auto num = [&](std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  const int month = num(5), day = num(8), hour = num(11), minute = num(14), second = num(17);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::string out(s.substr(0, 19));
  out[10] = ' ';
  return out;
}

struct RowParser::Impl {
  explicit Impl(const ColumnsMap& columns, std::function<bool(service::DataItem&&)> row)
      : emit(std::move(row)), parser(options()) {
    parser.handler().columns = &columns;
    parser.handler().emit = &emit;
  }
  std::function<bool(service::DataItem&&)> emit;
  json::basic_parser<Handler> parser;
  uint64_t offset = 0;

  Status feed(bool more, const char* data, std::size_t n) {
    json::error_code ec;
    offset += parser.write_some(more, data, n, ec);
    if (!ec) return {};
    auto& h = parser.handler();
    if (h.ended) return fail("the load ended");
    if (!h.problem.empty()) return fail(h.problem);
    return fail(fmt::format("json: {} near byte {}", ec.message(), offset));
  }
};

RowParser::RowParser(const ColumnsMap& columns, std::function<bool(service::DataItem&&)> row)
    : impl_(std::make_unique<Impl>(columns, std::move(row))) {}
RowParser::~RowParser() = default;

bool RowParser::stopped() const { return impl_->parser.handler().ended; }

Status RowParser::write(std::string_view block) {
  if (block.empty()) return {};
  return impl_->feed(true, block.data(), block.size());
}

Status RowParser::finish() {
  if (impl_->parser.done()) return {};
  KV_CHECK(impl_->feed(false, nullptr, 0));
  if (!impl_->parser.done()) return fail("json: the answer ends inside its list");
  return {};
}

}  // namespace druid_source
