/*
 * Checks the JSON that the data routes answer with, by calling the builders directly on hand-made
 * values, with no server running. OptionError turns one error into a record, DatasetAnswer turns a
 * map of results into one object with the same keys, and RowValueJson turns one cell into JSON.
 * Where the order of keys matters, the tests compare dumped text or a list of names, since
 * ordered_json keeps insertion order.
 */
#include "manager/backend/api/http/client-api/data/data.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::api::http::client_api::data {
namespace {

namespace se = ::tools::server_errors;
using ::tools::platform::Error;
using OJson = nlohmann::ordered_json;

TEST(DataAnswer, OptionErrorRecords) {
  // An unknown dataset: the exact record.
  auto missing = OptionError(se::ServiceError(se::kNotFound, "", "Cannot find dataset by id", 404).error());
  EXPECT_EQ(missing.dump(), R"({"code":"Datasets","httpCode":404,"title":"","message":"Cannot find dataset by id",)"
                            R"("error":"[not found] - : Cannot find dataset by id"})");

  // A ServiceError deeper in a chain keeps its code, title and message.
  auto forbidden = OptionError(se::Forbidden("dataset access forbidden").error().wrap("x MakeRules failed"));
  // wrap() put text in front of the chain, yet the message checked below is the inner one: the
  // record comes from the ServiceError found inside, not from the outermost error.
  EXPECT_EQ(forbidden["httpCode"], 403);
  EXPECT_EQ(forbidden["message"], "dataset access forbidden");

  // Anything else: 500 with its chain, the connection string's password hidden, no "error" key.
  auto open = OptionError(Error("connect to postgresql://app:s3cret@db:5432/src failed: password=s3cret refused")
                              .wrap("dataset_service service runQuery getEngine failed"));
  EXPECT_EQ(open["httpCode"], 500);
  EXPECT_EQ(open["title"], "");
  EXPECT_FALSE(open.contains("error"));
  const std::string msg = open["message"];
  // The hidden word stands twice in the input, in the URL and as a key=value pair; one search over
  // the message covers both places.
  EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  EXPECT_NE(msg.find("dataset_service service runQuery getEngine failed: connect to postgresql://app:"),
            std::string::npos)
      << msg;
}

TEST(DataAnswer, ResultShapes) {
  ds::Results results;
  ds::ReturnScheme empty;  // limit 0: no rows, a total
  empty.total = 42;
  results["a"] = empty;
  ds::ReturnScheme rows;
  rows.rows = {{{"1", "x"}, {"id", std::int64_t{7}}}};
  ds::ColumnKey k;
  k.Key = "1";
  k.BlockKey = "values";
  k.Column.Base.Id = 5;
  k.Column.Name = "name";
  k.Column.Path = "col_1";
  // Set so that the exact list of names below proves something: it has no owner key although the
  // column has an owner.
  k.Column.OwnerId = 9;
  rows.columns = {k};
  results["b"] = rows;
  ds::ReturnScheme failed;
  // Rows are set along with the error to show that the error record takes their place.
  failed.rows = rows.rows;
  failed.error =
      se::ServiceError(se::kBadRequest, "Bad request", "sort by calculation column not allowed", 400).error();
  results["c"] = failed;

  auto answer = DatasetAnswer(results);
  EXPECT_EQ(answer["a"].dump(), R"({"rows":[],"total":42})");
  EXPECT_EQ(answer["b"]["rows"].dump(), R"([{"1":"x","id":7}])");
  EXPECT_FALSE(answer["b"].contains("total"));
  EXPECT_FALSE(answer["b"].contains("dataset"));
  const auto& col = answer["b"]["columns"][0];
  EXPECT_EQ(col["key"], "1");
  EXPECT_EQ(col["block_key"], "values");
  std::vector<std::string> names;
  for (const auto& [name, v] : col["column"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "create_date", "update_date", "name", "field_type", "base_type",
                                             "path", "source_path", "has_index", "order", "formatter"}));
  EXPECT_EQ(answer["c"]["httpCode"], 400);
  EXPECT_EQ(answer["c"]["title"], "Bad request");
  EXPECT_FALSE(answer["c"].contains("rows"));
  EXPECT_EQ(DatasetAnswer({}).dump(), "{}");
}

// Seconds and nanoseconds add up: -1 s with 999999999 ns is one nanosecond before the epoch, hence
// 23:59:59.999999999. A fraction loses its trailing zeros (.5), a default TimeValue prints year 1,
// and a Datetime's text passes through with its .000 kept.
TEST(DataAnswer, DateTimesAreRfc3339InUtc) {
  namespace cc = ::cache_connector::common;
  // clang-format off
  const std::pair<cc::Value, const char*> cases[] = {
      {cc::TimeValue{1614834367, 0}, R"("2021-03-04T05:06:07Z")"},
      {cc::TimeValue{1614834367, 500000000}, R"("2021-03-04T05:06:07.5Z")"},
      {cc::TimeValue{-1, 999999999}, R"("1969-12-31T23:59:59.999999999Z")"},
      {cc::TimeValue{}, R"("0001-01-01T00:00:00Z")"},
      {cc::Value(cc::Datetime{"2021-03-04T05:06:07.000Z"}), R"("2021-03-04T05:06:07.000Z")"},
      {cc::Value(std::int64_t{7}), "7"},
      {cc::Value(nullptr), "null"},
  };
  // clang-format on
  for (const auto& [v, want] : cases) EXPECT_EQ(RowValueJson(v).dump(), want) << v.debug_string();
}

}  // namespace
}  // namespace manager::api::http::client_api::data
