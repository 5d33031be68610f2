/*
 * Pins the text of encoded commands, the way answers decode or fail, the fallbacks of the code
 * lookup and the sender's three status codes. The sender test starts a local server; the others
 * work on literal JSON.
 */
#include "manager/plugins/analytics-source/protocol.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/http/test_server.hpp"

namespace analytics_source {
namespace {

TEST(AnalyticsProtocol, CommandsAreFlatAndSorted) {
  EXPECT_EQ(EncodeCommand({12, 34}, Empty{}).dump(), R"({"error":null,"kst_type_code":12,"state":34})");
  // The record's members and the fixed ones are sorted together, so error lands between two
  // members of the record.
  EXPECT_EQ(EncodeCommand({1, 2}, PlayScenarioRequestCommand{"s", "rt", -1, true}).dump(),
            R"({"clear_workspace":true,"error":null,"kst_type_code":1,"play_to_position":-1,"runtime_id":"rt",)"
            R"("script_id":"s","state":2})");
  // The envelope keeps session, state, queries in that order while the command inside it is
  // sorted.
  EXPECT_EQ(NewRequestDTO("sess", "m", Codes{5, 6}, BaseLayerRequestCommand{"L"}),
            R"({"session":"sess","state":0,"queries":[{"uuid":"m","command":{"error":null,"kst_type_code":5,)"
            R"("layer_id":"L","state":6}}]})");
}

TEST(AnalyticsProtocol, AnswersReadErrorAndMembers) {
  auto answer = nlohmann::json::parse(
      R"({"state":0,"queries":[{"uuid":"x","command":{"kst_type_code":7,"state":8,"error":{"code":3,"message":"no"},)"
      R"("manager_uuid":"m","session_id":"s","version":"5.7.1","other":[1]}}]})");
  auto c = FirstCommand<AuthData>(answer);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->kst_type_code, 7);
  ASSERT_TRUE(c->error);
  EXPECT_EQ(c->error->code, 3);
  // AuthData lists an error member too, so the one error object lands both in c->error and in
  // c->data.error.
  EXPECT_EQ(c->data.error.message, "no");
  EXPECT_EQ(c->data.manager_uuid, "m");
  EXPECT_EQ(c->data.version, "5.7.1");

  auto none = FirstCommand<AuthData>(nlohmann::json::parse(R"({"state":0,"queries":[]})"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<Abort>());
  // The query exists here but its version is a number, so decoding fails with an ordinary error
  // rather than an Abort.
  auto wrong = FirstCommand<AuthData>(nlohmann::json::parse(R"({"queries":[{"command":{"version":5}}]})"));
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().is<Abort>());
}

TEST(AnalyticsProtocol, CodeTable) {
  ServerCodes codes = nlohmann::json::parse(
                          R"({"manager":{"id":1,"command":{"user":{"id":44,"state":{"logout":9}}}},"other":{"id":2}})")
                          .get<ServerCodes>();
  EXPECT_EQ(ParseServerCodes(codes, "manager", "user", "logout").command, 44);
  EXPECT_EQ(ParseServerCodes(codes, "manager", "user", "logout").state, 9);
  // Misses at the module, the command and the state in turn; only the last has found its command,
  // so it alone keeps 44.
  for (auto [m, c, s] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"olap", "view", "get"}, {"manager", "nope", "logout"}, {"manager", "user", "nope"}}) {
    auto got = ParseServerCodes(codes, m, c, s);
    EXPECT_EQ(got.command, m == "manager" && c == "user" ? 44 : 0);
    EXPECT_EQ(got.state, 0);
  }
}

TEST(AnalyticsProtocol, SenderStatusCodes) {
  tools::http::Engine e;
  // This body is valid JSON, so the null body checked below shows that a 500 answer is not parsed.
  e.POST("/500", [](tools::http::Context& c) { c.text(500, R"({"queries":[]})"); });
  e.POST("/text", [](tools::http::Context& c) { c.text(200, "<html>"); });
  e.POST("/ok", [](tools::http::Context& c) { c.text(200, R"({"queries":[]})"); });
  tools::http::testing::TestServer s(e);
  tools::http_client::Client http;
  HttpSender sender(http);
  auto r500 = sender.Post(Ctx(), s.url("/500"), "{}");
  EXPECT_EQ(r500.status.StatusCode, 2);
  EXPECT_EQ(r500.error().what(), "StatusCode: 500");
  EXPECT_TRUE(r500.body.is_null());
  EXPECT_EQ(sender.Post(Ctx(), s.url("/text"), "{}").status.StatusCode, 1);
  // Nothing is expected to listen on port 1, so the request fails to connect and gives the same
  // code as an answer that is not JSON.
  EXPECT_EQ(sender.Post(Ctx(), "http://127.0.0.1:1/", "{}").status.StatusCode, 1);
  auto ok = sender.Post(Ctx(), s.url("/ok"), "{}");
  EXPECT_EQ(ok.status.StatusCode, 0);
  EXPECT_TRUE(ok.body.contains("queries"));
}

}  // namespace
}  // namespace analytics_source
