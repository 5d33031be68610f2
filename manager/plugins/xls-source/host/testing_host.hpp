/*
 * Runs real loads inside a test process: a migrated database, a plug-in folder, an RPC server on a
 * unix socket and an SQLite cache file, all held by one Host. A test checks ok(), writes its file
 * under uploads(), describes it with dataset(), then calls start() and ended() and reads the
 * stored rows with collection(). Events links the push service to ended() through a counter of
 * load events. That counter is shared by the whole Host, so loads are run one after another, each
 * start() followed by its ended().
 */
#pragma once
// The manager's side of a load, wired as the manager wires it, for tests and benchmarks of the file plug-ins:
// the plug-in host starting xls-source and source-test-plugin from a plug-in folder of its own with the
// upload folder in their environment, the importer, the push receiver and the SQLite cache store.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/backend/service/rpc_server.hpp"
#include "common/backend/source-plugins/plugin_test_support.hpp"
#include "common/backend/source-plugins/upload_file.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/list.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/host_test_support.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"
#include "manager/backend/internal/rpc-server/rpc_server.hpp"
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"
#include "manager/backend/internal/services/importer-service/importer_service.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

namespace xls_source::testing {

namespace fs = std::filesystem;
namespace mi = manager::internal;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

// Counts load events whatever their dataset or error, so a waiter learns that some load has
// reported, not which one. The counter is atomic because the push service raises it while the
// test's thread polls it.
class Events final : public mi::rpc_server::plugin_api::LoadEvents {
 public:
  Status PublishDatasetLoadDataEvent(const ::tools::platform::Ctx&, const mi::models::Dataset&, int,
                                     const std::optional<::tools::platform::Error>&) override {
    ++done;
    return {};
  }
  std::atomic<int> done{0};
};

// The manager's side of a load, with the plug-ins xls-source and source-test-plugin (or the ones named) in its
// plug-in folder.
class Host {
 public:
  struct Options {
    std::vector<std::string> plugins{"xls-source", "source-test-plugin"};
    std::chrono::milliseconds call_timeout{300'000};  // the manager's bound on each call to a plug-in
  };
  // Delegates instead of giving the other constructor a default argument, since Options' member
  // initialisers cannot be used there before Host is complete.
  Host() : Host(Options{}) {}
  explicit Host(Options options) {
    namespace mm = mi::migrations;
    conn_ = meta_.connect();
    auto runner = mm::new_runner(*conn_, manager::config::kBuildVersion,
                                 mm::data::field_encryption_deps(manager::config::Config{}));
    // A failed migration does not stop the constructor; it only shows in ok(), which is why tests
    // assert that first.
    ok_ = runner && (*runner)->migrate(::tools::testing::test_ctx());
    fs::create_directories(dir_.path() / "plugins");
    fs::create_directories(uploads());
    for (const std::string& name : options.plugins) {
      // Each plug-in needs both its executable in the folder and a plugin_ref row under the same
      // name.
      fs::copy_file(source_plugins::testing::executable(name), dir_.path() / "plugins" / name);
      (void)conn_->exec(::tools::testing::test_ctx(),
                        "INSERT INTO plugin_ref (create_date, version, name, types, names) VALUES (now(), '1', ?, '2', "
                        "?)",
                        {name, name});
    }
    auto extractor = ::db_connector::tx::NewDBExtractor(meta_.pool());
    loads_ = mi::repository::dataset_repo::NewLoadRepo(extractor);
    datasources_ = mi::repository::datasource_repo::NewDatasourceRepo(extractor);
    // The importer and the push service share this engine; collection() opens the same file on a
    // connection of its own.
    cache_ = std::shared_ptr<cache_connector::EngineHandlersInterface>(
        std::move(*cache_connector::CreateEngine("sqlite", cache_file(), nullptr)));
    mi::services::ms_manager_service::Settings ps;
    ps.plugins_path = (dir_.path() / "plugins").string();
    ps.plugin_socket_path = (dir_.path() / "sock").string();
    ps.upload_path = uploads();
    ps.call_timeout = options.call_timeout;
    ps.info = ps.warn = ps.error = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    pm_ = mi::services::ms_manager_service::NewService(mi::repository::plugins_repo::NewPluginRepo(extractor), nullptr,
                                                       ps);
    // The datasource service gets this cipher, and dataset() seals connect fields through that
    // same service, so what is stored can be opened again during a load.
    auto cipher = *mi::tools::encryption::NewGCMEncryptionService(std::vector<std::uint8_t>(24, 9));
    ds_service_ = mi::services::datasource_service::NewService(datasources_, cipher, pm_);
    auto ds_service = ds_service_;
    auto browsers = std::make_shared<mi::rpc_server::plugin_api::host_testing::NoBrowsers>();
    // events_ is handed over here, which is how the end of a load reaches ended().
    push_ = mi::rpc_server::plugin_api::NewPluginService(
        {cache_, redis_.client(), loads_, mi::repository::dataset_repo::NewDatasetRepo(extractor),
         ::db_connector::tx::NewDBInjector(meta_.pool()), browsers,
         std::make_shared<mi::rpc_server::plugin_api::host_testing::NoCalculatedColumns>(), events_},
        {});
    // The thread uses push_, server_ and dir_ through this, so push_ must be set before it starts
    // and all three must outlive it.
    serving_ = std::jthread([this] {
      (void)mi::rpc_server::Run("unix", (dir_.path() / "rpc").string(), push_, server_, [](const std::string&) {});
    });
    mi::services::importer_service::Settings is;
    // Must be the path the server thread above listens on.
    is.rpc_socket_path = (dir_.path() / "rpc").string();
    importer_ = mi::services::importer_service::NewService(
        {cache_, redis_.client(), loads_, datasources_, pm_, ds_service, browsers}, is);
  }
  ~Host() {
    // The order matters. The plug-ins' service goes first, while the server they report to is
    // still up. Assigning an empty jthread joins the old one, and Run is given no stop token, so
    // the server must be told to shut down before the join or it could wait forever. The push
    // service closes last, when the serving thread has gone.
    pm_->Shutdown();
    server_.shutdown();
    serving_ = {};
    push_->Shutdown();
  }

