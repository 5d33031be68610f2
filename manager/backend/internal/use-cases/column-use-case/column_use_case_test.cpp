// The column use case on a real metadata database, a PostgreSQL cache store and a datashaper child process:
// the replication gate before any change, the conversion started only by a commit, a failed rename after
// the drop keeping the values, and calculated columns with their storage columns.
#include "manager/backend/internal/use-cases/column-use-case/column_use_case.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/services/calculate-column-service/testing_datashaper.hpp"
#include "manager/backend/internal/use-cases/column-use-case/use_case.hpp"

namespace manager::internal::use_cases::column_use_case {
namespace {

namespace cc = ::cache_connector::common;
namespace se = ::tools::server_errors;
using ::app_types::type_module::UserAccessInfo;
using ::tools::testing::test_ctx;
using namespace std::chrono_literals;

// Records the state pushes of datasets in the order they arrive and drops the other broadcasts.
// Conversions push from background threads while a test reads, so both the push and the read take
// the mutex.
class Browsers final : public services::websocket_service::Interface {
 public:
  void BroadcastChangeExportStatus(const nlohmann::ordered_json&) override {}
  void BroadcastDatasetMetadataChanged(std::uint64_t, const nlohmann::ordered_json&) override {}
  void BroadcastDatasetStateChanged(std::uint64_t, int state) override {
    std::lock_guard l(m_);
    states_.push_back(state);
  }
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&,
                           services::websocket_service::DatasetReadCheck) override {}
  // Returns a copy taken under the lock, so a caller can compare the list while another thread is
  // still pushing.
  std::vector<int> states() {
    std::lock_guard l(m_);
    return states_;
  }

 private:
  std::mutex m_;
  std::vector<int> states_;
};

// Counts the events; broken, it refuses as the real producer does after failed publications.
class Producer final : public ::tools::synchronizer::producer::ProducerInterface {
 public:
  Status EventCreate(const Ctx&, uint64_t) override { return count(); }
  Status EventUpdate(const Ctx&, uint64_t) override { return count(); }
  Status EventDelete(const Ctx&, uint64_t) override { return count(); }
  // The gate a write asks first. It is separate from the publication methods, which go on
  // succeeding and counting while broken is set, so a write that skipped the gate would succeed
  // and fail the test.
  Status Broken() override {
    if (broken) return std::unexpected(::tools::platform::Error("rabbit is broken"));
    return {};
  }
  // Both members are atomic because the test thread sets or reads them while background threads
  // may be asking the gate or publishing.
  std::atomic<bool> broken{false};
  std::atomic<int> events{0};

 private:
  Status count() {
    ++events;
    return {};
  }
};

// Gives the same cache engine whichever dataset is asked for. Calculated columns therefore write
// to the very store the use case converts in and the fixture's helpers read.
class Engines final : public services::cache_connector_service::Interface {
 public:
  explicit Engines(std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> e) : e_(std::move(e)) {}
  Result<std::unique_ptr<::cache_connector::drivers::EngineHandlersInterface>> GetEngine(const Ctx&,
                                                                                         models::Dataset) override {
    return services::cache_connector_service::DatasetCacheDBNonWrapper(e_);
  }

