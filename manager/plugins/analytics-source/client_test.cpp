// The client and the load's task in this process, against the fake server.
#include "manager/plugins/analytics-source/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "manager/plugins/analytics-source/analytics_fake.hpp"
#include "manager/plugins/analytics-source/handlers.hpp"
#include "manager/plugins/analytics-source/reader.hpp"

namespace analytics_source {
namespace {

using nlohmann::json;
using testing::AnalyticsFake;

std::vector<service::FieldValue> account(const AnalyticsFake& f) {
  return {{"address", f.address(), {}}, {"login", "analyst", {}}, {"password", "pass", {}}};
}

KestrovaneHandlers::Options fast() {
  KestrovaneHandlers::Options o;
  o.client.poll_pause = std::chrono::milliseconds(5);
  return o;
}

json status(int s, std::vector<std::string> errors = {}) {
  json e = json::array();
  for (auto& t : errors) e.push_back({{"position", 1}, {"action_name", "a"}, {"error", t}});
  return {{"status", s}, {"errors", e}};
}
json progress(int code, std::string message = "") { return {{"code", code}, {"message", message}}; }

TEST(AnalyticsClient, Runs56) {
  struct Case {
    std::string name;
    std::function<void(AnalyticsFake::Script&)> set;
    std::string error;  // empty: the run gives the multisphere
    int polls;
  };
  const std::vector<Case> cases = {
      {"206 twice then 207",
       [](auto& s) {
         s.progress = {progress(206), progress(206), progress(207)};
       },
       "", 3},
      {"empty layer", [](auto& s) { s.run_layer_empty = true; }, texts::kScenarioNotFound, 0},
      {"no new layer", [](auto& s) { s.new_layer = false; }, texts::kNoMultisphere, 1},
      {"modules of other types",
       [](auto& s) {
         s.module_types = {300, 400};
       },
       texts::kNoMultisphere, 1},
      {"stopped", [](auto& s) { s.progress = {progress(208)}; }, texts::kRunStopped, 1},
      {"no code", [](auto& s) { s.progress = {progress(-1)}; }, texts::kNoProgressCode, 1},
      {"other code", [](auto& s) { s.progress = {progress(500, "broken")}; }, "broken", 1},
  };
  for (const auto& c : cases) {
    AnalyticsFake fake;
    {
      auto l = fake.lock();
      fake.script().version = "5.6.3";
      c.set(fake.script());
    }
    KestrovaneHandlers h(fast());
    auto client = h.auth(Ctx(), account(fake));
    ASSERT_TRUE(client) << client.error().what();
    ASSERT_EQ((*client)->version(), ServerVersion::v56);
    auto got = (*client)->RunScenario(Ctx(), Ctx(), "scn");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().what();
      EXPECT_EQ(*got, AnalyticsFake::kModule);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().what(), c.error) << c.name;
    }
    auto asked = fake.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "manager/script/run_progress"), c.polls) << c.name;
  }
}

