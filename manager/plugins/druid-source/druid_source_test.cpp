/*
 * Checks the Druid source from the inside out. The first tests call the query, type and timestamp
 * helpers and the row parser directly; then Load runs a DruidReader in this process against
 * DruidFake; the DruidPlugin fixture at last starts the plug-in as a process and calls it over its
 * socket. The tests steer the fake through words in the SQL text, such as rows=2500 or stall, and
 * through its status_failures counter. Loads run in the background, so a test first waits for the
 * runner or the receiver and then reads the gathered chunks under their mutex.
 */
#include <gtest/gtest.h>

#include "common/backend/source-plugins/plugin_test_support.hpp"
#include "manager/plugins/druid-source/druid.hpp"
#include "manager/plugins/druid-source/druid_fake.hpp"

namespace druid_source {
namespace {

using cache_connector::common::ColumnType;
using service::Value;
using source_plugins::testing::eventually;

TEST(DruidSource, AddressesQueriesAndTypes) {
  struct Host {
    std::string host, want;
  };
  for (const auto& [host, want] : std::vector<Host>{{"broker", "http://broker:8082"},
                                                    {"broker/", "http://broker:8082"},
                                                    {"broker//", "http://broker/:8082"},
                                                    {"https://broker/", "https://broker:8082"},
                                                    {"http://b", "http://b:8082"}})
    EXPECT_EQ(BrokerAddress(host, "8082"), want) << host;

  // Outer blanks go first and the semicolons at the end after them; blanks are not trimmed a
  // second time, so "select 1 ;" keeps the blank that stood before its semicolon. A semicolon
  // inside the text stays.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"  select 1;; \n", "select 1"}, {"select 1 ;", "select 1 "}, {"select ';' x", "select ';' x"}, {"", ""}})
    EXPECT_EQ(SqlQuery({{"sql", text, {}}}), want) << text;
  // A request without a sql field gives an empty query, not a failure.
  EXPECT_EQ(SqlQuery({}), "");
  // The condition 1 = 0 holds for no row, so the wrapped query yields the header and no data.
  EXPECT_EQ(ColumnsQuery("select 1"), "select * from (select 1) t where 1 = 0");
  // The flag turns on the header element that FormColumns reads. A load passes false, because
  // there the parser takes each element of the list for a row.
  EXPECT_EQ(QueryBody("q", true),
            R"({"query":"q","resultFormat":"object","header":true,"typesHeader":true,"sqlTypesHeader":true})");

  // Type names match in any letter case, and an empty name counts as text.
  for (const auto& [type, want] : std::vector<std::pair<std::string, ColumnType>>{{"VARCHAR", ColumnType::Text},
                                                                                  {"bigint", ColumnType::Number},
                                                                                  {"Double", ColumnType::Number},
                                                                                  {"timestamp", ColumnType::DateTime},
                                                                                  {"TIMESTAMPTZ", ColumnType::DateTime},
                                                                                  {"DATE", ColumnType::DateTime},
                                                                                  {"boolean", ColumnType::Boolean},
                                                                                  {"", ColumnType::Text}})
    EXPECT_EQ(BaseTypeOfSqlType(type), want) << type;

  EXPECT_EQ(RewriteTimestamp("2023-05-01T10:20:30.123Z"), "2023-05-01 10:20:30");
  // Each text breaks the mask in its own way: no milliseconds, no Z, a blank in place of T, four
  // digits of fraction, month 13, and a text far too short.
  for (const char* other : {"2023-05-01T10:20:30Z", "2023-05-01T10:20:30.123", "2023-05-01 10:20:30.123Z",
                            "2023-05-01T10:20:30.1234Z", "2023-13-01T10:20:30.123Z", "x"})
    EXPECT_FALSE(RewriteTimestamp(other)) << other;
}

TEST(DruidSource, HeaderColumnsKeepTheirOrder) {
  // zeta stands before alpha so that a parser sorting its keys would fail here.
  auto cols = FormColumns(R"([{"zeta":{"type":"LONG","sqlType":"BIGINT"},"alpha":{"type":"STRING"}}])");
  ASSERT_TRUE(cols) << cols.error().what();
  // The second member is the position in the header, which later serves as the row key. The type
  // comes from sqlType alone: alpha has just the native type STRING, so its type stays empty and
  // its base type is Text.
  EXPECT_EQ(*cols, (std::vector<service::ColumnInfo>{{"zeta", "0", "BIGINT", ColumnType::Number},
                                                     {"alpha", "1", "", ColumnType::Text}}));
  // An empty list has no header element to read and gets a message of its own, unlike an element
  // that is no object or JSON that is cut short.
  auto none = FormColumns("[]");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), kColumnsNotFound);
  EXPECT_FALSE(FormColumns("[1]"));
  EXPECT_FALSE(FormColumns("{"));
}

