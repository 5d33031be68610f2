// The plug-in host end to end: a PostgreSQL table loaded by the load start through the real postgres-source
// executable, pushed back over the manager's push server and received into the SQLite cache; then the
// receiver's faults.
#include "manager/backend/internal/rpc-server/plugin-api/host_test_support.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <mutex>
#include <thread>

#include "common/backend/service/rpc_server.hpp"
#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/rpc-server/rpc_server.hpp"
#include "manager/backend/internal/services/cache-connector-service/cache_connector_service.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

namespace manager::internal::rpc_server::plugin_api {
namespace {

namespace fs = std::filesystem;
namespace mm = ::manager::internal::migrations;
using namespace std::chrono_literals;
using ::tools::platform::Ctx;

// bin/postgres-source of the build this test belongs to.
std::string postgres_source() {
  for (auto dir = fs::read_symlink("/proc/self/exe").parent_path(); !dir.empty(); dir = dir.parent_path()) {
    auto p = dir / "bin" / "postgres-source";
    if (fs::exists(p)) return p.string();
    if (dir == dir.parent_path()) break;
  }
  return "bin/postgres-source (not built)";
}

class Browsers final : public services::websocket_service::Interface {
 public:
  void BroadcastChangeExportStatus(const nlohmann::ordered_json&) override {}
  void BroadcastDatasetMetadataChanged(std::uint64_t id, const nlohmann::ordered_json& m) override {
    std::lock_guard l(m_);
    metadata.emplace_back(id, m.dump());
  }
  void BroadcastDatasetStateChanged(std::uint64_t id, int state) override {
    std::lock_guard l(m_);
    states.emplace_back(id, state);
  }
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&,
                           ::manager::internal::services::websocket_service::DatasetReadCheck) override {}
  bool saw_state(std::uint64_t id, int state) {
    std::lock_guard l(m_);
    return std::find(states.begin(), states.end(), std::make_pair(id, state)) != states.end();
  }
  std::mutex m_;
  std::vector<std::pair<std::uint64_t, int>> states;
  std::vector<std::pair<std::uint64_t, std::string>> metadata;
};

class Events final : public LoadEvents {
 public:
  Status PublishDatasetLoadDataEvent(const ::tools::platform::Ctx&, const models::Dataset& d, int type,
                                     const std::optional<::tools::platform::Error>& e) override {
    {
      std::unique_lock l(m_);
      // A held dataset's event waits here, on the receiver's thread, until released.
      cv_.wait(l, [&] { return held_ != d.Base.Id; });
      published.push_back({d.Base.Id, type, e.has_value()});
    }
    cv_.notify_all();
    return {};
  }
  void hold(std::uint64_t id) {
    std::lock_guard l(m_);
    held_ = id;
  }
  void release() {
    {
      std::lock_guard l(m_);
      held_ = 0;
    }
    cv_.notify_all();
  }
  // Whether an event of the dataset came (and whether it carried an error), waiting at most limit.
  std::optional<bool> wait_for(std::uint64_t id, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    std::optional<bool> failed;
    cv_.wait_for(l, limit, [&] {
      for (const auto& p : published)
        if (p.id == id) failed = p.failed;
      return failed.has_value();
    });
    return failed;
  }
  struct Item {
    std::uint64_t id;
    int type;
    bool failed;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t held_ = 0;
  std::vector<Item> published;
};

// Notes each saved column the receiver asks for: the table the dataset record names, and the state and
// current table the metadata hold at that moment.
class RecordedColumns final : public CalculatedColumns {
 public:
  explicit RecordedColumns(std::shared_ptr<repository::dataset_repo::LoadRepository>& loads) : loads_(loads) {}
  Status CalculateAndSaveLocal(const Ctx& ctx, const models::Dataset& dataset, const models::Column& column) override {
    auto now = loads_->GetByID(ctx, dataset.Base.Id);
    std::lock_guard l(m_);
    calls.push_back({column.Base.Id, dataset.Local ? dataset.Local->CollectionName : "",
                     now ? static_cast<int>(now->State) : -1, now && now->Local ? now->Local->CollectionName : ""});
    return {};
  }
  struct Call {
    std::uint64_t column;
    std::string table;
    int stored_state;
    std::string stored_table;
  };
  std::mutex m_;
  std::vector<Call> calls;

