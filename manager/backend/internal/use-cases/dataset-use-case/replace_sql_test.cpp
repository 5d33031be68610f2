// Replacing a dataset's query through the real postgres-source plug-in: the preview's column changes and
// rows, and the apply's stored columns, query and reloaded table (the load start, the plug-in and the push
// receiver as the manager wires them, on the SQLite cache store).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/backend/service/rpc_server.hpp"
#include "common/backend/source-plugins/plugin_test_support.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "manager/backend/internal/repository/datasource-repo/datasource_repo.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/host_test_support.hpp"
#include "manager/backend/internal/rpc-server/plugin-api/plugin_service.hpp"
#include "manager/backend/internal/rpc-server/rpc_server.hpp"
#include "manager/backend/internal/tools/encryption/encryption.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/testing_datasets.hpp"

namespace manager::internal::use_cases::dataset_use_case {
namespace {

using namespace dataset_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cs = column_status;
namespace pa = rpc_server::plugin_api;

// The load's end: nothing to tell in these tests.
class NoEvents final : public pa::LoadEvents {
 public:
  Status PublishDatasetLoadDataEvent(const Ctx&, const models::Dataset&, int,
                                     const std::optional<pf::Error>&) override {
    return {};
  }
};

// Fixture with a whole load path: a source database, the real plug-in, a load starter and an RPC
// server that takes the pushed rows. Its helpers create the data source and loaded datasets, wait
// for a load to end and read the resulting table back.
class QueryReplacement : public Datasets {
 protected:
  void SetUp() override {
    Datasets::SetUp();
    // A fatal failure in the base SetUp merely returns from that function, so this one has to stop
    // by itself before it uses members that were not set.
    if (HasFatalFailure()) return;
    sql("INSERT INTO plugin_ref (create_date, version, name, types, names, status)"
        " VALUES (now(), '1', 'postgres-source', '0', 'PostgreSQL', false) ON CONFLICT DO NOTHING");
    fs::create_directories(dir_.path() / "plugins");
    // The plug-in is run as a real executable, so it is placed in the plugins folder of the test's
    // own directory.
    fs::copy_file(::source_plugins::testing::executable("postgres-source"),
                  dir_.path() / "plugins" / "postgres-source");

    auto src = source_.connect();
    // code is an integer on purpose: "code::text" describes it as text and plain "code" as a
    // number, which lets a test change the base type of a column without changing its name.
    ASSERT_TRUE(src->exec(::tools::testing::test_ctx(), "CREATE TABLE sales (name text, code integer, region text)"));
    ASSERT_TRUE(
        src->exec(::tools::testing::test_ctx(),
                  "INSERT INTO sales VALUES ('apples', 3, 'north'), ('pears', 1, 'south'), ('plums', 2, 'east')"));

    datasources_ = repository::datasource_repo::NewDatasourceRepo(extractor_);
    // datasource() seals the connection fields with this cipher, and sources_ opens them with the
    // same one during the load, so both must share the instance.
    cipher_ = *manager::internal::tools::encryption::NewGCMEncryptionService(std::vector<std::uint8_t>(24, 7));
    sources_ = services::datasource_service::NewService(datasources_, cipher_, plugins_);
    auto loads = dsr::NewLoadRepo(extractor_);
    // The receiving end of a load. It works on the same cache store, Redis database and dataset
    // repository as the load starter, so it can find what the starter has prepared.
    push_ =
        pa::NewPluginService({cache_, redis_.client(), loads, datasets_, injector_, browsers_,
                              std::make_shared<pa::host_testing::NoCalculatedColumns>(), std::make_shared<NoEvents>()},
                             {});
    server_ = std::make_unique<::service::RpcServer>([](const std::string&) {});
    const std::string sockets = (dir_.path() / "rpc").string();
    fs::create_directories(sockets);
    // Run occupies its thread while it serves, so it gets one of its own. It listens in the socket
    // folder that is passed to the load starter below; with different paths the plug-in's rows
    // would not arrive.
    serving_ = std::jthread(
        [this, sockets] { (void)rpc_server::Run("unix", sockets, push_, *server_, [](const std::string&) {}); });
    services::importer_service::Settings is;
    is.rpc_socket_path = sockets;
    load_starter_ = services::importer_service::NewService(
        {cache_, redis_.client(), loads, datasources_, plugins_, sources_, browsers_}, is);
    // Made after the load starter and the data source services are in place, because the use case
    // is built from the fixture's members as they are at this moment.
    uc_ = make_use_case();

    me_ = user("me");
    source_id_ = datasource(me_);
  }
  // The order matters: the plug-ins that push rows stop first, then the server, and then the empty
  // jthread is assigned, which joins the serving thread and would wait for good if the server
  // still ran. The push service goes after its last caller. The null checks cover a SetUp that
  // stopped early.
  void TearDown() override {
    if (plugins_) plugins_->Shutdown();
    if (server_) server_->shutdown();
    serving_ = {};
    if (push_) push_->Shutdown();
    Datasets::TearDown();
  }