// Rows come out as elements close, whatever the blocks' boundaries.
TEST(DruidSource, RowsAcrossBlocks) {
  // The type is written in lower case on purpose: the timestamp flag is set by comparing it in
  // upper case.
  const ColumnsMap cols = GetColumnsMap({{"ts", "0", "timestamp", {}}, {"n", "1", "BIGINT", {}}, {"s", "2", "", {}}});
  const std::string answer =
      R"([{"ts":"2023-05-01T10:20:30.123Z","n":7,"s":"a\"b","x":1},{"ts":null,"s":{"k":[1,true,null]}}])";
  std::vector<service::DataItem> rows;
  RowParser p(cols, [&](service::DataItem&& r) {
    rows.push_back(std::move(r));
    return true;
  });
  // One byte per block splits names, numbers and the escaped quote between calls, so the parser
  // must carry unfinished tokens over.
  for (char ch : answer) ASSERT_TRUE(p.write(std::string_view(&ch, 1)));
  ASSERT_TRUE(p.finish());
  ASSERT_EQ(rows.size(), 2u);
  // A member that is no column lands under the empty key, which matches no column.
  EXPECT_EQ(rows[0],
            (service::DataItem{
                {"0", Value("2023-05-01 10:20:30")}, {"1", Value(7.0)}, {"2", Value("a\"b")}, {"", Value(1.0)}}));
  // The second element has no n, so key "1" is absent from the row, while the null ts is kept as a
  // null. The nested object arrives as one built value.
  EXPECT_EQ(rows[1],
            (service::DataItem{
                {"0", Value()},
                {"2", Value(service::ValueMap{{"k", Value(service::ValueList{Value(1.0), Value(true), Value()})}})}}));

  RowParser cut(cols, [](service::DataItem&&) { return true; });
  // The text stops inside a key. write accepts it, as more could follow; finish is what reports
  // the cut.
  ASSERT_TRUE(cut.write(R"([{"n":1},{"n")"));
  EXPECT_FALSE(cut.finish());
}

// A load run in this process on the frame's runner, its chunks kept.
struct Load {
  // The runner is declared last and so destroyed first: its push callback uses mu and chunks, and
  // its readers use the client.
  explicit Load(DruidClient::Options o = {}) : client(o) {}
  // limit is the number of rows in a full chunk.
  std::vector<source_plugins::Chunk> run(testing::DruidFake& fake, const std::string& sql, int64_t limit) {
    auto conn = client.GetConnection(
        tools::platform::Ctx(),
        {{"host", fake.host(), {}}, {"port", fake.port(), {}}, {"login", "druid", {}}, {"password", "secret", {}}});
    EXPECT_TRUE(conn) << conn.error().what();
    // EXPECT_TRUE records a failure but does not leave the function, so this check keeps *conn
    // from being read without a connection.
    if (!conn) return {};
    auto columns = GetColumnsMap({{"ts", "0", "TIMESTAMP", {}}, {"n", "1", "BIGINT", {}}});
    auto reader = std::make_shared<DruidReader>(client, *conn, QueryBody(sql, false), columns, limit);
    EXPECT_TRUE(runner.Start(reader, {}));
    // Start returns while the load still runs; the chunks are complete only once the runner is
    // idle.
    runner.wait_idle();
    std::lock_guard l(mu);
    return chunks;
  }
  DruidClient client;
  std::mutex mu;
  std::vector<source_plugins::Chunk> chunks;
  source_plugins::LoadRunner runner{{.name = "druid-test", .push = [this](const auto&, source_plugins::Chunk c) {
                                       std::lock_guard l(mu);
                                       chunks.push_back(std::move(c));
                                       // c has been moved from by now, so the flag is read from
                                       // the stored chunk.
                                       return tools::platform::Result<bool>(chunks.back().Complete);
                                     }}};
};