TEST(AnalyticsClient, Runs57) {
  struct Case {
    std::string name;
    std::function<void(AnalyticsFake::Script&)> set;
    std::string error;
    int polls;
  };
  const std::vector<Case> cases = {
      {"1, 2 then 3",
       [](auto& s) {
         s.statuses = {status(1), status(2), status(3)};
       },
       "", 3},
      {"one error", [](auto& s) { s.statuses = {status(3, {"x"})}; }, "Ошибка загрузки сценария: \nx\n", 1},
      {"two errors",
       [](auto& s) {
         s.statuses = {status(3, {"x", "y"})};
       },
       "Ошибки загрузки сценария: \nx\ny\n", 1},
      {"status 7", [](auto& s) { s.statuses = {status(7)}; }, texts::kUnknownRunError, 1},
      {"status 7 with error", [](auto& s) { s.statuses = {status(7, {"z"})}; }, "Ошибка загрузки сценария: \nz\n", 1},
      {"paused", [](auto& s) { s.statuses = {status(5)}; }, texts::kRunInterrupted, 1},
      {"no status", [](auto& s) { s.statuses = {status(-1)}; }, texts::kNoProgressCode, 1},
      {"description error",
       [](auto& s) {
         s.description_error = {{"code", 4}, {"message", "нет сценария"}};
       },
       "нет сценария", 0},
      {"no multisphere", [](auto& s) { s.module_types = {1}; }, texts::kNoMultisphere, 1},
  };
  for (const auto& c : cases) {
    AnalyticsFake fake;
    {
      auto l = fake.lock();
      c.set(fake.script());
    }
    KestrovaneHandlers h(fast());
    auto client = h.auth(Ctx(), account(fake));
    ASSERT_TRUE(client) << client.error().what();
    ASSERT_EQ((*client)->version(), ServerVersion::v57);
    auto got = (*client)->RunScenario(Ctx(), Ctx(), "scn");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().what();
      EXPECT_EQ(*got, AnalyticsFake::kModule);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().what(), c.error) << c.name;
    }
    auto asked = fake.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "manager/scripts/get_script_status"), c.polls) << c.name;
  }

  // steps_count 0 plays to position -1; a passed deadline fails the next poll, not the run.
  AnalyticsFake fake;
  {
    auto l = fake.lock();
    fake.script().steps_count = 0;
    fake.script().statuses = {status(1)};
  }
  KestrovaneHandlers h(fast());
  auto client = h.auth(Ctx(), account(fake));
  ASSERT_TRUE(client);
  auto got = (*client)->RunScenario(Ctx(), Ctx().with_timeout(std::chrono::milliseconds(50)), "scn");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "context deadline exceeded");
  auto played = fake.commands_named("manager/scripts/play_to_position");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0]["play_to_position"], -1);
  EXPECT_EQ(played[0]["runtime_id"], "layer-new");
  EXPECT_EQ(played[0]["clear_workspace"], true);
  EXPECT_GE(fake.commands_named("manager/scripts/get_script_status").size(), 1u);
}

TEST(AnalyticsClient, ReshapesAndPages) {
  AnalyticsFake fake;
  {
    auto l = fake.lock();
    fake.script().left_dims = {"c"};
    fake.script().top_dims = {"a", "b"};
  }
  KestrovaneHandlers h(fast());
  auto client = h.auth(Ctx(), account(fake));
  ASSERT_TRUE(client);
  auto meta = (*client)->ExecuteGetCommand(Ctx(), AnalyticsFake::kModule, "get", 0, 0, 1, 1);
  ASSERT_TRUE(meta) << meta.error().what();
  ASSERT_TRUE((*client)->MoveUpDimsToLeft(Ctx(), AnalyticsFake::kModule, *meta));
  EXPECT_EQ(meta->left_dims, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(meta->top_dims.empty());
  auto moves = fake.commands_named("olap/dimension/move");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0]["id"], "b");
  EXPECT_EQ(moves[1]["id"], "a");

  ASSERT_TRUE((*client)->ExpandAllLeftDims(Ctx(), AnalyticsFake::kModule, 3));
  ASSERT_TRUE((*client)->ExpandAllLeftDims(Ctx(), AnalyticsFake::kModule, 1));
  auto folds = fake.folds();
  ASSERT_EQ(folds.size(), 1u);  // the request of no queries reaches no command
  ASSERT_EQ(folds[0].size(), 2u);
  EXPECT_EQ(folds[0][0]["level"], 0);
  EXPECT_EQ(folds[0][1]["level"], 1);
  EXPECT_EQ(folds[0][1]["position"], 1);

  EXPECT_EQ((*client)->GetNumRow(1000), 1000);

  // The grid's own columns: left dimensions (one unknown to the list), then the visible measures.
  {
    auto l = fake.lock();
    auto& s = fake.script();
    s.top_dims = {"d"};
    s.dimensions = json::array({json{{"id", "a"}, {"name", "Region"}, {"olap_type", 5}, {"position", 1}},
                                json{{"id", "b"}, {"name", "Year"}, {"olap_type", 9}, {"position", 1}},
                                json{{"id", "c"}, {"name", "Elsewhere"}, {"olap_type", 6}, {"position", 2}},
                                json{{"id", "d"}, {"name", "Day"}, {"olap_type", 8}, {"position", 1}}});
    s.facts = json::array({json{{"id", "f1"}, {"name", "Region"}, {"visible", true}},
                           json{{"id", "f2"}, {"name", "Hidden"}, {"visible", false}},
                           json{{"id", "f3"}, {"name", "Sum"}, {"visible", true}}});
  }
  auto cols = (*client)->GetZevavododurColumns(Ctx(), AnalyticsFake::kModule);
  ASSERT_TRUE(cols) << cols.error().what();
  using cache_connector::common::ColumnType;
  EXPECT_EQ(*cols, (std::vector<service::ColumnInfo>{{"Day", "0", "date", ColumnType::DateTime},
                                                     {"Region (dim)", "1", "string", ColumnType::Text},
                                                     {"Year", "2", "uint64", ColumnType::Number},
                                                     {"", "3", "uint64", ColumnType::Number},
                                                     {"Region (fact)", "4", "double", ColumnType::Number},
                                                     {"Sum", "5", "double", ColumnType::Number}}));
  {
    auto l = fake.lock();
    fake.script().dimensions[0]["olap_type"] = 40;
  }
  auto unknown = (*client)->GetZevavododurColumns(Ctx(), AnalyticsFake::kModule);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "Неизвестный тип данных с идентификатором 40!");
  (*client)->CloseConnection(Ctx());
  EXPECT_EQ(fake.logouts.load(), 1);
}