  // Stores a data source that points at the test's own PostgreSQL database and gives it to
  // owner_id. No other user receives a right on it, which the refusal test relies on.
  std::uint64_t datasource(std::uint64_t owner_id) {
    auto id = datasources_->Create(ctx_, models::Datasource{.Name = "source", .PluginName = "postgres-source"});
    EXPECT_TRUE(id) << id.error().what();
    std::vector<models::DatasourceField> fields;
    for (auto [n, v] :
         std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1"},
                                                          {"port", std::to_string(::tools::testing::pg_port())},
                                                          {"ssl", "disable"},
                                                          {"database", source_.name()},
                                                          {"login", "postgres"},
                                                          {"password", ""}}) {
      // The fields are stored encrypted, since the code under test decrypts them before it
      // connects.
      auto sealed = sources_->EncryptFieldValue({0, n, v, false});
      EXPECT_TRUE(sealed);
      fields.push_back({0, *id, n, *sealed});
    }
    EXPECT_TRUE(datasources_->CreateFields(ctx_, *id, fields));
    owner(ar::kEntityDatasource, *id, owner_id);
    return *id;
  }

  // A loaded local dataset of the query, its columns as the plug-in describes them (each with a format of
  // its own), on a cache table of those columns.
  std::uint64_t dataset_of(const std::string& query) {
    auto point = plugins_->Get("postgres-source");
    EXPECT_TRUE(point) << point.error().what();
    auto work = services::datasource_service::FromModel(*datasources_->GetByID(ctx_, source_id_));
    EXPECT_TRUE(sources_->LoadEncryptedFields(ctx_, work));
    auto plain = sources_->DecryptFields(work.EncryptedFields);
    // The columns come from the plug-in and are not written by hand, so paths and types agree with
    // what a later replacement gets for the same query.
    auto described = (*point)->GetColumns(ctx_, plugins_->ConvertConnect(**plain), {{.Name = "sql", .Value = query}});
    EXPECT_TRUE(described) << described.error().what();
    models::Dataset d;
    d.Name = ::tools::testing::unique_name("replaced");
    d.DatasetType = "local";
    d.State = models::DatasetState::Loaded;
    d.DataAccessRestriction = "allow-all";
    d.DatasourceId = source_id_;
    d.OwnerId = me_;
    d.Fields = {{.Name = "sql", .Value = query}};
    std::vector<::cache_connector::common::Column> layout;
    for (std::size_t i = 0; i < described->Columns.size(); ++i) {
      const auto& c = described->Columns[i];
      auto col = models::NewColumn(c.Name, c.Path, c.SourcePath, c.FieldType, me_,
                                   static_cast<::cache_connector::common::ColumnType>(c.BaseType),
                                   static_cast<std::int64_t>(i));
      // A mark that differs from the default empty prefix, so a test can see whether a column kept
      // its own format ("#") or received a new one ("").
      col.Formatter.Prefix = "#";
      layout.push_back(col.GetColumnInfoType());
      d.Columns.push_back(std::move(col));
    }
    // The counter gives each dataset of a test a table of its own, such as collection_before_1 and
    // collection_before_2.
    const std::string table = "collection_before_" + std::to_string(++tables_);
    // The table is created without rows, so any rows found after a replacement must come from the
    // new load.
    EXPECT_TRUE(cache_->CreateCollection(ctx_, table, layout));
    d.Local = models::DatasetLocal{.PluginName = "postgres-source", .CollectionName = table};
    EXPECT_TRUE(datasets_->Create(ctx_, d));
    owner(ar::kEntityDataset, d.Base.Id, me_);
    return d.Base.Id;
  }

