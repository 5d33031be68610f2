/*
 * Deps is filled from one set of shared parts, so a test acts through uc_ and then reads the
 * result from the recorders it was built with: load starts, producer events, browser states,
 * log-ins and load notifications. The recorders lock or use atomics because calls may come from
 * background or scheduler threads. SetUp must open the cache and create the scheduler before the
 * use case, which holds the scheduler as a raw pointer, and TearDown releases the use case before
 * shutting those parts down. Further use cases can be built over another extractor and scheduler
 * while sharing the same cache and recorders.
 */
#pragma once
// Test support of the dataset use case: stand-ins for the load start, the replication producers, the browsers,
// the analytics product and the data sources, and the fixture that builds the use case on a fresh metadata
// database, a cache store (SQLite unless a test picks PostgreSQL or ClickHouse) and the plug-in host.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"
#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/platform/timer_service.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/password.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"
#include "manager/backend/internal/repository/plugins-repo/plugins_repo.hpp"
#include "manager/backend/internal/services/scheduler-consumer/scheduler_consumer.hpp"
#include "manager/backend/pkg/scheduler/storage.hpp"

namespace manager::internal::use_cases::dataset_use_case::dataset_testing {

namespace se = ::tools::server_errors;
namespace pf = ::tools::platform;
namespace sched = ::manager::pkg::scheduler;
using ::app_types::type_module::UserAccessInfo;

// The load starter: counts the starts, fails them when told to.
class Importer final : public services::importer_service::Interface {
 public:
  Status CheckConnection(const Ctx&, const std::string&, const std::vector<app_models::DatasourceField>&) override {
    return {};
  }
  Status DropCachedPendingCollection(const Ctx&, const std::optional<models::DatasetLocal>&) override { return {}; }
  Status MakeEmptyCollection(const Ctx&, std::uint64_t) override {
    empties++;
    return {};
  }
  // The call is counted and its type stored before fail_with is looked at, so a failed start also
  // raises starts.
  Status StartLoadData(const Ctx&, std::uint64_t, int type) override {
    starts++;
    last_type = type;
    if (fail_with) return std::unexpected(pf::Error(*fail_with));
    return {};
  }
  // The real guard (the dataset to loading unless it loads), then a start as above.
  Result<bool> StartReload(const Ctx& ctx, std::uint64_t id, int type) override {
    // The state changes before the start is tried. If fail_with then makes the start fail, the
    // error is returned with the dataset already moved to loading; nothing here puts the old state
    // back.
    auto changed = datasets->UpdateState(ctx, id, models::DatasetState::Loading, "");
    if (!changed) return std::unexpected(changed.error());
    // A refused state change is a normal result, not an error: the caller gets false, and neither
    // starts nor last_type moves. A first reload of a loaded dataset takes starts from 0 to 1; a
    // second one during that load leaves it at 1.
    if (!*changed) return false;
    if (auto st = StartLoadData(ctx, id, type); !st) return std::unexpected(st.error());
    return true;
  }
  // Null until SetUp assigns it, and StartReload dereferences it without a check. It stays the
  // fixture's own repository even for a use case built on another extractor.
  std::shared_ptr<dsr::LoadRepository> datasets;  // set by the fixture
  std::atomic<int> starts{0};
  std::atomic<int> empties{0};
  std::atomic<int> last_type{0};
  // Empty means starts succeed. Unlike the counters it is not atomic, so set it while no other
  // thread can be starting a load.
  std::optional<std::string> fail_with;
};

// Records creates and deletes in call order, repeats included; updates succeed without leaving a
// trace. The fixture uses one instance for columns and another for datasets, so either can be
// broken alone.
class Producer final : public ::tools::synchronizer::producer::ProducerInterface {
 public:
  Status EventCreate(const Ctx&, uint64_t id) override {
    std::lock_guard l(m);
    created.push_back(id);
    return {};
  }
  Status EventUpdate(const Ctx&, uint64_t) override { return {}; }
  Status EventDelete(const Ctx&, uint64_t id) override {
    std::lock_guard l(m);
    deleted.push_back(id);
    return {};
  }
  Status Broken() override {
    // The hook runs before the flag is read, so a hook that sets broken makes this same call fail.
    // The mutex is not held here, so the hook may call the event methods or lock m itself.
    if (on_broken) on_broken();
    if (broken) return std::unexpected(pf::Error("rabbit is broken"));
    return {};
  }
  std::function<void()> on_broken;  // runs inside the caller's operation, before its writes
  std::mutex m;
  std::vector<uint64_t> created, deleted;
  std::atomic<bool> broken{false};
};

// Keeps the dataset state broadcasts as (id, state) pairs in the order sent; the other broadcasts
// are dropped. Hold m while reading states if work may still be running.
class Browsers final : public services::websocket_service::Interface {
 public:
  void BroadcastChangeExportStatus(const nlohmann::ordered_json&) override {}
  void BroadcastDatasetMetadataChanged(std::uint64_t, const nlohmann::ordered_json&) override {}
  void BroadcastDatasetStateChanged(std::uint64_t id, int state) override {
    std::lock_guard l(m);
    states.emplace_back(id, state);
  }
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&,
                           services::websocket_service::DatasetReadCheck) override {}
  std::mutex m;
  std::vector<std::pair<std::uint64_t, int>> states;
};

