/*
 * Checks append_answer_head against Beast: each case is written both ways, and head plus body must
 * equal the serialized message byte for byte. through_beast is the reference side and filters and
 * cleans the headers itself before Beast sees them. A last test covers the refusal, where the
 * caller's text must stay as it was.
 */
#include "common/backend/tools/http/answer_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <sstream>

namespace tools::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// The same answer through Beast's message and serializer (as the server writes an answer it does not
// build itself).
std::string through_beast(int status, int version, std::string_view date, const message::Headers& headers, bool keep,
                          const std::string& body) {
  bhttp::response<bhttp::string_body> r;
  r.result(static_cast<unsigned>(status));
  r.version(version);
  // Set ahead of the loop because Beast writes fields in insertion order, so the date precedes the
  // answer's own headers.
  if (!headers.has("Date")) r.set(bhttp::field::date, date);
  for (const auto& [k, v] : headers) {
    if (message::iequals(k, "Content-Length") || message::iequals(k, "Transfer-Encoding")) continue;
    if (!valid_header_name(k)) continue;
    std::string clean = v;
    for (auto& ch : clean) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    // insert keeps repeated names: both Set-Cookie lines survive, where set would leave only b=2.
    r.insert(k, clean);
  }
  // Needs the version set above: Beast adds a Connection field only when keep differs from that
  // version's default.
  r.keep_alive(keep);
  r.body() = body;
  // Must follow the body, whose size becomes Content-Length; an empty body gives 0.
  r.prepare_payload();
  std::ostringstream out;
  out << r;
  return out.str();
}

TEST(AnswerHead, WritesWhatBeastsSerializerWrites) {
  const std::string date = "Tue, 29 Dec 2026 16:00:00 GMT";
  struct Case {
    int status;
    int version;
    message::Headers headers;
    bool keep;
    std::string body;
  };
  // In the 201 case the declared 999 is dropped and both sides must write 5, the length of
  // "12345".
  const Case cases[] = {
      {200, 11, {{"Content-Type", "application/json; charset=utf-8"}}, true, R"({"a":1})"},
      {200, 11, {{"content-type", "text/plain"}, {"X-Trace", "t"}}, false, "hello"},
      {404, 10, {{"Content-Type", "text/plain"}}, true, "404 page not found"},
      {500, 10, {}, false, ""},
      {299, 11, {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}}, true, "own date, unknown status"},
      {201, 11, {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}, {"Bad Name", "x"}}, true, "12345"},
      {200, 11, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Split", "one\r\nInjected: yes"}}, true, "body"},
      {413, 11, {{"Retry-After", ""}}, false, std::string(70000, 'x')},
  };
  for (const auto& c : cases) {
    std::string head;
    ASSERT_TRUE(append_answer_head(head, c.status, c.version, date, c.headers, c.keep, c.body.size()));
    EXPECT_EQ(head + c.body, through_beast(c.status, c.version, date, c.headers, c.keep, c.body))
        << c.status << " HTTP/1." << c.version % 10;
  }
}

TEST(AnswerHead, LeavesAnAnswerWithItsOwnConnectionHeaderToBeast) {
  // Starts non-empty so that a partial append or a clearing would show; the lower-case name checks
  // that case is ignored.
  std::string head = "kept";
  EXPECT_FALSE(append_answer_head(head, 200, 11, "d", {{"connection", "upgrade"}}, true, 0));
  EXPECT_EQ(head, "kept");
}

}  // namespace
}  // namespace tools::http::detail