// A server without "olap" in its code table still logs in; its olap commands carry code 0 and state 0.
TEST(AnalyticsClient, TableWithoutOlap) {
  AnalyticsFake fake;
  {
    auto l = fake.lock();
    fake.script().with_olap = false;
  }
  KestrovaneHandlers h(fast());
  auto client = h.auth(Ctx(), account(fake));
  ASSERT_TRUE(client) << client.error().what();
  (void)(*client)->ExecuteGetCommand(Ctx(), AnalyticsFake::kModule, "get_2", 0, 0, 1, 1);
  auto sent = fake.commands_named("olap/0/0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kst_type_code"], 0);
  EXPECT_EQ(sent[0]["state"], 0);
}

TEST(AnalyticsReader, DenseRowsAndDates) {
  std::vector<Cells> rows = {{"North", 2023, 5}, {nullptr, 2024, 7}, {"South", "", 3}, {"", "", 4}};
  Densify(rows, nullptr, {}, DatePattern());
  EXPECT_EQ(rows, (std::vector<Cells>{{"North", 2023, 5}, {"North", 2024, 7}, {"South", "", 3}, {"South", "", 4}}));
  // Against the previous page's last row.
  Cells above = {"East", "Q1", 1};
  std::vector<Cells> next = {{nullptr, nullptr, 2}, {nullptr, "Q2", 3}};
  Densify(next, &above, {}, DatePattern());
  EXPECT_EQ(next, (std::vector<Cells>{{"East", "Q1", 2}, {"East", "Q2", 3}}));

  const DatePattern p("%d.%m.%Y %H:%M:%S");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"25.12.2023", "2023-12-25 00:00:00"},
                                                                         {"25.12.2023 10:00:00", "25.12.2023 10:00:00"},
                                                                         {"31.02.2023", "31.02.2023"},
                                                                         {"29.02.2024", "2024-02-29 00:00:00"},
                                                                         {"5.12.2023", "5.12.2023"}})
    EXPECT_EQ(FormatDatetime(p, in), out) << in;
  const DatePattern names("%a, %d %b %y");
  EXPECT_EQ(FormatDatetime(names, "Mon,"), "0000-01-01 00:00:00");  // the pattern before its blank reads it
  EXPECT_EQ(DatePattern("%A, %d").read("Monday"), std::nullopt);
  EXPECT_EQ(DatePattern("%A,%d.%m.%Y").read("friday,05.01.2024"), "2024-01-05 00:00:00");
  EXPECT_EQ(DatePattern("%B/%d/%Y").read("march/05/2024"), "2024-03-05 00:00:00");
  EXPECT_EQ(DatePattern("%b-%y|%I").read("Dec-99|12"), "1999-12-01 12:00:00");
  EXPECT_EQ(DatePattern("%b-%y").read("Dec-05"), "2005-12-01 00:00:00");

  // Date positions are reformatted after filling; the row's filling stops where its left neighbour changed.
  std::vector<Cells> dated = {{"A", "25.12.2023", 1}, {nullptr, nullptr, 2}};
  Densify(dated, nullptr, {1}, p);
  EXPECT_EQ(dated, (std::vector<Cells>{{"A", "2023-12-25 00:00:00", 1}, {"A", "2023-12-25 00:00:00", 2}}));
}

