/*
 * Exercises the SQL handlers without a database: a fake connector hands out a CursorReader over a
 * fake cursor, and a capturing push function records the chunks a load delivers. Loads run on
 * background tasks, so the tests call wait_idle before they read what was recorded. One test
 * leaves the push function empty, to go through the handlers' own connection to a local push
 * server. The rest check the text helpers, the connect timeout, the page and count running
 * together, and the log format.
 */
#include "common/backend/db-plugins/sql_handlers.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/backend/db-plugins/plugin_test_support.hpp"

namespace db_plugins {
namespace {

using service::Value;

// A source of n integer rows; optionally fails after `fail_at` rows; Connect may wait or fail.
class FakeCursor : public RowCursor {
 public:
  FakeCursor(int64_t n, int64_t fail_at) : n_(n), fail_at_(fail_at) {}
  // Two columns share the name "id" and one has a type the reader excludes, so each load also
  // covers the choice of columns.
  Result<std::vector<std::pair<std::string, std::string>>> Columns() override {
    return std::vector<std::pair<std::string, std::string>>{{"id", "INT"}, {"blob", "BLOB"}, {"id", "INT"}};
  }
  Result<bool> Next(std::vector<Value>& row) override {
    // Tested before the end of the rows, so a failure can also be placed exactly at n. The
    // connector's default of -1 never matches, as i_ starts at 0.
    if (i_ == fail_at_) return tools::platform::fail("source broke");
    if (i_ >= n_) return false;
    // The first "id" holds -1 and the later one the row number, so a reader that kept the wrong
    // column would show -1.
    row = {Value(int64_t{-1}), Value("x"), Value(i_++)};
    return true;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  int64_t n_, fail_at_, i_ = 0;
};

class FakeConnector : public DBConnector {
 public:
  int64_t rows = 0, fail_at = -1;
  std::chrono::milliseconds connect_wait{0};
  std::string connect_error;
  std::string seen_query;
  std::atomic<int> disconnects{0};
  // Atomic because the count sets it on an executor thread while the page polls it on the
  // caller's.
  std::atomic<bool> counting{false};
  std::string count_thread;  // the name of the thread the count ran on
  Status Connect(const std::vector<FieldValue>&) override {
    // The wait comes before the error, so a test can combine a slow connect with a failing one.
    std::this_thread::sleep_for(connect_wait);
    if (!connect_error.empty()) return tools::platform::fail(connect_error);
    return {};
  }
  void Disconnect() override { ++disconnects; }
  Result<std::vector<ColumnInfo>> GetColumns(const std::string& q) override {
    seen_query = q;
    return std::vector<ColumnInfo>{};
  }
  std::string GetDSN(const std::vector<FieldValue>& f) override { return "fake://" + Field(f, "host"); }
  Result<std::vector<DataItem>> GetRows(const std::string&, const std::string&, SortOrder, int64_t limit,
                                        int64_t) override {
    // The page waits for the count to have started: both run at once.
    for (int i = 0; i < 1000 && !counting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above gives up after 1000 waits of 5 ms, about 5 seconds. Handlers that ran the
    // count only after the page would end here with an error instead of hanging.
    if (!counting) return tools::platform::fail("count did not run beside the page");
    return std::vector<DataItem>(static_cast<size_t>(limit));
  }
  Result<int64_t> GetTotal(const std::string&) override {
    // Linux thread names hold at most 15 characters and the terminating null.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    count_thread = name;
    // Set last, so the name is already stored when the page sees the flag.
    counting = true;
    return rows;
  }
  Result<std::unique_ptr<DBReader>> NewDBReader(int64_t limit, const std::string&) override {
    // No conversion function is passed, so values arrive as the cursor gave them. Each call makes
    // a new cursor, so one connector can serve several loads, each starting at row 0.
    return std::unique_ptr<DBReader>(std::make_unique<CursorReader>(
        std::make_unique<FakeCursor>(rows, fail_at), limit, [](const std::string& t) { return t == "BLOB"; }, nullptr));
  }
};

struct Pushed {
  // The push function runs on a task's thread; the tests read chunks without the lock only after
  // wait_idle.
  std::mutex mu;
  std::vector<Chunk> chunks;
  int stop_at = 0;  // answer stop to this chunk (1-based), 0: never
};

// The returned function keeps a reference to p, so p must outlive the handlers. The tests declare
// p first, and the handlers are destroyed before it.
SqlServiceHandlers::Options capture(Pushed& p) {
  SqlServiceHandlers::Options o;
  o.push = [&p](const service::MsTransportLoadDataRequest&, Chunk c) -> Result<bool> {
    std::lock_guard l(p.mu);
    p.chunks.push_back(std::move(c));
    // The chunk is stored before the comparison, so with stop_at 3 the third chunk is recorded and
    // answered with stop.
    return p.stop_at != 0 && static_cast<int>(p.chunks.size()) == p.stop_at;
  };
  return o;
}

service::MsTransportLoadDataRequest load(int64_t limit) {
  service::MsTransportLoadDataRequest r;
  r.QueryFields = {{"sql", "select 1", {}}};
  r.Limit = limit;
  return r;
}

TEST(SqlBase, PrepareSql) {
  struct Case {
    std::vector<FieldValue> fields;
    std::string want;
  };
  // The cases cover repeated ";", a space left in front of a removed ";", a missing "sql" field,
  // and two "sql" fields, where the first wins.
  std::vector<Case> cases = {
      {{{"sql", "select 1;;", {}}}, "select 1"},
      {{{"sql", "select 1 ; ", {}}}, "select 1 "},
      {{{"other", "x", {}}}, ""},
      {{{"sql", "  a  ", {}}, {"sql", "b", {}}}, "a"},
  };
  for (auto& c : cases) EXPECT_EQ(prepareSql(c.fields), c.want);
}

TEST(SqlBase, QueryEscapeAndQuote) {
  EXPECT_EQ(QueryEscape("sales db/@:?&~._-"), "sales+db%2F%40%3A%3F%26~._-");
  // The quote inside the name is doubled, so the text after it remains part of the identifier.
  EXPECT_EQ(QuoteIdent("a\"; drop table t; --", '"'), "\"a\"\"; drop table t; --\"");
  EXPECT_EQ(QuoteIdent("a`b", '`'), "`a``b`");
}

TEST(SqlBase, SingleStatement) {
  // Each of these holds its ";" inside a quote, bracket, comment or dollar-quoted body, apart from
  // the first, which has none.
  for (const char* ok : {"select 1", "select ';' from t", "select \"a;b\" from t -- ;\n", "select 1 /* ; */",
                         "select $x$;$x$", "select [a;b] from t", "select 'it''s;'"})
    EXPECT_TRUE(SingleStatement(ok)) << ok;
  // In the second text the ";" comes before the "--", so the comment does not hide it. The last
  // two check that scanning resumes right after a doubled quote and after a closed comment.
  for (const char* bad : {"select 1; drop table t", "select * from (select 1) t; drop table t; --) t ",
                          "select 'a''b'; x", "select 1 /* x */; y"})
    EXPECT_FALSE(SingleStatement(bad)) << bad;
}

// Chunks and progress over result sizes: (rows, limit) -> sizes and ProgressCurrent of each chunk.
TEST(SqlBase, LoadChunksTable) {
  struct Case {
    int64_t rows, limit;
    std::vector<std::pair<size_t, int64_t>> want;
  };
  // A result that is an exact multiple of the limit ends with an empty Complete chunk, and an
  // empty result still sends one. 25 rows by 10 give progress 10, 20 and 25; a limit of 0 puts all
  // 25 in one chunk.
  std::vector<Case> cases = {
      {0, 10, {{0, 0}}},
      {10, 10, {{10, 10}, {0, 10}}},
      {20, 10, {{10, 10}, {10, 20}, {0, 20}}},
      {25, 10, {{10, 10}, {10, 20}, {5, 25}}},
      {25, 0, {{25, 25}}},
  };
  for (auto& c : cases) {
    Pushed p;
    SqlServiceHandlers h(capture(p));
    auto conn = std::make_shared<FakeConnector>();
    conn->rows = c.rows;
    ASSERT_TRUE(h.LoadData(conn, load(c.limit)));
    h.wait_idle();
    ASSERT_EQ(p.chunks.size(), c.want.size()) << c.rows << "/" << c.limit;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p.chunks[i].row_count(), c.want[i].first);
      EXPECT_EQ(p.chunks[i].rows().size(), c.want[i].first);
      EXPECT_EQ(p.chunks[i].ProgressCurrent, c.want[i].second);
      // Only the last chunk may be Complete.
      EXPECT_EQ(p.chunks[i].Complete, i + 1 == c.want.size());
    }
    // The excluded column is gone and the later "id" wins.
    if (c.rows > 0) {
      // The first row has number 0, so "id" must be 0; -1 would mean the earlier column was kept.
      const auto rows = p.chunks[0].rows();
      EXPECT_FALSE(rows[0].contains("blob"));
      EXPECT_EQ(rows[0].at("id"), Value(int64_t{0}));
    }
    // The load's callback disconnects exactly once, also for an empty result.
    EXPECT_EQ(conn->disconnects, 1);
  }
}

TEST(SqlBase, StopAtThirdChunkEndsWithoutComplete) {
  Pushed p;
  p.stop_at = 3;
  SqlServiceHandlers h(capture(p));
  auto conn = std::make_shared<FakeConnector>();
  // Far more rows than the chunk queue holds, so the reader is still at work when the stop answer
  // comes. A full load would take 10001 chunks.
  conn->rows = 100000;
  ASSERT_TRUE(h.LoadData(conn, load(10)));
  h.wait_idle();
  EXPECT_GE(p.chunks.size(), 3u);
  EXPECT_LE(p.chunks.size(), 3u);  // nothing is pushed after the stop answer
  for (auto& c : p.chunks) EXPECT_FALSE(c.Complete);
}

TEST(SqlBase, SourceErrorPushesErrorChunk) {
  Pushed p;
  SqlServiceHandlers h(capture(p));
  auto conn = std::make_shared<FakeConnector>();
  conn->rows = 100;
  // Rows 0 to 24 arrive: two full chunks go out, and the 5 rows of the third are dropped. The
  // error chunk therefore reports progress 20, not 25.
  conn->fail_at = 25;
  ASSERT_TRUE(h.LoadData(conn, load(10)));
  h.wait_idle();
  ASSERT_EQ(p.chunks.size(), 3u);
  EXPECT_EQ(p.chunks[2].Error.value_or(""), "source broke");
  EXPECT_FALSE(p.chunks[2].Complete);
  EXPECT_EQ(p.chunks[2].row_count(), 0u);
  EXPECT_EQ(p.chunks[2].ProgressCurrent, 20);
}

// Without a push of their own, loads go to the manager over the handlers' connection, dialled again once the
// manager's push server went away and came back. A load whose push meets the old connection before its end
// was noticed fails; a later one dials.
TEST(SqlBase, LoadsPushOverTheHandlersConnectionAndRedialAfterTheManagerRestarts) {
  service::test_plugin::TempDir dir;
  const std::string path = dir.file("CORE.sock");
  // One set of handlers serves both rounds, so the second round starts with the connection left
  // over from the first.
  SqlServiceHandlers h;
  auto conn = std::make_shared<FakeConnector>();
  conn->rows = 25;
  for (int round = 0; round < 2; ++round) {
    // The new server listens on the same path, so a socket file left there has to go first.
    std::filesystem::remove(path);
    auto receiver = std::make_shared<testing::Receiver>(path);
    {
      testing::CoreServer core(receiver);
      ASSERT_TRUE(testing::eventually(
          [&] {
            // A load may be refused or may fail on the old connection, so each attempt starts a
            // new one until the receiver has seen the end.
            if (!h.LoadData(conn, core.load({}, "select 1", 10))) return false;
            h.wait_idle();
            return receiver->done.load();
          },
          500))
          << "round " << round;
    }  // the manager's push server goes away with its connections
    std::lock_guard l(receiver->mu);
    // Exactly 3 chunks also shows that failed attempts delivered nothing to this receiver.
    ASSERT_EQ(receiver->chunks.size(), 3u) << "round " << round;
    EXPECT_EQ(receiver->chunks[0].Rows.size(), 10u);
    EXPECT_TRUE(receiver->chunks[2].Complete);
    EXPECT_EQ(receiver->chunks[2].ProgressCurrent, 25);
  }
}

TEST(SqlBase, CheckConnectionTimesOutAndErrorsPass) {
  SqlServiceHandlers::Options o;
  o.connect_timeout = std::chrono::milliseconds(100);
  SqlServiceHandlers h(o);
  auto slow = std::make_shared<FakeConnector>();
  // Four times the timeout, so the call returns while Connect is still sleeping.
  slow->connect_wait = std::chrono::milliseconds(400);
  auto st = h.CheckConnection(slow, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), kConnectTimeoutError);
  // The call has already returned, so the disconnect can be counted only once the late task is
  // done.
  h.wait_idle();
  EXPECT_EQ(slow->disconnects, 1);  // the late connect disconnects on its own

