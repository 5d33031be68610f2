/*
 * Pins down how the three column types read and write JSON and database values, including what
 * happens on null, wrong kinds and bad text. The first tests work on values in memory, with exact
 * error texts where callers can see them. The last one writes two rows through real Postgres and
 * SQLite connections, one filled and one mostly empty, and reads them back. Many checks reuse a
 * variable after a failed read, relying on the rule that a failure changes nothing.
 */
#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/types/json.hpp"
#include "common/backend/tools/types/raw_json.hpp"
#include "common/backend/tools/types/utc_time.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace tools::types;
using namespace std::chrono;
namespace db = tools::db;

TEST(UTCTime, JsonWriteIsUtcWithTrimmedFraction) {
  // 12:00 at UTC+3 is 09:00Z.
  auto t = UTCTime::parse_rfc3339("2024-05-06T12:00:00+03:00");
  ASSERT_TRUE(t) << t.error().what();
  // The offset is remembered even though both writes below come out in UTC.
  EXPECT_EQ(t->offset_seconds(), 3 * 3600);
  EXPECT_EQ(t->marshal_json().value(), "\"2024-05-06T09:00:00Z\"");
  EXPECT_EQ(nlohmann::json(*t).dump(), "\"2024-05-06T09:00:00Z\"");
  struct Case {
    const char* in;
    const char* out;
  };
  // Trailing zeros go, so .120000000 becomes .12. An offset of -00:30 is subtracted, which moves
  // 09:00 forward to 09:30Z. The last two rows are the ends of the writable year range.
  const Case cases[] = {
      {"2024-05-06T09:00:00.5Z", "2024-05-06T09:00:00.5Z"},
      {"2024-05-06T09:00:00.120000000Z", "2024-05-06T09:00:00.12Z"},
      {"2024-05-06T09:00:00.000000001-00:30", "2024-05-06T09:30:00.000000001Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto p = UTCTime::parse_rfc3339(c.in);
    // ASSERT ends the test here, before p is dereferenced without a value.
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->format_rfc3339().value(), c.out) << c.in;
  }
  EXPECT_EQ(UTCTime().format_rfc3339().value(), "0001-01-01T00:00:00Z");
  // Years outside 0..9999 are refused as the ordinary time writer does.
  auto far = UTCTime::from_unix(253402300800);  // 10000-01-01
  EXPECT_EQ(far.marshal_json().error().what(), "Time.MarshalJSON: year outside of range [0,9999]");
  // The exception comes from the conversion to json, before dump runs.
  EXPECT_THROW(nlohmann::json(far).dump(), nlohmann::json::exception);
  // In order: a space for the T, no zone, a day February lacks, a two-digit year, a one-digit
  // offset hour, text after the zone.
  for (const char* bad : {"2024-05-06 09:00:00Z", "2024-05-06T09:00:00", "2024-02-30T00:00:00Z", "24-05-06T09:00:00Z",
                          "2024-05-06T09:00:00+3:00", "2024-05-06T09:00:00Zjunk"})
    EXPECT_FALSE(UTCTime::parse_rfc3339(bad)) << bad;
}

TEST(UTCTime, JsonReadKeepsTheZoneAndNullChangesNothing) {
  UTCTime t = UTCTime::from_unix(100);
  ASSERT_TRUE(t.unmarshal_json("null"));
  EXPECT_EQ(t, UTCTime::from_unix(100));
  EXPECT_FALSE(t.unmarshal_json("12"));
  auto j = nlohmann::json::parse(R"({"at":"2020-01-01T10:00:00+02:00"})");
  UTCTime at = j.at("at").get<UTCTime>();
  EXPECT_EQ(at.offset_seconds(), 7200);
  // 10:00 at +02:00 is 08:00Z. Equality ignores the offset, which is why the line above checks it
  // separately.
  EXPECT_EQ(at, UTCTime(sys_days(2020y / 1 / 1) + hours(8)));
  EXPECT_THROW(nlohmann::json(5).get<UTCTime>(), nlohmann::json::exception);
}