  // Reads the stored dataset every 20 ms until it leaves the loading state, for at most 120
  // seconds. After the time limit it returns the dataset still loading, so callers must check the
  // state themselves.
  models::Dataset wait_loaded(std::uint64_t id) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    auto d = stored(id);
    while (d.State == models::DatasetState::Loading && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      d = stored(id);
    }
    return d;
  }

  // The rows of the dataset's current table, each as "v0|v1|...", sorted.
  std::vector<std::string> table_rows(const models::Dataset& d) {
    // The cache table names its columns by path, not by the names in the query, so the paths are
    // used both to select the cells and to find them in each row.
    std::vector<std::string> paths;
    for (const auto& c : d.Columns) paths.push_back(c.Path);
    auto rows =
        cache_->SafeQuery(ctx_, fmt::format("select {} from {}", fmt::join(paths, ", "), d.Local->CollectionName));
    EXPECT_TRUE(rows) << rows.error().what();
    std::vector<std::string> out;
    // After a failed query the loop runs over no rows, and the test goes on to report the
    // difference.
    for (const auto& r : rows ? *rows : ::cache_connector::connections::Rows{}) {
      std::vector<std::string> cells;
      for (const auto& p : paths) {
        auto v = r.find(p);
        // A missing cell shows as "absent", which keeps it apart from an empty text.
        cells.push_back(v == r.end() ? "absent" : CellText(v->second));
      }
      out.push_back(fmt::format("{}", fmt::join(cells, "|")));
    }
    // The select has no order of its own, so the rows are sorted to make the comparison stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  ::tools::testing::PgDatabase source_;
  ::tools::testing::RedisDb redis_;
  std::shared_ptr<repository::datasource_repo::Repository> datasources_;
  std::shared_ptr<manager::internal::tools::encryption::Service> cipher_;
  std::shared_ptr<pa::PluginService> push_;
  std::unique_ptr<::service::RpcServer> server_;
  std::jthread serving_;
  std::uint64_t me_ = 0, source_id_ = 0;
  int tables_ = 0;
};

// Puts the HTTP code and the message of a service error into one line, as in "400 dataset must be
// local". An error without a service error inside gives its plain text.
std::string message_of(const pf::Error& e) {
  const auto* s = se::find_service_error(e);
  return s ? fmt::format("{} {}", s->HttpCode, s->Message) : e.what();
}

// One expected entry of the preview's column list, in the order in which the changes are returned.
struct Change {
  std::string name, status, key;
  int kept = -1;  // the old column (by position) whose identity it keeps; -1 a new column
  // Matters for a kept column: true when its type has changed, so that its "#" prefix must be
  // gone.
  bool default_format = false;
};

// Runs the preview and then the replacement with the same query, and checks that the stored result
// agrees with what the preview announced. For refused queries it checks that both calls fail alike
// and that the dataset stays as it was.
TEST_F(QueryReplacement, PreviewAndApplyCases) {
  const std::string before = "SELECT name, code::text AS code FROM sales";
  struct Case {
    const char* what;
    std::string query;
    // Either the exact code and message, or the word "plug-in" for an error whose text the plug-in
    // chooses.
    std::string error;  // empty: success
    std::vector<Change> changes;
    std::vector<std::string> rows;  // the preview's rows as stored after the apply, sorted
  };
  // clang-format off
  const std::vector<Case> cases = {
    {"same names and types", "SELECT name, code::text AS code FROM sales", "",
     {{"name", cs::kOld, "0", 0}, {"code", cs::kOld, "1", 1}},
     {"apples|3", "pears|1", "plums|2"}},
    {"text becomes a number", "SELECT name, code FROM sales", "",
     {{"name", cs::kOld, "0", 0}, {"code", cs::kChange, "1", 1, true}},
     {"apples|3", "pears|1", "plums|2"}},
    {"a renamed column is a removal and a new column", "SELECT name AS title, code::text AS code FROM sales", "",
     {{"title", cs::kNew, "0"}, {"code", cs::kOld, "1", 1}, {"name", cs::kRemove, "", 0}},
     {"apples|3", "pears|1", "plums|2"}},
    {"repeated column names", "SELECT name, name FROM sales", "400 duplicate column name not allowed: name"},
    {"a query the plug-in rejects", "SELECT nothing FROM sales", "plug-in"},
  };
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh dataset, so the replacement in one case does not affect the next.
    const auto id = dataset_of(before);
    const auto old = stored(id);
    const auto columns_before = old.Columns;

    // OrderBy is left empty for the failing queries, so that the query itself is refused and not
    // the order column. The direction is given in capitals to cover the lower-casing in the
    // preview.
    auto preview = uc_->ReplaceSqlPreview(as(me_), id,
                                          {.DatasourceId = source_id_,
                                           .SqlString = c.query,
                                           .Limit = 10,
                                           .OrderBy = c.error.empty() ? "code" : "",
                                           .OrderDirection = "DESC"});
    auto applied = uc_->ReplaceSql(as(me_), id, {.DatasourceId = source_id_, .SqlString = c.query});
    if (!c.error.empty()) {
      ASSERT_FALSE(preview);
      ASSERT_FALSE(applied);
      // The wording belongs to the plug-in, so just the code is compared: a rejected query has to
      // count as the caller's mistake.
      if (c.error == "plug-in") {
        EXPECT_EQ(se::find_service_error(preview.error())->HttpCode, 400) << preview.error().what();
        EXPECT_EQ(se::find_service_error(applied.error())->HttpCode, 400) << applied.error().what();
      } else {
        EXPECT_EQ(message_of(preview.error()), c.error);
        EXPECT_EQ(message_of(applied.error()), c.error);
      }
      // Nothing changed: the query, the columns, the state, and no load started.
      const auto after = stored(id);
      EXPECT_EQ(after.State, models::DatasetState::Loaded);
      // The dataset was created with a single field, so index 0 is the query text.
      EXPECT_EQ(after.Fields.at(0).Value, before);
      EXPECT_EQ(after.Columns.size(), columns_before.size());
      for (std::size_t i = 0; i < after.Columns.size(); ++i) {
        const auto &a = after.Columns[i], &b = columns_before[i];
        // std::tie compares id, name, path, type and format in one go, without copying the
        // columns.
        EXPECT_EQ(std::tie(a.Base.Id, a.Name, a.Path, a.BaseType, a.Formatter),
                  std::tie(b.Base.Id, b.Name, b.Path, b.BaseType, b.Formatter));
      }
      // The dataset still points at its old table, so its data stays readable after a refusal.
      EXPECT_EQ(after.Local->CollectionName, old.Local->CollectionName);
      continue;
    }

    ASSERT_TRUE(preview) << preview.error().what();
    // The total comes from the three rows in sales, whatever the limit of 10 allows.
    EXPECT_EQ(preview->Total, 3);
    ASSERT_EQ(preview->ColumnChanges.size(), c.changes.size());
    std::size_t kept_columns = 0;
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      const auto& got = preview->ColumnChanges[i];
      const auto& want = c.changes[i];
      EXPECT_EQ(got.Column.Name, want.name) << i;
      EXPECT_EQ(got.Status, want.status) << i;
      EXPECT_EQ(got.Key, want.key) << i;
      if (want.kept >= 0) {
        // The same id proves that the column was kept, not deleted and created again under the
        // same name.
        EXPECT_EQ(got.Column.Base.Id, columns_before[static_cast<std::size_t>(want.kept)].Base.Id) << i;
      } else {
        // The preview stores nothing, so a new column has no id yet.
        EXPECT_EQ(got.Column.Base.Id, 0u) << i;
      }
      // A removed column keeps its old path and format, so these checks are just for the staying
      // ones.
      if (want.status != cs::kRemove) {
        EXPECT_EQ(got.Column.Path, "col_" + std::to_string(i));
        // The condition covers both reasons for an empty prefix: the format was reset with the
        // type, or the column is new. A kept column of the same type must still show "#".
        EXPECT_EQ(got.Column.Formatter.Prefix, want.default_format || want.kept < 0 ? "" : "#") << i;
        kept_columns++;
      }
    }
    // The rows under the changes' keys, sorted by code descending.
    ASSERT_EQ(preview->Rows.size(), 3u);
    // One value for each staying column, so a removed column must not appear in the rows.
    EXPECT_EQ(preview->Rows[0].size(), kept_columns);
    // Key "0" is the first query column, called name or title depending on the case. By code
    // descending the rows are apples 3, plums 2 and pears 1, so the first and the last show the
    // order.
    EXPECT_EQ(preview->Rows[0]["0"], "apples");
    EXPECT_EQ(preview->Rows[2]["0"], "pears");

