// CreateLocal on a real metadata database and each cache store (SQLite, PostgreSQL, ClickHouse), and on a
// joined dataset without a cache table.
#include "manager/backend/internal/services/column-service/service.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::services::column_service {
namespace {

namespace cc = ::cache_connector::common;
namespace se = ::tools::server_errors;
using ::tools::testing::test_ctx;

// Does nothing with a broadcast; it exists because NewService stops on a missing collaborator.
class NoBrowsers final : public websocket_service::Interface {
 public:
  void BroadcastChangeExportStatus(const nlohmann::ordered_json&) override {}
  void BroadcastDatasetMetadataChanged(std::uint64_t, const nlohmann::ordered_json&) override {}
  void BroadcastDatasetStateChanged(std::uint64_t, int) override {}
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&,
                           websocket_service::DatasetReadCheck) override {}
};

// The cache store: "sqlite", "postgres", "clickhouse", or "joined" (a merged dataset, no cache table; the
// engine is SQLite and must stay untouched).
class CreateLocal : public ::testing::TestWithParam<std::string> {
 protected:
  // conn_ is the test's own connection for seeding and checking rows, while the repositories work
  // through the pool. The schema has to be in place before make_dataset inserts at the end.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = migrations::migrate_fresh(*conn_, [](const std::string&) {});
    ASSERT_TRUE(migrated) << migrated.error().what();
    auto extractor = ::db_connector::tx::NewDBExtractor(pg_.pool());
    injector_ = ::db_connector::tx::NewDBInjector(pg_.pool());
    datasets_ = repository::dataset_repo::NewDatasetRepo(extractor);
    columns_ = repository::column_repo::NewColumnRepo(extractor);
    // A joined dataset needs no cache table, but the service still demands an engine, so it gets a
    // SQLite one.
    std::string type = GetParam() == "joined" ? "sqlite" : GetParam();
    std::string dsn = (dir_.path() / "cache.db").string();
    if (type == "postgres") {
      cache_db_ = std::make_unique<::tools::testing::PgDatabase>();
      dsn = cache_db_->url();
    } else if (type == "clickhouse") {
      ::tools::db::clickhouse::ChOptions o;
      o.url = ::tools::testing::clickhouse_url();
      auto admin = ::tools::db::clickhouse::ChClient::open(o);
      ASSERT_TRUE(admin) << admin.error().what();
      ch_admin_ = std::move(*admin);
      // The ClickHouse server is shared, unlike the PostgreSQL database made for each test, so a
      // unique database name keeps runs from meeting in the same table "t".
      ch_name_ = ::tools::testing::unique_name("colsvc");
      ASSERT_TRUE(ch_admin_->exec(test_ctx(), "CREATE DATABASE " + ch_name_));
      dsn = fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), ch_name_);
    }
    auto engine = ::cache_connector::CreateEngine(type, dsn, nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    // Shared because the fixture goes on using the engine, to read columns back and to disconnect,
    // while the service holds it too.
    cache_ = std::shared_ptr<::cache_connector::EngineHandlersInterface>(std::move(*engine));
    if (local()) {
      // The table name must match collection_name in make_dataset and the table read by
      // stored_error; "col_0" matches the path of the seeded column.
      auto st = cache_->CreateCollection(test_ctx(), "t", {{"col_0", cc::ColumnType::Text}});
      ASSERT_TRUE(st) << st.error().what();
    }
    svc_ = NewService(columns_, datasets_, cache_, std::make_shared<NoBrowsers>());
    // The counter starts at 7 while there is one column, so a generated name shows that it comes
    // from the counter and not from the number of columns.
    dataset_id_ = make_dataset(1, 7);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, so either pointer may still be null.
    // The engine lets go of the database before it is dropped.
    if (cache_) cache_->Disconnect();
    if (ch_admin_) (void)ch_admin_->exec(test_ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }

  bool local() const { return GetParam() != "joined"; }

  // The statement must return its value under the name "id", which is why counts are aliased to
  // it. A failed query is recorded as a test failure and gives 0, and the test goes on.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& params = {}) {
    auto row = conn_->query_row(test_ctx(), sql, params);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().what());
    return row ? *row->get<std::int64_t>("id") : 0;
  }
  // Gives -1 when the row cannot be read, a value that no expectation here accepts.
  std::int64_t counter() {
    auto row = conn_->query_row(test_ctx(), "SELECT column_index AS id FROM dataset WHERE id = ?", {dataset_id_});
    return row ? *row->get<std::int64_t>("id") : -1;
  }

  // A dataset with one column (path col_0), the counter at index, and joins join records (a merged
  // dataset always has one or more; a local one none, unless a test adds them).
  std::int64_t make_dataset(int joins, std::int64_t index) {
    // Stays empty for a joined dataset and is then stored as NULL. The variable hides the method
    // of the same name, hence this->local() below.
    std::optional<std::int64_t> local;
    if (this->local())
      local = id_of(
          "INSERT INTO dataset_local (create_date, update_date, collection_name) VALUES (now(), now(), 't')"
          " RETURNING id");
    // Inserted after the dataset_local row because it stores that row's id.
    const auto d = id_of(
        "INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type, local_id,"
        " column_index) VALUES (now(), now(), ?, 1, '', ?, ?, ?) RETURNING id",
        {::tools::testing::unique_name("d"), this->local() ? "local" : "joined",
         local ? ::tools::db::Value(*local) : ::tools::db::Value(nullptr), index});
    const auto c = id_of(
        "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\") VALUES ('first', '', 0,"
        " 'col_0', '', 0) RETURNING id");
    EXPECT_TRUE(
        conn_->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {d, c}));
    for (int i = 0; i < (this->local() ? 0 : joins); ++i) add_join(d);
    return d;
  }
  void add_join(std::int64_t d) {
    EXPECT_TRUE(conn_->exec(test_ctx(), "INSERT INTO dataset_join (dataset_id, name) VALUES (?, 'j')", {d}));
  }
  // Reads the dataset anew with the three relations CreateLocal needs. A test that kept an old
  // copy would hide the columns it has just created from the duplicate check.
  models::Dataset dataset() {
    auto d =
        datasets_->GetWithPreloads(test_ctx(), static_cast<std::uint64_t>(dataset_id_), {"Columns", "Local", "Join"});
    EXPECT_TRUE(d) << d.error().what();
    return d ? *d : models::Dataset{};
  }
  // The storage column reads back (an empty table: no rows, but no error either).
  bool stored(const std::string& path) { return stored_error(path).empty(); }
  // Asks the store for the column by name and returns the error text, empty on success. On a
  // joined dataset there is no table "t", so every path counts as not stored.
  std::string stored_error(const std::string& path) {
    cc::Rule r;
    r.TableName = {"t"};
    r.Column = {{path, "v", ""}};
    auto a = cache_->Aggregate(test_ctx(), {r});
    return a ? "" : a.error().what();
  }
  // Goes through dataset(), so each call sees the columns of the calls before it.
  Result<models::Column> create(RequestCreateLocal req) {
    return svc_->CreateLocal(test_ctx(), std::nullopt, dataset(), req);
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::TempDir dir_;
  std::unique_ptr<::tools::testing::PgDatabase> cache_db_;
  std::unique_ptr<::tools::db::clickhouse::ChClient> ch_admin_;
  std::string ch_name_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<repository::column_repo::Repository> columns_;
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache_;
  std::shared_ptr<Interface> svc_;
  std::int64_t dataset_id_ = 0;
};

