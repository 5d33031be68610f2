// The calculated-column service on a real metadata database, a SQLite cache and a datashaper child process.
#include "manager/backend/internal/services/calculate-column-service/service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/services/calculate-column-service/testing_datashaper.hpp"

namespace manager::internal::services::calculate_column_service {
namespace {

namespace cc = ::cache_connector::common;
namespace ds = ::tools::remote::datashaper_client;
namespace gw = ::tools::remote::gateway_client::testing;
namespace se = ::tools::server_errors;
using cc::Value;
using nlohmann::json;
using ::tools::testing::test_ctx;
using namespace std::chrono_literals;

// The browsers' state pushes, in order.
class Browsers final : public websocket_service::Interface {
 public:
  void BroadcastChangeExportStatus(const nlohmann::ordered_json&) override {}
  void BroadcastDatasetMetadataChanged(std::uint64_t, const nlohmann::ordered_json&) override {}
  void BroadcastDatasetStateChanged(std::uint64_t, int state) override {
    // Pushes arrive from the starting thread and from the service's workers while the test reads
    // the list, hence the lock.
    std::lock_guard l(m_);
    states_.push_back(state);
  }
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&,
                           websocket_service::DatasetReadCheck) override {}
  std::vector<int> states() {
    std::lock_guard l(m_);
    // Returns a copy, so the caller can compare it while further pushes come in.
    return states_;
  }

 private:
  std::mutex m_;
  std::vector<int> states_;
};

// The dataset's engine is the one SQLite cache (as for every local dataset).
class Engines final : public cache_connector_service::Interface {
 public:
  explicit Engines(std::shared_ptr<::cache_connector::EngineHandlersInterface> e) : e_(std::move(e)) {}
  Result<std::unique_ptr<::cache_connector::EngineHandlersInterface>> GetEngine(const Ctx&, models::Dataset) override {
    // The service disconnects each handle it gets from here, and the tests go on reading cache_
    // afterwards. The handle must therefore leave the shared engine open.
    return cache_connector_service::DatasetCacheDBNonWrapper(e_);
  }