 private:
  std::shared_ptr<repository::dataset_repo::LoadRepository>& loads_;
};

// Every component of the load path, wired as the manager wires them, on fresh databases.
class LoadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    meta_conn_ = meta_.connect();
    auto runner = mm::new_runner(*meta_conn_, manager::config::kBuildVersion,
                                 mm::data::field_encryption_deps(manager::config::Config{}));
    ASSERT_TRUE(runner) << runner.error().what();
    ASSERT_TRUE((*runner)->migrate(::tools::testing::test_ctx()));
    ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                                 "INSERT INTO plugin_ref (create_date, version, name, types, names, status)"
                                 " VALUES (now(), '1', 'postgres-source', '0', 'PostgreSQL', false)"));
    fs::copy_file(postgres_source(), plugins_.file("postgres-source"));

    auto extractor = ::db_connector::tx::NewDBExtractor(meta_.pool());
    injector_ = ::db_connector::tx::NewDBInjector(meta_.pool());
    loads_ = repository::dataset_repo::NewLoadRepo(extractor);
    datasets_ = repository::dataset_repo::NewDatasetRepo(extractor);
    datasources_ = repository::datasource_repo::NewDatasourceRepo(extractor);
    auto engine = ::cache_connector::CreateEngine("sqlite", cache_.file("cache.db"), nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    cache_engine_ = std::shared_ptr<::cache_connector::EngineHandlersInterface>(std::move(*engine));

    services::ms_manager_service::Settings ps;
    ps.plugins_path = plugins_.path();
    ps.plugin_socket_path = sockets_.path() + "/plugins";
    // as the manager wires it: the loads of a plug-in that ended fail, and the browsers hear of it
    pm_ = services::ms_manager_service::NewService(
        repository::plugins_repo::NewPluginRepo(extractor),
        [this](const std::string& plugin, const std::string& message) -> Status {
          return loads_->RejectPluginTasks(Ctx(), plugin, message, [this](const models::Dataset& d) -> Status {
            browsers_->BroadcastDatasetStateChanged(d.Base.Id, 2);
            return {};
          });
        },
        ps);
    cipher_ = *tools::encryption::NewGCMEncryptionService(std::vector<std::uint8_t>(24, 7));
    ds_service_ = services::datasource_service::NewService(datasources_, cipher_, pm_);

    Settings rs;
    rs.error = [this](const std::string& s) {
      std::lock_guard l(m_);
      errors_.push_back(s);
    };
    push_ = NewPluginService(
        {cache_engine_, redis_.client(), loads_, datasets_, injector_, browsers_, calculated_, events_}, rs);
    server_ = std::make_unique<::service::RpcServer>([](const std::string&) {});
    serving_ = std::jthread(
        [this] { (void)rpc_server::Run("unix", sockets_.path(), push_, *server_, [](const std::string&) {}); });
    services::importer_service::Settings is;
    is.rpc_socket_path = sockets_.path();
    importer_ = services::importer_service::NewService(
        {cache_engine_, redis_.client(), loads_, datasources_, pm_, ds_service_, browsers_}, is);
  }
  void TearDown() override {
    if (pm_) pm_->Shutdown();
    if (server_) server_->shutdown();
    if (push_) push_->Shutdown();
  }

  std::int64_t id_of(const std::string& sql, const ::tools::db::Params& params = {}) {
    auto row = meta_conn_->query_row(::tools::testing::test_ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().what());
    return row ? *row->get<std::int64_t>("id") : 0;
  }

  // A data source on the source database, stored with encrypted fields.
  std::uint64_t datasource() {
    models::Datasource d;
    d.Name = "source";
    d.PluginName = "postgres-source";
    auto id = datasources_->Create(ctx_, d);
    EXPECT_TRUE(id);
    std::vector<models::DatasourceField> fields;
    for (auto [n, v] :
         std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1"},
                                                          {"port", std::to_string(::tools::testing::pg_port())},
                                                          {"ssl", "disable"},
                                                          {"database", source_.name()},
                                                          {"login", "postgres"},
                                                          {"password", ""}}) {
      auto sealed = ds_service_->EncryptFieldValue({0, n, v, false});
      EXPECT_TRUE(sealed);
      fields.push_back({0, *id, n, *sealed});
    }
    EXPECT_TRUE(datasources_->CreateFields(ctx_, *id, fields));
    return *id;
  }

  struct Col {
    std::string name, source, field_type;
    int base;
  };
  // A local dataset reading sql from the data source, state loading.
  std::uint64_t dataset(std::uint64_t source, const std::string& sql, const std::vector<Col>& cols,
                        bool internal = false) {
    const auto local = id_of(
        "INSERT INTO dataset_local (create_date, update_date, plugin_name, collection_name, pending_collection_name,"
        " progress_total, progress_current) VALUES (now(), now(), 'postgres-source', '', '', 0, 0) RETURNING id");
    const auto ds = id_of(
        "INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type, local_id, "
        "datasource_id,"
        " column_index, internal) VALUES (now(), now(), 'd', 0, '', 'local', ?, ?, ?, ?) RETURNING id",
        {local, static_cast<std::int64_t>(source), static_cast<std::int64_t>(cols.size()), internal});
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const auto c = id_of(
          "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\") VALUES (?, ?, ?, ?, ?, ?)"
          " RETURNING id",
          {cols[i].name, cols[i].field_type, std::int64_t{cols[i].base}, "col_" + std::to_string(i), cols[i].source,
           static_cast<std::int64_t>(i)});
      EXPECT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                                   "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {ds, c}));
    }
    EXPECT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                                 "INSERT INTO dataset_field (dataset_id, name, value) VALUES (?, 'sql', ?)",
                                 {ds, sql}));
    return static_cast<std::uint64_t>(ds);
  }

  // The dataset once its load has ended; a completion is waited for to its last act (the event).
  models::Dataset wait_loaded(std::uint64_t id, std::chrono::seconds limit = 180s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto d = loads_->GetByID(ctx_, id);
      if (d && d->State == models::DatasetState::Error) return *d;
      if (d && d->State == models::DatasetState::Loaded) {
        std::lock_guard l(events_->m_);
        if (events_->published.size() > events_seen_) {
          events_seen_ = events_->published.size();
          return *loads_->GetByID(ctx_, id);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    auto d = loads_->GetByID(ctx_, id);
    return d ? *d : models::Dataset{};
  }

  // A reload (type 1) of the dataset into a fresh pending table, as the load start leaves it: the token and
  // the table.
  std::pair<std::string, std::string> start_reload(std::uint64_t id) {
    EXPECT_TRUE(loads_->UpdateState(ctx_, id, models::DatasetState::Loading, ""));
    auto ds = *loads_->GetByID(ctx_, id);
    ds.Local->PendingCollectionName = services::importer_service::NewCollectionName();
    EXPECT_TRUE(cache_engine_->CreateCollection(::tools::testing::test_ctx(), ds.Local->PendingCollectionName,
                                                ds.GetColumnListInfoType()));
    EXPECT_TRUE(loads_->SaveLocal(ctx_, *ds.Local));
    const auto t = services::importer_service::NewToken();
    EXPECT_TRUE(redis_.client()->set(::tools::testing::test_ctx(), t,
                                     data_types::ToJSON({id, 1, ds.Local->PendingCollectionName}), 60s));
    return {t, ds.Local->PendingCollectionName};
  }
  // A chunk of rows x = 0..rows-1.
  ::tools::platform::Result<bool> push_rows(const std::string& token, int rows, bool complete,
                                            std::optional<std::string> error = std::nullopt) {
    ::service::CoreTransportPushDataRequest r;
    r.Token = token;
    r.Complete = complete;
    for (int i = 0; i < rows; ++i) r.Rows.push_back({{"x", ::service::Value(int64_t{i})}});
    r.Error = std::move(error);
    return push_->PushData(r);
  }
  // The receiver keeps no load once the chunks it took are settled (each settles after its event).
  bool forgotten(std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (push_->TrackedLoads() != 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void settle_events() {
    std::lock_guard l(events_->m_);
    events_seen_ = events_->published.size();
  }

  bool table_exists(const std::string& name) {
    auto c = ::tools::db::sqlite::SqliteConn::open(cache_.file("cache.db"));
    auto r = (*c)->query(::tools::testing::test_ctx(),
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
    return r && !r->rows.empty();
  }

  // A failed load's state is set before its pending table is dropped, on the receiver's thread: the table is
  // waited for to go.
  bool dropped(const std::string& name, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (table_exists(name)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  ::tools::testing::PgDatabase meta_, source_;
  ::tools::testing::RedisDb redis_;
  ::service::test_plugin::TempDir plugins_, sockets_, cache_;
  std::unique_ptr<::tools::db::postgres::PgConn> meta_conn_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<repository::dataset_repo::LoadRepository> loads_;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  std::shared_ptr<repository::datasource_repo::Repository> datasources_;
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache_engine_;
  std::shared_ptr<services::ms_manager_service::Interface> pm_;
  std::shared_ptr<tools::encryption::Service> cipher_;
  std::shared_ptr<services::datasource_service::Interface> ds_service_;
  std::shared_ptr<Browsers> browsers_ = std::make_shared<Browsers>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<RecordedColumns> calculated_ = std::make_shared<RecordedColumns>(loads_);
  std::shared_ptr<PluginService> push_;
  std::unique_ptr<::service::RpcServer> server_;
  std::jthread serving_;
  std::shared_ptr<services::importer_service::Interface> importer_;
  Ctx ctx_;
  std::size_t events_seen_ = 0;
  std::mutex m_;
  std::vector<std::string> errors_;
};

TEST_F(LoadPath, FullLoadThenReload) {
  auto src = source_.connect();
  ASSERT_TRUE(src->exec_script(
      ::tools::testing::test_ctx(),
      "SET TIME ZONE 'Europe/Berlin';"
      "CREATE TABLE items (id int PRIMARY KEY, name text, amount numeric, flag boolean, at timestamptz, day date);"
      "INSERT INTO items SELECT g,"
      " CASE WHEN g % 97 = 0 THEN NULL WHEN g % 5 = 0 THEN 'quote '' \"dq\" ' || g || E'\\nline two' ELSE 'n' || g END,"
      " CASE WHEN g % 89 = 0 THEN NULL ELSE g * 1.25 END,"
      " CASE WHEN g % 83 = 0 THEN NULL ELSE g % 2 = 0 END,"
      " CASE WHEN g % 79 = 0 THEN NULL ELSE timestamptz '2021-03-04 05:06:07+03' + g * interval '1 minute' END,"
      " date '2020-01-01' + (g % 1000)"
      " FROM generate_series(1, 100000) g;"));
  const auto source = datasource();
  const std::vector<Col> cols{
      {"id", "id", "int4", 1},     {"name", "name", "text", 0},    {"amount", "amount", "numeric", 1},
      {"flag", "flag", "bool", 3}, {"at", "at", "timestamptz", 2}, {"day", "day", "date", 2}};
  const auto id = dataset(source, "SELECT id, name, amount, flag, at, day FROM items", cols);

  {
    auto st = importer_->StartLoadData(ctx_, id, 8);
    ASSERT_TRUE(st) << st.error().what();
  }
  auto d = wait_loaded(id);
  ASSERT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
  ASSERT_TRUE(d.Local);
  const std::string first = d.Local->CollectionName;
  EXPECT_EQ(first, d.Local->PendingCollectionName);
  EXPECT_EQ(d.Metadata.Count, 100000);
  // The browsers hear of the state after it is stored.
  EXPECT_TRUE(::tools::testing::eventually([&] { return browsers_->saw_state(id, 1); }));
  {
    std::lock_guard l(browsers_->m_);
    ASSERT_FALSE(browsers_->metadata.empty());
    EXPECT_EQ(browsers_->metadata.back().second, "{\"count\":100000}");
  }

  // row by row
  auto cache = ::tools::db::sqlite::SqliteConn::open(cache_.file("cache.db"));
  ASSERT_TRUE(cache);
  auto got = (*cache)->query(::tools::testing::test_ctx(),
                             "SELECT col_0, col_1, col_2, col_3, CAST(strftime('%s', col_4) AS INTEGER) AS at,"
                             " CAST(strftime('%s', col_5) AS INTEGER) AS day FROM " +
                                 first + " ORDER BY col_0");
  ASSERT_TRUE(got) << got.error().what();
  auto want = src->query(::tools::testing::test_ctx(),
                         "SELECT id, name, amount::float8 AS amount, flag, extract(epoch from at)::bigint AS at,"
                         " extract(epoch from day)::bigint AS day FROM items ORDER BY id");
  ASSERT_TRUE(want);
  ASSERT_EQ(got->rows.size(), want->rows.size());
  for (std::size_t i = 0; i < want->rows.size(); ++i) {
    const auto& g = got->rows[i];
    const auto& w = want->rows[i];
    ASSERT_EQ(*g[0].as<double>(), static_cast<double>(*w[0].as<std::int64_t>())) << i;
    ASSERT_EQ(g[1].is_null(), w[1].is_null()) << i;
    if (!w[1].is_null()) {
      ASSERT_EQ(*g[1].as<std::string>(), *w[1].as<std::string>()) << i;
    }
    ASSERT_EQ(g[2].is_null(), w[2].is_null()) << i;
    if (!w[2].is_null()) {
      ASSERT_DOUBLE_EQ(*g[2].as<double>(), *w[2].as<double>()) << i;
    }
    ASSERT_EQ(g[3].is_null(), w[3].is_null()) << i;
    if (!w[3].is_null()) {
      ASSERT_EQ(*g[3].as<bool>(), *w[3].as<bool>()) << i;
    }
    ASSERT_EQ(g[4].is_null(), w[4].is_null()) << i;
    if (!w[4].is_null()) {
      ASSERT_EQ(*g[4].as<std::int64_t>(), *w[4].as<std::int64_t>()) << i;
    }
    ASSERT_EQ(*g[5].as<std::int64_t>(), *w[5].as<std::int64_t>()) << i;
  }
  got->rows.clear();
  want->rows.clear();

  // a join reading the table follows the reload; the previous table is dropped
  ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                               "INSERT INTO dataset_join (dataset_id, name, current_collection) VALUES (?, 'j', ?)",
                               {static_cast<std::int64_t>(id), first}));
  ASSERT_TRUE(src->exec(::tools::testing::test_ctx(), "DELETE FROM items WHERE id > 10"));
  ASSERT_TRUE(loads_->UpdateState(ctx_, id, models::DatasetState::Loading, ""));
  {
    auto st = importer_->StartLoadData(ctx_, id, 1);
    ASSERT_TRUE(st) << st.error().what();
  }
  d = wait_loaded(id);
  ASSERT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
  EXPECT_NE(d.Local->CollectionName, first);
  EXPECT_EQ(d.Metadata.Count, 10);
  EXPECT_FALSE(table_exists(first));
  EXPECT_TRUE(table_exists(d.Local->CollectionName));
  auto join = meta_conn_->query_row(::tools::testing::test_ctx(),
                                    "SELECT current_collection FROM dataset_join WHERE dataset_id = ?",
                                    {static_cast<std::int64_t>(id)});
  ASSERT_TRUE(join);
  EXPECT_EQ(*join->get<std::string>("current_collection"), d.Local->CollectionName);
  std::lock_guard l(events_->m_);
  ASSERT_EQ(events_->published.size(), 2u);
  EXPECT_EQ(events_->published[1].type, 1);
  EXPECT_FALSE(events_->published[1].failed);
}

TEST_F(LoadPath, PluginKilledDuringALoadFailsItAndRunsAgain) {
  auto src = source_.connect();
  ASSERT_TRUE(
      src->exec_script(::tools::testing::test_ctx(),
                       "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS t FROM generate_series(1, 300000) g;"));
  const auto id = dataset(datasource(), "SELECT id, t FROM big", {{"id", "id", "int4", 1}, {"t", "t", "text", 0}});
  {
    auto st = importer_->StartLoadData(ctx_, id, 8);
    ASSERT_TRUE(st) << st.error().what();
  }
  auto pending = loads_->GetByID(ctx_, id)->Local->PendingCollectionName;
  // once rows arrive, the plug-in is killed from outside
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto n = cache_engine_->CollectionCount(::tools::testing::test_ctx(), pending);
    if (n && *n > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream pid_file(sockets_.path() + "/plugins/p-postgres-source.pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto d = wait_loaded(id, 30s);
  EXPECT_EQ(d.State, models::DatasetState::Error);
  EXPECT_EQ(d.ErrorMessage, "plugin shutdown");
  // The browsers hear of the state after it is stored.
  EXPECT_TRUE(::tools::testing::eventually([&] { return browsers_->saw_state(id, 2); }));
  // the plug-in runs again and answers
  auto point = pm_->Get("postgres-source");
  ASSERT_TRUE(point);
  const auto restarted = std::chrono::steady_clock::now() + 10s;
  while ((*point)->Restarts.load() < 1 && std::chrono::steady_clock::now() < restarted)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*point)->Restarts.load(), 1);
  std::vector<::service::FieldValue> fields{{"host", "127.0.0.1", {}},
                                            {"port", std::to_string(::tools::testing::pg_port()), {}},
                                            {"ssl", "disable", {}},
                                            {"database", source_.name(), {}},
                                            {"login", "postgres", {}}};
  EXPECT_TRUE((*point)->CheckConnection(::tools::testing::test_ctx(), fields));
}

TEST_F(LoadPath, EngineOnTheSourceDatabaseOfANonLocalDataset) {
  auto src = source_.connect();
  ASSERT_TRUE(src->exec_script(::tools::testing::test_ctx(),
                               "CREATE TABLE direct AS SELECT g AS id FROM generate_series(1, 42) g;"));
  const auto source = datasource();
  auto engines = services::cache_connector_service::NewService(cache_engine_, datasources_, ds_service_);
  models::Dataset d;
  d.DatasetType = "direct";
  d.DatasourceId = source;
  auto e = engines->GetEngine(ctx_, d);
  ASSERT_TRUE(e) << e.error().what();
  EXPECT_EQ((*e)->GetDbDialect(), "postgres");
  auto n = (*e)->CollectionCount(::tools::testing::test_ctx(), "direct");
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(*n, 42);
  (*e)->Disconnect();
}

TEST_F(LoadPath, EmptyCollectionDropOfPendingAndConnectionCheck) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  {
    auto st = importer_->MakeEmptyCollection(ctx_, id);
    ASSERT_TRUE(st) << st.error().what();
  }
  auto d = loads_->GetByID(ctx_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->State, models::DatasetState::Loaded);
  EXPECT_TRUE(table_exists(d->Local->CollectionName));

  // a pending table that is not the current one is dropped; the current one never
  models::DatasetLocal l = *d->Local;
  l.PendingCollectionName = l.CollectionName;
  ASSERT_TRUE(importer_->DropCachedPendingCollection(::tools::testing::test_ctx(), l));
  EXPECT_TRUE(table_exists(l.CollectionName));
  ASSERT_TRUE(cache_engine_->CreateCollection(::tools::testing::test_ctx(), "collection_1", {}));
  l.PendingCollectionName = "collection_1";
  ASSERT_TRUE(importer_->DropCachedPendingCollection(::tools::testing::test_ctx(), l));
  EXPECT_FALSE(table_exists("collection_1"));
  EXPECT_TRUE(importer_->DropCachedPendingCollection(::tools::testing::test_ctx(), std::nullopt));

  EXPECT_FALSE(importer_->MakeEmptyCollection(ctx_, 999999));
  EXPECT_EQ(importer_->StartLoadData(ctx_, 999999, 8).error().what(), "dataset not found");

  // the plug-in offers a connection check (capability 0): a good and a bad login
  std::vector<app_models::DatasourceField> good{{0, "host", "127.0.0.1", false},
                                                {0, "port", std::to_string(::tools::testing::pg_port()), false},
                                                {0, "ssl", "disable", false},
                                                {0, "database", source_.name(), false},
                                                {0, "login", "postgres", false}};
  EXPECT_TRUE(importer_->CheckConnection(::tools::testing::test_ctx(), "postgres-source", good));
  auto bad = good;
  bad[4].Value = "nobody_here";
  auto st = importer_->CheckConnection(::tools::testing::test_ctx(), "postgres-source", bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("importer_service importerService CheckConnection CheckConnection failed"),
            std::string::npos);
  EXPECT_FALSE(importer_->CheckConnection(::tools::testing::test_ctx(), "no-such-plugin", good));
}

TEST_F(LoadPath, SavedCalculatedColumnsStartOnTheTableThatBecameCurrent) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}, {"y", "", "", 1}, {"z", "", "", 1}});
  // y is saved (computed after every load), z is not.
  for (auto [name, save] : std::vector<std::pair<std::string, bool>>{{"y", true}, {"z", false}}) {
    const auto calc = id_of(
        "INSERT INTO calculate_column (create_date, update_date, formula, save_result, error)"
        " VALUES (now(), now(), 'return 1', ?, '') RETURNING id",
        {save});
    ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(), "UPDATE \"column\" SET calculate_id = ? WHERE name = ?",
                                 {calc, name}));
  }
  const auto saved = id_of("SELECT id FROM \"column\" WHERE name = 'y'");
  for (int load = 0; load < 2; ++load) {  // a first load (no previous table), then a reload
    auto [token, table] = start_reload(id);
    ASSERT_TRUE(push_rows(token, 3, true));
    auto d = wait_loaded(id);
    ASSERT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
    std::lock_guard l(calculated_->m_);
    ASSERT_EQ(calculated_->calls.size(), static_cast<std::size_t>(load + 1));
    const auto& call = calculated_->calls.back();
    EXPECT_EQ(call.column, static_cast<std::uint64_t>(saved));
    EXPECT_EQ(call.table, table);
    EXPECT_EQ(call.stored_table, table);
    EXPECT_EQ(call.stored_state, static_cast<int>(models::DatasetState::Loaded));
  }
}

