/*
 * Checks the data query service end to end against a real PostgreSQL database that holds both the
 * dataset catalogue and the source rows. The fixture makes four datasets over one small table and
 * two views of it, gives the same reader access to each, and builds a service whose pivot and
 * script dependencies are stubs. Tests describe options with the fixture's helpers, run them
 * through QueryBuild or CollectMetadata, and compare row counts, totals and error codes worked out
 * from the three source rows. The deadline tests also watch the server's own list of running
 * statements, since a returned error alone would not show that a query has stopped.
 */
#include "manager/backend/internal/services/dataset-service/dataset_service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"

namespace manager::internal::services::dataset_service {
namespace {

namespace se = ::tools::server_errors;
namespace mc = ::tools::remote::manager_client;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace orvex = ::manager::internal::integrations::integration_orvex;
namespace uc = ::tools::user_context;
using namespace std::chrono_literals;

// Every dataset is served by the one cache engine, never disconnected.
class OneEngine final : public cache_connector_service::Interface {
 public:
  explicit OneEngine(std::shared_ptr<::cache_connector::EngineHandlersInterface> e) : e_(std::move(e)) {}
  // The dataset is ignored, so what an option reads is decided by the table name stored in the
  // catalogue, not by the choice of engine.
  Result<std::unique_ptr<::cache_connector::EngineHandlersInterface>> GetEngine(const Ctx&, models::Dataset) override {
    return cache_connector_service::DatasetCacheDBNonWrapper(e_);
  }

