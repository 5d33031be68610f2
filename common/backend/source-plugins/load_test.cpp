/*
 * Runs loads of a counting source through the real runner and looks at the chunks that come out. A
 * table of endings goes into a capturing push function; a second test uses a push server that goes
 * away and is replaced. The source cuts its rows with ChunkCutter, so cutter, queue and pusher are
 * tested together. The last test covers the lookup of a field's value by name.
 */
#include "common/backend/source-plugins/load.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/plugin_test_support.hpp"

namespace source_plugins {
namespace {

// A source of n rows cut by ChunkCutter; how it ends is chosen by the test.
class CountingReader : public Reader {
 public:
  // The endings other than complete take effect before row end_at is added. With the default -1 no
  // row index matches, and the source runs through to finish().
  enum class End { complete, fail, leave, throws };
  CountingReader(int64_t rows, int64_t limit, End end = End::complete, int64_t end_at = -1)
      : rows_(rows), limit_(limit), end_(end), end_at_(end_at) {}
  void Read(ChunkQueue& chunks, ErrorQueue& errors, std::stop_token stop) override {
    ChunkCutter cut(chunks, errors, stop, limit_);
    for (int64_t i = 0; i < rows_; ++i) {
      if (i == end_at_) {
        if (end_ == End::fail) return cut.fail("source broke");
        if (end_ == End::leave) return;
        if (end_ == End::throws) throw std::runtime_error("bad row");
      }
      // A false answer means the load is over, so the reader returns without finish(); a last
      // chunk here would be queued for a pusher that sends nothing more.
      if (!cut.add({{"0", service::Value(i)}})) return;
    }
    cut.finish();
  }