    ASSERT_TRUE(applied) << applied.error().what();
    // The call returns once the load has been started, which is why the final state has to be
    // waited for.
    EXPECT_EQ(applied->State, models::DatasetState::Loading);
    const auto after = wait_loaded(id);
    ASSERT_EQ(after.State, models::DatasetState::Loaded) << after.ErrorMessage;
    EXPECT_EQ(after.Fields.at(0).Value, c.query);
    // A load fills a new table and the dataset then moves over to it, so the table name must
    // differ.
    EXPECT_NE(after.Local->CollectionName, old.Local->CollectionName);
    ASSERT_EQ(after.Columns.size(), kept_columns);
    // The expected changes list the removals last, so the first kept_columns entries line up with
    // the stored columns.
    for (std::size_t i = 0; i < kept_columns; ++i) {
      const auto& want = c.changes[i];
      EXPECT_EQ(after.Columns[i].Name, want.name);
      EXPECT_EQ(after.Columns[i].Path, "col_" + std::to_string(i));
      if (want.kept >= 0) {
        EXPECT_EQ(after.Columns[i].Base.Id, columns_before[static_cast<std::size_t>(want.kept)].Base.Id);
      }
    }
    // The removed column rows are gone; the reloaded table holds the new query's rows in the new columns.
    for (const auto& ch : preview->ColumnChanges) {
      if (ch.Status == cs::kRemove) {
        // Looking up the id of a deleted column must fail.
        EXPECT_FALSE(repository::column_repo::NewColumnRepo(extractor_)->Get(ctx_, ch.Column.Base.Id));
      }
    }
    // Read from the cache table itself, which proves that the rows went through the plug-in and
    // the push service into the new columns.
    EXPECT_EQ(table_rows(after), c.rows);
  }
}