 private:
  std::shared_ptr<::cache_connector::EngineHandlersInterface> e_;
};

// Passes calls on; with a gate set, the call of that number (1-based) waits until it is opened.
class Gated final : public ds::Interface {
 public:
  // Lets a test stop a computation between two script calls at a known point. Only ExecScript is
  // counted and held; opening and closing scripts pass straight through.
  explicit Gated(ds::InterfacePtr inner) : inner_(std::move(inner)) {}
  Result<ds::OpenScriptResponse> OpenScript(const Ctx& ctx, const std::string& code) override {
    return inner_->OpenScript(ctx, code);
  }
  Result<std::vector<ds::ExecScriptResult>> ExecScript(const Ctx& ctx, const std::string& uid, const std::string& fn,
                                                       const std::vector<std::vector<json>>& args) override {
    {
      std::unique_lock l(m_);
      // The call is counted and announced before it waits, so wait_held() returns while the call
      // is still held. The wait releases the mutex, which lets other computations' calls be
      // counted and pass. After 60 seconds the call goes on by itself, so a test that never opens
      // the gate does not hang.
      const int n = ++calls_;
      arrived_.notify_all();
      if (n == hold_at_) opened_.wait_for(l, 60s, [&] { return open_; });
    }
    // Runs outside the lock, so calls from different workers can overlap as they would without the
    // gate.
    return inner_->ExecScript(ctx, uid, fn, args);
  }
  Status CloseScript(const Ctx& ctx, const std::string& uid) override { return inner_->CloseScript(ctx, uid); }
  // The call after the next n waits.
  void hold_after(int n) {
    std::lock_guard l(m_);
    // Counts from the calls made so far: after 4 calls, hold_after(1) gives 4 + 1 + 1 = 6, so call
    // 5 passes and call 6 waits. Resetting open_ lets a test use the gate more than once.
    hold_at_ = calls_ + n + 1;
    open_ = false;
  }
  bool wait_held(std::chrono::seconds limit = 60s) {
    std::unique_lock l(m_);
    return arrived_.wait_for(l, limit, [&] { return calls_ >= hold_at_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  ds::InterfacePtr inner_;
  std::mutex m_;
  std::condition_variable arrived_, opened_;
  // Calls are numbered from 1, so hold_at_ = 0 matches none and the gate is off until hold_after()
  // is called.
  int calls_ = 0, hold_at_ = 0;
  bool open_ = false;
};

// The dataset repository with one dataset's next state change held until it is let go.
class HeldStates final : public repository::dataset_repo::LoadRepository {
 public:
  // Stretches one state write so that a test can watch what else is blocked meanwhile. Apart from
  // UpdateState, the calls are passed on unchanged.
  explicit HeldStates(std::shared_ptr<repository::dataset_repo::LoadRepository> inner) : inner_(std::move(inner)) {}
  Result<models::Dataset> GetByID(const Ctx& ctx, std::uint64_t id) override { return inner_->GetByID(ctx, id); }
  Result<bool> UpdateState(const Ctx& ctx, std::uint64_t id, models::DatasetState state,
                           const std::string& message) override {
    {
      std::unique_lock l(m_);
      if (id == held_) {
        // Cleared at once, so just the first write of that dataset is held; its later state 1 goes
        // through.
        held_ = 0;
        arrived_ = true;
        cv_.notify_all();
        // Waiting releases m_. Without that, another dataset's UpdateState would block on this
        // mutex and the test would see a delay caused by the helper, not by the service.
        cv_.wait_for(l, 120s, [&] { return let_go_; });
      }
    }
    return inner_->UpdateState(ctx, id, state, message);
  }
  Result<std::optional<std::string>> StartLoading(const Ctx& ctx, std::uint64_t id,
                                                  const std::string& pending) override {
    return inner_->StartLoading(ctx, id, pending);
  }
  Status UpdateJoinCollectionsNames(const Ctx& ctx, const std::string& o, const std::string& n) override {
    return inner_->UpdateJoinCollectionsNames(ctx, o, n);
  }
  Status SaveLocal(const Ctx& ctx, const models::DatasetLocal& local) override { return inner_->SaveLocal(ctx, local); }
  Status UpdateMetadata(const Ctx& ctx, std::uint64_t id, const models::DatasetMetadata& m) override {
    return inner_->UpdateMetadata(ctx, id, m);
  }
  Status RejectPluginTasks(const Ctx& ctx, const std::string& plugin, const std::string& message,
                           const repository::dataset_repo::RejectCallback& callback) override {
    return inner_->RejectPluginTasks(ctx, plugin, message, callback);
  }
  void hold(std::uint64_t id) {
    std::lock_guard l(m_);
    // Id 0 stands for no dataset held, which is also the starting value.
    held_ = id;
  }
  bool wait_arrived() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 60s, [&] { return arrived_; });
  }
  void let_go() {
    std::lock_guard l(m_);
    let_go_ = true;
    // One condition variable serves both directions, the test waiting for the arrival and the
    // write waiting to be let go, so all waiters are woken and each checks its own flag.
    cv_.notify_all();
  }

 private:
  std::shared_ptr<repository::dataset_repo::LoadRepository> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t held_ = 0;
  bool arrived_ = false, let_go_ = false;
};

// Each test gets its own metadata database, cache file, datashaper process and service. Dataset
// rows are written with plain SQL, so a test can also set up metadata that would be awkward to
// reach through the service, such as a reference cycle.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(datashaper_.up) << datashaper_.child->err_text();
    conn_ = pg_.connect();
    auto migrated = migrations::migrate_fresh(*conn_, [](const std::string&) {});
    ASSERT_TRUE(migrated) << migrated.error().what();
    auto extractor = ::db_connector::tx::NewDBExtractor(pg_.pool());
    datasets_ = repository::dataset_repo::NewDatasetRepo(extractor);
    columns_ = repository::column_repo::NewColumnRepo(extractor);
    auto engine = ::cache_connector::CreateEngine("sqlite", (dir_.path() / "cache.db").string(), nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    cache_ = std::shared_ptr<::cache_connector::EngineHandlersInterface>(std::move(*engine));
    // Uses the default settings, so up to four computations run side by side. That is what lets
    // two saved columns of one dataset overlap in the tests.
    svc_ = NewService(datasets_, browsers_, gated_, std::make_shared<Engines>(cache_), columns_, log_.logger);
  }
  void TearDown() override {
    // googletest calls TearDown even after a fatal failure in SetUp, when svc_ may still be null.
    if (svc_) svc_->Shutdown();
  }