  bool ok() const { return ok_; }
  std::string uploads() const { return (dir_.path() / "uploads").string(); }
  std::string cache_file() const { return (dir_.path() / "cache.db").string(); }

  // A dataset of the plug-in over the query fields, with its columns (name, base type, path) and their field
  // types (empty where not given), its data source holding the connect fields.
  std::uint64_t dataset(const std::string& plugin, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::vector<std::tuple<std::string, int, std::string>>& columns,
                        const std::vector<std::string>& field_types = {},
                        const std::vector<std::pair<std::string, std::string>>& connect = {}) {
    mi::models::Datasource d;
    d.Name = "files";
    d.PluginName = plugin;
    auto sid = *datasources_->Create(Ctx(), d);
    std::vector<mi::models::DatasourceField> stored;
    for (const auto& [name, value] : connect) {
      // Connect fields are stored sealed; the query fields further down go into dataset_field as
      // plain text.
      auto sealed = *ds_service_->EncryptFieldValue({0, name, value, false});
      stored.push_back({0, sid, name, std::move(sealed)});
    }
    if (!stored.empty()) (void)datasources_->CreateFields(Ctx(), sid, stored);
    // The local row comes first because the dataset row refers to it by id. It starts with empty
    // collection names, as nothing has been loaded yet.
    auto local = *conn_->query_row(::tools::testing::test_ctx(),
                                   "INSERT INTO dataset_local (create_date, update_date, plugin_name, collection_name,"
                                   " pending_collection_name, progress_total, progress_current)"
                                   " VALUES (now(), now(), ?, '', '', 0, 0) RETURNING id",
                                   {plugin});
    auto row = *conn_->query_row(
        ::tools::testing::test_ctx(),
        "INSERT INTO dataset (create_date, update_date, name, state, error_message,"
        " dataset_type, local_id, datasource_id, column_index, internal)"
        " VALUES (now(), now(), 'f', 0, '', 'local', ?, ?, ?, false) RETURNING id",
        {*local.get<std::int64_t>("id"), static_cast<std::int64_t>(sid), static_cast<std::int64_t>(columns.size())});
    const auto id = *row.get<std::int64_t>("id");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // The path given by the caller goes to source_path, while path gets the collection's own
      // column name. The second column {"name", 0, "1"} is stored with path "col_1", source_path
      // "1" and order 1; collection() relies on these col_<i> names.
      const auto& [name, base, path] = columns[i];
      auto c = *conn_->query_row(::tools::testing::test_ctx(),
                                 "INSERT INTO \"column\" (name, field_type, base_type, path, source_path, \"order\")"
                                 " VALUES (?, ?, ?, ?, ?, ?) RETURNING id",
                                 {name, i < field_types.size() ? field_types[i] : std::string(), std::int64_t{base},
                                  "col_" + std::to_string(i), path, static_cast<std::int64_t>(i)});
      (void)conn_->exec(::tools::testing::test_ctx(),
                        "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                        {id, *c.get<std::int64_t>("id")});
    }
    for (const auto& [name, value] : fields)
      (void)conn_->exec(::tools::testing::test_ctx(),
                        "INSERT INTO dataset_field (dataset_id, name, value) VALUES (?, ?, ?)", {id, name, value});
    return static_cast<std::uint64_t>(id);
  }