 private:
  int64_t rows_, limit_;
  End end_;
  int64_t end_at_;
};

// Filled on the pusher's task, hence the mutex.
struct Pushed {
  std::mutex mu;
  std::vector<Chunk> chunks;
  int stop_at = 0;  // answer stop to this chunk (1-based), 0: never
  int fail_at = 0;  // fail the push of this chunk
};

// The function keeps a reference to p, so p must outlive the runner. A chunk is recorded before
// its push is made to fail, so it counts in the sizes: with fail_at 2 the list is {1000, 1000},
// though the second push failed.
LoadRunner::Options capture(Pushed& p) {
  return {.name = "t", .push = [&p](const service::MsTransportLoadDataRequest&, Chunk c) -> Result<bool> {
            std::lock_guard l(p.mu);
            p.chunks.push_back(std::move(c));
            const int n = static_cast<int>(p.chunks.size());
            if (n == p.fail_at) return tools::platform::fail("connection reset");
            return n == p.stop_at;
          }};
}

std::vector<std::size_t> sizes(const std::vector<Chunk>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.row_count());
  return out;
}

TEST(LoadRunner, ChunksAndEndings) {
  using End = CountingReader::End;
  // In the cases that end at row 1500, the first 1000 rows have gone out as a chunk, the next 500
  // are dropped, and a chunk of no rows carries the error: {1000, 0}.
  struct Case {
    std::string name;
    int64_t rows, limit;
    End end = End::complete;
    int64_t end_at = -1;
    int stop_at = 0, fail_at = 0;
    std::vector<std::size_t> want;
    std::string last_error;  // "" : the last chunk is Complete; "-": no final chunk at all
  };
  // clang-format off
  std::vector<Case> cases = {
      {"2500 rows", 2500, 1000, End::complete, -1, 0, 0, {1000, 1000, 500}, ""},
      {"2000 rows", 2000, 1000, End::complete, -1, 0, 0, {1000, 1000, 0}, ""},
      {"no rows", 0, 1000, End::complete, -1, 0, 0, {0}, ""},
      {"limit 0 reads as 1000", 2500, 0, End::complete, -1, 0, 0, {1000, 1000, 500}, ""},
      {"negative limit", 1500, -5, End::complete, -1, 0, 0, {1000, 500}, ""},
      {"stop at the first chunk", 5000, 1000, End::complete, -1, 1, 0, {1000}, "-"},
      {"failed push", 5000, 1000, End::complete, -1, 0, 2, {1000, 1000}, "-"},
      {"source error", 2500, 1000, End::fail, 1500, 0, 0, {1000, 0}, "source broke"},
      {"reader leaves", 2500, 1000, End::leave, 1500, 0, 0, {1000, 0}, kEndedEarly},
      {"reader throws", 2500, 1000, End::throws, 1500, 0, 0, {1000, 0}, std::string(kReaderFailed) + "bad row"},
      {"reader throws first", 10, 1000, End::throws, 0, 0, 0, {0}, std::string(kReaderFailed) + "bad row"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Pushed p;
    p.stop_at = c.stop_at;
    p.fail_at = c.fail_at;
    // Atomic because after_read counts it up on the reader's task.
    std::atomic<int> after{0};
    {
      LoadRunner runner(capture(p));
      ASSERT_TRUE(
          runner.Start(std::make_shared<CountingReader>(c.rows, c.limit, c.end, c.end_at), {}, [&] { ++after; }));
      // Has to come before the runner is destroyed: the destructor stops the loads in progress and
      // could cut this one short. Once the block ends every task is joined, so the checks below
      // read p without its lock.
      runner.wait_idle();
    }
    EXPECT_EQ(sizes(p.chunks), c.want) << c.name;
    // after_read runs once however the reader left, by an exception too.
    EXPECT_EQ(after, 1) << c.name;
    ASSERT_FALSE(p.chunks.empty()) << c.name;
    const Chunk& last = p.chunks.back();
    if (c.last_error == "-") {
      // When the pusher ended the load, neither the reader nor the runner adds a final chunk.
      for (const auto& ch : p.chunks) EXPECT_FALSE(ch.Complete || ch.Error) << c.name;
    } else if (c.last_error.empty()) {
      EXPECT_TRUE(last.Complete) << c.name;
      EXPECT_FALSE(last.Error) << c.name;
    } else {
      EXPECT_FALSE(last.Complete) << c.name;
      EXPECT_EQ(last.Error.value_or(""), c.last_error) << c.name;
    }
    // Progress goes out only where a source sets it.
    for (const auto& ch : p.chunks) EXPECT_FALSE(ch.ProgressCurrent || ch.ProgressTotal) << c.name;
    // The rows count up from 0, so a first chunk of 1000 rows starts with 0 and ends with 999.
    // rows() decodes them, which checks the cutter's encoding as well.
    if (c.rows > 0 && p.chunks[0].row_count() > 0) {
      const auto rows = p.chunks[0].rows();
      EXPECT_EQ(rows[0].at("0"), service::Value(int64_t{0}));
      EXPECT_EQ(rows.back().at("0"), service::Value(static_cast<int64_t>(rows.size() - 1)));
    }
  }
}

// Over a real push server: a receiver gone mid-load ends that load (nothing more goes out and the load's
// tasks end); the next load dials again. Two loads at once share the connection and both complete.
TEST(LoadRunner, PushServerGoneEndsTheLoadAndTheNextRedials) {
  service::test_plugin::TempDir dir;
  const std::string path = dir.file("CORE.sock");
  // Declared outside the block so that the same runner, with its one push client, meets both
  // servers; a new runner would not show that it dials again.
  LoadRunner runner;
  {
    auto receiver = std::make_shared<testing::Receiver>(path);
    auto core = std::make_unique<testing::CoreServer>(receiver);
    auto req = core->load_with({}, {}, 10);
    // A source bigger than the queue: the reader waits for the pusher while the server goes away.
    ASSERT_TRUE(runner.Start(std::make_shared<CountingReader>(1'000'000, 10), req));
    // Two chunks received show that the connection is up and the load under way before the server
    // is taken down.
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard l(receiver->mu);
      return receiver->chunks.size() >= 2;
    }));
    // Only the server goes; the test's own pointer keeps the receiver and its records for the
    // checks below.
    core.reset();
    runner.wait_idle();  // the load's tasks end
    std::lock_guard l(receiver->mu);
    EXPECT_FALSE(receiver->done.load());
  }
  // Clears the socket's path, if it is still there, for the second server, which listens at the
  // same place.
  std::filesystem::remove(path);
  auto receiver = std::make_shared<testing::Receiver>(path);
  testing::CoreServer core(receiver);
  auto a = core.load_with({}, {}, 100), b = a;
  // The tokens tell the loads apart at the receiver, where chunks of both can arrive in any mix;
  // below they are grouped by token before the sizes are compared.
  a.Token = "a";
  b.Token = "b";
  ASSERT_TRUE(runner.Start(std::make_shared<CountingReader>(250, 100), a));
  ASSERT_TRUE(runner.Start(std::make_shared<CountingReader>(250, 100), b));
  runner.wait_idle();
  std::lock_guard l(receiver->mu);
  std::map<std::string, std::vector<std::size_t>> got;
  for (const auto& c : receiver->chunks) {
    got[c.Token].push_back(c.Rows.size());
    if (c.Complete) {
      EXPECT_FALSE(c.Error);
    }
  }
  // 250 rows cut by 100 give two full chunks and a last one of 50, in order within each load.
  EXPECT_EQ(got["a"], (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(got["b"], (std::vector<std::size_t>{100, 100, 50}));
}

TEST(Fields, ExactNameFirstWinsMissingIsEmpty) {
  // "File" differs from "file" only by case and must not match; of the two exact matches the first
  // wins, with its spaces kept.
  std::vector<service::FieldValue> f = {{"File", "upper", {}}, {"file", " a ", {}}, {"file", "b", {}}};
  EXPECT_EQ(FieldValue(f, "file"), " a ");
  EXPECT_EQ(FieldValue(f, "FILE"), "");
  EXPECT_EQ(FieldValue({}, "file"), "");
}

}  // namespace
}  // namespace source_plugins
