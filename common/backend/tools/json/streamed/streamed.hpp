#pragma once
// A JSON document read as it arrives, block by block (Boost.JSON's incremental parser), for answers and
// files too large to hold: typically a list of rows, each row an object or a list, handed on the moment it
// closes while nothing but the row being read is kept.
//
// Two parts are supplied by the caller:
// - a value policy (`Values`), which says how a value is made: MapListValues below serves any value type
//   whose containers are a map and a list;
// - a walker, which says where in the document it stands. The parser counts the containers the walker
//   entered (depth 0 is the document's top) and, outside a value being built, asks the walker:
//     Result<Open> open(int depth, bool object)   a container opens: enter it, build it whole, or skip it
//     Status key(int depth, std::string&& key)     a key of an entered object
//     Status value(int depth, Value&& v)           a scalar, or a value built whole, inside an entered container
//     Status close(int depth)                      an entered container closes
//   An error from the walker ends the reading and comes back from write() as it is.
//
//   struct Rows {
//     using Values = streamed::MapListValues<nlohmann::json, nlohmann::json::object_t, nlohmann::json::array_t>;
//     Result<Open> open(int depth, bool) { return depth == 0 ? Open::enter : Open::build; }
//     Status key(int, std::string&&) { return {}; }
//     Status value(int depth, nlohmann::json&& row) { ... one row of the top list ... }
//     Status close(int) { return {}; }
//   };
//   streamed::Parser<Rows> p;
//   KV_CHECK(p.write(block));          // as the blocks arrive
//   KV_CHECK(p.write({}, false));      // the end: a document cut short fails here

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/backend/tools/platform/error.hpp"

namespace tools::json::streamed {

// What the walker does with a container that opens outside a value being built.
enum class Open {
  enter,  // walk into it: its keys and members come to the walker one by one
  build,  // build it whole with the value policy and hand it to value() when it closes
  skip,   // read past it
};

enum class Numbers {
  as_read,    // integers stay integers (signed, or unsigned above the signed range), others doubles
  as_double,  // every number as a 64-bit floating-point value
};

// The value policy over a value type V whose objects are a Map (key to V; a later equal key wins) and
// whose lists are a List of V.
template <class V, class Map, class List, Numbers kNumbers = Numbers::as_read>
struct MapListValues {
  using Value = V;
  using Object = Map;
  using Array = List;
  static Value text(std::string&& s) { return Value(std::move(s)); }
  static Value int64(std::int64_t i) {
    if constexpr (kNumbers == Numbers::as_double) return Value(static_cast<double>(i));
    else return Value(i);
  }
  static Value uint64(std::uint64_t u) {
    if constexpr (kNumbers == Numbers::as_double) return Value(static_cast<double>(u));
    else return Value(u);
  }
  static Value number(double d) { return Value(d); }
  static Value boolean(bool b) { return Value(b); }
  static Value null() { return Value(nullptr); }
  static void put(Object& o, std::string&& key, Value&& v) { o.insert_or_assign(std::move(key), std::move(v)); }
  static void put(Array& a, Value&& v) { a.push_back(std::move(v)); }
  static Value finish(Object&& o) { return Value(std::move(o)); }
  static Value finish(Array&& a) { return Value(std::move(a)); }
};

// The parser's handler: Boost.JSON's events turned into the walker's calls and the policy's values.
template <class Walker>
struct Handler {
  using Values = typename Walker::Values;
  using Value = typename Values::Value;

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Handler(Walker w) : walker(std::move(w)) {}

  Walker walker;
  std::optional<platform::Error> problem;  // the walker's refusal, when it refused

 private:
  // A container being built (inside a value the walker asked to build).
  struct Frame {
    bool object = true;
    typename Values::Object members{};
    typename Values::Array elements{};
    std::string key;
  };
  int depth_ = 0;     // containers the walker entered and that are still open
  int skipping_ = 0;  // >0: open containers inside a value being read past
  std::string text_;  // a string or key arriving in parts
  std::vector<Frame> frames_;