  Status start(std::uint64_t id) {
    // Taken before the load starts, so that the event of a very quick load still counts as new.
    // Setting the state to Loading also clears an Error left by an earlier load, which ended()
    // would otherwise take for the end of this one.
    events_before_ = events_->done.load();
    (void)loads_->UpdateState(Ctx(), id, mi::models::DatasetState::Loading, "");
    return importer_->StartLoadData(Ctx(), id, 8);
  }
  // The process id of a started plug-in (from the host's pid file), or "".
  std::string plugin_pid(const std::string& name) const {
    // The file lies in the socket folder given to the plug-in service; if it is missing, the read
    // fails and pid stays empty.
    std::ifstream in(dir_.path() / "sock" / ("p-" + name + ".pid"));
    std::string pid;
    in >> pid;
    return pid;
  }
  // The dataset once its load has ended: the manager's load event of a completed load, or the failed state
  // (bounded wait: `tries` times 10 ms). The state alone does not tell: a dataset reloaded keeps its last
  // state until the new collection is in.
  mi::models::Dataset ended(std::uint64_t id, int tries = 2000) {
    mi::models::Dataset d;
    (void)source_plugins::testing::eventually(
        [&] {
          // The row is read before the counter, so an event arriving between the two ends the wait
          // with an older row in d.
          auto got = loads_->GetByID(Ctx(), id);
          if (got) d = *got;
          return events_->done.load() > events_before_ || (got && d.State == mi::models::DatasetState::Error);
        },
        tries);
    // Reads the row again for that reason. After a timeout this is simply the latest state, so
    // callers must check State themselves.
    if (auto got = loads_->GetByID(Ctx(), id)) d = *got;
    return d;
  }
  // The rows of the collection, col_0 .. col_{n-1} as texts, in insertion order.
  std::vector<std::vector<std::string>> collection(const std::string& name, int n) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> out;
    // A file that cannot be opened and a query that cannot be prepared both give an empty result,
    // so check the number of rows before indexing.
    if (sqlite3_open_v2(cache_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    std::string sql = "SELECT ";
    // For n = 2 the list is "col_0, col_1".
    for (int i = 0; i < n; ++i) sql += (i ? ", " : "") + std::string("col_") + std::to_string(i);
    sql += " FROM \"" + name + "\" ORDER BY rowid";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < n; ++i) {
          auto* t = sqlite3_column_text(st, i);
          // SQLite converts each value to text, so a stored real 1 reads "1.0". A null becomes the
          // text "NULL" and cannot be told from a string with that content.
          row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out.push_back(std::move(row));
      }
    }
    // The statement is finalized before the close, which would fail with it still open; finalizing
    // a null statement does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

 private:
  bool ok_ = false;
  // Members are destroyed in reverse order, so the services, the cache engine and conn_ go before
  // the folder and the databases they use. Keep these three ahead of the members that depend on
  // them.
  tools::testing::PgDatabase meta_;
  tools::testing::RedisDb redis_;
  tools::testing::TempDir dir_;
  decltype(std::declval<tools::testing::PgDatabase&>().connect()) conn_;
  std::shared_ptr<mi::repository::dataset_repo::LoadRepository> loads_;
  std::shared_ptr<mi::repository::datasource_repo::Repository> datasources_;
  std::shared_ptr<cache_connector::EngineHandlersInterface> cache_;
  std::shared_ptr<mi::services::ms_manager_service::Interface> pm_;
  std::shared_ptr<mi::services::datasource_service::Interface> ds_service_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  // The event count at the last start(); ended() waits for the counter to pass it.
  int events_before_ = 0;
  std::shared_ptr<mi::rpc_server::plugin_api::PluginService> push_;
  ::service::RpcServer server_{[](const std::string&) {}};
  std::jthread serving_;
  std::shared_ptr<mi::services::importer_service::Interface> importer_;
};

}  // namespace xls_source::testing