TEST_F(LoadPath, ReceiverFaultsNeverLoseTheCurrentTable) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  {
    auto st = importer_->MakeEmptyCollection(ctx_, id);
    ASSERT_TRUE(st) << st.error().what();
  }
  auto d = *loads_->GetByID(ctx_, id);
  const std::string current = d.Local->CollectionName;
  auto redis = redis_.client();
  auto push = [&](const std::string& token, bool complete, std::optional<std::string> error = std::nullopt) {
    ::service::CoreTransportPushDataRequest r;
    r.Token = token;
    r.Complete = complete;
    r.Rows = {{{"x", ::service::Value(int64_t{1})}}};
    r.Error = std::move(error);
    return push_->PushData(r);
  };
  // a pending load of the dataset, with its token
  auto start_pending = [&] {
    ASSERT_TRUE(loads_->UpdateState(ctx_, id, models::DatasetState::Loading, ""));
    auto ds = *loads_->GetByID(ctx_, id);
    ds.Local->PendingCollectionName = services::importer_service::NewCollectionName();
    ASSERT_TRUE(cache_engine_->CreateCollection(::tools::testing::test_ctx(), ds.Local->PendingCollectionName,
                                                ds.GetColumnListInfoType()));
    ASSERT_TRUE(loads_->SaveLocal(ctx_, *ds.Local));
    d = ds;
  };
  auto token_for = [&](const std::string& collection) {
    const auto t = services::importer_service::NewToken();
    EXPECT_TRUE(redis->set(::tools::testing::test_ctx(), t, data_types::ToJSON({id, 1, collection}), 60s));
    return t;
  };

  // unknown token, undecodable value: stop with an error, nothing queued
  EXPECT_FALSE(push(services::importer_service::NewToken(), false));
  ASSERT_TRUE(redis->set(::tools::testing::test_ctx(), "bad-token", "{not json", 60s));
  EXPECT_FALSE(push("bad-token", false));
  // a token naming the current table (a replay after completion) cannot touch it
  const auto replay = token_for(current);
  auto r = push(replay, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(table_exists(current));

  // a chunk carrying an error fails the load: state 2, pending dropped, token gone
  start_pending();
  const auto failing = token_for(d.Local->PendingCollectionName);
  r = push(failing, false, "source went away");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto after = wait_loaded(id, 10s);
  EXPECT_EQ(after.State, models::DatasetState::Error);
  EXPECT_TRUE(dropped(d.Local->PendingCollectionName));
  EXPECT_TRUE(table_exists(current));
  EXPECT_FALSE(*redis->exists(::tools::testing::test_ctx(), failing));
  // The browsers hear of the state after it is stored.
  EXPECT_TRUE(::tools::testing::eventually([&] { return browsers_->saw_state(id, 2); }));

  // a failed insert (its table vanished) fails the load the same way; a later chunk of it is refused
  start_pending();
  const auto lost = token_for(d.Local->PendingCollectionName);
  ASSERT_TRUE(cache_engine_->Drop(::tools::testing::test_ctx(), d.Local->PendingCollectionName));
  r = push(lost, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  after = wait_loaded(id, 10s);
  EXPECT_EQ(after.State, models::DatasetState::Error);
  EXPECT_TRUE(table_exists(current));

  // the dataset was deleted: stop, no error
  start_pending();
  const auto orphan = token_for(d.Local->PendingCollectionName);
  ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(), "DELETE FROM dataset_column_ref WHERE dataset_id = ?",
                               {static_cast<std::int64_t>(id)}));
  ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(), "DELETE FROM dataset_field WHERE dataset_id = ?",
                               {static_cast<std::int64_t>(id)}));
  ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(), "DELETE FROM dataset WHERE id = ?",
                               {static_cast<std::int64_t>(id)}));
  r = push(orphan, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(table_exists(current));
}