TEST_P(CreateLocal, GivenAndGeneratedPathsTakeTheCounterOnce) {
  // The path is given, yet the counter still moves from 7 to 8.
  auto given = create({.Name = "given", .BaseType = 1, .Path = "my_col", .SourcePath = "src"});
  ASSERT_TRUE(given) << given.error().what();
  EXPECT_EQ(given->Path, "my_col");
  EXPECT_EQ(given->SourcePath, "src");
  EXPECT_EQ(given->Order, 1);
  EXPECT_EQ(counter(), 8);
  auto generated = create({.Name = "generated", .BaseType = 0});
  ASSERT_TRUE(generated) << generated.error().what();
  // The counter stood at 8: that number goes into the name and 9 is left for the next column.
  EXPECT_EQ(generated->Path, "col_8");
  EXPECT_EQ(counter(), 9);
  // Expects true on a local dataset and false on a joined one, where CreateLocal must not touch
  // the cache.
  EXPECT_EQ(stored("my_col"), local());
  EXPECT_EQ(stored("col_8"), local());
  auto d = dataset();
  // The seeded "col_0" and the two created here.
  ASSERT_EQ(d.Columns.size(), 3u);
  if (!local()) {
    ASSERT_EQ(d.Join.size(), 1u);
    auto jcs = datasets_->ListDatasetJoinColumn(test_ctx(), {d.Join.front().Id});
    ASSERT_TRUE(jcs) << jcs.error().what();
    std::set<std::uint64_t> ids;
    for (const auto& jc : *jcs) ids.insert(jc.ColumnId);
    // Both new columns must hang on the single join record. The seeded column is absent because
    // make_dataset inserts no join column for it.
    EXPECT_EQ(ids, (std::set<std::uint64_t>{given->Base.Id, generated->Base.Id}));
  }

  auto again = create({.Name = "again", .Path = "my_col"});
  ASSERT_FALSE(again);
  EXPECT_NE(std::string(again.error().what()).find("exist path"), std::string::npos) << again.error().what();
}

TEST_P(CreateLocal, GeneratedNameSkipsAPathGivenByHand) {
  // Takes number 7 although it is named by hand, so the next create draws 8, finds "col_8" taken
  // and draws 9.
  ASSERT_TRUE(create({.Name = "by hand", .Path = "col_8"}));
  auto next = create({.Name = "next"});
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(next->Path, "col_9");
}