// Each case breaks one condition and leaves the others in order, so the expected message shows
// which check refused the call. The closing part covers a dataset that is loading.
TEST_F(QueryReplacement, RefusalsChangeNothing) {
  const std::string query = "SELECT name, code FROM sales";
  const auto id = dataset_of(query);
  const auto other = user("other");
  // The second user may edit the dataset but has no right on the data source, so the 403 can come
  // just from the check on the source.
  user_row(ar::kEntityDataset, id, other, ar::kAccessEdit);
  const auto hidden = datasource(me_);

  models::Dataset merged;
  // Created without a Local record, which is what makes the local check refuse it. It belongs to
  // the caller, so the rights checks let it through first.
  merged.Name = "merged";
  merged.DatasetType = "joined";
  merged.State = models::DatasetState::Loaded;
  merged.DataAccessRestriction = "allow-all";
  ASSERT_TRUE(datasets_->Create(ctx_, merged));
  owner(ar::kEntityDataset, merged.Base.Id, me_);

  struct Case {
    const char* what;
    std::uint64_t caller, dataset, source;
    std::string order_by;
    std::string error;  // code and message
    bool preview_too = true;
  };
  // clang-format off
  const std::vector<Case> cases = {
    {"a joined dataset", me_, merged.Base.Id, source_id_, "", "400 dataset must be local"},
    {"a data source the caller may not read", other, id, hidden, "", "403 "},
    {"data source 0", me_, id, 0, "", "404 Not found datasource by id"},
    {"no such dataset", me_, id + 1000, source_id_, "", "404 Not found dataset by id"},
    {"an order column the query does not have", me_, id, source_id_, "code; DROP TABLE sales", "400 ", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = uc_->ReplaceSqlPreview(as(c.caller), c.dataset,
                                    {.DatasourceId = c.source, .SqlString = query, .Limit = 5, .OrderBy = c.order_by});
    ASSERT_FALSE(p);
    // Just the beginning is compared. "403 " is a refusal with an empty message, and "400 " leaves
    // the text of the validation error open.
    EXPECT_EQ(message_of(p.error()).substr(0, c.error.size()), c.error) << p.error().what();
    // The order column is part of the preview request alone, so this case skips the replacement,
    // which would succeed with this query and spoil the state checked below.
    if (!c.order_by.empty()) {
      const auto* e = se::find_service_error(p.error());
      EXPECT_TRUE(e->ValidationErrors.contains("order_by")) << p.error().what();
      continue;
    }
    auto a = uc_->ReplaceSql(as(c.caller), c.dataset, {.DatasourceId = c.source, .SqlString = query});
    ASSERT_FALSE(a);
    EXPECT_EQ(message_of(a.error()).substr(0, c.error.size()), c.error) << a.error().what();
  }
  // Checked once after all cases: none of them may have started a load on the dataset.
  EXPECT_EQ(stored(id).State, models::DatasetState::Loaded);

  // A dataset that loads is refused; its load goes on with its columns.
  ASSERT_TRUE(datasets_->UpdateState(ctx_, id, models::DatasetState::Loading, ""));
  // The new query has one column and the stored dataset has two, so the counts below would show
  // any column change that slipped through.
  auto loading = uc_->ReplaceSql(as(me_), id, {.DatasourceId = source_id_, .SqlString = "SELECT name FROM sales"});
  ASSERT_FALSE(loading);
  EXPECT_EQ(message_of(loading.error()), "400 dataset is loading, try again later");
  EXPECT_EQ(stored(id).Columns.size(), 2u);
  EXPECT_EQ(stored(id).Fields.at(0).Value, query);
}

// A reload (or a query replacement) after a failed load, with that load's completion still to come: the
// completion checks that the dataset is loading into its table. The start writes the loading state and the
// new pending table together, so the check never meets state 0 beside the failed load's table name.
TEST_F(QueryReplacement, AReloadNeverShowsLoadingBesideTheFailedLoadsTable) {
  const auto id = dataset_of("SELECT name, code FROM sales");
  // The fault looked for depends on timing, so the start is repeated with a fresh failed table in
  // each round.
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    const std::string failed_table = "collection_failed_" + std::to_string(round);
    // The table gets the dataset's present columns, like a table left behind by a load that broke
    // off.
    ASSERT_TRUE(cache_->CreateCollection(ctx_, failed_table, stored(id).GetColumnListInfoType()));
    auto local = *stored(id).Local;
    local.PendingCollectionName = failed_table;
    ASSERT_TRUE(datasets_->SaveLocal(ctx_, local));
    // Together with the pending name saved above, this is the state after a failed load: an error,
    // with the unfinished table still named.
    ASSERT_TRUE(datasets_->UpdateState(ctx_, id, models::DatasetState::Error, "plugin shutdown"));

    std::atomic<bool> done{false};
    std::atomic<int> stale{0}, reads{0};
    // Plays the late completion: it reads the dataset again and again while the main thread starts
    // the load, and counts each read that shows the loading state beside the failed table's name.
    std::jthread completion([&] {
      // The thread uses an extractor of its own on the shared pool, so its reads do not go through
      // the fixture's.
      auto extractor = ::db_connector::tx::NewDBExtractor(pg_.pool());
      auto loads = dsr::NewLoadRepo(extractor);
      while (!done) {
        auto d = loads->GetByID(ctx_, id);
        // A failed read tells nothing about the state, so it is not counted and the loop tries
        // again.
        if (!d) continue;
        reads++;
        if (d->State == models::DatasetState::Loading && d->Local->PendingCollectionName == failed_table) stale++;
      }
    });
    // Reloads and query replacements (same query) in turn.
    if (round % 2 == 0) {
      ASSERT_TRUE(uc_->UpdateData(as(me_), id));
    } else {
      auto replaced =
          uc_->ReplaceSql(as(me_), id, {.DatasourceId = source_id_, .SqlString = "SELECT name, code FROM sales"});
      ASSERT_TRUE(replaced) << replaced.error().what();
    }
    const auto after = wait_loaded(id);
    // Set after the load has ended, so the reads cover the whole change. The thread uses this
    // round's variables by reference and has to be joined before the counters are read and the
    // round ends.
    done = true;
    completion.join();
    // The number of reads is shown on failure, to judge how closely the change was watched.
    EXPECT_EQ(stale.load(), 0) << "of " << reads.load() << " reads";
    ASSERT_EQ(after.State, models::DatasetState::Loaded) << after.ErrorMessage;
    // The failed load's table went with the start.
    EXPECT_FALSE(cache_->CollectionCount(ctx_, failed_table));
  }
}

}  // namespace
}  // namespace manager::internal::use_cases::dataset_use_case