// Chunks pushed faster than they are inserted wait in the receiver's queues and go into one transaction of the
// store: every row arrives once, and an error chunk queued behind rows of its load still fails it.
TEST_F(LoadPath, QueuedChunksOfALoadAreInsertedTogether) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, id));
  auto redis = redis_.client();
  auto start = [&] {
    EXPECT_TRUE(loads_->UpdateState(ctx_, id, models::DatasetState::Loading, ""));
    auto ds = *loads_->GetByID(ctx_, id);
    ds.Local->PendingCollectionName = services::importer_service::NewCollectionName();
    EXPECT_TRUE(cache_engine_->CreateCollection(::tools::testing::test_ctx(), ds.Local->PendingCollectionName,
                                                ds.GetColumnListInfoType()));
    EXPECT_TRUE(loads_->SaveLocal(ctx_, *ds.Local));
    const auto t = services::importer_service::NewToken();
    EXPECT_TRUE(
        redis->set(::tools::testing::test_ctx(), t, data_types::ToJSON({id, 1, ds.Local->PendingCollectionName}), 60s));
    return std::pair{t, ds.Local->PendingCollectionName};
  };
  auto push = [&](const std::string& token, int from, int n, bool complete,
                  std::optional<std::string> error = std::nullopt) {
    ::service::CoreTransportPushDataRequest r;
    r.Token = token;
    r.Complete = complete;
    for (int i = 0; i < n; ++i) r.Rows.push_back({{"x", ::service::Value(int64_t{from + i})}});
    r.Error = std::move(error);
    return push_->PushData(r);
  };

  constexpr int kChunks = 60, kRows = 500;
  auto [token, table] = start();
  for (int c = 0; c < kChunks; ++c) ASSERT_TRUE(push(token, c * kRows, kRows, c + 1 == kChunks));
  auto d = wait_loaded(id, 60s);
  ASSERT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
  EXPECT_EQ(d.Metadata.Count, kChunks * kRows);
  auto cache = ::tools::db::sqlite::SqliteConn::open(cache_.file("cache.db"));
  ASSERT_TRUE(cache);
  auto sums =
      (*cache)->query_row(::tools::testing::test_ctx(),
                          "SELECT COUNT(DISTINCT col_0) AS n, MIN(col_0) AS lo, MAX(col_0) AS hi FROM " + table);
  ASSERT_TRUE(sums) << sums.error().what();
  EXPECT_EQ(*sums->get<std::int64_t>("n"), kChunks * kRows);
  EXPECT_EQ(*sums->get<double>("lo"), 0);
  EXPECT_EQ(*sums->get<double>("hi"), kChunks * kRows - 1);

  auto [failing, pending] = start();
  for (int c = 0; c < 20; ++c) ASSERT_TRUE(push(failing, c * kRows, kRows, false));
  ASSERT_TRUE(push(failing, 0, 0, false, "source went away"));
  d = wait_loaded(id, 60s);
  EXPECT_EQ(d.State, models::DatasetState::Error);
  EXPECT_TRUE(dropped(pending));
  EXPECT_TRUE(table_exists(table));
}

