// Header look-up, percent coding, query values and path cleaning.
#include <gtest/gtest.h>

#include "common/backend/tools/http/message/headers.hpp"
#include "common/backend/tools/http/message/url.hpp"

namespace tools::http::message {
namespace {

TEST(Message, HeadersIgnoreCaseAndKeepOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.add("Content-Type", "text/plain");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // The different case must still replace the stored field, not add a second one beside it.
  h.set("content-type", "application/json");
  EXPECT_EQ(h.values("Content-Type").size(), 1u);
  EXPECT_EQ(h.get("Content-Type"), "application/json");
  h.remove("SET-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  // The last two names are not in the fixed list; they match because they contain "token" and
  // "secret".
  for (auto n : {"Authorization", "cookie", "Module-Token", "X-Refresh-Token", "client_secret"}) {
    EXPECT_TRUE(is_sensitive_header(n)) << n;
  }
  EXPECT_FALSE(is_sensitive_header("Content-Type"));
}

// What a proxy leaves out: the fixed hop-by-hop names, and those a Connection header lists.
TEST(Message, HopByHopHeaders) {
  for (auto n : {"connection", "TE", "Transfer-Encoding", "Content-Length", "Host", "Upgrade"}) {
    EXPECT_TRUE(is_hop_header(n)) << n;
  }
  EXPECT_FALSE(is_hop_header("Content-Type"));
  // Two Connection fields, the first with a tab before a name and an empty element after its last
  // comma. "X-Tr" checks that a prefix is no match, and "" that the empty element does not count
  // as a listed name.
  Headers h{{"Connection", "keep-alive, \tX-Trace ,"}, {"connection", "X-Other"}};
  for (auto [name, listed] : std::vector<std::pair<const char*, bool>>{
           {"x-trace", true}, {"X-Other", true}, {"keep-alive", true}, {"X-Tr", false}, {"", false}}) {
    EXPECT_EQ(named_in_connection(h, name), listed) << name;
  }
}

TEST(Message, PercentCodingAndQueries) {
  EXPECT_EQ(percent_decode("a%20b+c", true), "a b c");
  EXPECT_EQ(percent_decode("a%20b+c", false), "a b+c");
  // An escape cut short or with non-hex digits fails the whole decoding; no partial text comes
  // back.
  for (auto broken : {"%", "%2", "%zz", "a%2"}) EXPECT_FALSE(percent_decode(broken, true)) << broken;
  // The é is two bytes in UTF-8, C3 and A9, and each is escaped by itself.
  EXPECT_EQ(query_escape("a b&c=é~"), "a+b%26c%3D%C3%A9~");
  EXPECT_EQ(path_escape("a b/c"), "a%20b%2Fc");

  // The undecodable pair and the empty one between "&&" are dropped without failing the rest,
  // while a bare "c" counts as a key with an empty value.
  auto q = parse_query("a=1&b=&a=2&c&bad=%zz&&x%20y=z+w");
  EXPECT_EQ(q, (QueryValues{{"a", {"1", "2"}}, {"b", {""}}, {"c", {""}}, {"x y", {"z w"}}}));
  // Keys come out sorted, but the values of one key keep their order, 2 before 1.
  EXPECT_EQ(encode_query({{"z", {"1"}}, {"a", {"2", "1"}}, {"m", {"a b"}}}), "a=2&a=1&m=a+b&z=1");
}

TEST(Message, CleanPathNeverClimbsAboveTheRoot) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},          {"/", "/"},   {"a/b", "/a/b"},   {"/a/./b/", "/a/b/"}, {"/a/../../etc/passwd", "/etc/passwd"},
      {"//a//b", "/a/b"}, {"/..", "/"}, {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tools::http::message