// The analytics product's guest log-in: records each call.
class Analytics final : public ::tools::remote::kestro_anal::Interface {
 public:
  Result<std::string> GetRedirectUrl(const std::string& address, const std::string& login, const std::string& script,
                                     const std::string& session) override {
    // The parts are joined as they are, with no URL escaping, so a test can compare the result
    // with a plain string.
    return address + "/login?login=" + login + "&script_id=" + script + "&session_id=" + session;
  }
  Result<std::string> Login(const Ctx&, const std::string& address, const std::string& login, const std::string& script,
                            bool guest) override {
    std::lock_guard l(m);
    // One string per call, parts separated by spaces: login bob with script 7 as a guest is stored
    // as the address followed by " bob 7 guest". Without guest the last word is missing.
    logins.push_back(address + " " + login + " " + script + (guest ? " guest" : ""));
    return std::string("s1");
  }
  std::mutex m;
  std::vector<std::string> logins;
};

// Data sources whose decrypted fields carry the analytics address.
class Sources final : public services::datasource_service::Interface {
 public:
  // Encryption and decryption both return their input, so a value written through this service can
  // be compared directly with what is read back.
  Result<std::string> DecryptFieldValue(const app_models::DatasourceField& f) override { return f.Value; }
  Result<std::string> EncryptFieldValue(const app_models::DatasourceField& f) override { return f.Value; }
  Result<app_models::DatasourceFields> DecryptFields(const app_models::DatasourceFields& f) override { return f; }
  Result<app_models::DatasourceFields> EncryptFields(const app_models::DatasourceFields& f) override { return f; }
  Status LoadEncryptedFields(const Ctx&, app_models::Datasource&) override { return {}; }
  Status GetDecryptedFields(const Ctx&, app_models::Datasource& ds) override {
    // Replaces whatever decrypted fields the data source had, and does so for any data source, so
    // the analytics address is the same whichever one a dataset refers to.
    ds.DecryptedFields = std::vector<app_models::DatasourceField>{{.Name = "address", .Value = "http://127.0.0.1:1"}};
    return {};
  }
  Result<services::datasource_service::ConnectionParams> GetConnectionParams(const Ctx&,
                                                                             const app_models::Datasource&) override {
    return services::datasource_service::ConnectionParams{};
  }
  Status GetFieldsSecurityByName(const Ctx&, const std::string&, std::vector<app_models::DatasourceField>&) override {
    return {};
  }
  Status GetDecryptedFieldsSecurely(const Ctx& c, app_models::Datasource& ds) override {
    return GetDecryptedFields(c, ds);
  }
};