TEST(UTCTime, DatabaseReadTable) {
  // A start value that differs from what the converting rows expect, so "unchanged" can be told
  // from "set".
  UTCTime before = UTCTime::from_unix(1234);
  struct Case {
    db::Value in;
    UTCTime want;
  };
  // 09:00 UTC, the same instant as the 12:00+03:00 text parsed further down.
  db::Time plus3 = sys_days(2024y / 1 / 1) + hours(9);
  const Case cases[] = {
      {db::Value(0), UTCTime::from_unix(0)},  // 1970-01-01 00:00:00 UTC
      {db::Value(int64_t(86400)), UTCTime::from_unix(86400)},
      {db::Value(plus3), UTCTime(plus3)},
      {db::Value("2024-01-01T09:00:00Z"), before},  // text: unchanged, no error
      {db::Value(), before},                        // NULL: unchanged, no error
      {db::Value(1.5), before},
  };
  for (const auto& c : cases) {
    UTCTime t = before;
    EXPECT_TRUE(t.from_db(c.in)) << c.in.to_text();
    EXPECT_EQ(t, c.want) << c.in.to_text();
    EXPECT_EQ(t.offset_seconds(), 0);
  }
  EXPECT_EQ(UTCTime::from_unix(0).format_rfc3339().value(), "1970-01-01T00:00:00Z");
  auto v = UTCTime::parse_rfc3339("2024-01-01T12:00:00+03:00")->to_db();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, db::Value(plus3)) << "written in UTC";
  EXPECT_EQ(UTCTime().to_db().value(), db::Value("0001-01-01T00:00:00Z")) << "outside the nanosecond range: text";
}

TEST(RawJSON, JsonAndDatabaseForms) {
  RawJSON r;
  ASSERT_TRUE(r.from_db(db::Value("{\"a\":1}")));
  EXPECT_EQ(r.marshal_json(), "{\"a\":1}");
  ASSERT_TRUE(r.from_db(db::Value::bytes("[1, 2 ,3]")));
  // The inner spaces show that the text is stored as received and not dumped again from the parsed
  // value.
  EXPECT_EQ(r.marshal_json(), "[1, 2 ,3]") << "bytes kept exactly";

  RawJSON bad;
  auto e = bad.from_db(db::Value("{a}"));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().what().find("parse error"), std::string::npos) << e.error().what();
  // The failed read stored nothing, so the same variable can serve the next two failures.
  EXPECT_TRUE(bad.is_absent());
  auto nul = bad.from_db(db::Value());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().what(), "Failed to unmarshal RawJSON value:<nil>");
  EXPECT_EQ(bad.from_db(db::Value(7)).error().what(), "Failed to unmarshal RawJSON value:7");

  // Zero bytes are not a JSON value, so a json column could not take them as text.
  EXPECT_TRUE(RawJSON("").to_db().is_null()) << "empty is stored as NULL";
  EXPECT_TRUE(RawJSON().to_db().is_null());
  EXPECT_EQ(RawJSON("{\"x\":true}").to_db(), db::Value("{\"x\":true}"));
  EXPECT_EQ(RawJSON().marshal_json(), "null") << "absent is sent as null";
  nlohmann::json wrapped = {{"raw", RawJSON()}};
  EXPECT_EQ(wrapped.dump(), "{\"raw\":null}");

  RawJSON n;
  ASSERT_TRUE(n.unmarshal_json("null"));
  EXPECT_EQ(n.bytes(), std::optional<std::string>("null")) << "null kept as its four bytes";
  // Two values in one text are refused, though each alone would be valid.
  EXPECT_FALSE(n.unmarshal_json("{} {}"));
  auto j = nlohmann::json::parse(R"({"p":{"b":[1,2]}})");
  EXPECT_EQ(j.at("p").get<RawJSON>().marshal_json(), R"({"b":[1,2]})");
}