 private:
  std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> e_;
};

// Builds the real use case around one dataset of 2500 rows; only the browsers, the producer and
// the engine lookup are replaced. A test calls a write, waits for settled(), and then compares the
// metadata record with the stored values. Checks made before settled() could see a conversion or
// calculation half done.
class ColumnUseCase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calculated columns need the child process, so a failed start ends the set-up here and shows
    // what the child wrote to its error stream. The test body is then skipped, but TearDown still
    // runs.
    ASSERT_TRUE(datashaper_.up) << datashaper_.child->err_text();
    conn_ = pg_.connect();
    auto migrated = migrations::migrate_fresh(*conn_, [](const std::string&) {});
    ASSERT_TRUE(migrated) << migrated.error().what();
    // The repositories work through this extractor and the transactions through the injector of
    // the same pool, apart from conn_, which the helpers use for direct SQL. What the helpers see
    // is therefore what has been committed.
    auto extractor = ::db_connector::tx::NewDBExtractor(pg_.pool());
    injector_ = ::db_connector::tx::NewDBInjector(pg_.pool());
    datasets_ = repository::dataset_repo::NewDatasetRepo(extractor);
    column_repo_ = repository::column_repo::NewColumnRepo(extractor);
    auto engine = ::cache_connector::CreateEngine("postgres", cache_db_.url(), nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    // The engine comes with a single owner and becomes shared here, because the use case, the
    // column service and the calculated-column service all hold it.
    cache_ = std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface>(std::move(*engine));
    calculated_ = calc::NewService(datasets_, browsers_, datashaper_.client, std::make_shared<Engines>(cache_),
                                   column_repo_, log_.logger);
    Deps d;
    d.injector = injector_;
    d.extractor = extractor;
    d.datasets = datasets_;
    d.browsers = browsers_;
    d.column_producer = producer_;
    d.columns = column_service::NewService(column_repo_, datasets_, cache_, browsers_);
    d.calculated = calculated_;
    d.restriction_rules = repository::data_restrictions_repo::NewDataRestrictionsRepo(extractor);
    d.integration = std::make_shared<integrations::integration_orvex::Service>(
        integrations::integration_orvex::NewIntegrationRepo(extractor),
        *integrations::integration_orvex::NewIntegrationRemote(""));
    d.log = log_.logger;
    d.logs = {.info = [](const std::string&) {},
              .error =
                  [this](const std::string& s) {
                    // The callback may be called from a conversion thread, so the list is guarded.
                    std::lock_guard l(m_);
                    errors_.push_back(s);
                  }};
    uc_ = NewUseCase(services::role_model_service::NewRoleModelService(),
                     services::access_rights_service::NewAccessRightsService(
                         repository::access_rights_repo::NewAccRightsRepo(extractor), extractor),
                     cache_, column_repo_, std::move(d));
    // The user must exist before admin() is called, since the contexts built there carry this id.
    admin_id_ = static_cast<std::uint64_t>(id_of("INSERT INTO app_users (username) VALUES ('owner') RETURNING id"));
    make_dataset();
  }
  // Background work is joined before the cache connection closes, because conversions and
  // calculations read and write through it. It must also happen before the members are destroyed:
  // the log callback points into this fixture, and its list and mutex go before uc_ does. The null
  // checks cover a set-up that stopped early.
  void TearDown() override {
    if (uc_) uc_->Shutdown();
    if (calculated_) calculated_->Shutdown();
    if (cache_) cache_->Disconnect();
  }

