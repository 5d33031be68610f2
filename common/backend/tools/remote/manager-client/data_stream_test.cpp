// The data answer decoded as it arrives: the parser fed in blocks of every size, and the streamed call
// against a loopback manager.
#include "common/backend/tools/remote/manager-client/data_stream.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::manager_client {
namespace {

using namespace gateway_client::testing;
using tools::http::Context;

// Writes each event as one line.
struct Recorder : DatasetDataSink {
  Status OnEntry(const std::string& key) override { return add("entry " + key); }
  Status OnRow(nlohmann::json row) override { return add("row " + row.dump()); }
  Status OnColumns(std::vector<DatasetDataResponseColumns> columns) override {
    std::string s = "columns";
    for (const auto& c : columns) s += " " + c.key + "=" + c.column.name + ":" + c.column.field_type;
    return add(s);
  }
  Status OnEntryEnd() override { return add("end"); }
  Status add(std::string e) {
    events.push_back(std::move(e));
    if (events.size() == fail_at) return platform::fail("sink full");
    return {};
  }
  std::vector<std::string> events;
  std::size_t fail_at = 0;
};

const std::string kAnswer = R"({
  "first": {"rows": [{"a": 1, "b": "x\"y"}, {"a": 2.5, "b": null, "n": {"deep": [1, {"k": true}]}}],
            "total": 2,
            "columns": [{"key": "a", "column": {"name": "A", "field_type": "number", "base_type": 2}},
                        {"key": "b", "column": {"name": "B", "field_type": "string"}}],
            "dataset": {"id": 4, "name": "d", "columns": [{"id": 1}]}},
  "second": {"columns": [{"key": "c", "column": {"name": "C", "field_type": "date"}}], "rows": [{"c": "2024"}],
             "extra": [[], {}]},
  "empty": {"rows": null, "total": 0}
})";

const std::vector<std::string> kEvents = {
    "entry first",
    R"(row {"a":1,"b":"x\"y"})",
    R"(row {"a":2.5,"b":null,"n":{"deep":[1,{"k":true}]}})",
    "columns a=A:number b=B:string",
    "end",
    "entry second",
    "columns c=C:date",
    R"(row {"c":"2024"})",
    "end",
    "entry empty",
    "end",
};

TEST(DatasetDataParser, EveryBlockSizeGivesTheSameEvents) {
  for (std::size_t block : {std::size_t(1), std::size_t(3), std::size_t(64), kAnswer.size()}) {
    Recorder r;
    DatasetDataParser p(r);
    for (std::size_t at = 0; at < kAnswer.size(); at += block) {
      ASSERT_TRUE(p.write(std::string_view(kAnswer).substr(at, block))) << block;
    }
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(r.events, kEvents) << block;
  }
}

TEST(DatasetDataParser, RefusedAnswers) {
  struct Case {
    std::string body;
    std::string error;  // the start of the text
    std::size_t fail_at = 0;
  } cases[] = {
      {R"([{"rows": []}])", "json: the answer is not an object of entries"},
      {R"({"k": 1})", "json: the answer is not an object of entries"},
      {R"({"k": {"rows": [{"a": 1}]})", "json: the answer is cut short"},
      {R"({"k": {"columns": [{"key": 3}]}})", "json: columns:"},
      {R"({"k": {"rows": [1,, 2]}})", "json: syntax error"},
      {R"({"k": {"rows": [{"a": 1}, {"a": 2}]}})", "sink full", 3},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.fail_at = c.fail_at;
    DatasetDataParser p(r);
    auto st = p.write(c.body);
    if (st) st = p.finish();
    ASSERT_FALSE(st) << c.body;
    EXPECT_TRUE(st.error().what().starts_with(c.error)) << c.body << ": " << st.error().what();
  }
}

struct Manager {
  Manager() {
    // Only the route without the final slash: the client's slashed path is redirected here.
    e.POST("/api/module/v1/dataset/data", [this](Context& c) {
      ++requests;
      auto body = nlohmann::json::parse(c.body(), nullptr, false);
      if (c.header("Module-Token") != "s3cret" || body.value("user_id", 0) != 5) return c.text(403, "who");
      if (status != 200) return c.data(status, "application/json", answer);
      c.data(200, "application/json", answer);
    });
    s = std::make_unique<tools::http::testing::TestServer>(e);
  }
  tools::http::Engine e;
  std::unique_ptr<tools::http::testing::TestServer> s;
  std::atomic<int> requests{0};
  int status = 200;
  std::string answer = kAnswer;
};

TEST(ManagerClientStream, AnswersFailuresAndAttempts) {
  DatasetDataRequest req;
  req.user_id = 5;
  struct Case {
    int status;
    std::string answer;
    std::string error;  // empty: the answer's events
    int requests;
  } cases[] = {
      {200, kAnswer, "", 1},
      {404, R"({"message": "no"})", "GetDatasetData return status code: 404 Not Found", 1},
      // An answer that has begun is never asked again (the sink holds part of it).
      {200, R"({"k": {"rows": [{"a": 1}, )", "GetDatasetData decode failed: json: the answer is cut short", 1},
  };
  for (const auto& c : cases) {
    Manager m;
    m.status = c.status;
    m.answer = c.answer;
    FakeGateway gw;
    gw.set("manager", m.s->url(""));
    auto client =
        NewManagerHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "s3cret", FastOptions());
    Recorder r;
    auto st = client->StreamDatasetData(platform::Ctx(), req, r);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().what();
      EXPECT_EQ(r.events, kEvents);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
    }
    EXPECT_EQ(m.requests.load(), c.requests) << c.error;
  }

  FakeGateway gw;
  gw.set("manager", ClosedAddress());
  auto client =
      NewManagerHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "s3cret", FastOptions());
  Recorder r;
  auto st = client->StreamDatasetData(platform::Ctx(), req, r);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().find<tools::server_errors::ServiceError>(), nullptr);
  EXPECT_EQ(st.error().find<tools::server_errors::ServiceError>()->HttpCode, 502);
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace tools::remote::manager_client