  auto bad = std::make_shared<FakeConnector>();
  bad->connect_error = "password authentication failed";
  st = h.CheckConnection(bad, {});
  ASSERT_FALSE(st);
  // An error that arrives in time is passed on unchanged and is not replaced by the timeout text.
  EXPECT_EQ(st.error().what(), "password authentication failed");
}

TEST(SqlBase, GetRowsRunsPageAndCountAtOnce) {
  SqlServiceHandlers h;
  auto conn = std::make_shared<FakeConnector>();
  conn->rows = 42;
  service::MsTransportGetRowsRequest r;
  r.Limit = 3;
  auto rep = h.GetRows(conn, r);
  ASSERT_TRUE(rep) << rep.error().what();
  // The total comes from the count and the number of rows from the limit, so 42 and 3 show that
  // both results reached the reply.
  EXPECT_EQ(rep->Total, 42);
  EXPECT_EQ(rep->Rows.size(), 3u);
  // The count is a task of the plug-in's executor, not a thread of its own.
  EXPECT_TRUE(conn->count_thread.starts_with("sql-")) << conn->count_thread;
  EXPECT_EQ(conn->disconnects, 1);
}

TEST(SqlBase, LogWritesOneDatedLinePerEvent) {
  struct Case {
    std::string text, want;
  };
  // clang-format off
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"ERROR:  syntax error at or near \"selec\"\nLINE 1: selec 1\n        ^\n",
            "ERROR:  syntax error at or near \"selec\"\\nLINE 1: selec 1\\n        ^"},
           {"a\r\nb", "a\\r\\nb"},
       }) {
    // clang-format on
    ::testing::internal::CaptureStderr();
    Log(c.text);
    std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    ASSERT_GE(out.size(), 20u) << out;
    // "2006/01/02 15:04:05 "
    EXPECT_EQ(out[4], '/');
    // The date takes 10 characters, the time 8, and a space follows each, so the first ":" is at
    // index 13 and the text starts at 20.
    EXPECT_EQ(out[13], ':');
    EXPECT_EQ(out.substr(20), c.want + "\n");
  }
}

}  // namespace
}  // namespace db_plugins