// The last (empty) chunk of load A passes the arrival check while A is still the dataset's load; before the
// receiver completes it, A fails and load B starts. A's completion must leave B's load alone: state loading,
// B's pending table, the current table current (a reload would otherwise drop it), and A's table gone.
TEST_F(LoadPath, CompletionOfALoadSupersededWhileQueuedChangesNothing) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  const auto other = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, id));
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, other));
  const std::string current = loads_->GetByID(ctx_, id)->Local->CollectionName;

  auto [a_token, a_table] = start_reload(id);
  ASSERT_TRUE(push_rows(a_token, 10, false));
  // The receiver is held inside the completion of another dataset's load, so A's last chunk waits queued.
  auto [o_token, o_table] = start_reload(other);
  events_->hold(other);
  ASSERT_TRUE(push_rows(o_token, 1, true));
  auto last = push_rows(a_token, 0, true);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last) << "the last chunk was refused on arrival: the interleaving did not happen";
  // A fails (its plug-in ended) and B starts.
  ASSERT_TRUE(loads_->UpdateState(ctx_, id, models::DatasetState::Error, "plugin ended"));
  auto [b_token, b_table] = start_reload(id);
  events_->release();

  // A's completion is dropped: its table goes, and its readers hear of no load of A (neither a success nor a
  // failure) until B's completion.
  ASSERT_TRUE(dropped(a_table, 30s)) << "A's completion did not end";
  auto d = *loads_->GetByID(ctx_, id);
  EXPECT_EQ(d.State, models::DatasetState::Loading);
  EXPECT_EQ(d.Local->CollectionName, current);
  EXPECT_EQ(d.Local->PendingCollectionName, b_table);
  EXPECT_TRUE(table_exists(current));
  EXPECT_TRUE(table_exists(b_table));
  EXPECT_TRUE(dropped(a_table));

  // B goes on and completes over the current table as any reload does.
  settle_events();
  ASSERT_TRUE(push_rows(b_token, 3, true));
  d = wait_loaded(id, 30s);
  EXPECT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
  EXPECT_EQ(d.Local->CollectionName, b_table);
  EXPECT_EQ(d.Metadata.Count, 3);
  EXPECT_TRUE(dropped(current));
  // One receiver thread publishes in turn: once B's event is there, one of A would be before it.
  ASSERT_TRUE(events_->wait_for(id, 30s));
  std::lock_guard l(events_->m_);
  std::vector<bool> failed;
  for (const auto& p : events_->published)
    if (p.id == id) failed.push_back(p.failed);
  EXPECT_EQ(failed, std::vector<bool>{false}) << "A's superseded completion was announced";
}

