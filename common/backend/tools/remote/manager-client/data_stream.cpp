#include "common/backend/tools/remote/manager-client/data_stream.hpp"

#include <fmt/format.h>

#include "common/backend/tools/json/streamed/streamed.hpp"

namespace tools::remote::manager_client {

namespace streamed = tools::json::streamed;
using platform::fail;

namespace {

// Depth of the containers walked into: 1 the answer, 2 an entry, 3 an entry's rows. A row and the
// columns list are built whole; the entry's other members are read past.
struct Walker {
  using Values = streamed::MapListValues<nlohmann::json, nlohmann::json::object_t, nlohmann::json::array_t>;

  DatasetDataSink* sink = nullptr;
  std::string entry;   // the entry's key
  std::string member;  // the entry's member being read

  static platform::Error not_entries() { return platform::Error("json: the answer is not an object of entries"); }

  platform::Result<streamed::Open> open(int depth, bool object) {
    if (depth < 2) {
      if (!object) return std::unexpected(not_entries());
      if (depth == 1) KV_CHECK(sink->OnEntry(entry));
      return streamed::Open::enter;
    }
    if (depth == 2 && member == "rows" && !object) return streamed::Open::enter;
    if (depth == 2 && member != "columns") return streamed::Open::skip;
    return streamed::Open::build;
  }
  Status key(int depth, std::string&& k) {
    if (depth == 1) entry = std::move(k);
    else member = std::move(k);
    return {};
  }
  Status value(int depth, nlohmann::json&& v) {
    if (depth < 2) return std::unexpected(not_entries());
    if (depth == 3) return sink->OnRow(std::move(v));
    if (member != "columns") return {};
    std::vector<DatasetDataResponseColumns> columns;
    try {
      if (!v.is_null()) v.get_to(columns);
    } catch (const std::exception& e) {
      return fail(std::string("json: columns: ") + e.what());
    }
    return sink->OnColumns(std::move(columns));
  }
  Status close(int depth) { return depth == 2 ? sink->OnEntryEnd() : Status{}; }
};

}  // namespace

struct DatasetDataParser::Impl {
  explicit Impl(DatasetDataSink& sink) : parser(Walker{.sink = &sink}, 1000) {}
  streamed::Parser<Walker> parser;
};

DatasetDataParser::DatasetDataParser(DatasetDataSink& sink) : impl_(std::make_unique<Impl>(sink)) {}
DatasetDataParser::~DatasetDataParser() = default;

Status DatasetDataParser::write(std::string_view block) { return impl_->parser.write(block); }

Status DatasetDataParser::finish() {
  auto& p = impl_->parser;
  if (p.done()) return {};
  auto st = p.write({}, false);
  if (!st && p.refused()) return st;
  if (!st || !p.done()) return fail("json: the answer is cut short");
  return {};
}

}  // namespace tools::remote::manager_client
