// trello-source through the manager's load path (the host fixture of the file plug-ins): the data source's
// stored key and token reach the plug-in, the cards land in the collection, and a refused card list fails
// the load instead of replacing the dataset's rows with none.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "manager/plugins/trello-source/trello.hpp"
#include "manager/plugins/xls-source/host/testing_host.hpp"

namespace {

namespace mi = manager::internal;
using xls_source::testing::Host;

TEST(TrelloThroughTheHost, CardsLandAndARefusedListFailsTheLoad) {
  tools::http::Engine engine;
  engine.no_route({[](tools::http::Context& c) {
    if (c.query("key") != "k-1" || c.query("token") != "t-secret-1") return c.data(401, "text/plain", "invalid key");
    c.json_text(200, R"([{"id": "c1", "name": "one"}, {"ID": "c2", "Name": "two", "due": null}])");
  }});
  tools::http::testing::TestServer ts(engine);
  ::setenv(trello_source::kApiEnv, ts.url("").c_str(), 1);  // read by the plug-in the host starts
  Host h({.plugins = {"trello-source"}});
  ASSERT_TRUE(h.ok());
  const std::vector<std::tuple<std::string, int, std::string>> columns = {
      {"ID", 0, "col_0"}, {"Name", 0, "col_2"}, {"Due", 0, "col_9"}};
  const auto id = h.dataset("trello-source", {{"id", "b1"}}, columns, {}, {{"key", "k-1"}, {"token", "t-secret-1"}});
  ASSERT_TRUE(h.start(id));
  auto d = h.ended(id);
  ASSERT_EQ(d.State, mi::models::DatasetState::Loaded) << d.ErrorMessage;
  ASSERT_TRUE(d.Local);
  EXPECT_EQ(h.collection(d.Local->CollectionName, 3),
            (std::vector<std::vector<std::string>>{{"c1", "one", "NULL"}, {"c2", "two", "NULL"}}));

  const auto revoked =
      h.dataset("trello-source", {{"id", "b1"}}, columns, {}, {{"key", "k-1"}, {"token", "t-revoked-2"}});
  // The plug-in's refusal is the load call's error: the load never starts and the text reaches the caller.
  auto st = h.start(revoked);
  ASSERT_FALSE(st);
  const std::string text = st.error().what();
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_EQ(text.find("t-revoked-2"), std::string::npos) << text;
  ::unsetenv(trello_source::kApiEnv);
}

}  // namespace