namespace manager::internal::use_cases::dataset_use_case {
namespace {

// A start that fails once its pending table exists (here: no plug-in of the dataset's name) takes the table
// and its load token back, through a reload and a first load alike.
TEST_F(QueryReplacement, AFailedLoadStartLeavesNoTableAndNoToken) {
  // A loaded dataset with a current table, so the test can also see that a failed start leaves
  // that table alone.
  const auto id = dataset_of("SELECT name, code FROM sales");
  auto local = *stored(id).Local;
  // No plug-in has this name, so the start fails when it looks for one.
  local.PluginName = "missing-source";
  ASSERT_TRUE(datasets_->SaveLocal(ctx_, local));
  // Counts all keys in the test's own Redis database, where the load token is kept, so the token's
  // name need not be known. A failed command gives -1.
  auto keys = [&] {
    auto r = redis_.client()->command(ctx_, {"DBSIZE"});
    return r ? r->integer : -1;
  };
  const auto keys_before = keys();
  // Both ways of starting a load are tried one after the other on the same dataset, and the same
  // checks apply to each.
  for (bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "StartReload" : "StartLoadData");
    if (reload) {
      // The starter is called directly and not through the use case, so the checks see what it
      // cleans up by itself.
      EXPECT_FALSE(load_starter_->StartReload(ctx_, id, 0));
    } else {
      EXPECT_FALSE(load_starter_->StartLoadData(ctx_, id, 0));
    }
    const auto after = *stored(id).Local;
    // The pending name stays on the record after the failure, and through it the test can ask for
    // the table that must be gone.
    ASSERT_FALSE(after.PendingCollectionName.empty());
    EXPECT_NE(after.PendingCollectionName, after.CollectionName);
    // Counting the rows of a table that does not exist fails, so a false result means that the
    // table was dropped.
    EXPECT_FALSE(cache_->CollectionCount(ctx_, after.PendingCollectionName)) << "the pending table is left";
    EXPECT_TRUE(cache_->CollectionCount(ctx_, after.CollectionName)) << "the current table went";
    EXPECT_EQ(keys(), keys_before) << "the load token is left";
  }
}

}  // namespace
}  // namespace manager::internal::use_cases::dataset_use_case