  // Runs a statement that gives one row and returns its column "id", so other values are selected
  // under that alias, as in "SELECT state AS id". A failed statement marks the test failed and
  // returns 0 without stopping it.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& params = {}) {
    auto row = conn_->query_row(test_ctx(), sql, params);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().what());
    return row ? *row->get<std::int64_t>("id") : 0;
  }
  // Creates the storage table and the metadata that describes it. Row 7, for example, holds the
  // text "7,5" in col_1 and the number 7 in col_2, so a correct conversion of col_1 gives 7.5,
  // which is col_2 plus 0.5. Every row can thus be checked against its neighbour column.
  void make_dataset() {
    ASSERT_TRUE(cache_->CreateCollection(test_ctx(), "t",
                                         {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}}));
    std::vector<cc::RowMap> rows;
    for (int i = 0; i < 2500; ++i)
      rows.push_back({{"col_1", cc::Value(std::to_string(i) + ",5")}, {"col_2", cc::Value(double(i))}});
    ASSERT_TRUE(cache_->InsertMany(test_ctx(), "t", rows));
    const auto local = id_of(
        "INSERT INTO dataset_local (create_date, update_date, collection_name) VALUES (now(), now(), 't') RETURNING "
        "id");
    // The dataset starts in state 1, in which edits are accepted, and with column_index 3, since
    // col_1 and col_2 are taken. The next storage name given out is col_3.
    dataset_ = static_cast<std::uint64_t>(
        id_of("INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type, local_id,"
              " column_index) VALUES (now(), now(), 'd', 1, '', 'local', ?, 3) RETURNING id",
              {local}));
    // The base type is i - 1: col_1 gets 0, text, and col_2 gets 1, number. These must agree with
    // the column types the table was created with above.
    for (int i : {1, 2}) {
      const auto c = id_of(
          "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\") VALUES (?, '', ?, ?,"
          " '', ?) RETURNING id",
          {i == 1 ? "text" : "number", std::int64_t{i - 1}, "col_" + std::to_string(i), std::int64_t{i}});
      // The reference row is what makes the column belong to the dataset; the column record itself
      // does not name one.
      EXPECT_TRUE(conn_->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                              {static_cast<std::int64_t>(dataset_), c}));
      // Kept in creation order: columns_[0] is the text column col_1 and columns_[1] the number
      // column col_2.
      columns_.push_back(static_cast<std::uint64_t>(c));
    }
  }
  // Builds a new context for each call. Access code 8 passes the role mask 12, because 8 & 12 is
  // 8, and the user is a super user.
  UserContext admin() {
    return UserContext::New(
        test_ctx(),
        {::tools::user_context::WithUserInfo(std::make_shared<UserAccessInfo>(UserAccessInfo{
            .has_access_codes = std::vector<std::int64_t>{8}, .user_id = admin_id_, .is_super_user = true}))});
  }
  // Reads the state from the database rather than from the pushes, so the stored state and the
  // announced one are checked independently.
  int state() {
    return static_cast<int>(
        id_of("SELECT state AS id FROM dataset WHERE id = ?", {static_cast<std::int64_t>(dataset_)}));
  }
  // Waits until neither conversions nor calculations are left, asking every 20 ms, and gives false
  // after 120 seconds. Queued conversions count as well, so a task that has not yet got a thread
  // is still waited for.
  bool settled() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (uc_->Converting() != 0 || calculated_->Running() != 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Rows where path holds number (col_2) + plus, out of all rows (2500).
  int matching(const std::string& path, double plus) {
    cc::Rule r;
    r.TableName = {"t"};
    r.Column = {{path, "v", ""}, {"col_2", "n", ""}};
    auto rows = cache_->Aggregate(test_ctx(), {r});
    EXPECT_TRUE(rows) << path << ": " << rows.error().what();
    int n = 0;
    // A row without the value counts as no match instead of throwing in at().
    if (rows)
      for (auto& row : *rows) n += row.count("v") && row.at("v") == cc::Value(row.at("n").get<double>() + plus);
    return rows && rows->size() == 2500 ? n : -1;
  }
  // Asks for one row of the path: a column the table does not have makes the query fail, which
  // gives false. The values are not looked at, so a column full of nulls is stored too.
  bool stored(const std::string& path) {
    cc::Rule r;
    r.TableName = {"t"};
    r.Column = {{path, "v", ""}};
    r.Limit = 1;
    return cache_->Aggregate(test_ctx(), {r}).has_value();
  }
  // Counts the column records of the whole database, so a record left without a reference to its
  // dataset shows up as well.
  std::int64_t column_rows() { return id_of("SELECT count(*) AS id FROM \"column\""); }
  std::string text_of(const Result<models::Column>& r) { return r ? "" : r.error().what(); }

  // Declared first so that they are destroyed last: the services and connections below go before
  // the child process and the databases they talk to.
  calc::testing::RealDatashaper datashaper_;
  ::tools::testing::PgDatabase pg_, cache_db_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<repository::column_repo::Repository> column_repo_;
  std::shared_ptr<::cache_connector::drivers::EngineHandlersInterface> cache_;
  std::shared_ptr<Browsers> browsers_ = std::make_shared<Browsers>();
  std::shared_ptr<Producer> producer_ = std::make_shared<Producer>();
  ::tools::remote::gateway_client::testing::MemoryLog log_;
  std::shared_ptr<calc::Interface> calculated_;
  std::shared_ptr<Interface> uc_;
  std::uint64_t dataset_ = 0, admin_id_ = 0;
  std::vector<std::uint64_t> columns_;
  std::mutex m_;
  std::vector<std::string> errors_;
};

// A valid request for a saved column, except that the variable's column id is 0: each test must
// put a real id there. With col_2 as the variable the formula gives col_2 plus 1, checked by
// matching(path, 1). The empty aggregation function is accepted only while SaveResult is true.
column_service::RequestCalculate saved_sum() {
  return {.Name = "sum",
          .BaseType = 1,
          .Formula = "return a + 1",
          .SaveResult = true,
          .Variables = {{.VariableColumnId = 0, .AggregationFunc = "", .Name = "a"}}};
}