  // For statements that return an "id" column. On failure it records a test failure and returns 0,
  // so the caller goes on with an id that matches nothing rather than reading an error as a row.
  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& params = {}) {
    auto row = conn_->query_row(test_ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().what());
    return row ? *row->get<std::int64_t>("id") : 0;
  }
  // Reads the first column of one row. Both a failed query and a SQL null give "<null>", and the
  // failed query is also recorded as a test failure.
  std::string text(const std::string& sql, const ::tools::db::Params& params = {}) {
    auto row = conn_->query_row(test_ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().what());
    if (!row || row->values().at(0).is_null()) return "<null>";
    return row->values().at(0).as_text().value_or("?");
  }

  // A loaded local dataset over table t: stored a (col_a) and b (col_b), rows a = i, b = 2.
  std::uint64_t make_dataset(int rows) {
    const auto local = id_of(
        "INSERT INTO dataset_local (create_date, update_date, collection_name) VALUES (now(),"
        " now(), 't') RETURNING id");
    dataset_id_ = id_of(
        "INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type,"
        " local_id) VALUES (now(), now(), 'd', 1, '', 'local', ?) RETURNING id",
        {local});
    // Must follow the dataset insert: add_column links each new column to dataset_id_.
    for (std::string n : {"a", "b"}) stored_[n] = add_column(n, 1);
    fill_table(*cache_, rows);
    return static_cast<std::uint64_t>(dataset_id_);
  }
  // Takes the engine as a parameter so that the same table can be built on other stores. It
  // returns void because ASSERT macros can only leave a void function.
  static void fill_table(::cache_connector::EngineHandlersInterface& engine, int rows) {
    // col_s and col_t are the targets of saved columns and get no values from the insert below, so
    // whatever the tests later read there was written by the service. A saved column that is to be
    // computed must therefore be named s or t.
    auto st = engine.CreateCollection(test_ctx(), "t",
                                      {{"col_a", cc::ColumnType::Number},
                                       {"col_b", cc::ColumnType::Number},
                                       {"col_s", cc::ColumnType::Number},
                                       {"col_t", cc::ColumnType::Number}});
    ASSERT_TRUE(st) << st.error().what();
    std::vector<cc::RowMap> data;
    // Row i holds a = i and b = 2, so for 5 rows a runs from 0 to 4.
    for (int i = 0; i < rows; ++i) data.push_back({{"col_a", Value(double(i))}, {"col_b", Value(2.0)}});
    st = engine.InsertMany(test_ctx(), "t", data);
    ASSERT_TRUE(st) << st.error().what();
  }
  // The path is "col_" plus the name and has to match a table column when the column's data is
  // read or written. Without calc, calculate_id is null and the column counts as a stored one.
  std::int64_t add_column(const std::string& name, int base, std::optional<std::int64_t> calc = std::nullopt) {
    const auto c = id_of(
        "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\","
        " calculate_id) VALUES (?, 'float8', ?, ?, '', 0, ?) RETURNING id",
        {name, std::int64_t{base}, "col_" + name, calc ? ::tools::db::Value(*calc) : ::tools::db::Value(nullptr)});
    EXPECT_TRUE(conn_->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                            {dataset_id_, c}));
    return c;
  }
  // A saved calculated column (path col_<name>) over the named variables, each reading column source.
  std::int64_t add_saved(const std::string& name, const std::string& formula,
                         const std::vector<std::pair<std::string, std::int64_t>>& vars, bool saved = true) {
    const auto calc = id_of(
        "INSERT INTO calculate_column (create_date, update_date, formula, save_result, error)"
        " VALUES (now(), now(), ?, ?, '') RETURNING id",
        {formula, saved});
    // A variable's order is its position in vars, so the first pair becomes order 0, the key under
    // which the preview shows its argument.
    for (std::size_t i = 0; i < vars.size(); ++i)
      EXPECT_TRUE(conn_->exec(test_ctx(),
                              "INSERT INTO calculate_column_variable (create_date, update_date, name,"
                              " calculate_column_id, \"order\", aggregation_func, variable_column_id)"
                              " VALUES (now(), now(), ?, ?, ?, '', ?)",
                              {vars[i].first, calc, static_cast<std::int64_t>(i), vars[i].second}));
    return add_column(name, 1, calc);
  }
  // Reads the metadata anew on each call. A test that changes columns or formulas has to call it
  // again, since an earlier copy still holds the old ones.
  models::Dataset dataset() {
    auto d = datasets_->GetByID(test_ctx(), static_cast<std::uint64_t>(dataset_id_));
    EXPECT_TRUE(d) << d.error().what();
    return *d;
  }
  const models::Column& column(const models::Dataset& d, std::int64_t id) {
    // The reference points into d, so d must outlive it. When the id is missing the failure is
    // recorded and the first column is returned, only so that the test can end normally.
    for (const auto& c : d.Columns)
      if (c.Base.Id == static_cast<std::uint64_t>(id)) return c;
    ADD_FAILURE() << "no column " << id;
    return d.Columns.front();
  }
  bool settled(std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Running() still counts a dataset while its final state is being written and told, so once it
    // reaches 0 the state, the pushes and the error text can be checked without further waiting.
    while (svc_->Running() != 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Every row of t: id, a, and the named column.
  std::vector<cc::RowMap> table(const std::string& path) {
    cc::Rule r;
    r.TableName = {"t"};
    // Whatever path is asked for is returned under the key "v". Sorting by id makes index i the
    // same row in each call, which lets tests compare two columns position by position.
    r.Column = {{"id", "id", ""}, {"col_a", "a", ""}, {path, "v", ""}};
    r.Sort = {{"id", cc::kOrderAsc}};
    auto rows = cache_->Aggregate(test_ctx(), {r});
    EXPECT_TRUE(rows) << rows.error().what();
    return rows ? *rows : std::vector<cc::RowMap>{};
  }
  std::string error_of(std::int64_t column_id) {
    // Reads the stored text, not the one in a loaded model, and turns a null error into an empty
    // string.
    return text(
        "SELECT COALESCE(cc.error, '') FROM calculate_column cc JOIN \"column\" c ON c.calculate_id = cc.id"
        " WHERE c.id = ?",
        {column_id});
  }
  int state() { return std::stoi(text("SELECT state::text FROM dataset WHERE id = ?", {dataset_id_})); }

  testing::RealDatashaper datashaper_;
  // Built from datashaper_.client, so it has to stay declared after datashaper_.
  std::shared_ptr<Gated> gated_ = std::make_shared<Gated>(datashaper_.client);
  ::tools::testing::PgDatabase pg_;
  ::tools::testing::TempDir dir_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<repository::column_repo::Repository> columns_;
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache_;
  std::shared_ptr<Browsers> browsers_ = std::make_shared<Browsers>();
  gw::MemoryLog log_;
  std::shared_ptr<Interface> svc_;
  std::int64_t dataset_id_ = 0;
  std::map<std::string, std::int64_t> stored_;
};

TEST_F(ServiceTest, SavedColumnsFillEveryRowAndTheLastToEndSetsState1) {
  // 2500 rows make pages of 1000, 1000 and 500, so the result depends on the paging as well as on
  // the formula.
  make_dataset(2500);
  // s = a + b; t = a / (b - 2), which raises on the first row in id order only: b = 3 on every other row.
  const auto s = add_saved("s", "return a + b", {{"a", stored_["a"]}, {"b", stored_["b"]}});
  const auto t = add_saved("t", "return a / (b - 2)", {{"a", stored_["a"]}, {"b", stored_["b"]}});
  auto rows = table("col_b");
  ASSERT_EQ(rows.size(), 2500u);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.at("id").text());
  // One value for each id but the first: 2499 threes. Row 0 keeps b = 2, where b - 2 is 0 and the
  // division raises; elsewhere b - 2 is 1 and t equals a.
  std::vector<::cache_connector::drivers::ColumnValues> threes(ids.size() - 1,
                                                               {{{"col_b", cc::ColumnType::Number}, Value(3.0)}});
  ASSERT_TRUE(cache_->UpdateMany(test_ctx(), "t", std::vector<std::string>(ids.begin() + 1, ids.end()), threes));

  gated_->hold_after(1);  // the second datashaper call waits
  const auto d = dataset();
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, s)));
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, t)));
  // Either computation may be the one held. Both are counted by now, and the held one cannot end,
  // so the count stays above 0 and state 1 cannot be written yet.
  ASSERT_TRUE(gated_->wait_held());
  // While they run: state 0, a reload is refused by the guard, no state 1 pushed.
  EXPECT_EQ(state(), 0);
  // One push of 0 for each start, although just the first start changed the stored state.
  EXPECT_EQ(browsers_->states(), (std::vector<int>{0, 0}));
  auto guard = datasets_->UpdateState(test_ctx(), d.Base.Id, models::DatasetState::Loading, "");
  ASSERT_TRUE(guard);
  // The value is false, not an error: the update to Loading was understood but changed nothing
  // because the dataset was loading already.
  EXPECT_FALSE(*guard);
  gated_->open();
  ASSERT_TRUE(settled());
  // A single 1 for two computations shows that the one ending first left the state alone.
  EXPECT_EQ(browsers_->states(), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(state(), 1);

  const auto sums = table("col_s");
  const auto ratios = table("col_t");
  ASSERT_EQ(sums.size(), 2500u);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const double a = *sums[i].at("a").get_if<double>();
    // Row 0 gives a + 2 and the others a + 3, so a = 7 gives 10.
    ASSERT_EQ(sums[i].at("v"), Value(a + (i == 0 ? 2.0 : 3.0))) << i;
    if (i == 0) ASSERT_TRUE(ratios[i].at("v").is_null());
    else ASSERT_EQ(ratios[i].at("v"), Value(a)) << i;
  }
  EXPECT_EQ(error_of(s), "");
  // The first row error of the run stays, though later pages had none.
  EXPECT_NE(error_of(t).find("division by zero"), std::string::npos) << error_of(t);
}

