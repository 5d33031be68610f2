/*
 * Turns the JSON list of a Druid answer into rows while its blocks arrive. RowParser passes each
 * block to the streaming parser, which calls back into Walker: open checks the shape, key finds
 * the column, value fills the row and close hands the finished row to the callback. A callback
 * answering false makes write fail as broken input does, so the caller tells the two apart with
 * stopped(). After the last block finish must be called, since write alone accepts an answer that
 * ends too early.
 */
#include "manager/plugins/druid-source/rows.hpp"

#include <fmt/format.h>

#include "common/backend/tools/json/streamed/streamed.hpp"

namespace druid_source {

namespace {

using tools::platform::fail;
namespace streamed = tools::json::streamed;

// Does not check the length: s must hold at least from + n characters.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Depth of the containers walked into: 1 the answer's list, 2 an element; an element's own values are
// built whole. Numbers arrive as 64-bit floating-point values, whatever their form.
struct Walker {
  using Values =
      streamed::MapListValues<service::Value, service::ValueMap, service::ValueList, streamed::Numbers::as_double>;

  // Neither pointer is owned. emit points into Impl, and the columns map belongs to the creator of
  // the RowParser, so it must outlive the parser.
  const ColumnsMap* columns = nullptr;
  std::function<bool(service::DataItem&&)>* emit = nullptr;
  bool ended = false;                  // the row callback asked to stop
  const ColumnData* column = nullptr;  // the column of the element's current key (null: none)
  service::DataItem row;

  // depth counts the containers already entered: 0 for the answer itself, 1 for an element, 2 for
  // a value inside an element.
  tools::platform::Result<streamed::Open> open(int depth, bool object) {
    if (depth == 0) {
      if (object) return fail("json: the answer is not a list");
      return streamed::Open::enter;
    }
    if (depth == 1) {
      if (!object) return fail(kNotAnObject);
      row.clear();
      return streamed::Open::enter;
    }
    return streamed::Open::build;
  }
  Status key(int, std::string&& k) {
    auto it = columns->find(k);
    column = it == columns->end() ? nullptr : &it->second;
    return {};
  }
  // A member's value in the element being read.
  Status value(int depth, service::Value&& v) {
    if (depth == 0) return fail("json: the answer is not a list");
    if (depth == 1) return fail(kNotAnObject);
    // A null passes as it is; any other value of a TIMESTAMP column, a number included, must be a
    // text in the mask's form or the load fails.
    if (column && column->timestamp && !v.is_null()) {
      const auto* s = v.get_if<std::string>();
      auto rewritten = s ? RewriteTimestamp(*s) : std::nullopt;
      if (!rewritten) return fail(fmt::format("Cannot convert string to Time format by mask {}!", kTimestampMask));
      v = std::move(*rewritten);
    }
    // A repeated name overwrites the earlier value. Members that match no column share the empty
    // key, so the last of them remains.
    row.insert_or_assign(column ? column->Path : std::string(), std::move(v));
    return {};
  }
  Status close(int depth) {
    // Here depth includes the container being closed: 2 is an element, 1 the list itself.
    if (depth != 2) return {};
    if (!(*emit)(std::move(row))) {
      ended = true;
      // Failing is the way to make the parser stop; ended marks it as a wish and not an error.
      return fail("the load ended");
    }
    row = {};
    return {};
  }
};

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
  // The first 19 characters reach to the seconds, so the fraction and the Z fall away, and index
  // 10 is the T.
  std::string out(s.substr(0, 19));
  out[10] = ' ';
  return out;
}

struct RowParser::Impl {
  explicit Impl(const ColumnsMap& columns, std::function<bool(service::DataItem&&)> row)
      : emit(std::move(row)), parser(Walker{.columns = &columns, .emit = &emit}) {}
  // Declared before the parser, whose walker keeps its address. Impl lives on the heap, so the
  // address holds for the parser's whole life.
  std::function<bool(service::DataItem&&)> emit;
  streamed::Parser<Walker> parser;
};

RowParser::RowParser(const ColumnsMap& columns, std::function<bool(service::DataItem&&)> row)
    : impl_(std::make_unique<Impl>(columns, std::move(row))) {}
RowParser::~RowParser() = default;

bool RowParser::stopped() const { return impl_->parser.walker().ended; }

Status RowParser::write(std::string_view block) { return impl_->parser.write(block); }

Status RowParser::finish() {
  if (impl_->parser.done()) return {};
  // An empty last block tells the parser that no more input follows.
  KV_CHECK(impl_->parser.write({}, false));
  if (!impl_->parser.done()) return fail("json: the answer ends inside its list");
  return {};
}

}  // namespace druid_source
