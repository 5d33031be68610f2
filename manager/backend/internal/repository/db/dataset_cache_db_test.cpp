// The manager's cache engine on the default configuration: "dataset.db" in the working folder, used by
// many tasks at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/backend/cache-connector/common/errors.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/repository/db/dataset_cache_db.hpp"

using manager::internal::repository::db::NewDatasetCacheDB;
using namespace cache_connector::common;

namespace {

// Runs the test inside a fresh folder and goes back afterwards.
class InFolder {
 public:
  // old_ is filled before the body changes the folder. The current folder belongs to the whole
  // process, so two of these must not overlap in different threads.
  InFolder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  // The destructor body runs before dir_ is destroyed, so the process has already left the
  // temporary folder by then.
  ~InFolder() { std::filesystem::current_path(old_); }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  tools::testing::TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace

TEST(NewDatasetCacheDB, DefaultsOpenDatasetDbInTheWorkingFolder) {
  InFolder here;
  auto engine = NewDatasetCacheDB("sqlite", "dataset.db", nullptr);
  ASSERT_TRUE(engine.has_value()) << engine.error().what();
  // Creating a collection first makes the file check below hold whether the engine creates the
  // file on opening or on its first write.
  ASSERT_TRUE((*engine)
                  ->CreateCollection(::tools::testing::test_ctx(), "collection_1", {{"col_0", ColumnType::Number}})
                  .has_value());
  EXPECT_TRUE(std::filesystem::exists(here.path() / "dataset.db"));
  (*engine)->Disconnect();

  auto unknown = NewDatasetCacheDB("oracle", "x", nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(is_error(unknown.error(), ErrDriverNotFound()));
}

TEST(NewDatasetCacheDB, ManyTasksShareOneEngine) {
  InFolder here;
  auto opened = NewDatasetCacheDB("sqlite", "dataset.db", nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  auto& engine = *opened;
  ASSERT_TRUE(engine
                  ->CreateCollection(::tools::testing::test_ctx(), "collection_1",
                                     {{"col_0", ColumnType::Number}, {"col_1", ColumnType::Text}})
                  .has_value());
  ASSERT_TRUE(engine
                  ->CreateCollection(::tools::testing::test_ctx(), "collection_2",
                                     {{"col_0", ColumnType::Number}, {"col_1", ColumnType::Text}})
                  .has_value());
  constexpr int kThreads = 16, kChunks = 5, kRows = 50;
  std::atomic<int> errors{0};
  // One slot for each thread, sized before the threads start, so they can write without a lock.
  std::vector<std::string> first_error(kThreads);
  {
    // A jthread joins when it is destroyed. The inner block ends before the checks, so the work is
    // finished when they run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        auto note = [&](const tools::platform::Error& e) {
          // The counter takes every error, while a thread's slot keeps only the first one that
          // thread met.
          if (errors++ == 0 || first_error[t].empty()) first_error[t] = e.what();
        };
        for (int c = 0; c < kChunks; ++c) {
          std::vector<RowMap> rows;
          for (int i = 0; i < kRows; ++i)
            rows.push_back({{"col_0", Value{double(t)}}, {"col_1", Value{"t" + std::to_string(t)}}});
          // Odd threads fill collection_1 and even ones collection_2, eight threads for each.
          if (auto st = engine->InsertMany(::tools::testing::test_ctx(), t % 2 ? "collection_1" : "collection_2", rows);
              !st)
            note(st.error());
          // The reads run while other threads insert, so their counts vary and only success is
          // checked.
          Rule r;
          r.TableName = {"collection_1"};
          r.Column = {{"col_0", "", ""}};
          if (auto n = engine->Count(tools::platform::Ctx(), {r}); !n) note(n.error());
          if (auto a = engine->Aggregate(tools::platform::Ctx(), {r}); !a) note(a.error());
          if (auto o =
                  engine->OverriddenCollection(tools::platform::Ctx(), "collection_1", "collection_2", {{0, 0}}, {});
              !o)
            note(o.error());
        }
      });
  }
  for (const auto& e : first_error) EXPECT_EQ(e, "");
  EXPECT_EQ(errors.load(), 0);
  // 16 / 2 threads * 5 chunks * 50 rows = 2000 rows in each collection; a lost or doubled insert
  // would change the number.
  EXPECT_EQ(*engine->CollectionCount(::tools::testing::test_ctx(), "collection_1"), kThreads / 2 * kChunks * kRows);
  EXPECT_EQ(*engine->CollectionCount(::tools::testing::test_ctx(), "collection_2"), kThreads / 2 * kChunks * kRows);
  engine->Disconnect();
}