// A dataset's state write in the metadata database holds only that dataset: another dataset's computation
// starts and ends while it waits.
TEST_F(ServiceTest, OneDatasetsStateWriteHoldsNoOtherDataset) {
  // The first dataset's start is held inside its state write, then a second dataset is started,
  // computed and settled before the first is let go.
  make_dataset(10);
  const auto s = add_saved("s", "return a + b", {{"a", stored_["a"]}, {"b", stored_["b"]}});
  const auto a = dataset();
  auto b = a;  // a second dataset on the same table
  b.Base.Id = static_cast<std::uint64_t>(
      id_of("INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type, local_id)"
            " SELECT now(), now(), 'd2', 1, '', 'local', local_id FROM dataset WHERE id = ? RETURNING id",
            {dataset_id_}));
  auto held = std::make_shared<HeldStates>(datasets_);
  // Replaces the service from SetUp with one that writes states through the held repository; the
  // other collaborators stay the same.
  svc_ = NewService(held, browsers_, gated_, std::make_shared<Engines>(cache_), columns_, log_.logger);
  held->hold(a.Base.Id);
  // Runs in its own thread because the call blocks in the held write, with the first dataset's
  // turn taken.
  std::jthread first([&] { EXPECT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), a, column(a, s))); });
  ASSERT_TRUE(held->wait_arrived());
  // While the first start's write waits: the second dataset's computation starts and ends (state 1).
  std::promise<bool> started;
  // Also in its own thread, so that a start which does block shows up as a timeout below and not
  // as a hanging test.
  std::jthread second(
      [&] { started.set_value(static_cast<bool>(svc_->CalculateAndSaveLocal(test_ctx(), b, column(b, s)))); });
  auto done = started.get_future();
  const bool in_time = done.wait_for(60s) == std::future_status::ready;
  bool ended = false;
  for (int i = 0; in_time && i < 3000 && !ended; ++i) {
    // The row was inserted with state 1, so the state alone proves nothing; Running() must be 0
    // too. That is reachable while the first start is held, because a start is counted only after
    // its state write has returned.
    ended = text("SELECT state::text FROM dataset WHERE id = ?", {static_cast<std::int64_t>(b.Base.Id)}) == "1" &&
            svc_->Running() == 0;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  // Comes before the assertions on purpose: a failed ASSERT leaves the test, and the jthread
  // destructors would then wait for a start that is still held.
  held->let_go();
  ASSERT_TRUE(in_time) << "the second dataset's start waited for the first's state write";
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(ended);
  // Joined before settled(), because until the first start has returned its computation may not be
  // counted yet and Running() could be 0 too early.
  first.join();
  ASSERT_TRUE(settled());
  EXPECT_EQ(state(), 1);
}