TEST_P(CreateLocal, PathsThatAreNoPlainNameAnswer400OnPath) {
  // One breach each: a leading digit, characters outside letters, digits and underscore, a
  // non-ASCII letter, and 64 characters where 63 is the limit.
  std::vector<std::string> bad = {"1abc", "a-b", "a b", "x\"y", "col;drop", "naïve", std::string(64, 'a'), "a\nb"};
  // Refused on local datasets only; the end of this test shows that a joined one accepts "id".
  if (local()) bad.insert(bad.end(), {"id", "ID"});
  for (const auto& path : bad) {
    auto r = create({.Name = "n", .Path = path});
    ASSERT_FALSE(r) << path;
    const auto* e = se::find_service_error(r.error());
    ASSERT_NE(e, nullptr) << path << ": " << r.error().what();
    EXPECT_EQ(e->HttpCode, 400) << path;
    EXPECT_EQ(e->ValidationErrors.count("path"), 1u) << path;
  }
  // Still the starting value: none of the refused paths reserved a number.
  EXPECT_EQ(counter(), 7);
  // One underscore and 62 letters make 63 characters, the longest name accepted.
  EXPECT_TRUE(create({.Name = "n", .Path = "_" + std::string(62, 'z')}));
  if (!local()) {
    EXPECT_TRUE(create({.Name = "n", .Path = "id"}));
  }
}

TEST_P(CreateLocal, TwoJoinRecordsFailAfterStoreAndLinkAndLeaveNoStorageColumn) {
  // A merged dataset gets a second join record; a local one carries two (the failure then comes after
  // its storage column was added).
  if (!local()) add_join(dataset_id_);
  // Tops the list up to two with empty records. Only the local dataset needs that, as the merged
  // one has two in the database by now. The records serve just to reach the size check, which
  // fails before any of them is read.
  auto two_joins = [this] {
    auto d = dataset();
    while (d.Join.size() < 2) d.Join.push_back(models::DatasetJoin{});
    return d;
  };
  // Runs outside a transaction, so what is checked afterwards is the storage column, which the
  // service itself must drop.
  auto r = svc_->CreateLocal(test_ctx(), std::nullopt, two_joins(), {.Name = "n", .Path = "c_two"});
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.error().what()).find("error while create column in the joined table"), std::string::npos)
      << r.error().what();
  // ClickHouse 18.16 has no DROP COLUMN IF EXISTS, so the engine cannot drop there.
  if (GetParam() == "clickhouse") GTEST_SKIP() << "the server cannot drop a column";
  EXPECT_FALSE(stored("c_two"));
  // Inside a transaction the record goes too, and the name is free again.
  auto tx = injector_->Transaction(test_ctx(), [&](const Ctx& ctx) -> Status {
    // The error is handed back to the injector so that the transaction ends in a rollback; the
    // count of 0 below proves that the column record went with it.
    auto again = svc_->CreateLocal(ctx, std::nullopt, two_joins(), {.Name = "n", .Path = "c_three"});
    if (!again) return std::unexpected(again.error());
    return {};
  });
  ASSERT_FALSE(tx);
  EXPECT_EQ(id_of("SELECT count(*) AS id FROM \"column\" WHERE path = 'c_three'"), 0);
  EXPECT_FALSE(stored("c_three"));
  // Uses the plain dataset, without the added join records, so on a local one the create must now
  // succeed. The merged dataset really has two and fails again, which the second half of the
  // condition allows.
  EXPECT_TRUE(svc_->CreateLocal(test_ctx(), std::nullopt, dataset(), {.Name = "n", .Path = "c_three"}) || !local());
}

TEST_P(CreateLocal, ConcurrentCreatesGetDistinctNames) {
  constexpr int kCreates = 8;
  std::vector<std::string> paths(kCreates);
  std::vector<std::string> errors(kCreates);
  // All threads share this one copy, so the duplicate check cannot show them each other's columns.
  // Only the counter keeps the names apart.
  const auto d = dataset();
  {
    // The inner block matters: the jthread destructors wait for the threads, so both vectors are
    // complete when read below. Each thread writes only its own index and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCreates; ++i)
      threads.emplace_back([&, i] {
        auto r = svc_->CreateLocal(test_ctx(), std::nullopt, d, {.Name = fmt::format("c{}", i)});
        if (r) paths[i] = r->Path;
        else errors[i] = r.error().what();
      });
  }
  std::set<std::string> names;
  for (int i = 0; i < kCreates; ++i) {
    EXPECT_EQ(errors[i], "");
    names.insert(paths[i]);
  }
  // Two equal names would collapse in the set and make it smaller than 8.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kCreates));
  // From 7 to 15, one number per create: "col_7" to "col_14" do not clash with the seeded "col_0",
  // so no thread has to draw twice.
  EXPECT_EQ(counter(), 7 + kCreates);
  // Each storage column reads back (a read that meets the store busy with the last writes is asked again).
  for (const auto& p : names)
    if (local()) {
      EXPECT_TRUE(::tools::testing::eventually([&] { return stored(p); }, std::chrono::seconds(20),
                                               std::chrono::milliseconds(50)))
          << p << ": " << stored_error(p);
    }
}

// Runs every test above once per value; GetParam() is what SetUp and local() branch on.
INSTANTIATE_TEST_SUITE_P(Caches, CreateLocal, ::testing::Values("sqlite", "postgres", "clickhouse", "joined"));

}  // namespace
}  // namespace manager::internal::services::column_service