TEST_F(ColumnUseCase, BrokenProducerRefusesEveryWriteBeforeAnyChange) {
  // A saved column is made while the producer still works, so that the later UpdateCalculate and
  // Delete have a storage column they could wrongly drop.
  auto req = saved_sum();
  req.Variables[0].VariableColumnId = columns_[1];
  auto saved = uc_->CreateCalculate(admin(), dataset_, req);
  ASSERT_TRUE(saved) << text_of(saved);
  ASSERT_TRUE(settled());
  const std::string saved_path = saved->Path;
  ASSERT_FALSE(saved_path.empty());
  const auto before = column_rows();

  producer_->broken = true;
  // Asks for a conversion and not just a new name, so a write that passed the gate would also take
  // the dataset out of state 1.
  const UpdateData convert{.Name = "renamed", .Conversion = {.ToType = "float", .NeedConvert = true}};
  // Drops the column and keeps the error, so that writes returning a column and Delete, which
  // returns only a status, fit in one list.
  auto st_of = [](const Result<models::Column>& r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  std::vector<std::pair<std::string, std::function<Status()>>> writes = {
      {"Create", [&]() -> Status { return st_of(uc_->Create(admin(), dataset_, {.Name = "n"})); }},
      {"CreateCalculate", [&]() -> Status { return st_of(uc_->CreateCalculate(admin(), dataset_, req)); }},
      {"Update", [&]() -> Status { return st_of(uc_->Update(admin(), dataset_, columns_[0], convert)); }},
      {"ResetFormatter", [&]() -> Status { return st_of(uc_->ResetFormatter(admin(), dataset_, columns_[0])); }},
      {"UpdateCalculate",
       [&]() -> Status {
         // Switching the saving off would drop the storage column. The function is needed for the
         // request to be valid, so the refusal can come from the gate alone.
         auto off = req;
         off.SaveResult = false;
         off.Variables[0].AggregationFunc = "SUM";
         return st_of(uc_->UpdateCalculate(admin(), dataset_, saved->Base.Id, off));
       }},
      {"Delete", [&]() -> Status { return uc_->Delete(admin(), dataset_, saved->Base.Id); }},
  };
  for (auto& [name, write] : writes) {
    auto st = write();
    ASSERT_FALSE(st) << name;
    // The message must be the gate's own; a write refused for another reason, such as a bad
    // request, does not pass.
    EXPECT_NE(std::string(st.error().what()).find("rabbit is broken"), std::string::npos) << name;
  }
  EXPECT_EQ(column_rows(), before);
  EXPECT_TRUE(stored(saved_path));
  EXPECT_EQ(state(), 1);
  auto text = column_repo_->Get(test_ctx(), columns_[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Name, "text");
  EXPECT_EQ(text->BaseType, cc::ColumnType::Text);
}

TEST_F(ColumnUseCase, ConversionStartsOnlyWhenTheEditCommits) {
  const UpdateData convert{.Name = "amount", .Conversion = {.ToType = "float", .NeedConvert = true}};
  // The edit inside a transaction that rolls back: no state change, no push, no task, values untouched.
  auto st = injector_->Transaction(admin(), [&](const Ctx& tx) -> Status {
    // The context of the outer transaction is handed to Update, so the edit joins it and its
    // commit depends on the caller. Update itself succeeds here; the error returned after it
    // undoes the state change.
    auto r = uc_->Update(
        UserContext::New(
            tx, {::tools::user_context::WithUserInfo(std::make_shared<UserAccessInfo>(UserAccessInfo{
                    .has_access_codes = std::vector<std::int64_t>{8}, .user_id = admin_id_, .is_super_user = true}))}),
        dataset_, columns_[0], convert);
    if (!r) return std::unexpected(r.error());
    return std::unexpected(::tools::platform::Error("a later step fails"));
  });
  ASSERT_FALSE(st);
  // Gives a task started by mistake the time to finish, so the checks below would see its effects.
  ASSERT_TRUE(settled());
  EXPECT_EQ(state(), 1);
  EXPECT_TRUE(browsers_->states().empty());
  EXPECT_EQ(producer_->events, 0);
  EXPECT_FALSE(stored("new_col_1"));
  // Zero and not -1: all rows were read and each still holds its text value.
  EXPECT_EQ(matching("col_1", 0.5), 0);

  auto r = uc_->Update(admin(), dataset_, columns_[0], convert);
  ASSERT_TRUE(r) << text_of(r);
  ASSERT_TRUE(settled());
  EXPECT_EQ(state(), 1);
  // State 0 is pushed after the edit's commit and state 1 when the conversion ends. The
  // rolled-back attempt added nothing to the list.
  EXPECT_EQ(browsers_->states(), (std::vector<int>{0, 1}));
  EXPECT_EQ(producer_->events, 1);  // the edit's; a successful conversion publishes none
  EXPECT_EQ(matching("col_1", 0.5), 2500);
  // The index on id the conversion works by goes with its end: the table is as the load made it.
  auto indexes = cache_->SafeQuery(test_ctx(), "select count(*)::text as n from pg_indexes where tablename = 't'");
  ASSERT_TRUE(indexes) << indexes.error().what();
  EXPECT_EQ(indexes->at(0).at("n").text(), "0");
}

TEST_F(ColumnUseCase, RenameFailingAfterTheDropKeepsEveryValue) {
  // The cache refuses any rename of a column, as a server without RENAME COLUMN does.
  auto cache_conn = cache_db_.connect();
  // The exception is raised when the command ends, inside its own transaction, so PostgreSQL
  // undoes the rename. Other statements of the conversion, such as adding and dropping columns,
  // pass because their text does not contain the word.
  ASSERT_TRUE(cache_conn->exec(test_ctx(),
                               "CREATE FUNCTION no_rename() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN IF"
                               " current_query() ILIKE '%RENAME%' THEN RAISE EXCEPTION 'no rename here'; END IF;"
                               " END $$"));
  // This statement contains the word too, but PostgreSQL does not fire event triggers for commands
  // on event triggers, so it is not refused by the function it installs.
  ASSERT_TRUE(
      cache_conn->exec(test_ctx(), "CREATE EVENT TRIGGER no_rename ON ddl_command_end EXECUTE FUNCTION no_rename()"));
  auto r = uc_->Update(admin(), dataset_, columns_[0],
                       {.Name = "amount", .Conversion = {.ToType = "float", .NeedConvert = true}});
  // The edit succeeds although the conversion will not end as asked: the answer is given before
  // the background task has finished, and the outcome shows only in the record and the state.
  ASSERT_TRUE(r) << text_of(r);
  ASSERT_TRUE(settled());
  EXPECT_EQ(state(), 1);
  auto col = column_repo_->Get(test_ctx(), columns_[0]);
  ASSERT_TRUE(col);
  // By now the old col_1 is dropped, so the temporary column holds the only copy of the values and
  // the record must name it. The base type changes with it, since the values there are numbers,
  // while the requested name "amount" is not stored.
  EXPECT_EQ(col->Path, "new_col_1");
  EXPECT_EQ(col->BaseType, cc::ColumnType::Number);
  EXPECT_EQ(col->Name, "text");
  EXPECT_EQ(matching("new_col_1", 0.5), 2500);
}

TEST_F(ColumnUseCase, ConversionLeavesColumnsOfItsTemporaryNameAlone) {
  auto cache_conn = cache_db_.connect();
  // A plain column whose storage name is the one "new_" + path gives for col_1.
  ASSERT_TRUE(cache_conn->exec(test_ctx(), "ALTER TABLE t ADD COLUMN new_col_1 text DEFAULT 'kept'"));
  // The record and its reference make new_col_1 a column of the dataset, so the conversion sees
  // the name as taken. By the naming rule it goes on to new_col_1_1.
  const auto other = id_of(
      "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\") VALUES ('other', '', 0,"
      " 'new_col_1', '', 3) RETURNING id");
  ASSERT_TRUE(conn_->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                          {static_cast<std::int64_t>(dataset_), other}));
  // And a storage column no column record names (left by a process that stopped during a conversion).
  ASSERT_TRUE(cache_conn->exec(test_ctx(), "ALTER TABLE t ADD COLUMN new_col_2 text DEFAULT 'left'"));
  // Returns the count as text, or the error message if the query fails, so a failing comparison
  // prints the reason. The path goes into the SQL without quotes, which suits only lower-case
  // names that are not reserved words.
  auto kept = [&](const std::string& path, const std::string& value) {
    auto n =
        cache_->SafeQuery(test_ctx(), fmt::format("select count(*)::text as n from t where {} = '{}'", path, value));
    return n ? n->at(0).at("n").text() : n.error().what();
  };

  // col_1 converts through a name no column holds; the other column keeps every value.
  auto r = uc_->Update(admin(), dataset_, columns_[0],
                       {.Name = "amount", .Conversion = {.ToType = "float", .NeedConvert = true}});
  ASSERT_TRUE(r) << text_of(r);
  ASSERT_TRUE(settled());
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(matching("col_1", 0.5), 2500);
  // The default filled the 2500 existing rows when the column was added, so the full count shows
  // that no row was overwritten.
  EXPECT_EQ(kept("new_col_1", "kept"), "2500");

  // col_2's temporary column cannot be added: the conversion rolls back and the column it did not add stays.
  r = uc_->Update(admin(), dataset_, columns_[1],
                  {.Name = "number", .Conversion = {.ToType = "text", .NeedConvert = true}});
  // No record names new_col_2, so the conversion chooses that name and fails when it adds the
  // column. The edit has been answered with success before that.
  ASSERT_TRUE(r) << text_of(r);
  ASSERT_TRUE(settled());
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(kept("new_col_2", "left"), "2500");
  auto col = column_repo_->Get(test_ctx(), columns_[1]);
  ASSERT_TRUE(col);
  // The path and type still describe the old column, which the failed conversion did not touch,
  // and state 1 opens the dataset for edits again.
  EXPECT_EQ(col->Path, "col_2");
  EXPECT_EQ(col->BaseType, cc::ColumnType::Number);
  EXPECT_EQ(matching("col_2", 0), 2500);
}

// Paths with capitals or of a reserved word, on a PostgreSQL cache: created, read, converted under the same
// name (an unquoted create used to fold the name to lower case, and every read of the dataset then failed).
TEST_F(ColumnUseCase, PathsKeepTheirCaseThroughCreateReadAndConversion) {
  // "Amount" and "MixedCase_2" would be folded to lower case if written without quotes, and
  // "select" would be a syntax error. Each path is given by the caller, so no col_N name is used
  // for it.
  for (const std::string path : {"Amount", "select", "MixedCase_2"}) {
    SCOPED_TRACE(path);
    auto made = uc_->Create(admin(), dataset_, {.Name = "n " + path, .BaseType = 0, .Path = path});
    ASSERT_TRUE(made) << text_of(made);
    EXPECT_EQ(made->Path, path);
    EXPECT_TRUE(stored(path));
    auto converted = uc_->Update(admin(), dataset_, made->Base.Id,
                                 {.Name = "n " + path, .Conversion = {.ToType = "float", .NeedConvert = true}});
    ASSERT_TRUE(converted) << text_of(converted);
    // The conversion must be over before the next pass, because an edit that converts is refused
    // with 400 while the dataset is loading.
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), 1);
    auto col = column_repo_->Get(test_ctx(), made->Base.Id);
    ASSERT_TRUE(col);
    // The original path shows that the rename back from the temporary column worked; after a
    // failed rename the record would name the temporary column.
    EXPECT_EQ(col->Path, path);
    EXPECT_EQ(col->BaseType, cc::ColumnType::Number);
    EXPECT_TRUE(stored(path));
  }
  EXPECT_TRUE(stored("col_1"));
}