// The same saved column on each of the three cache stores: the same value for every row (null where the
// formula raised), read by a.
TEST_F(ServiceTest, SavedColumnIsTheSameOnEveryCache) {
  make_dataset(1200);  // two pages
  // At a = 3 the divisor is 0 and the formula raises; at a = 4 it gives 4 / 1 = 4. Both rows are
  // checked by value below.
  const auto s = add_saved("s", "return a / (a - 3)", {{"a", stored_["a"]}});
  ::tools::testing::PgDatabase pg_cache;
  ::tools::db::clickhouse::ChOptions o;
  o.url = ::tools::testing::clickhouse_url();
  auto admin = ::tools::db::clickhouse::ChClient::open(o);
  ASSERT_TRUE(admin) << admin.error().what();
  const std::string ch_db = ::tools::testing::unique_name("kvcalc");
  ASSERT_TRUE((*admin)->exec(test_ctx(), "CREATE DATABASE " + ch_db));
  // Drops the database in its destructor, so it goes away even when an ASSERT ends the test early.
  struct DropDb {
    ::tools::db::clickhouse::ChClient& admin;
    std::string name;
    ~DropDb() { (void)admin.exec(test_ctx(), "DROP DATABASE IF EXISTS " + name); }
  } drop{**admin, ch_db};
  std::vector<std::pair<std::string, std::string>> stores = {
      {"postgres", pg_cache.url()},
      {"clickhouse",
       fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), ch_db)}};
  // Stores may return the same number as a double, an integer or text; everything is brought to
  // double before comparing.
  auto num = [](const Value& v) {
    if (const auto* d = v.get_if<double>()) return *d;
    if (const auto* i = v.get_if<std::int64_t>()) return double(*i);
    return std::stod(v.text());
  };
  auto values = [&] {
    std::map<double, Value> by_a;
    // Keyed by a and not by position or id, since a is the value the test itself put into each row
    // on each store. The 1200 distinct values of a also make the map size a check on the row
    // count.
    for (const auto& r : table("col_s")) by_a[num(r.at("a"))] = r.at("v");
    return by_a;
  };
  const auto d = dataset();
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, s)));
  ASSERT_TRUE(settled());
  const auto want = values();
  ASSERT_EQ(want.size(), 1200u);
  EXPECT_TRUE(want.at(3.0).is_null());
  EXPECT_EQ(want.at(4.0), Value(4.0));
  for (const auto& [name, dsn] : stores) {
    auto engine = ::cache_connector::CreateEngine(name, dsn, nullptr);
    ASSERT_TRUE(engine) << name << ": " << engine.error().what();
    // The old service is stopped before cache_ is replaced and the table filled on the new store.
    // The new service then gets the new engine through a fresh Engines.
    svc_->Shutdown();
    cache_ = std::shared_ptr<::cache_connector::EngineHandlersInterface>(std::move(*engine));
    fill_table(*cache_, 1200);
    svc_ = NewService(datasets_, browsers_, gated_, std::make_shared<Engines>(cache_), columns_, log_.logger);
    ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, s)));
    ASSERT_TRUE(settled());
    EXPECT_EQ(error_of(s).find("division by zero") != std::string::npos, true) << name << ": " << error_of(s);
    const auto got = values();
    ASSERT_EQ(got.size(), want.size()) << name;
    for (const auto& [a, v] : want) {
      const auto& g = got.at(a);
      if (v.is_null()) ASSERT_TRUE(g.is_null()) << name << " a=" << a << ": " << g.debug_string();
      else ASSERT_DOUBLE_EQ(num(g), num(v)) << name << " a=" << a;
    }
    cache_->Disconnect();
  }
}

