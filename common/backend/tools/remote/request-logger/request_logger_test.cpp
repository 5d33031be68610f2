// What a request line may show: the two renderings and the redaction of secrets.
#include "common/backend/tools/remote/request-logger/request_logger.hpp"

#include <gtest/gtest.h>

namespace tools::remote::request_logger {
namespace {

using namespace std::chrono_literals;

// The empty RemoteAddr shows how each rendering treats a missing value: the named form still
// prints "RemoteAddr=", the brace form leaves two spaces in a row.
TEST(RequestLogger, Renderings) {
  LogParams p{.Host = "h:1",
              .RemoteAddr = "",
              .URL = "http://h:1/a?b=1",
              .ContentType = "application/json",
              .Method = "GET",
              .Status = "200 OK",
              .Response = "{}",
              .Duration = 1500ms};
  EXPECT_EQ(ClientRequestFormatter(p),
            " client request | Duration=1.5s | Status=200 OK | RemoteAddr= | Method=GET | URL=http://h:1/a?b=1 | "
            "ResponseBody={} ");
  // The unit follows the size of the duration: 1500 ms reads 1.5s above, 850 microseconds reads
  // 850µs here.
  p.Duration = 850us;
  EXPECT_EQ(DefaultFormat(p), "{h:1  http://h:1/a?b=1 application/json GET 200 OK {} 850µs}");
}

TEST(RequestLogger, Redaction) {
  struct Case {
    std::string in, want;
  };
  // A password in the user part becomes ***, a secret parameter becomes [REDACTED]. Names match
  // without regard to case (Password), "login" stays readable, and the fragment and a parameter
  // without "=" survive.
  std::vector<Case> urls{
      {"http://h:1/a?token=abc&x=1", "http://h:1/a?token=[REDACTED]&x=1"},
      {"http://u:pw@h:1/a", "http://u:***@h:1/a"},
      {"http://h:1/a?session_id=s&login=L&Password=p#f",
       "http://h:1/a?session_id=[REDACTED]&login=L&Password=[REDACTED]#f"},
      {"http://h:1/a?x&y=2", "http://h:1/a?x&y=2"},
  };
  for (const auto& c : urls) EXPECT_EQ(RedactURL(c.in), c.want);

  // Secrets are found at depth, inside arrays and nested objects. A null password stays null, and
  // a body that is not JSON, such as the PNG bytes, passes through unchanged.
  std::vector<Case> bodies{
      {R"({"session":"abc","n":1})", R"({"session":"[REDACTED]","n":1})"},
      {R"([{"user":{"token":"t","id":2}}])", R"([{"user":{"token":"[REDACTED]","id":2}}])"},
      {R"({"a": 1,  "b":[1]})", R"({"a": 1,  "b":[1]})"},  // nothing secret: bytes unchanged
      {"\x89PNG\r\n", "\x89PNG\r\n"},
      {R"({"password":null})", R"({"password":null})"},
  };
  for (const auto& c : bodies) EXPECT_EQ(RedactBody(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tools::remote::request_logger