// A grid of n rows: region changes every 7 rows (written on the first row of its group only), a date column and
// a measure, paged by the fake.
void grid(AnalyticsFake& fake, int n, const std::string& version = "5.7.1") {
  auto l = fake.lock();
  auto& s = fake.script();
  s.version = version;
  s.left_dims = {"reg", "day"};
  s.header = {"Region", "Day", "Sum", "Hidden"};
  s.metadata_modules =
      json::array({json{{"used_dimensions", json::array({json{{"id", "reg"}, {"name", "Region"}, {"type", 5}},
                                                         json{{"id", "day"}, {"name", "Day"}, {"type", 6}}})},
                        {"used_measures", json::array({json{{"id", "sum"}, {"name", "Sum"}, {"type", 4}}})}}});
  s.rows.clear();
  for (int i = 0; i < n; ++i)
    s.rows.push_back({i % 7 == 0 ? json("r" + std::to_string(i / 7)) : json(nullptr),
                      fmt::format("{:02}.01.2024", i % 28 + 1), i, "x"});
}

struct Load {
  std::vector<source_plugins::Chunk> run(AnalyticsFake& fake, int64_t limit, std::vector<service::ColumnInfo> cols,
                                         int stop_after = 0, bool expand = false) {
    KestrovaneHandlers h(fast());
    auto client = h.auth(Ctx(), account(fake));
    EXPECT_TRUE(client) << client.error().what();
    if (!client) return {};
    auto reader = std::make_shared<ScenarioLoad>(std::move(*client), ScenarioLoadRequest{"scn", expand, cols, limit});
    fail_after = stop_after;
    EXPECT_TRUE(runner.Start(reader, {}, [reader] { reader->Close(); }));
    runner.wait_idle();
    std::lock_guard l(mu);
    return chunks;
  }
  std::mutex mu;
  std::vector<source_plugins::Chunk> chunks;
  int fail_after = 0;
  std::atomic<int> chunks_pushed{0};
  source_plugins::LoadRunner runner{
      {.name = "analytics-test", .push = [this](const auto&, source_plugins::Chunk c) -> Result<bool> {
         if (fail_after > 0 && chunks_pushed++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
         std::lock_guard l(mu);
         chunks.push_back(std::move(c));
         if (fail_after > 0 && static_cast<int>(chunks.size()) == fail_after)
           return tools::platform::fail("broken pipe");
         return chunks.back().Complete;
       }}};
};

const std::vector<service::ColumnInfo> kGridColumns = {
    {"Region", "reg", "string", {}}, {"Day", "day", "date", {}}, {"Sum", "sum", "double", {}}};

TEST(AnalyticsReader, PagesAndChunks) {
  struct Case {
    int rows;
    int64_t limit;
    std::string version;
    std::vector<std::size_t> chunks;  // the last one complete
    std::vector<int64_t> pages;       // from_row of each data page
  };
  for (const auto& c : std::vector<Case>{{0, 1000, "5.7.1", {0}, {0}},
                                         {0, 1000, "5.6.0", {0}, {0}},
                                         {1000, 1000, "5.6.0", {1000, 0}, {0}},
                                         {2500, 1000, "5.7.1", {1000, 1000, 500}, {0, 1000, 2000}},
                                         {2500, 1000, "5.6.0", {1000, 1000, 500}, {0, 1000, 2000}},
                                         {1000, 1000, "5.7.1", {1000, 0}, {0}},
                                         {23, 0, "5.7.1", {23}, {0}},
                                         {23, 5, "5.6.0", {5, 5, 5, 5, 3}, {0, 5, 10, 15, 20}}}) {
    AnalyticsFake fake;
    grid(fake, c.rows, c.version);
    Load load;
    auto chunks = load.run(fake, c.limit, kGridColumns);
    std::vector<std::size_t> sizes;
    for (const auto& ch : chunks) sizes.push_back(ch.row_count());
    EXPECT_EQ(sizes, c.chunks) << c.rows << "/" << c.limit << " " << c.version;
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().Complete);
    std::vector<int64_t> pages;
    for (const auto& g : fake.commands_named("olap/view/get_2"))
      if (g["num_col"] == 4 && g["num_row"] != 1) pages.push_back(g["from_row"]);
    EXPECT_EQ(pages, c.pages) << c.rows << "/" << c.limit;
    // Every grid row once, dense across pages, its date reformatted, keyed by identifiers.
    std::vector<service::DataItem> rows;
    for (const auto& ch : chunks)
      for (auto& r : ch.rows()) rows.push_back(std::move(r));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
    for (int i = 0; i < c.rows; ++i) {
      const service::DataItem want = {{"reg", service::Value("r" + std::to_string(i / 7))},
                                      {"day", service::Value(fmt::format("2024-01-{:02} 00:00:00", i % 28 + 1))},
                                      {"sum", service::Value(static_cast<double>(i))}};
      ASSERT_EQ(rows[i], want) << "row " << i;
    }
    EXPECT_EQ(fake.logouts.load(), fake.logins.load());
  }
}