  bool check(platform::Status st, boost::json::error_code& ec) {
    if (st) return true;
    problem = std::move(st.error());
    ec = boost::json::make_error_code(boost::json::error::syntax);
    return false;
  }
  void put(Value&& v) {
    Frame& top = frames_.back();
    if (top.object) Values::put(top.members, std::move(top.key), std::move(v));
    else Values::put(top.elements, std::move(v));
  }
  bool value(Value&& v, boost::json::error_code& ec) {
    if (skipping_ > 0) return true;
    if (!frames_.empty()) {
      put(std::move(v));
      return true;
    }
    return check(walker.value(depth_, std::move(v)), ec);
  }
  bool open(bool object, boost::json::error_code& ec) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (frames_.empty()) {
      auto how = walker.open(depth_, object);
      if (!how) return check(std::unexpected(std::move(how.error())), ec);
      if (*how == Open::enter) {
        ++depth_;
        return true;
      }
      if (*how == Open::skip) {
        skipping_ = 1;
        return true;
      }
    }
    frames_.push_back(Frame{.object = object});
    return true;
  }
  bool close(boost::json::error_code& ec) {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (!frames_.empty()) {
      Frame f = std::move(frames_.back());
      frames_.pop_back();
      Value v = f.object ? Values::finish(std::move(f.members)) : Values::finish(std::move(f.elements));
      if (!frames_.empty()) {
        put(std::move(v));
        return true;
      }
      return check(walker.value(depth_, std::move(v)), ec);
    }
    return check(walker.close(depth_--), ec);
  }
  std::string take_text(boost::json::string_view s) {
    text_.append(s.data(), s.size());
    std::string t = std::move(text_);
    text_.clear();
    return t;
  }

 public:
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, boost::json::error_code& ec) { return close(ec); }
  bool on_object_begin(boost::json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, boost::json::error_code& ec) { return close(ec); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipping_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (skipping_ > 0) return true;
    return value(Values::text(take_text(s)), ec);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipping_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (skipping_ > 0) return true;
    if (!frames_.empty()) {
      frames_.back().key = take_text(s);
      return true;
    }
    return check(walker.key(depth_, take_text(s)), ec);
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    return value(Values::int64(i), ec);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
    return value(Values::uint64(u), ec);
  }
  bool on_double(double d, boost::json::string_view, boost::json::error_code& ec) {
    return value(Values::number(d), ec);
  }
  bool on_bool(bool b, boost::json::error_code& ec) { return value(Values::boolean(b), ec); }
  bool on_null(boost::json::error_code& ec) { return value(Values::null(), ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

// One document fed block by block to a walker.
template <class Walker>
class Parser {
 public:
  explicit Parser(Walker walker = {}, int max_depth = 256) : parser_(options(max_depth), std::move(walker)) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Walker& walker() { return parser_.handler().walker; }
  const Walker& walker() const { return parser_.handler().walker; }

  // Feeds the next block; more = false says the document ends after it. The walker's refusal comes back
  // as it is (refused() tells it apart); any other fault is "json: <what> near byte <offset>".
  platform::Status write(std::string_view block, bool more = true) {
    if (more && block.empty()) return {};
    boost::json::error_code ec;
    offset_ += parser_.write_some(more, block.data(), block.size(), ec);
    if (!ec) return {};
    if (auto& problem = parser_.handler().problem) return std::unexpected(*problem);
    return platform::fail(fmt::format("json: {} near byte {}", ec.message(), offset_));
  }
  // The whole document has been read.
  bool done() const { return parser_.done(); }
  // The last failure of write() was the walker's.
  bool refused() const { return parser_.handler().problem.has_value(); }

 private:
  static boost::json::parse_options options(int max_depth) {
    boost::json::parse_options o;
    o.max_depth = static_cast<std::size_t>(max_depth);
    return o;
  }
  boost::json::basic_parser<Handler<Walker>> parser_;
  std::uint64_t offset_ = 0;
};

}  // namespace tools::json::streamed