// The receiver remembers an ended load only while chunks of it are still queued: however many loads ran,
// nothing is kept once they are settled, and a chunk queued behind its load's failure is still skipped.
TEST_F(LoadPath, EndedLoadsAreForgottenOnceTheirChunksAreSettled) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  const auto other = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, id));
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, other));
  for (int load = 0; load < 8; ++load) {
    auto [token, table] = start_reload(id);
    settle_events();
    ASSERT_TRUE(push_rows(token, 5, false));
    ASSERT_TRUE(push_rows(token, 0, true));
    auto d = wait_loaded(id, 30s);
    ASSERT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
    EXPECT_TRUE(forgotten()) << "after load " << load;
  }

  // An error chunk and a chunk behind it, both queued while the receiver is held.
  const std::string current = loads_->GetByID(ctx_, id)->Local->CollectionName;
  auto [token, table] = start_reload(id);
  auto [o_token, o_table] = start_reload(other);
  events_->hold(other);
  ASSERT_TRUE(push_rows(o_token, 1, true));
  ASSERT_TRUE(push_rows(token, 0, false, "source went away"));
  auto behind = push_rows(token, 4, false);
  ASSERT_TRUE(behind);
  EXPECT_FALSE(*behind) << "the chunk behind the error was refused on arrival: nothing was queued behind it";
  EXPECT_EQ(push_->TrackedLoads(), 2u);
  events_->release();
  auto failed = events_->wait_for(other, 30s);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(dropped(table));
  EXPECT_TRUE(forgotten());
  auto d = *loads_->GetByID(ctx_, id);
  EXPECT_EQ(d.State, models::DatasetState::Error);
  EXPECT_EQ(d.Local->CollectionName, current);
  EXPECT_FALSE(table_exists(table)) << "the chunk behind the error recreated or filled the dropped table";
}

