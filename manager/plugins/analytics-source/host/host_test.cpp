// analytics-source through the manager's load path: the plug-in started by the host, its rows stored in the
// SQLite cache store (the fixture of xls-source's host tests).

#include <gtest/gtest.h>

#include "manager/plugins/analytics-source/analytics_fake.hpp"
#include "manager/plugins/xls-source/host/testing_host.hpp"

namespace {

namespace mi = manager::internal;
using analytics_source::testing::AnalyticsFake;
using nlohmann::json;
using xls_source::testing::Host;

void scenario(AnalyticsFake& fake, int rows) {
  auto l = fake.lock();
  auto& s = fake.script();
  s.left_dims = {"reg"};
  s.header = {"Region", "Sum"};
  s.metadata_modules =
      json::array({json{{"used_dimensions", json::array({json{{"id", "reg"}, {"name", "Region"}, {"type", 5}}})},
                        {"used_measures", json::array({json{{"id", "sum"}, {"name", "Sum"}, {"type", 4}}})}}});
  for (int i = 0; i < rows; ++i)
    s.rows.push_back({i % 10 == 0 ? json("r" + std::to_string(i / 10)) : json(nullptr), i});
}

std::uint64_t dataset(Host& h, const AnalyticsFake& fake) {
  return h.dataset("analytics-source", {{"id", "scn"}, {"expand_dims", "false"}},
                   {{"Region", 0, "reg"}, {"Sum", 1, "sum"}}, {"string", "double"},
                   {{"address", fake.address()}, {"login", "analyst"}, {"password", "pass"}});
}

// The run takes longer than the manager gives a call: LoadData has answered long before, and the load completes.
TEST(AnalyticsThroughTheHost, RunBeyondTheCallLimitCompletes) {
  Host h({.plugins = {"analytics-source"}, .call_timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(h.ok());
  AnalyticsFake fake;
  scenario(fake, 1500);
  {
    auto l = fake.lock();
    // Two polls of the run in progress: about two seconds.
    fake.script().statuses = {json{{"status", 1}}, json{{"status", 2}}, json{{"status", 3}}};
  }
  const auto id = dataset(h, fake);
  ASSERT_TRUE(h.start(id));
  auto d = h.ended(id);
  ASSERT_EQ(d.State, mi::models::DatasetState::Loaded) << d.ErrorMessage;
  ASSERT_TRUE(d.Local);
  auto rows = h.collection(d.Local->CollectionName, 2);
  ASSERT_EQ(rows.size(), 1500u);
  EXPECT_EQ(rows[1001], (std::vector<std::string>{"r100", "1001.0"}));  // filled across the page boundary
  EXPECT_TRUE(source_plugins::testing::eventually([&] { return fake.logouts.load() == fake.logins.load(); }));
}

// A first page that fails ends the load at once with its reason, not at the manager's idle bound.
TEST(AnalyticsThroughTheHost, FailedFirstPageFailsTheLoad) {
  Host h({.plugins = {"analytics-source"}});
  ASSERT_TRUE(h.ok());
  AnalyticsFake fake;
  scenario(fake, 10);
  {
    auto l = fake.lock();
    fake.script().fail_page_from = 0;
  }
  const auto id = dataset(h, fake);
  ASSERT_TRUE(h.start(id));
  auto d = h.ended(id, 1000);
  EXPECT_EQ(d.State, mi::models::DatasetState::Error);
  EXPECT_NE(d.ErrorMessage.find("StatusCode: 500"), std::string::npos) << d.ErrorMessage;
}

}  // namespace