// Setting state 0 by hand plays the part of a load. The computation's own request for state 0 then
// changes nothing, so it never owns the state and must leave it at 0 when it ends.
TEST_F(ServiceTest, AComputationStartedDuringALoadLeavesTheStateToTheLoad) {
  make_dataset(10);
  const auto s = add_saved("s", "return a + b", {{"a", stored_["a"]}, {"b", stored_["b"]}});
  ASSERT_TRUE(
      datasets_->UpdateState(test_ctx(), static_cast<std::uint64_t>(dataset_id_), models::DatasetState::Loading, ""));
  const auto d = dataset();
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, s)));
  ASSERT_TRUE(settled());
  EXPECT_EQ(state(), 0);
  // The start still pushes its 0, but no 1 follows: announcing the end is left to the load.
  EXPECT_EQ(browsers_->states(), (std::vector<int>{0}));
  // Not owning the state does not keep the computation from writing its values.
  EXPECT_EQ(table("col_s")[0].at("v").is_null(), false);
}

TEST_F(ServiceTest, FailuresClearTheColumnAndStayVisible) {
  make_dataset(2500);
  const auto s = add_saved("s", "return a + b", {{"a", stored_["a"]}, {"b", stored_["b"]}});
  // A cycle written straight into the metadata: u reads v, v reads u (both unsaved), s2 reads u.
  const auto u = add_saved("u", "return x", {{"x", stored_["a"]}}, false);
  const auto v = add_saved("v", "return y", {{"y", u}}, false);
  // The cycle can only be closed afterwards: u has to exist before v can read it, so u first reads
  // a and is then pointed at v.
  ASSERT_TRUE(conn_->exec(test_ctx(),
                          "UPDATE calculate_column_variable SET variable_column_id = ? WHERE calculate_column_id ="
                          " (SELECT calculate_id FROM \"column\" WHERE id = ?)",
                          {v, u}));
  const auto cyclic = add_saved("t", "return z", {{"z", u}});
  auto d = dataset();
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, cyclic)));
  ASSERT_TRUE(settled());
  EXPECT_NE(error_of(cyclic).find("reference cycle not allowed"), std::string::npos) << error_of(cyclic);
  // A failed computation also settles the dataset: the state returns to 1 and the failure is told
  // by the column's error text.
  EXPECT_EQ(state(), 1);

  // The datashaper stops after the first page: the column is cleared, its error says why, state 1.
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, s)));
  ASSERT_TRUE(settled());
  // Shows that the column was filled by a good run. Without this, the nulls found after the
  // failure could simply be values that were never written.
  ASSERT_FALSE(table("col_s")[0].at("v").is_null());
  // Counts on from the calls already made, so the first page of the next run passes and its second
  // page is held.
  gated_->hold_after(1);
  d = dataset();
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, s)));
  ASSERT_TRUE(gated_->wait_held());
  // The process is stopped while the second call is held, so that call, once released, meets a
  // datashaper that is gone.
  datashaper_.stop();
  gated_->open();
  ASSERT_TRUE(settled());
  // Covers the rows of the first page as well, which had been written before the failure; only the
  // clearing step can have emptied them.
  for (const auto& r : table("col_s")) ASSERT_TRUE(r.at("v").is_null());
  EXPECT_NE(error_of(s).find("datashaper could not be reached"), std::string::npos) << error_of(s);
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(browsers_->states().back(), 1);
}