// A load that fails behind rows it wrote in one still open transaction (its chunks queued back to back, so
// nothing was committed between them): by an error chunk, or by an insert that fails (a chunk typed by a
// column the dataset gained meanwhile, which its table lacks). Its rows are undone and its table dropped, the
// current table stays, the store takes another writer at once, and the next load runs as usual.
TEST_F(LoadPath, LoadFailingInsideItsTransactionLeavesNothingAndTheStoreWritable) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  const auto other = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, id));
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, other));
  auto add_column = [&] {
    const auto c = id_of(
        "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\") VALUES ('y', 'int4', 1,"
        " 'col_9', 'x', 9) RETURNING id");
    ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                                 "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                                 {static_cast<std::int64_t>(id), c}));
  };
  auto drop_column = [&] {
    ASSERT_TRUE(meta_conn_->exec(::tools::testing::test_ctx(),
                                 "DELETE FROM dataset_column_ref WHERE column_id IN (SELECT id FROM \"column\" WHERE "
                                 "path = 'col_9')"));
  };
  struct Case {
    const char* name;
    bool by_insert;
  };
  for (const Case& c : {Case{"error chunk", false}, Case{"failing insert", true}}) {
    SCOPED_TRACE(c.name);
    const std::string current = loads_->GetByID(ctx_, id)->Local->CollectionName;
    auto [token, table] = start_reload(id);
    auto [o_token, o_table] = start_reload(other);
    settle_events();
    // The receiver is held in the completion of the other dataset's load while this load's chunks queue.
    events_->hold(other);
    ASSERT_TRUE(push_rows(o_token, 1, true));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(push_rows(token, 200, false));
    if (c.by_insert) {
      add_column();
      ASSERT_TRUE(push_rows(token, 200, false));
    } else {
      ASSERT_TRUE(push_rows(token, 0, false, "source went away"));
    }
    events_->release();
    auto d = wait_loaded(id, 30s);
    EXPECT_EQ(d.State, models::DatasetState::Error);
    if (c.by_insert) {
      EXPECT_NE(d.ErrorMessage.find("insert of pushed rows failed"), std::string::npos) << d.ErrorMessage;
    }
    EXPECT_TRUE(dropped(table));
    EXPECT_TRUE(table_exists(current));
    EXPECT_TRUE(forgotten());
    if (c.by_insert) drop_column();
    // Another writer of the file does not wait: nothing holds the write lock.
    auto writer = ::tools::db::sqlite::SqliteConn::open(cache_.file("cache.db") + "?_busy_timeout=0");
    ASSERT_TRUE(writer);
    auto wrote = (*writer)->exec_script(::tools::testing::test_ctx(), "BEGIN IMMEDIATE; COMMIT");
    EXPECT_TRUE(wrote) << wrote.error().what();
    // The dataset loads again.
    auto [again, again_table] = start_reload(id);
    settle_events();
    ASSERT_TRUE(push_rows(again, 7, true));
    d = wait_loaded(id, 30s);
    ASSERT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
    EXPECT_EQ(d.Metadata.Count, 7);
  }
}