// Every failure of the answer ends the load with the Error chunk, after the rows already cut.
TEST(DruidSource, FailedAnswersEndTheLoadWithAnError) {
  testing::DruidFake fake;
  struct Case {
    std::string sql, error;
  };
  // The error is looked for as a part of the message. The cut answer has an empty one, which is
  // found in any text, so that case checks just that the load failed.
  for (const auto& [sql, error] :
       std::vector<Case>{{"bad sql", "StatusCode: 400"},
                         {"deny", "StatusCode: 401"},
                         {"busy", "StatusCode: 429"},
                         {"element rows=2", kNotAnObject},
                         {"otherform rows=1", "Cannot convert string to Time format by mask 2006-01-02T15:04:05.000Z!"},
                         {"cut rows=5", ""},
                         {"stall", "no answer bytes"}}) {
    // The short idle limit is what ends the stall case, where the answer stops without closing.
    Load load({.idle = std::chrono::milliseconds(300)});
    auto chunks = load.run(fake, sql, 2);
    ASSERT_FALSE(chunks.empty()) << sql;
    const auto& last = chunks.back();
    ASSERT_TRUE(last.Error) << sql;
    EXPECT_NE(last.Error->find(error), std::string::npos) << sql << ": " << *last.Error;
    EXPECT_FALSE(last.Complete);
    // With a limit of 2 the chunks ahead of the Error chunk must be full; a partly filled one
    // pushed before the failure would show up here as one row.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].row_count(), 2u) << sql;
  }
  // A null TIMESTAMP passes as null.
  Load load;
  auto chunks = load.run(fake, "nullts rows=0", 10);
  // One row stays below the limit of 10, so it travels in the closing chunk and no other is
  // pushed.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].Complete);
  EXPECT_EQ(chunks[0].rows(), (std::vector<service::DataItem>{{{"0", Value()}, {"1", Value(1.0)}}}));
}

TEST(DruidSource, StatusRetriesAndAccount) {
  testing::DruidFake fake;
  // Pauses of 1 to 2 ms keep the retries from slowing the test.
  DruidClient client(
      {.status_pause_min = std::chrono::milliseconds(1), .status_pause_max = std::chrono::milliseconds(2)});
  std::vector<service::FieldValue> fields = {
      {"host", fake.host(), {}}, {"port", fake.port(), {}}, {"login", "druid", {}}, {"password", "secret", {}}};
  // The fake refuses two status calls and accepts the next, hence the count of 3 below.
  fake.status_failures = 2;
  auto conn = client.GetConnection(tools::platform::Ctx(), fields);
  ASSERT_TRUE(conn) << conn.error().what();
  EXPECT_EQ(fake.status_calls.load(), 3);
  EXPECT_EQ(conn->URL, "http://127.0.0.1:" + fake.port() + "/druid/v2/sql");

  // Index 3 is the password, here and in the fixture's connect(), so the order of the fields
  // matters.
  fields[3].Value = "wrong";
  fake.status_calls = 0;
  auto refused = client.GetConnection(tools::platform::Ctx(), fields);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "StatusCode: 401");
  EXPECT_EQ(fake.status_calls.load(), 1);  // a refused account is not asked again

  // A broker that keeps failing is given up after the retries.
  fields[3].Value = "secret";
  fake.status_calls = 0;
  // 100 failures are meant to outlast the retries. The count is the first call plus
  // kStatusRetries, and the status of the failing broker becomes the error.
  fake.status_failures = 100;
  auto down = client.GetConnection(tools::platform::Ctx(), fields);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().what(), "StatusCode: 503");
  EXPECT_EQ(fake.status_calls.load(), 1 + kStatusRetries);
}

// Through the plug-in as the manager runs it.
class DruidPlugin : public ::testing::Test {
 protected:
  std::vector<service::FieldValue> connect() const {
    return {{"host", fake.host(), {}}, {"port", fake.port(), {}}, {"login", "druid", {}}, {"password", "secret", {}}};
  }
  testing::DruidFake fake;
  source_plugins::testing::PluginProcess plugin{"druid-source"};
  // Members are built in the order they are declared: the receiver puts its socket in the
  // plug-in's directory, and the core server needs the receiver.
  std::shared_ptr<source_plugins::testing::Receiver> receiver =
      std::make_shared<source_plugins::testing::Receiver>(plugin.dir().file("core.sock"));
  source_plugins::testing::CoreServer core{receiver};
};