TEST(JSONField, DatabaseForms) {
  JSON m;
  ASSERT_TRUE(m.from_db(db::Value::bytes(R"({"k":[1,"two",null],"n":{"x":1.5}})")));
  ASSERT_NE(m.find("k"), nullptr);
  EXPECT_EQ((*m.find("n"))["x"], 1.5);
  // The exact match relies on the input being compact with its keys already in sorted order, since
  // nlohmann::json keeps object keys sorted and dump adds no spaces.
  EXPECT_EQ(m.to_db(), db::Value(R"({"k":[1,"two",null],"n":{"x":1.5}})"));
  EXPECT_EQ(JSON().to_db(), db::Value("null")) << "absent map writes null";
  EXPECT_EQ(m.from_db(db::Value(3)).error().what(), "failed to unmarshal JSON field");
  EXPECT_EQ(m.from_db(db::Value()).error().what(), "failed to unmarshal JSON field");
  EXPECT_FALSE(m.from_db(db::Value::bytes("[1]"))) << "not an object";
  EXPECT_FALSE(m.from_db(db::Value::bytes("{")));
  // After four failed reads m still holds the first object, so is_absent below shows that the text
  // null really replaced it.
  ASSERT_TRUE(m.from_db(db::Value::bytes("null")));
  EXPECT_TRUE(m.is_absent());
}

TEST(TypesInDatabases, RoundTripThroughPostgresAndSqlite) {
  tools::testing::PgDatabase pg;
  tools::testing::SqliteFile lite;
  // Declared after pg and lite, so the connections are destroyed before the databases they came
  // from.
  std::vector<std::unique_ptr<db::Conn>> conns;
  conns.push_back(pg.connect());
  conns.push_back(lite.connect());
  for (auto& c : conns) {
    std::string tstype = c->dialect() == db::Dialect::Postgres ? "timestamptz" : "DATETIME";
    std::string jtype = c->dialect() == db::Dialect::Postgres ? "jsonb" : "TEXT";
    ASSERT_TRUE(c->exec_script(::tools::testing::test_ctx(), "CREATE TABLE m (id integer PRIMARY KEY, create_date " +
                                                                 tstype + ", raw " + jtype + ", doc " + jtype + ")"));
    // Six fraction digits, because a Postgres timestamptz keeps microseconds and a finer value
    // would not come back equal.
    UTCTime at = *UTCTime::parse_rfc3339("2024-06-01T15:30:00.123456+02:00");
    JSON doc(nlohmann::json{{"a", 1}});
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO m VALUES (?, ?, ?, ?)",
                        {1, at.to_db().value(), RawJSON("{\"x\": [1]}").to_db(), doc.to_db()}));
    // The row of missing values: the date and the empty RawJSON go in as NULL, while the absent
    // JSON goes in as the text null.
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "INSERT INTO m VALUES (?, ?, ?, ?)",
                        {2, db::Value(), RawJSON("").to_db(), JSON().to_db()}));
    // The order by id fixes rows[0] as the filled row and rows[1] as the empty one.
    auto rs = c->query(::tools::testing::test_ctx(), "SELECT create_date, raw, doc FROM m ORDER BY id");
    ASSERT_TRUE(rs) << rs.error().what();
    UTCTime got;
    ASSERT_TRUE(got.from_db(rs->rows[0][0]));
    EXPECT_EQ(got, at);
    EXPECT_EQ(got.format_rfc3339().value(), "2024-06-01T13:30:00.123456Z");
    RawJSON raw;
    ASSERT_TRUE(raw.from_db(rs->rows[0][1]));
    // Compared as parsed values, because jsonb does not keep the original spacing.
    EXPECT_EQ(nlohmann::json::parse(raw.view()), nlohmann::json::parse("{\"x\":[1]}"));
    JSON back;
    ASSERT_TRUE(back.from_db(rs->rows[0][2]));
    EXPECT_EQ(back, doc);
    EXPECT_TRUE(rs->rows[1][1].is_null()) << "an empty RawJSON is stored as NULL";
    // What RawJSON writes as NULL it refuses to read back, so a reader of a nullable column has to
    // test for NULL first.
    EXPECT_FALSE(raw.from_db(rs->rows[1][1]));
    UTCTime keep = UTCTime::from_unix(5);
    ASSERT_TRUE(keep.from_db(rs->rows[1][0]));
    EXPECT_EQ(keep, UTCTime::from_unix(5));
  }
}