 private:
  std::shared_ptr<::cache_connector::EngineHandlersInterface> e_;
};

// NewService demands every dependency, so a stub stands here instead of null. It fails rather than
// succeeds, so an option that reached it by mistake would show up as an error.
class NoPivot final : public PivotShaper {
 public:
  Status Make(const Ctx&, ReturnScheme&, const BuilderHandler&, const mc::DataOption&) override {
    return ::tools::platform::fail("no pivot here");
  }
};

// No script is ever run here.
class NoScripts final : public ::tools::remote::datashaper_client::Interface {
 public:
  // Closing succeeds while opening and running fail, so only real use of a script can turn an
  // answer into an error.
  Status CloseScript(const Ctx&, const std::string&) override { return {}; }
  Result<std::vector<::tools::remote::datashaper_client::ExecScriptResult>> ExecScript(
      const Ctx&, const std::string&, const std::string&, const std::vector<std::vector<nlohmann::json>>&) override {
    return ::tools::platform::fail("no scripts here");
  }
  Result<::tools::remote::datashaper_client::OpenScriptResponse> OpenScript(const Ctx&, const std::string&) override {
    return ::tools::platform::fail("no scripts here");
  }
};

// Gives 0 when there is no error and 500 when the error carries no ServiceError; otherwise the
// code found inside the error. A plain database failure therefore cannot be mistaken for an
// expected 403 or 404.
int http_code(const ReturnScheme& r) {
  if (!r.error) return 0;
  const auto* s = r.error->find<se::ServiceError>();
  return s ? s->HttpCode : 500;
}

class QueryService : public ar::testing::RightsDb {
 protected:
  void SetUp() override {
    RightsDb::SetUp();
    admin_ = user("admin");
    reader_ = user("reader");
    // The engine connects to the same database the fixture fills, so the tables created below are
    // the ones it queries.
    auto engine = ::cache_connector::CreateEngine("postgres", pg_.url(), nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    engine_ = std::move(*engine);
    sql("CREATE TABLE c_rows (id text, col_1 text, col_2 double precision)");
    // Expected figures all come from these rows: by region, north sums to 15 and south to 1, so a
    // grouped query has 2 rows and a plain one 3.
    sql("INSERT INTO c_rows VALUES ('1', 'north', 10), ('2', 'north', 5), ('3', 'south', 1)");
    // The same rows, each read taking 30 s: a stuck source.
    sql("CREATE VIEW c_slow AS SELECT * FROM c_rows WHERE pg_sleep(30)::text = ''");
    // Reading row 3 fails: a count fails, a first row comes.
    sql("CREATE VIEW c_bad AS SELECT * FROM c_rows WHERE 1 / (CASE WHEN id = '3' THEN 0 ELSE 1 END) = 1");
    open_ = dataset("open", "c_rows", "allow-all");
    bad_ = dataset("bad", "c_bad", "allow-all");
    closed_ = dataset("closed", "c_rows", "restrict-all");
    slow_ = dataset("slow", "c_slow", "allow-all");
    // The reader gets plain read access to every dataset, the closed one included. A 403 on that
    // one thus comes from its restriction mode and not from a missing right.
    for (auto id : {open_, closed_, slow_, bad_}) {
      owner(ar::kEntityDataset, id, admin_);
      user_row(ar::kEntityDataset, id, reader_, ar::kAccessRead);
    }
  }

  // Registers a dataset over an existing table and returns its id. The local record is inserted
  // first because the dataset row refers to its id; the mode becomes the dataset's default
  // restriction. No rights are granted here, so callers must add an owner and readers themselves.
  std::uint64_t dataset(const std::string& name, const std::string& table, const std::string& mode) {
    auto local = returning_id(
        "INSERT INTO dataset_local (collection_name, create_date, update_date)"
        " VALUES (?, now(), now()) RETURNING id",
        {table});
    auto id = returning_id(
        "INSERT INTO dataset (name, state, local_id, dataset_type, data_access_restriction, create_date, update_date)"
        " VALUES (?, 1, ?, 'local', ?, now(), now()) RETURNING id",
        {name, static_cast<std::int64_t>(local), mode});
    // The path must match a column of the source table: 1 gives region at col_1, 2 gives amount at
    // col_2. The table's id column is not registered.
    for (int i : {1, 2}) {
      auto col = returning_id(
          "INSERT INTO \"column\" (name, base_type, path, \"order\", create_date, update_date)"
          " VALUES (?, ?, ?, ?, now(), now()) RETURNING id",
          {i == 1 ? "region" : "amount", std::int64_t{i == 1 ? 0 : 1}, "col_" + std::to_string(i), std::int64_t{i}});
      sql("INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
          {static_cast<std::int64_t>(id), static_cast<std::int64_t>(col)});
      // Insertion order matters: grouped() takes position 0 as region and position 1 as amount.
      columns_[id].push_back(col);
    }
    return id;
  }

  // Each call makes a fresh service over the same database and engine. Tests of the deadline pass
  // a short one; the default is long enough not to interfere with the others.
  std::shared_ptr<Interface> service(std::chrono::milliseconds deadline = 300s) {
    return NewService({.access_rights = access_rights_service::NewAccessRightsService(repo_, extractor_),
                       .restriction_rules = repository::data_restrictions_repo::NewDataRestrictionsRepo(extractor_),
                       .datasets = repository::dataset_repo::NewDatasetRepo(extractor_),
                       .integration = std::make_shared<orvex::Service>(orvex::NewIntegrationRepo(extractor_),
                                                                       *orvex::NewIntegrationRemote("")),
                       .engines = std::make_shared<OneEngine>(engine_),
                       .pivot = std::make_shared<NoPivot>(),
                       .datashaper = std::make_shared<NoScripts>(),
                       .log = std::make_shared<::tools::logging::Logger>()},
                      {.option_deadline = deadline});
  }

  // The id and the super user flag are independent: being admin_ does not lift restrictions unless
  // the flag is passed too.
  uc::UserContext as(std::uint64_t id, bool super_user = false) {
    auto info = std::make_shared<UserAccessInfo>();
    info->user_id = id;
    info->is_super_user = super_user;
    return uc::UserContext::New(::tools::testing::test_ctx(), {uc::WithUserInfo(info)});
  }

  // A grouped sum of amount by region, sorted by region.
  mc::DataOption grouped(std::uint64_t dataset, std::optional<std::string> key = std::nullopt) {
    // The dataset must have been made by dataset(), since its column ids are looked up by
    // position. Without a key the answer is filed under the option's index.
    mc::DataOption o;
    o.dataset_id = dataset;
    o.method = "aggregate";
    o.key = std::move(key);
    mc::DataOptionBlock b;
    b.key = "values";
    mc::DataOptionBlockColumn region, amount;
    region.column_id = columns_[dataset][0];
    region.agg_fn = "GROUP";
    amount.column_id = columns_[dataset][1];
    amount.agg_fn = "SUM";
    b.columns = {region, amount};
    o.blocks = {b};
    mc::AggregationSort s;
    s.column_id = columns_[dataset][0];
    s.direction = "asc";
    o.sort = std::vector<mc::AggregationSort>{s};
    return o;
  }

  std::uint64_t admin_ = 0, reader_ = 0, open_ = 0, closed_ = 0, slow_ = 0, bad_ = 0;
  // Dataset id to its column ids, region first and amount second.
  std::map<std::uint64_t, std::vector<std::uint64_t>> columns_;
  std::shared_ptr<::cache_connector::EngineHandlersInterface> engine_;
};

// Six options give four entries: "sums", "1", "3" and "4". The option without a dataset leaves no
// entry but still uses up index 2, and the two options keyed "sums" share one.
TEST_F(QueryService, EachOptionAnswersOnItsOwn) {
  AggregateScheme scheme;
  mc::DataOption skipped;  // no dataset: no entry
  mc::DataOption unknown;
  unknown.dataset_id = 999999;
  mc::DataOption count_only;
  count_only.dataset_id = open_;
  // A limit of 0 asks for the count alone: no rows come back, yet the total is still 3.
  count_only.limit = 0;
  scheme.data_options = {grouped(open_, "sums"), grouped(closed_), skipped, unknown, count_only,
                         grouped(open_, "sums")};
  scheme.data_options.back().limit = 1;  // a later option under the same key replaces the earlier one
  scheme.get_columns = true;

  auto results = service()->QueryBuild(as(reader_), scheme);
  ASSERT_EQ(results.size(), 4u);
  const auto& sums = results.at("sums");
  ASSERT_FALSE(sums.error) << sums.error->what();
  // One row shows that the later option won, as the earlier one has no limit and would give two.
  // The total stays 2 because it counts the groups before the limit.
  ASSERT_EQ(sums.rows.size(), 1u);
  EXPECT_EQ(sums.total, 2);
  EXPECT_EQ(sums.columns.size(), 2u);

  EXPECT_EQ(http_code(results.at("1")), 403);  // the restriction closes it; the others still answer
  EXPECT_EQ(http_code(results.at("3")), 404);
  EXPECT_EQ(results.at("3").error->find<se::ServiceError>()->Message, "Cannot find dataset by id");
  const auto& counted = results.at("4");
  ASSERT_FALSE(counted.error) << counted.error->what();
  EXPECT_TRUE(counted.rows.empty());
  EXPECT_EQ(counted.total, 3);

  // The super user reads the closed dataset; every row counts.
  auto all = service()->QueryBuild(as(admin_, true), AggregateScheme{.data_options = {grouped(closed_)}});
  ASSERT_FALSE(all.at("0").error) << all.at("0").error->what();
  EXPECT_EQ(all.at("0").rows.size(), 2u);
  EXPECT_TRUE(service()->QueryBuild(as(reader_), AggregateScheme{}).empty());
}

// The rule keeps rows whose region equals north, that is rows 1 and 2. The filter has to act
// before grouping and counting: the grouped option drops from 2 groups to 1 and the plain one from
// 3 rows to 2.
TEST_F(QueryService, ARestrictedReaderSeesOnlyItsRows) {
  const auto ruled = dataset("ruled", "c_rows", "allow-all");
  owner(ar::kEntityDataset, ruled, admin_);
  user_row(ar::kEntityDataset, ruled, reader_, ar::kAccessRead);
  auto rules = repository::data_restrictions_repo::NewDataRestrictionsRepo(extractor_);
  models::DataRestrictionRule r;
  r.Name = "north only";
  r.DatasetId = ruled;
  r.DataAccessRestriction = "allow-all";
  r.Filters.Items = {{.ColumnId = columns_[ruled][0], .Action = "EQ", .Value = "north"}};
  ASSERT_TRUE(rules->SaveRule(::tools::testing::test_ctx(), r));
  // The link to the reader uses the rule's id, so the rule must be saved first.
  ASSERT_TRUE(rules->AddRuleUsers(::tools::testing::test_ctx(), {{.DataRestrictionRuleId = r.Base.Id,
                                                                  .UserId = reader_,
                                                                  .DatasetId = ruled,
                                                                  .DataAccessRestriction = "allow-all"}}));
  // No method and no blocks: the rows come back ungrouped.
  mc::DataOption table;
  table.dataset_id = ruled;
  AggregateScheme scheme{.data_options = {grouped(ruled), table}};

  auto seen = service()->QueryBuild(as(reader_), scheme);
  ASSERT_FALSE(seen.at("0").error) << seen.at("0").error->what();
  ASSERT_EQ(seen.at("0").rows.size(), 1u);
  EXPECT_EQ(seen.at("0").total, 1);
  ASSERT_FALSE(seen.at("1").error) << seen.at("1").error->what();
  EXPECT_EQ(seen.at("1").total, 2);
  EXPECT_EQ(seen.at("1").rows.size(), 2u);
  // Every cell is compared whatever its key, so the check does not depend on how the answer names
  // its columns.
  for (const auto& row : seen.at("1").rows)
    for (const auto& [k, v] : row) EXPECT_NE(::cache_connector::common::value_to_json(v), "south") << k;

  auto all = service()->QueryBuild(as(admin_, true), scheme);
  EXPECT_EQ(all.at("0").total, 2);
  EXPECT_EQ(all.at("1").total, 3);

  auto ds = repository::dataset_repo::NewDatasetRepo(extractor_)->GetWithPreloads(::tools::testing::test_ctx(), ruled);
  ASSERT_TRUE(ds);
  UserAccessInfo reader;
  reader.user_id = reader_;
  // The metadata count must agree with the total of the plain option above, 2 for this reader.
  auto meta = service()->CollectMetadata(as(reader_), reader, *ds);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Count, 2);
}

// The caller is a super user who could otherwise read both datasets, so the 403 can only come from
// the scope.
TEST_F(QueryService, AShareLinkReadsOnlyItsDatasets) {
  AggregateScheme scheme{.data_options = {grouped(open_), grouped(slow_)}};
  scheme.data_options[1].dataset_id = closed_;
  auto results = service()->QueryBuild(as(admin_, true), scheme, Scope{.only_datasets = std::set{open_}});
  EXPECT_FALSE(results.at("0").error);
  EXPECT_EQ(http_code(results.at("1")), 403);
}

TEST_F(QueryService, MetadataCountHonoursRestrictions) {
  auto svc = service();
  auto ds = repository::dataset_repo::NewDatasetRepo(extractor_);
  auto closed = ds->GetWithPreloads(::tools::testing::test_ctx(), closed_);
  ASSERT_TRUE(closed) << closed.error().what();
  UserAccessInfo reader, admin;
  reader.user_id = reader_;
  admin.user_id = admin_;
  admin.is_super_user = true;
  auto seen = svc->CollectMetadata(as(reader_), reader, *closed);
  ASSERT_TRUE(seen) << seen.error().what();
  // A closed dataset gives a successful result with a count of 0, not an error.
  EXPECT_EQ(seen->Count, 0);
  auto all = svc->CollectMetadata(as(admin_, true), admin, *closed);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count, 3);

