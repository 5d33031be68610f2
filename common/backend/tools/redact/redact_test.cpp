#include "common/backend/tools/redact/redact.hpp"

#include <gtest/gtest.h>

using tools::redact::dsn;
using tools::redact::text_of;

TEST(Redact, EveryDsnForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://app:s3cret@127.0.0.1:5432/meta", "postgresql://app:********@127.0.0.1:5432/meta"},
      {"postgresql://app:s3cret@[::1/x", "postgresql://app:********@[::1/x"},
      {"postgresql://app:p/w?x@host/db", "postgresql://app:********@host/db"},
      {"postgres://app@host/db", "postgres://app@host/db"},
      {"postgresql://host/db?user=app&password=s3cret&sslmode=disable",
       "postgresql://host/db?user=app&password=********&sslmode=disable"},
      {"host=h password=s3cret user=u", "host=h password=******** user=u"},
      {"host=h\tpassword=s3cret\nuser=u", "host=h\tpassword=********\nuser=u"},
      {"host=h password = 's3 cr\\'et' user=u", "host=h password = ******** user=u"},
      {"host=h PASSWORD=s3cret", "host=h PASSWORD=********"},
      {"host=h sslpassword=k3y password=s3cret", "host=h sslpassword=******** password=********"},
      {"host=h password:s3cret", "host=h password:********"},
      {"Driver={FreeTDS};Server=h;Uid=sa;Pwd={se;cr}}et};Database=d",
       "Driver={FreeTDS};Server=h;Uid=sa;Pwd=********;Database=d"},
      {"Server=h;UID=sa;PWD=s3cret", "Server=h;UID=sa;PWD=********"},
      {"app:s3cret@tcp(127.0.0.1:3306)/meta?parseTime=true", "app:********@tcp(127.0.0.1:3306)/meta?parseTime=true"},
      {"app@tcp(127.0.0.1:3306)/meta", "app@tcp(127.0.0.1:3306)/meta"},
      {"/var/lib/cache.db", "/var/lib/cache.db"},
      {"host=h user=u dbname=passwords", "host=h user=u dbname=passwords"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dsn(c.in), c.out) << c.in;
}

// Error texts of a client library quote fragments of the DSN they could not read.
TEST(Redact, SecretsOfTheDsnLeaveErrorTexts) {
  EXPECT_EQ(text_of("missing \"=\" after \"password:PW\" in connection info string", "host=h password:PW"),
            "missing \"=\" after \"password:********\" in connection info string");
  EXPECT_EQ(text_of("invalid IPv6 host address in URI: \"postgresql://u:PW@[::1/x\"", "postgresql://u:PW@[::1/x"),
            "invalid IPv6 host address in URI: \"postgresql://u:********@[::1/x\"");
  // An echoed fragment of the DSN is found through the DSN, also past an unclosed quote.
  EXPECT_EQ(text_of("unterminated quoted string near 'se cret", "host=h password='se cret"),
            "unterminated quoted string near '********");
  EXPECT_EQ(text_of("no secret here", "host=h"), "no secret here");
}

// Only the secret's own places are masked: a short secret leaves its letters elsewhere in the text alone.
TEST(Redact, ShortSecretsMaskOnlyTheirOwnPlaces) {
  struct Case {
    const char* text;
    const char* dsn;
    const char* out;
  } cases[] = {
      {R"(connection to server at "db.example" (10.0.0.1), port 5432 failed: FATAL:  password authentication)"
       R"( failed for user "xavier")",
       "host=db.example user=xavier password=x",
       R"(connection to server at "db.example" (10.0.0.1), port 5432 failed: FATAL:  password authentication)"
       R"( failed for user "xavier")"},
      {R"(missing "=" after "x" in connection info string)", "host=h user=xavier password=x",
       R"(missing "=" after "********" in connection info string)"},
      {"could not connect to x.example with password=x", "host=x.example password=x",
       "could not connect to x.example with password=********"},
      {R"(invalid URI query parameter: "password=a")", "postgresql://h/db?password=a",
       R"(invalid URI query parameter: "password=********")"},
      {R"(unexpected spaces found in "postgresql://app:s s@h/db", use percent-encoded spaces (%20) instead)",
       "postgresql://app:s s@h/db",
       R"(unexpected spaces found in "postgresql://app:********@h/db", use percent-encoded spaces (%20) instead)"},
      {"[FreeTDS][SQL Server]Login failed for user 'sa'.", "Server=h;Uid=sa;Pwd=a",
       "[FreeTDS][SQL Server]Login failed for user 'sa'."},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.text, c.dsn), c.out) << c.text;
}