// A taken name gets a counter: with new_col_5 held the answer is new_col_5_1, and with that held
// too, new_col_5_2.
TEST(TemporaryColumnName, NoColumnHoldsIt) {
  // With "new_" in front the name would have 64 characters, one more than the 63 bytes PostgreSQL
  // keeps of an identifier. The path is then left out and the number passed, 7, is used instead,
  // with the counter from the start: new_7_1, then new_7_2.
  const std::string long_path(60, 'a');
  // clang-format off
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"col_5", {"col_5"}, "new_col_5"},
      {"col_5", {"col_5", "new_col_5"}, "new_col_5_1"},
      {"col_5", {"col_5", "new_col_5", "new_col_5_1"}, "new_col_5_2"},
      {long_path, {long_path}, "new_7_1"},
      {long_path, {long_path, "new_7_1"}, "new_7_2"},
  };
  // clang-format on
  for (const auto& [path, taken, want] : cases) EXPECT_EQ(TemporaryColumnName(path, 7, taken), want) << path;
}

TEST_F(ColumnUseCase, SavedCalculatedColumnLifeCycle) {
  auto req = saved_sum();
  req.Variables[0].VariableColumnId = columns_[1];
  auto made = uc_->CreateCalculate(admin(), dataset_, req);
  ASSERT_TRUE(made) << text_of(made);
  // The dataset's counter stood at 3, so the first storage name it gives out is col_3.
  EXPECT_EQ(made->Path, "col_3");
  ASSERT_TRUE(settled());
  EXPECT_EQ(matching("col_3", 1), 2500);

  // Previews: a new column (id 0) and the saved one (with the cycle check).
  column_service::RequestPreviewCalculate preview{
      .Name = "p", .BaseType = 1, .Formula = "return a * 2", .Variables = req.Variables, .Limit = 5, .Id = 0};
  auto page = uc_->PreviewCalculate(admin(), dataset_, preview);
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Rows.size(), 5u);
  EXPECT_EQ(page->ErrorMessage, "");
  // With the id of the saved column the preview can tell that the variable refers to the column
  // itself, which the cycle check refuses.
  preview.Id = made->Base.Id;
  preview.Variables[0].VariableColumnId = made->Base.Id;
  auto cyc = uc_->PreviewCalculate(admin(), dataset_, preview);
  ASSERT_FALSE(cyc);
  EXPECT_NE(std::string(cyc.error().what()).find("reference cycle not allowed"), std::string::npos);

  // Off: the path empties, the storage column goes after the commit; on again: a new name.
  auto off = req;
  off.SaveResult = false;
  // An unsaved column needs an aggregation function for its variable; with the empty one the edit
  // would be refused.
  off.Variables[0].AggregationFunc = "SUM";
  auto edited = uc_->UpdateCalculate(admin(), dataset_, made->Base.Id, off);
  ASSERT_TRUE(edited) << text_of(edited);
  EXPECT_EQ(edited->Path, "");
  EXPECT_FALSE(stored("col_3"));
  auto on = uc_->UpdateCalculate(admin(), dataset_, made->Base.Id, req);
  ASSERT_TRUE(on) << text_of(on);
  // The counter only moves on, so the dropped col_3 is not given out again although it is free.
  EXPECT_EQ(on->Path, "col_4");
  ASSERT_TRUE(settled());
  EXPECT_EQ(matching("col_4", 1), 2500);

  // A formula datashaper refuses is stored with its message.
  auto bad = req;
  bad.Formula = "return (";
  auto refused = uc_->UpdateCalculate(admin(), dataset_, made->Base.Id, bad);
  // A formula error belongs to the column and not to the request: the edit succeeds, and the
  // message is kept in the column's calculation data. A datashaper that cannot be reached makes
  // the edit fail instead.
  ASSERT_TRUE(refused) << text_of(refused);
  ASSERT_TRUE(refused->Calculate);
  EXPECT_FALSE(refused->Calculate->Error.empty());
  ASSERT_TRUE(settled());

  // Cycles and variables of other datasets are refused by the edit.
  auto self = req;
  self.Variables[0].VariableColumnId = made->Base.Id;
  auto cycle = uc_->UpdateCalculate(admin(), dataset_, made->Base.Id, self);
  ASSERT_FALSE(cycle);
  EXPECT_NE(std::string(cycle.error().what()).find("reference cycle not allowed"), std::string::npos);
  auto foreign = req;
  // No column has this id, so the lookup among the dataset's columns finds nothing.
  foreign.Variables[0].VariableColumnId = 999999;
  EXPECT_NE(text_of(uc_->UpdateCalculate(admin(), dataset_, made->Base.Id, foreign)).find("variable column not found"),
            std::string::npos);

  // Deleting a saved column drops its storage column.
  ASSERT_TRUE(uc_->Delete(admin(), dataset_, made->Base.Id));
  EXPECT_FALSE(stored("col_4"));
}