  auto funcs = svc->AggregateFuncsImplemented(as(reader_), open_);
  ASSERT_TRUE(funcs) << funcs.error().what();
  EXPECT_NE(std::find(funcs->begin(), funcs->end(), "SUM"), funcs->end());
  auto unknown = svc->AggregateFuncsImplemented(as(reader_), 999999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().find<se::ServiceError>()->HttpCode, 404);
}

// With a limit of 1 the row query can stop at row 1, while the count has to read row 3 and divides
// by zero. The option must then report the error and leave the total unset.
TEST_F(QueryService, AFailingCountFailsTheOptionThoughRowsCame) {
  mc::DataOption first;
  first.dataset_id = bad_;
  first.limit = 1;
  auto results = service()->QueryBuild(as(reader_), AggregateScheme{.data_options = {first}});
  const auto& r = results.at("0");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->what().find("dataset_service service runQuery Count failed"), std::string::npos)
      << r.error->what();
  EXPECT_FALSE(r.total);
}

TEST_F(QueryService, TheOptionDeadlineCancelsBothQueriesOnTheServer) {
  const auto start = std::chrono::steady_clock::now();
  auto results = service(500ms)->QueryBuild(as(reader_), AggregateScheme{.data_options = {grouped(slow_)}});
  // One source row alone sleeps 30 s, so finishing within 20 s is possible only if the 500 ms
  // deadline cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const auto& r = results.at("0");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->what().find("dataset_service service runQuery Wait failed"), std::string::npos) << r.error->what();
  // The server runs no statement of the view once the option has failed (polled: a cancel is asynchronous).
  std::int64_t running = -1;
  // Starting from -1 forces at least one look at the server; 100 tries 50 ms apart allow about 5 s
  // for the cancel to land.
  for (int i = 0; i < 100 && running != 0; ++i) {
    // The polling statement itself contains the view's name, so its own backend is left out or the
    // count would never reach 0.
    auto row = conn_->query_row(::tools::testing::test_ctx(),
                                "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()"
                                " AND state = 'active' AND query LIKE '%c_slow%' AND pid <> pg_backend_pid()");
    ASSERT_TRUE(row) << row.error().what();
    running = *row->get<std::int64_t>("n");
    if (running != 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(running, 0);
}

TEST_F(QueryService, TheCallerLeavingCancelsNothing) {
  auto [request, hang_up] = ::tools::testing::test_ctx().with_cancel();
  auto info = std::make_shared<UserAccessInfo>();
  info->user_id = reader_;
  auto caller = uc::UserContext::New(request, {uc::WithUserInfo(info)});
  // The caller hangs up once the slow statement runs on the server.
  std::jthread watcher([&, hang_up = hang_up](std::stop_token stop) {
    // The watcher has its own connection because it runs while the main thread is still inside
    // QueryBuild.
    auto c = pg_.connect();
    for (int i = 0; i < 400 && !stop.stop_requested(); ++i) {
      auto row = c->query_row(::tools::testing::test_ctx(),
                              "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()"
                              " AND state = 'active' AND query LIKE '%c_slow%' AND pid <> pg_backend_pid()");
      if (row && *row->get<std::int64_t>("n") > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    // Reached on every way out of the loop, so the request is cancelled even if the statement was
    // never seen.
    hang_up();
  });
  // The deadline is longer than in the previous test, to leave the watcher time to see the
  // statement and hang up before it passes.
  auto results = service(1500ms)->QueryBuild(caller, AggregateScheme{.data_options = {grouped(slow_)}});
  watcher.join();
  const auto& r = results.at("0");
  ASSERT_TRUE(r.error);
  // The queries ended at the option's deadline, not when the caller left.
  EXPECT_NE(r.error->what().find("deadline exceeded"), std::string::npos) << r.error->what();
  EXPECT_EQ(r.error->what().find("context canceled"), std::string::npos) << r.error->what();
}

}  // namespace
}  // namespace manager::internal::services::dataset_service
