#include "common/backend/tools/remote/manager-client/data_stream.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <optional>

#include <fmt/format.h>

namespace tools::remote::manager_client {

namespace json = boost::json;
using platform::fail;

namespace {

// Builds one JSON value from the parser's events.
class Builder {
 public:
  bool active() const { return active_; }
  void start() {
    active_ = true;
    stack_.clear();
  }
  // Each returns the finished value once the outermost one ends.
  std::optional<nlohmann::json> scalar(nlohmann::json v) { return put(std::move(v)); }
  void open(bool object) { stack_.push_back({object ? nlohmann::json::object() : nlohmann::json::array(), {}}); }
  void key(std::string k) { stack_.back().key = std::move(k); }
  std::optional<nlohmann::json> close() {
    nlohmann::json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

 private:
  struct Frame {
    nlohmann::json value;
    std::string key;
  };
  std::optional<nlohmann::json> put(nlohmann::json v) {
    if (stack_.empty()) {
      active_ = false;
      return v;
    }
    auto& top = stack_.back();
    if (top.value.is_array()) top.value.push_back(std::move(v));
    else top.value[std::move(top.key)] = std::move(v);
    return std::nullopt;
  }
  bool active_ = false;
  std::vector<Frame> stack_;
};

// Levels of open containers outside a value being built: 1 the answer, 2 an entry, 3 an entry's rows.
struct Handler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  DatasetDataSink* sink = nullptr;
  std::optional<platform::Error> problem;
  int level = 0;
  std::string member;  // the entry's member being read
  std::string text;
  Builder value;

  bool refuse(json::error_code& ec, platform::Error why) {
    problem = std::move(why);
    ec = json::make_error_code(json::error::syntax);
    return false;
  }
  bool check(Status st, json::error_code& ec) { return st ? true : refuse(ec, st.error()); }
  // A value built whole: a row, or a member of the entry.
  bool done(nlohmann::json v, json::error_code& ec) {
    if (level == 3) return check(sink->OnRow(std::move(v)), ec);
    if (member != "columns") return true;
    std::vector<DatasetDataResponseColumns> columns;
    try {
      if (!v.is_null()) v.get_to(columns);
    } catch (const std::exception& e) {
      return refuse(ec, platform::Error(std::string("json: columns: ") + e.what()));
    }
    return check(sink->OnColumns(std::move(columns)), ec);
  }
  bool scalar(nlohmann::json v, json::error_code& ec) {
    if (!value.active()) {
      if (level < 2) return refuse(ec, platform::Error("json: the answer is not an object of entries"));
      value.start();
    }
    auto whole = value.scalar(std::move(v));
    return whole ? done(std::move(*whole), ec) : true;
  }
  bool open(bool object, json::error_code& ec) {
    if (!value.active()) {
      if (level == 0 || level == 1) {
        if (!object) return refuse(ec, platform::Error("json: the answer is not an object of entries"));
        ++level;
        return level == 2 ? check(sink->OnEntry(text_key), ec) : true;
      }
      if (level == 2 && member == "rows" && !object) {
        level = 3;
        return true;
      }
      value.start();
    }
    value.open(object);
    return true;
  }
  bool close(json::error_code& ec) {
    if (value.active()) {
      auto whole = value.close();
      return whole ? done(std::move(*whole), ec) : true;
    }
    --level;
    if (level == 1) return check(sink->OnEntryEnd(), ec);
    return true;
  }

  std::string text_key;  // the entry's key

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
    return scalar(nlohmann::json(std::move(v)), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    std::string k = std::move(text);
    text.clear();
    if (value.active()) value.key(std::move(k));
    else if (level == 1) text_key = std::move(k);
    else member = std::move(k);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) { return scalar(v, ec); }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) { return scalar(v, ec); }
  bool on_double(double v, json::string_view, json::error_code& ec) { return scalar(v, ec); }
  bool on_bool(bool v, json::error_code& ec) { return scalar(v, ec); }
  bool on_null(json::error_code& ec) { return scalar(nullptr, ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options options() {
  json::parse_options o;
  o.max_depth = 1000;
  return o;
}

}  // namespace

struct DatasetDataParser::Impl {
  explicit Impl(DatasetDataSink& sink) : parser(options()) { parser.handler().sink = &sink; }
  json::basic_parser<Handler> parser;
  std::uint64_t offset = 0;

  Status feed(bool more, const char* data, std::size_t n) {
    json::error_code ec;
    offset += parser.write_some(more, data, n, ec);
    if (!ec) return {};
    auto& h = parser.handler();
    if (h.problem) return std::unexpected(*h.problem);
    return fail(fmt::format("json: {} near byte {}", ec.message(), offset));
  }
};

DatasetDataParser::DatasetDataParser(DatasetDataSink& sink) : impl_(std::make_unique<Impl>(sink)) {}
DatasetDataParser::~DatasetDataParser() = default;

Status DatasetDataParser::write(std::string_view block) {
  if (block.empty()) return {};
  return impl_->feed(true, block.data(), block.size());
}

Status DatasetDataParser::finish() {
  if (impl_->parser.done()) return {};
  json::error_code ec;
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (auto& problem = impl_->parser.handler().problem) return std::unexpected(*problem);
  if (ec || !impl_->parser.done()) return fail("json: the answer is cut short");
  return {};
}

}  // namespace tools::remote::manager_client