// The "dataset updated" notifications: each dataset id with its load type.
class LoadEvents final : public services::dataset_updated_producer::Interface {
 public:
  Status PublishDatasetLoadDataEvent(const Ctx&, const models::Dataset& dataset, int load_type,
                                     const std::optional<pf::Error>& error) override {
    std::lock_guard l(m);
    // Of the error only its presence is kept, as failed; the message is lost. Notifying under the
    // same lock as the push lets a waiter in wait see the new event when it wakes.
    published.push_back({dataset.Base.Id, dataset.Name, load_type, error.has_value()});
    cv.notify_all();
    return {};
  }
  struct Event {
    std::uint64_t id;
    std::string name;
    int load_type;
    bool failed;
    bool operator==(const Event&) const = default;
  };
  // The events so far, once at least n are in (or the bound passed).
  std::vector<Event> wait(std::size_t n) {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return published.size() >= n; });
    return published;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> published;
};

// A cache cell as the tests compare it: numbers in one decimal form, booleans as 0 and 1.
inline std::string CellText(const ::cache_connector::common::Value& v) {
  using K = ::cache_connector::common::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Bool: return v.get<bool>() ? "1" : "0";
    // The cast gives integers the same format as floats, since fmt accepts no precision for
    // integer types. Six significant digits are kept: 1234567 becomes "1.23457e+06", and so does
    // 1234568, so larger numbers that differ further right compare equal.
    case K::Int: return fmt::format("{:.6g}", static_cast<double>(v.get<std::int64_t>()));
    case K::Float: return fmt::format("{:.6g}", v.get<double>());
    default: return v.text();
  }
}

// Fills the metadata dependency with a collector that fails each call, so a path that asks for
// metadata gets the "not built" error rather than a null pointer.
class NoMetadata final : public MetadataCollector {
 public:
  Result<models::DatasetMetadata> CollectMetadata(const Ctx&, std::uint64_t) override {
    return std::unexpected(pf::Error("not built"));
  }
};

