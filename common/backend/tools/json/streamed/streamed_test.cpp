// The streamed reader over nlohmann values: what a walker is told, whatever the blocks the document
// arrives in, and how refusals, syntax faults and a document cut short come back.
#include "common/backend/tools/json/streamed/streamed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tools::json::streamed {
namespace {

using platform::Result;
using platform::Status;

template <Numbers kNumbers>
struct Recorder {
  using Values = MapListValues<nlohmann::json, nlohmann::json::object_t, nlohmann::json::array_t, kNumbers>;

  // Which containers to walk into, build or skip; by default the top one is entered and the rest built.
  std::function<Result<Open>(int depth, bool object)> how = [](int depth, bool) {
    return depth == 0 ? Open::enter : Open::build;
  };
  std::vector<std::string> events;
  std::vector<nlohmann::json> values;

  Result<Open> open(int depth, bool object) {
    events.push_back("open " + std::to_string(depth) + (object ? " {" : " ["));
    return how(depth, object);
  }
  Status key(int depth, std::string&& k) {
    events.push_back("key " + std::to_string(depth) + " " + k);
    return {};
  }
  Status value(int depth, nlohmann::json&& v) {
    events.push_back("value " + std::to_string(depth) + " " + v.dump());
    values.push_back(std::move(v));
    return {};
  }
  Status close(int depth) {
    events.push_back("close " + std::to_string(depth));
    return {};
  }
};

using Exact = Recorder<Numbers::as_read>;

// Feeds the document in blocks of `size` bytes, then its end.
template <class W>
Status feed(Parser<W>& p, std::string_view doc, std::size_t size) {
  for (std::size_t at = 0; at < doc.size(); at += size) KV_CHECK(p.write(doc.substr(at, size)));
  return p.write({}, false);
}

TEST(Streamed, RowsBuiltWholeWhateverTheBlocks) {
  const std::string doc =
      R"([{"name": "caf\u00e9 \"long\" text", "n": -5, "big": 18446744073709551615, "x": 1.5, "ok": true,)"
      R"( "none": null, "nested": {"list": [1, [2, {}], []]}, "n": 7}, [1, "two"], "scalar", 3])";
  const auto want = nlohmann::json::parse(doc);
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, doc.size()}) {
    Parser<Exact> p;
    auto st = feed(p, doc, size);
    ASSERT_TRUE(st) << size << ": " << st.error().what();
    EXPECT_TRUE(p.done());
    ASSERT_EQ(p.walker().values.size(), want.size()) << size;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p.walker().values[i], want[i]) << size << " row " << i;
  }
  Parser<Exact> p;
  ASSERT_TRUE(feed(p, doc, 3));
  const auto& row = p.walker().values[0];
  EXPECT_EQ(row["n"], 7);  // a later equal key wins
  EXPECT_TRUE(row["big"].is_number_unsigned());
  EXPECT_TRUE(row["n"].is_number_integer());
  EXPECT_EQ(p.walker().events.front(), "open 0 [");
  EXPECT_EQ(p.walker().events.back(), "close 1");
}

TEST(Streamed, EnteredObjectsGiveTheirKeysAndSkippedValuesGiveNothing) {
  const std::string doc = R"({"skip": {"a": [1, {"b": "x"}], "c": "y"}, "rows": [{"k": 1}], "total": 2})";
  Parser<Exact> p;
  p.walker().how = [](int depth, bool object) -> Result<Open> {
    if (depth == 0 || (depth == 1 && !object)) return Open::enter;
    if (depth == 1) return Open::skip;
    return Open::build;
  };
  ASSERT_TRUE(feed(p, doc, 4));
  EXPECT_EQ(p.walker().events,
            (std::vector<std::string>{"open 0 {", "key 1 skip", "open 1 {", "key 1 rows", "open 1 [", "open 2 {",
                                      "value 2 {\"k\":1}", "close 2", "key 1 total", "value 1 2", "close 1"}));
}

TEST(Streamed, NumbersAsDouble) {
  Parser<Recorder<Numbers::as_double>> p;
  ASSERT_TRUE(feed(p, R"([[1, -2, 18446744073709551615, 0.5]])", 5));
  ASSERT_EQ(p.walker().values.size(), 1u);
  for (const auto& n : p.walker().values[0]) EXPECT_TRUE(n.is_number_float()) << n;
  EXPECT_EQ(p.walker().values[0][1].get<double>(), -2.0);
}

TEST(Streamed, RefusalsFaultsAndCutDocuments) {
  {  // the walker's own error comes back as it is and stops the reading
    Parser<Exact> p;
    p.walker().how = [](int depth, bool object) -> Result<Open> {
      if (depth == 0 && object) return platform::fail("not a list");
      return depth == 0 ? Open::enter : Open::build;
    };
    auto st = p.write(R"({"a": 1})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "not a list");
    EXPECT_TRUE(p.refused());
    EXPECT_TRUE(p.walker().values.empty());
  }
  {  // a syntax fault names the byte it was met near
    Parser<Exact> p;
    auto st = p.write("[1, 2,, 3]");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what().rfind("json: ", 0), 0u) << st.error().what();
    EXPECT_NE(st.error().what().find(" near byte "), std::string::npos) << st.error().what();
    EXPECT_FALSE(p.refused());
  }
  {  // a document cut short fails at its end, with what was whole already handed on
    Parser<Exact> p;
    ASSERT_TRUE(p.write(R"([{"a": 1}, {"b": )"));
    EXPECT_FALSE(p.done());
    EXPECT_FALSE(p.write({}, false));
    EXPECT_EQ(p.walker().values.size(), 1u);
  }
  {  // nesting beyond the bound is refused
    Parser<Exact> p(Exact{}, 4);
    EXPECT_FALSE(feed(p, "[[[[[1]]]]]", 3));
  }
}

}  // namespace
}  // namespace tools::json::streamed