// A load whose plug-in is slower than the receiver leaves no transaction open while the receiver waits for its
// next chunk: what it wrote is committed (seen by other connections) and other writers go on at once.
TEST_F(LoadPath, WaitingForTheNextChunkCommitsWhatTheLoadWrote) {
  const auto source = datasource();
  const auto id = dataset(source, "SELECT 1 AS x", {{"x", "x", "int4", 1}});
  ASSERT_TRUE(importer_->MakeEmptyCollection(ctx_, id));
  auto [token, table] = start_reload(id);
  settle_events();
  auto cache = ::tools::db::sqlite::SqliteConn::open(cache_.file("cache.db") + "?_busy_timeout=0");
  ASSERT_TRUE(cache);
  for (int chunk = 1; chunk <= 3; ++chunk) {
    ASSERT_TRUE(push_rows(token, 100, false));
    ASSERT_TRUE(forgotten()) << "the chunk was not settled";
    auto n = (*cache)->query_row(::tools::testing::test_ctx(), "SELECT COUNT(*) AS n FROM " + table);
    ASSERT_TRUE(n) << n.error().what();
    EXPECT_EQ(*n->get<std::int64_t>("n"), 100 * chunk);
    auto wrote = (*cache)->exec_script(::tools::testing::test_ctx(), "BEGIN IMMEDIATE; COMMIT");
    EXPECT_TRUE(wrote) << wrote.error().what();
  }
  ASSERT_TRUE(push_rows(token, 0, true));
  auto d = wait_loaded(id, 30s);
  ASSERT_EQ(d.State, models::DatasetState::Loaded) << d.ErrorMessage;
  EXPECT_EQ(d.Metadata.Count, 300);
}

}  // namespace
}  // namespace manager::internal::rpc_server::plugin_api