TEST_F(ColumnUseCase, FailedCalculatedEditsKeepTheCollectionAsItWas) {
  // Two starting points are needed: an unsaved column to switch on and a saved one to switch off.
  // Both are made while datashaper still runs.
  auto virt = saved_sum();
  virt.SaveResult = false;
  virt.Variables[0] = {.VariableColumnId = columns_[1], .AggregationFunc = "SUM", .Name = "a"};
  auto made = uc_->CreateCalculate(admin(), dataset_, virt);
  ASSERT_TRUE(made) << text_of(made);
  auto saved = saved_sum();
  saved.Variables[0].VariableColumnId = columns_[1];
  auto kept = uc_->CreateCalculate(admin(), dataset_, saved);
  ASSERT_TRUE(kept) << text_of(kept);
  ASSERT_TRUE(settled());
  const auto rows = column_rows();

  // From here a calculated edit fails at its call to datashaper, and what was done before the call
  // has to be taken back.
  datashaper_.stop();
  // Switching on: the storage column it added goes again; a new saved column: nothing stays.
  EXPECT_FALSE(uc_->UpdateCalculate(admin(), dataset_, made->Base.Id, saved));
  auto down = uc_->CreateCalculate(admin(), dataset_, saved);
  ASSERT_FALSE(down);
  // An unreachable datashaper is not the caller's mistake, so the error carries no service error
  // with a status and message of its own.
  EXPECT_EQ(se::find_service_error(down.error()), nullptr) << "answered as an unhandled error (500)";
  for (int n = 5; n <= 8; ++n) EXPECT_FALSE(stored(fmt::format("col_{}", n))) << n;
  // Switching off: the storage column stays while the edit fails.
  EXPECT_FALSE(uc_->UpdateCalculate(admin(), dataset_, kept->Base.Id, virt));
  // The storage column is dropped only after a commit, so a failed edit still finds it with its
  // values.
  EXPECT_TRUE(stored(kept->Path));
  EXPECT_EQ(column_rows(), rows);
  auto still = column_repo_->GetInDatasetByID(test_ctx(), dataset_, made->Base.Id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Path, "");
}