namespace manager::internal::use_cases::dataset_use_case {
namespace {

// The real load start, whose caller's request ends (the client goes away) the moment the start begins.
class CancelledOnStart final : public services::importer_service::Interface {
 public:
  CancelledOnStart(std::shared_ptr<services::importer_service::Interface> real, std::function<void()> cancel)
      : real_(std::move(real)), cancel_(std::move(cancel)) {}
  Status CheckConnection(const Ctx& c, const std::string& p,
                         const std::vector<app_models::DatasourceField>& f) override {
    return real_->CheckConnection(c, p, f);
  }
  Status DropCachedPendingCollection(const Ctx& c, const std::optional<models::DatasetLocal>& l) override {
    return real_->DropCachedPendingCollection(c, l);
  }
  Status MakeEmptyCollection(const Ctx& c, std::uint64_t id) override { return real_->MakeEmptyCollection(c, id); }
  Status StartLoadData(const Ctx& c, std::uint64_t id, int type) override {
    // Cancels before the real start runs, so a start on a context that still follows the request
    // would fail at once.
    cancel_();
    return real_->StartLoadData(c, id, type);
  }
  Result<bool> StartReload(const Ctx& c, std::uint64_t id, int type) override {
    // The same for a reload, which is the path the test below takes through UpdateData.
    cancel_();
    return real_->StartReload(c, id, type);
  }