TEST_F(ServiceTest, PreviewShowsResultsArgumentsAndTotal) {
  make_dataset(5);
  // b is not used by the formula but is still a variable, so the preview shows it under "1". The
  // column is unsaved, which a preview does not mind.
  const auto s = add_saved("s", "return a / (a - 3)", {{"a", stored_["a"]}, {"b", stored_["b"]}}, false);
  const auto d = dataset();
  auto page = svc_->CalculatePreview(test_ctx(), d, column(d, s), 5, 0);
  ASSERT_TRUE(page) << page.error().what();
  auto j = PaginationResultJson(*page);
  ASSERT_EQ(j["columns"].size(), 3u);
  EXPECT_EQ(j["columns"][0]["key"], "result");
  EXPECT_EQ(j["columns"][1]["key"], "0");
  EXPECT_EQ(j["columns"][2]["key"], "1");
  EXPECT_EQ(j["columns"][2]["column"]["id"], stored_["b"]);
  EXPECT_EQ(j["total"], 5);
  ASSERT_EQ(j["rows"].size(), 5u);
  for (const auto& row : j["rows"]) {
    EXPECT_TRUE(row["id"].is_string()) << row.dump();
    EXPECT_EQ(row["1"], 2.0) << row.dump();
    const double a = row["0"].get<double>();
    // At a = 3 the result is null and the page still succeeds; at a = 1 it is 1 / -2 = -0.5.
    if (a == 3) EXPECT_TRUE(row["result"].is_null());
    else EXPECT_EQ(row["result"], a / (a - 3));
  }
  // The row that raised is reported once for the page, next to the good results of the other four
  // rows.
  EXPECT_NE(j["error_message"].get<std::string>().find("division by zero"), std::string::npos) << j.dump();

  page = svc_->CalculatePreview(test_ctx(), d, column(d, s), 2, 10);
  ASSERT_TRUE(page) << page.error().what();
  j = PaginationResultJson(*page);
  // Offset 10 lies past the 5 rows: the rows key is left out, the total still counts all rows, and
  // the error text is empty because no script was run on a row.
  EXPECT_FALSE(j.contains("rows")) << j.dump();
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["error_message"], "");

  // A variable name that would change the function's text is refused naming it, before any script opens.
  auto bad = column(d, s);
  bad.Calculate->Variables[0].Name = "a): import os #";
  page = svc_->CalculatePreview(test_ctx(), d, bad, 2, 0);
  ASSERT_FALSE(page);
  // The service error is found although the preview has wrapped it with its own text, so the 400
  // status survives the wrapping.
  const auto* e = se::find_service_error(page.error());
  ASSERT_NE(e, nullptr) << page.error().what();
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_NE(std::string(page.error().what()).find("a): import os #"), std::string::npos);
}