// SetUp already builds uc_, so a derived fixture must choose cache_kind_, clock_, load_starter_ or
// sources_ before it runs, for instance in its constructor. Replacing load_starter_ or sources_
// later affects only use cases made afterwards; uc_ keeps the parts it was given.
class Datasets : public ar::testing::RightsDb {
 protected:
  void SetUp() override {
    RightsDb::SetUp();
    injector_ = ::db_connector::tx::NewDBInjector(pg_.pool());
    datasets_ = dsr::NewDatasetRepo(extractor_);
    importer_->datasets = datasets_;
    schedules_ = schedules::NewDatasetScheduleRepo(extractor_, clock_);
    open_cache();
    // A failed ASSERT inside open_cache leaves only that function. Without this check SetUp would
    // go on and build the use case on a null cache.
    if (HasFatalFailure()) return;
    plugins_ = services::ms_manager_service::NewService(
        repository::plugins_repo::NewPluginRepo(extractor_),
        [](const std::string&, const std::string&) -> Status { return {}; },
        {.plugins_path = (dir_.path() / "plugins").string(), .plugin_socket_path = (dir_.path() / "sock").string()});
    storage_ = sched::NewJobStorageRepo(extractor_, clock_);
    scheduler_ = std::make_unique<sched::Scheduler>(storage_, sched::NewEventEmitter(), timers_, clock_, sched::Logs{},
                                                    sched::Options{.start_refresher = false});
    // Comes last because make_use_case copies the members as they are now; a part created later
    // would reach the use case as null.
    uc_ = make_use_case();
  }
  // GoogleTest calls this even when SetUp stopped early, hence the null checks. Background work is
  // stopped first, then the use case lets go of its parts, and only then are the scheduler,
  // plug-in host and cache shut down.
  void TearDown() override {
    background_->stop();
    uc_.reset();
    if (scheduler_) scheduler_->Shutdown();
    if (plugins_) plugins_->Shutdown();
    if (cache_) cache_->Disconnect();
    // Runs after the cache engine has disconnected from that database. IF EXISTS covers a failed
    // CREATE, and the result is ignored so that cleanup does not fail a test.
    if (ch_admin_) (void)ch_admin_->exec(pf::Ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }

  // The cache store of cache_kind_, on a fresh database of its own.
  void open_cache() {
    // Starts as an error, so a kind that matches no branch reaches the check at the end and fails
    // with its name in the message.
    Result<std::unique_ptr<::cache_connector::EngineHandlersInterface>> engine =
        std::unexpected(pf::Error("unknown cache kind " + cache_kind_));
    if (cache_kind_ == "sqlite") {
      engine = ::cache_connector::CreateEngine("sqlite", (dir_.path() / "cache.db").string(), nullptr);
    } else if (cache_kind_ == "postgres") {
      cache_pg_ = std::make_unique<::tools::testing::PgDatabase>();
      engine = ::cache_connector::CreateEngine("postgres", cache_pg_->url(), nullptr);
    } else if (cache_kind_ == "clickhouse") {
      ::tools::db::clickhouse::ChOptions o;
      o.url = ::tools::testing::clickhouse_url();
      auto admin = ::tools::db::clickhouse::ChClient::open(o);
      ASSERT_TRUE(admin) << admin.error().what();
      ch_admin_ = std::move(*admin);
      // The database has to exist before the engine is created, since the engine's connection
      // string names it. The admin client connects without that name and is kept for the drop in
      // TearDown.
      ASSERT_TRUE(ch_admin_->exec(pf::Ctx(), "CREATE DATABASE " + ch_name_));
      engine = ::cache_connector::CreateEngine(
          "clickhouse",
          fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), ch_name_),
          nullptr);
    }
    ASSERT_TRUE(engine) << engine.error().what();
    cache_ = std::move(*engine);
  }

  // A use case on the fixture's parts, or on another manager's pool, schedule repository and scheduler.
  std::shared_ptr<Interface> make_use_case(std::shared_ptr<::db_connector::tx::Extractor> extractor = nullptr,
                                           sched::Scheduler* scheduler = nullptr) {
    // Decided before the next line fills in extractor, after which the two cases could no longer
    // be told apart. With a foreign extractor the repositories are created anew over it and a new
    // injector is made on pg_'s pool; cache, clock, recorders and background executor stay shared.
    const bool own = extractor == nullptr;
    if (own) extractor = extractor_;
    Deps d;
    d.users = repository::users_repo::NewUsersRepo(extractor);
    d.role_model = services::role_model_service::NewRoleModelService();
    d.access = services::access_rights_service::NewAccessRightsService(ar::NewAccRightsRepo(extractor), extractor);
    // When a test supplies its own load starter, importer_ is bypassed for that use case and its
    // counters do not move.
    d.importer = load_starter_ ? load_starter_ : importer_;
    d.metadata = std::make_shared<NoMetadata>();
    d.cache = cache_;
    d.injector = own ? injector_ : ::db_connector::tx::NewDBInjector(pg_.pool());
    d.extractor = extractor;
    d.datasets = own ? datasets_ : dsr::NewDatasetRepo(extractor);
    d.rights_repo = own ? repo_ : ar::NewAccRightsRepo(extractor);
    d.datasources = repository::datasource_repo::NewDatasourceRepo(extractor);
    d.columns = repository::column_repo::NewColumnRepo(extractor);
    d.datasource_service = sources_;
    d.analytics = analytics_;
    d.clock = clock_;
    d.schedules = own ? schedules_ : schedules::NewDatasetScheduleRepo(extractor, clock_);
    // A raw pointer: a scheduler passed in must outlive the use case. Passing only an extractor
    // still uses the fixture's scheduler.
    d.scheduler = scheduler ? scheduler : scheduler_.get();
    d.browsers = browsers_;
    d.column_producer = columns_;
    d.dataset_producer = producer_;
    d.plugins = plugins_;
    d.load_events = events_;
    d.background = background_;
    // Captures the fixture, so the use case must not log after the fixture is gone. The lock is
    // there because messages may come from several threads.
    d.logs.info = [this](const std::string& s) {
      std::lock_guard l(m_);
      info_.push_back(s);
    };
    return NewUseCase(std::move(d));
  }

  // Stores a loaded dataset straight through the repository and gives it an owner. The use case is
  // not involved, so this leaves no producer events or load starts behind for a test to subtract.
  std::uint64_t dataset(const std::string& name, std::uint64_t owner_id, const std::string& type = "local") {
    models::Dataset d;
    d.Name = name;
    d.DatasetType = type;
    d.State = models::DatasetState::Loaded;
    d.DataAccessRestriction = "allow-all";
    if (type == "local") d.Local = models::DatasetLocal{.PluginName = "postgres-source"};
    // Create is expected to write the new id into d, as the owner grant and the return value both
    // read it from there. EXPECT is used because ASSERT cannot be used in a function that returns
    // a value.
    auto st = datasets_->Create(ctx_, d);
    EXPECT_TRUE(st) << st.error().what();
    owner(ar::kEntityDataset, d.Base.Id, owner_id);
    return d.Base.Id;
  }

 public:
  // Public entry to the protected make_use_case, for helpers that hold the fixture but do not
  // derive from it.
  std::shared_ptr<Interface> use_case_on(std::shared_ptr<::db_connector::tx::Extractor> e, sched::Scheduler* s) {
    return make_use_case(std::move(e), s);
  }

 protected:
  // Builds the caller's context on ctx_. Codes, groups and the super-user flag come from the
  // arguments and are not looked up in the database, so they need not match what is stored for
  // that user.
  UserContext as(std::uint64_t user, std::vector<std::int64_t> codes = {4}, bool super = false,
                 std::vector<std::uint64_t> groups = {}) {
    return UserContext::New(
        ctx_, {::tools::user_context::WithUserInfo(std::make_shared<UserAccessInfo>(UserAccessInfo{
                  .has_access_codes = codes, .user_id = user, .groups_id = groups, .is_super_user = super}))});
  }

  // Reads past the use case, so no caller's rights are involved. A failed read marks the test as
  // failed and yields a default dataset, letting the remaining checks run.
  models::Dataset stored(std::uint64_t id) {
    auto d = datasets_->GetByID(ctx_, id);
    EXPECT_TRUE(d) << d.error().what();
    return d ? *d : models::Dataset{};
  }

  // Sets just the trigger kind and the expression, which is not validated here, so a test can also
  // pass a malformed one.
  static sched::ScheduledJobAttributes cron(const std::string& expr) {
    sched::ScheduledJobAttributes a;
    a.SchedulerTrigger = "cron";
    a.CronTriggerCronExpressionWithTzOffset = expr;
    return a;
  }

  std::string cache_kind_ = "sqlite";  // a test's constructor may pick "postgres" or "clickhouse"
  std::unique_ptr<::tools::testing::PgDatabase> cache_pg_;
  // Unique per fixture, so tests sharing one ClickHouse server do not meet in the same database.
  std::string ch_name_ = ::tools::testing::unique_name("kvds");
  std::unique_ptr<::tools::db::clickhouse::ChClient> ch_admin_;
  std::shared_ptr<services::ms_manager_service::Interface> plugins_;
  std::shared_ptr<LoadEvents> events_ = std::make_shared<LoadEvents>();
  ::tools::testing::TempDir dir_;
  std::shared_ptr<pf::Clock> clock_ = std::make_shared<pf::SystemClock>();
  pf::TimerService timers_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<dsr::Repository> datasets_;
  std::shared_ptr<schedules::Repository> schedules_;
  std::shared_ptr<::cache_connector::EngineHandlersInterface> cache_;
  std::shared_ptr<sched::JobStorageRepo> storage_;
  std::shared_ptr<Importer> importer_ = std::make_shared<Importer>();
  // a test's real load start and data-source service in place of the stand-ins (set before make_use_case)
  std::shared_ptr<services::importer_service::Interface> load_starter_;
  std::shared_ptr<services::datasource_service::Interface> sources_ = std::make_shared<Sources>();
  std::shared_ptr<Analytics> analytics_ = std::make_shared<Analytics>();
  std::shared_ptr<Browsers> browsers_ = std::make_shared<Browsers>();
  std::shared_ptr<Producer> columns_ = std::make_shared<Producer>(), producer_ = std::make_shared<Producer>();
  std::shared_ptr<pf::Executor> background_ =
      std::make_shared<pf::Executor>(pf::Executor::Options{.name = "test-background"});
  std::mutex m_;
  std::vector<std::string> info_;
  // Declared after timers_, storage_ and clock_, so it is destroyed before them; uc_ below goes
  // earlier still, as it may hold this scheduler's raw pointer.
  std::unique_ptr<sched::Scheduler> scheduler_;
  std::shared_ptr<Interface> uc_;
};

}  // namespace manager::internal::use_cases::dataset_use_case::dataset_testing