TEST(AnalyticsReader, FailuresEndTheLoadAndTheSession) {
  // A push failure after the third chunk: no more pages are read, no final chunk, the session closed. The
  // first push is slow, so the reader has filled the queue and waits for room when the pusher ends.
  {
    AnalyticsFake fake;
    grid(fake, 200, "5.7.1");
    Load load;
    auto chunks = load.run(fake, 5, kGridColumns, 3);
    EXPECT_EQ(chunks.size(), 3u);
    for (const auto& c : chunks) EXPECT_FALSE(c.Complete || c.Error);
    EXPECT_EQ(fake.logouts.load(), 1);
  }
  struct Case {
    std::string name;
    std::function<void(AnalyticsFake::Script&)> set;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"failed first page", [](auto& s) { s.fail_page_from = 0; }, "StatusCode: 500"},
           {"failed later page", [](auto& s) { s.fail_page_from = 10; }, "StatusCode: 500"},
           {"no metadata", [](auto& s) { s.metadata_modules = json::array(); }, kNoMetadata},
           {"answer without a query", [](auto& s) { s.no_queries = true; }, kNoQuery},
           {"run failed", [](auto& s) { s.statuses = {status(4)}; }, texts::kRunInterrupted},
           {"no header row", [](auto& s) { s.no_data = true; }, kNoHeaderRow},
       }) {
    AnalyticsFake fake;
    grid(fake, 20, "5.7.1");
    {
      auto l = fake.lock();
      c.set(fake.script());
    }
    Load load;
    auto chunks = load.run(fake, 5, kGridColumns);
    ASSERT_FALSE(chunks.empty()) << c.name;
    ASSERT_TRUE(chunks.back().Error) << c.name;
    EXPECT_NE(chunks.back().Error->find(c.error), std::string::npos) << c.name << ": " << *chunks.back().Error;
    EXPECT_EQ(fake.logouts.load(), 1) << c.name;
  }
}

TEST(AnalyticsReader, MovesAndUnfoldsBeforeReading) {
  struct Case {
    std::vector<std::string> left, top;
    bool expand;
    std::size_t moves, folds;
  };
  for (const auto& c : std::vector<Case>{{{"reg"}, {"day"}, false, 1, 1},
                                         {{"reg", "day"}, {}, false, 0, 0},
                                         {{"reg", "day"}, {}, true, 0, 1},
                                         {{"reg"}, {}, true, 0, 0}}) {
    AnalyticsFake fake;
    grid(fake, 3);
    {
      auto l = fake.lock();
      fake.script().left_dims = c.left;
      fake.script().top_dims = c.top;
    }
    Load load;
    auto chunks = load.run(fake, 1000, kGridColumns, 0, c.expand);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().Complete);
    EXPECT_EQ(fake.commands_named("olap/dimension/move").size(), c.moves);
    EXPECT_EQ(fake.folds().size(), c.folds);
  }
}

}  // namespace
}  // namespace analytics_source