TEST_F(DruidPlugin, ColumnsAndLoad) {
  ASSERT_TRUE(plugin.ok());
  auto info = plugin.call<service::MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);
  // These values repeat what Describe in main.cpp sets, so a new version or form field there needs
  // a change here.
  EXPECT_EQ(info->Version, "1.0.1");
  ASSERT_EQ(info->QueryFields.size(), 1u);
  EXPECT_EQ(info->QueryFields[0].Placeholder.size(), 2u);
  ASSERT_EQ(info->ConnectFields.size(), 4u);
  EXPECT_TRUE(info->ConnectFields[3].KeepSecure);

  ASSERT_TRUE(plugin.call<std::string>("CheckConnection", service::MsTransportConnectRequest{connect()}));
  service::MsTransportGetColumnsRequest gc;
  gc.ConnectFields = connect();
  // The blanks and semicolons around the query check that both GetColumns and LoadData trim it.
  gc.QueryFields = {{"sql", " select * from wiki rows=2500;; ", {}}};
  auto cols = plugin.call<service::MsTransportGetColumnsResponse>("GetColumns", gc);
  ASSERT_TRUE(cols) << cols.error().what();
  const std::vector<service::ColumnInfo> want = {{"ts", "0", "timestamp", ColumnType::DateTime},
                                                 {"tz", "1", "TIMESTAMPTZ", ColumnType::DateTime},
                                                 {"day", "2", "DATE", ColumnType::DateTime},
                                                 {"name", "3", "VARCHAR", ColumnType::Text},
                                                 {"n", "4", "bigint", ColumnType::Number}};
  EXPECT_EQ(cols->Columns, want);
  EXPECT_FALSE(cols->ProgressType);

  auto load = core.load(connect(), " select * from wiki rows=2500;; ", 1000);
  for (auto c : want) {
    // The load is given no base types: row keys come from Path, and the timestamp rewriting from
    // Type.
    c.BaseType = {};
    load.Columns.push_back(c);
  }
  ASSERT_TRUE(plugin.call<std::string>("LoadData", load));
  // LoadData answers once the load has started, so the test waits for the receiver to see its end.
  ASSERT_TRUE(eventually([&] { return receiver->done.load(); }));
  auto bodies = fake.bodies();
  // One body is for the columns and one for the rows; CheckConnection sends no query.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["query"], "select * from (select * from wiki rows=2500) t where 1 = 0");
  EXPECT_EQ(bodies[1]["query"], "select * from wiki rows=2500");
  EXPECT_EQ(bodies[1]["header"], false);
  std::lock_guard l(receiver->mu);
  // 2500 rows at a limit of 1000 make chunks of 1000, 1000 and 500, the last of them marked
  // Complete.
  ASSERT_EQ(receiver->chunks.size(), 3u);
  EXPECT_EQ(receiver->chunks[0].Rows.size(), 1000u);
  EXPECT_EQ(receiver->chunks[1].Rows.size(), 1000u);
  EXPECT_EQ(receiver->chunks[2].Rows.size(), 500u);
  EXPECT_TRUE(receiver->chunks[2].Complete);
  // Row 7 of the second chunk is row 1000 + 7 = 1007. ts is rewritten, while tz keeps its form
  // because TIMESTAMPTZ is not exactly TIMESTAMP.
  EXPECT_EQ(receiver->chunks[1].Rows[7], (service::DataItem{{"0", Value("2023-05-01 10:20:30")},
                                                            {"1", Value("2023-05-01T10:20:30.123Z")},
                                                            {"2", Value("2023-05-01")},
                                                            {"3", Value("n1007")},
                                                            {"4", Value(1007.0)}}));
}

TEST_F(DruidPlugin, EmptyResultAndFailures) {
  ASSERT_TRUE(plugin.ok());
  ASSERT_TRUE(plugin.call<std::string>("LoadData", core.load(connect(), "select 1 rows=0", 1000)));
  ASSERT_TRUE(eventually([&] { return receiver->done.load(); }));
  {
    std::lock_guard l(receiver->mu);
    // A result without rows still pushes one empty chunk, which tells the manager that the load is
    // over.
    ASSERT_EQ(receiver->chunks.size(), 1u);
    EXPECT_TRUE(receiver->chunks[0].Rows.empty());
    // Cleared so that the next wait sees the second load's chunk and not this one.
    receiver->chunks.clear();
  }
  // Bad SQL: nothing pushed but the Error chunk, so the manager does not wait.
  ASSERT_TRUE(plugin.call<std::string>("LoadData", core.load(connect(), "bad", 1000)));
  // done is still true from the first load, so the wait looks at the chunks instead.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(receiver->mu);
    return !receiver->chunks.empty();
  }));
  {
    std::lock_guard l(receiver->mu);
    EXPECT_EQ(receiver->chunks[0].Error, "StatusCode: 400");
    EXPECT_TRUE(receiver->chunks[0].Rows.empty());
  }
  // A bad account fails the call itself; DatasetList is not offered.
  auto bad = connect();
  bad[3].Value = "nope";
  auto refused = plugin.call<std::string>("CheckConnection", service::MsTransportConnectRequest{bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "StatusCode: 401");
  auto list =
      plugin.call<service::MsTransportDatasetListResponse>("DatasetList", service::MsTransportDatasetListRequest{});
  ASSERT_FALSE(list);
  // Handlers overrides no DatasetList, so the text comes from the service layer and not from the
  // Druid code.
  EXPECT_EQ(list.error().what(), "panic recovery");
}

}  // namespace
}  // namespace druid_source