TEST_F(ServiceTest, ValidateScriptStoresTheRefusalText) {
  make_dataset(1);
  const auto s = add_saved("s", "return a +", {{"a", stored_["a"]}});
  auto d = dataset();
  auto calc = *column(d, s).Calculate;
  // A refused script is a successful validation: the refusal lands in calc.Error and in the
  // database, and the call reports no failure.
  ASSERT_TRUE(svc_->ValidateScript(test_ctx(), calc));
  EXPECT_NE(calc.Error.find("invalid syntax"), std::string::npos) << calc.Error;  // Python's own message
  EXPECT_EQ(error_of(s), calc.Error);

  // Changes only the copy in memory. The formula in the database is still the broken one, which is
  // why the next step updates it with SQL.
  calc.Formula.Text = "return a + 1";
  ASSERT_TRUE(svc_->ValidateScript(test_ctx(), calc));
  EXPECT_EQ(calc.Error, "");
  EXPECT_EQ(error_of(s), "");

  // A formula that imports os is refused by the sandbox at its call: its text lands in the column's error.
  ASSERT_TRUE(conn_->exec(test_ctx(), "UPDATE calculate_column SET formula = ? WHERE id = ?",
                          {std::string("import os\nreturn os.getcwd()"), static_cast<std::int64_t>(calc.Base.Id)}));
  // Loaded again so that the computation sees the new formula; the earlier copy still carries the
  // old one.
  d = dataset();
  ASSERT_TRUE(svc_->CalculateAndSaveLocal(test_ctx(), d, column(d, s)));
  ASSERT_TRUE(settled());
  EXPECT_NE(error_of(s), "");
  EXPECT_TRUE(table("col_s")[0].at("v").is_null());

  datashaper_.stop();
  auto st = svc_->ValidateScript(test_ctx(), calc);
  ASSERT_FALSE(st);
  const auto* e = se::find_service_error(st.error());
  ASSERT_NE(e, nullptr) << st.error().what();
  // With datashaper gone nothing is known about the script, so the call fails with 502. calc.Error
  // was empty before and stays so, which means no error text is written either.
  EXPECT_EQ(e->HttpCode, 502);
  EXPECT_EQ(calc.Error, "");
}

}  // namespace
}  // namespace manager::internal::services::calculate_column_service