TEST_F(ColumnUseCase, CalculatedRequestChecks) {
  // Each case starts from a valid request and spoils one thing, so the expected message can come
  // only from that change.
  struct Case {
    const char* what;
    std::function<void(column_service::RequestCalculate&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"variable without function, not saved",
       [](auto& r) {
         r.SaveResult = false;
         // The variable has no function and the column is not saved, which is the reason for the
         // refusal. The quote in the name shows that it reaches the message unchanged.
         r.Variables[0].Name = "it's";
       },
       "bad variable it's"},
  };
  for (const auto& c : cases) {
    auto req = saved_sum();
    req.Variables[0].VariableColumnId = columns_[1];
    c.change(req);
    auto r = uc_->CreateCalculate(admin(), dataset_, req);
    ASSERT_FALSE(r) << c.what;
    const auto* e = se::find_service_error(r.error());
    // Checked before the fields are read, because the lookup gives null for an error that is not a
    // service error.
    ASSERT_NE(e, nullptr) << c.what << ": " << r.error().what();
    EXPECT_EQ(e->HttpCode, 400) << c.what;
    EXPECT_EQ(e->Message, c.message) << c.what;
  }
  // A joined dataset has no storage: save_result is refused, a virtual column has an empty path.
  ASSERT_TRUE(conn_->exec(test_ctx(), "UPDATE dataset SET dataset_type = 'joined', local_id = NULL WHERE id = ?",
                          {static_cast<std::int64_t>(dataset_)}));
  auto req = saved_sum();
  req.Variables[0].VariableColumnId = columns_[1];
  auto r = uc_->CreateCalculate(admin(), dataset_, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(se::find_service_error(r.error())->Message, "bad save_result true");
  auto missing = uc_->CreateCalculate(admin(), 999999, req);
  ASSERT_FALSE(missing);
  // The unknown dataset is reported as a validation error under the key of the field, not as a
  // plain message like the one above.
  EXPECT_EQ(se::find_service_error(missing.error())->ValidationErrors.count("dataset_id"), 1u);
  auto plain = uc_->UpdateCalculate(admin(), dataset_, columns_[0], req);
  ASSERT_FALSE(plain);
  EXPECT_EQ(se::find_service_error(plain.error())->HttpCode, 400);
}

}  // namespace
}  // namespace manager::internal::use_cases::column_use_case