 private:
  // Shared with the fixture's original starter, so all other calls are passed straight on to it.
  std::shared_ptr<services::importer_service::Interface> real_;
  std::function<void()> cancel_;
};

// A reload by hand runs to its end once begun: the request ending during the start neither fails the dataset
// with the request's cancellation nor leaves its load unfinished.
TEST_F(QueryReplacement, AReloadWhoseRequestEndsDuringItsStartStillLoads) {
  const auto id = dataset_of("SELECT name, code FROM sales");
  // The request's context is derived from ctx_, so cancelling it leaves ctx_ usable for the reads
  // that follow.
  auto [request, cancel] = ctx_.with_cancel();
  // Wraps the starter the fixture has built. The use case must be made again afterwards, because
  // the present one still holds the unwrapped starter.
  load_starter_ = std::make_shared<CancelledOnStart>(load_starter_, cancel);
  uc_ = make_use_case();
  // Built by hand so that the caller's context is the one that can be cancelled.
  const auto caller =
      UserContext::New(request, {::tools::user_context::WithUserInfo(std::make_shared<UserAccessInfo>(UserAccessInfo{
                                    .has_access_codes = std::vector<std::int64_t>{4}, .user_id = me_}))});
  // The request is cancelled inside this call, before the real start. It still has to succeed,
  // because UpdateData hands the starter a context without the request's cancellation.
  auto st = uc_->UpdateData(caller, id);
  EXPECT_TRUE(st) << st.error().what();
  auto after = wait_loaded(id);
  EXPECT_EQ(after.State, models::DatasetState::Loaded) << after.ErrorMessage;
  // The row count is written after the switch to loaded, in a statement of its own.
  for (int i = 0; i < 3000 && after.State == models::DatasetState::Loaded && after.Metadata.Count != 3; ++i) {
    // At most 3000 waits of 20 ms, so about 60 seconds; the loop ends sooner when the count
    // arrives or the dataset leaves the loaded state.
    std::this_thread::sleep_for(20ms);
    after = stored(id);
  }
  // The three rows of sales: the load ran to its end and did not stop at the switch to loaded.
  EXPECT_EQ(after.Metadata.Count, 3);
}

}  // namespace
}  // namespace manager::internal::use_cases::dataset_use_case
