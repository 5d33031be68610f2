// Data exports from the running manager (`manager run --migrate` on a database of the test's own and a
// SQLite cache filled before the start): its module data route answers, streamed, one file per option.
#include <gtest/gtest.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "dashboard/backend/internal/services/export-service/data_export.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace dashboard::internal::services::export_service {
namespace {

using namespace tools::remote::gateway_client::testing;
using nlohmann::json;
namespace mc = tools::remote::manager_client;

// Reads from the file's current position. A read error ends the loop just like the end of the
// file, so it shows up as text missing from the later checks.
std::string slurp(ExportFile& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::vector<std::string> zip_names(const std::string& bytes) {
  zip_error_t err;
  // The 0 leaves ownership of the buffer with the caller: libzip reads straight from `bytes`,
  // which must stay alive until the archive is discarded.
  zip_t* z = zip_open_from_source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err), ZIP_RDONLY, &err);
  std::vector<std::string> names;
  // An unreadable archive gives an empty list, so the comparison in the test fails instead of the
  // helper crashing.
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.emplace_back(zip_get_name(z, i, 0));
  // Discard rather than close, as the archive was only read and there is nothing to write back.
  zip_discard(z);
  return names;
}

TEST(DataExportFromTheManager, OneFilePerOption) {
  // Declared first and so destroyed last: the cache, the manager's folder and the exports all live
  // under it.
  tools::testing::TempDir dir;
  const std::string cache = (dir.path() / "cache.db").string();
  {
    namespace cc = ::cache_connector::common;
    auto engine = ::cache_connector::CreateEngine("sqlite", cache, nullptr);
    ASSERT_TRUE(engine) << engine.error().what();
    const auto ctx = ::tools::testing::test_ctx();
    ASSERT_TRUE((*engine)->CreateCollection(ctx, "c_rows",
                                            {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}}));
    // Each row covers one formatting case: a fraction, a text with the separator and quotes next
    // to a whole number, and a row of nulls. The expected CSV lines below follow from these
    // values.
    std::vector<cc::RowMap> rows = {{{"col_1", "north"}, {"col_2", 10.5}},
                                    {{"col_1", "a;b \"c\""}, {"col_2", 2.0}},
                                    {{"col_1", nullptr}, {"col_2", nullptr}}};
    ASSERT_TRUE((*engine)->InsertMany(ctx, "c_rows", rows));
    (*engine)->Disconnect();
  }
  tools::testing::PgDatabase db;
  // Two separate Redis databases, one for general data and one for tokens, passed to the manager
  // by index below.
  tools::testing::RedisDb general, tokens;
  const int port = tools::testing::free_port();
  auto env = manager::cmd::testing::run_env(dir.path(), db.dsn(), port,
                                            {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                                             {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())},
                                             {"KESTROVANE_CORE_CACHE_TYPE", "sqlite"},
                                             {"KESTROVANE_CORE_CACHE_DSN", cache},
                                             {"KESTROVANE_CORE_SHARED_SECRET_KEY", "module-secret"}});
  manager::cmd::testing::ManagerProcess m(dir.path(),
                                          {"--config", (dir.path() / "none.json").string(), "run", "--migrate"}, env);
  // The SQL below needs the tables that the migration creates, so nothing may touch the database
  // before the manager is ready.
  ASSERT_TRUE(m.wait_ready(port)) << m.out() << m.err();

  // A loaded local dataset of two columns on the collection, owned by the administrator.
  auto conn = db.connect();
  // Runs a statement that returns one row with an `id`. A failure is recorded with its SQL but
  // does not stop the test; the id is then 0, and the steps that depend on it fail in turn.
  auto id_of = [&](const std::string& sql, const ::tools::db::Params& p) -> std::int64_t {
    auto row = conn->query_row(::tools::testing::test_ctx(), sql, p);
    EXPECT_TRUE(row) << sql << ": " << row.error().what();
    return row ? *row->get<std::int64_t>("id") : 0;
  };
  const auto admin = id_of("SELECT id FROM app_users WHERE username = 'admin'", {});
  // Inserted before the dataset, which refers to it through `local_id`. The collection name must
  // equal the one created in the cache, or the dataset has no rows to serve.
  const auto local = id_of(
      "INSERT INTO dataset_local (collection_name, create_date, update_date) VALUES ('c_rows', now(), now())"
      " RETURNING id",
      {});
  const auto dataset = id_of(
      "INSERT INTO dataset (name, state, local_id, dataset_type, create_date, update_date)"
      " VALUES ('sales', 1, ?, 'local', now(), now()) RETURNING id",
      {local});
  int order = 0;
  // The first pass stores "region" with base type 0, path "col_1" and order 1; the second stores
  // "amount" with base type 1, path "col_2" and order 2. The paths must match the cache's column
  // names, while the names become the CSV headers.
  for (const char* name : {"region", "amount"}) {
    ++order;
    const auto col = id_of(
        "INSERT INTO \"column\" (name, base_type, path, \"order\", create_date, update_date)"
        " VALUES (?, ?, ?, ?, now(), now()) RETURNING id",
        {std::string(name), std::int64_t{order - 1}, "col_" + std::to_string(order), std::int64_t{order}});
    // The link makes the column part of the dataset; it needs both ids, so it comes last.
    ASSERT_TRUE(conn->exec(::tools::testing::test_ctx(),
                           "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)", {dataset, col}));
  }

  FakeGateway gw;
  gw.set("manager", "http://127.0.0.1:" + std::to_string(port));
  // The secret must equal the shared key in the manager's environment above, since this client
  // talks to the real module route.
  auto client = mc::NewManagerHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "module-secret",
                                         FastOptions());
  tools::platform::TimerService timers;
  // Exports get a subfolder of their own, apart from the cache file and the manager's files.
  auto repo = tools::tmp_files::NewFileSystemRepo(dir.path() / "exports", timers, {},
                                                  std::make_shared<tools::platform::SystemClock>());
  ASSERT_TRUE(repo);
  TmpFilesStore store(*repo);
  auto log = std::make_shared<tools::logging::Logger>();
  ExportService writers(store, log);
  DataExporter data(writers, store, client, log);
  auto info = std::make_shared<tools::user_context::UserAccessInfo>();
  // The exporter sends this id as the asking user, so the request reaches the manager as the
  // administrator's.
  info->user_id = static_cast<std::uint64_t>(admin);
  auto uc = tools::user_context::UserContext::New(tools::platform::Ctx(), {tools::user_context::WithUserInfo(info)});

  mc::DatasetDataRequest one;
  one.data_options.push_back(
      mc::DataOption{.dataset_id = static_cast<std::uint64_t>(dataset), .method = "table", .key = "rows"});
  auto csv = data.ExportData(uc, "csv", one);
  ASSERT_TRUE(csv.has_value()) << csv.error().what() << m.err();
  ASSERT_TRUE(csv->file);
  EXPECT_EQ(csv->extension, "csv");
  const std::string text = slurp(*csv->file);
  // Only the header's position is fixed. The rows are searched for one by one, so the test does
  // not depend on the order in which the manager returns them.
  EXPECT_TRUE(text.starts_with("region;amount\n")) << text;
  // 10.5 is written with a decimal comma, 2.0 loses its fraction, inner quotes are doubled within
  // a quoted field, and null becomes <nil>.
  for (const char* line : {"north;10,5\n", "\"a;b \"\"c\"\"\";2\n", "<nil>;<nil>\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;

  // The same dataset asked for under a second key gives two entries, which is what makes the
  // exporter return a ZIP.
  auto two = one;
  two.data_options.push_back(
      mc::DataOption{.dataset_id = static_cast<std::uint64_t>(dataset), .method = "table", .key = "again"});
  auto zip = data.ExportData(uc, "json", two);
  ASSERT_TRUE(zip.has_value()) << zip.error().what();
  EXPECT_EQ(zip->extension, "zip");
  auto names = zip_names(slurp(*zip->file));
  // Sorted first, so the order of the entries in the ZIP does not matter.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"again.json", "rows.json"}));

  m.signal(SIGTERM);
  // The manager has to end with exit code 0 after SIGTERM, so an unclean stop fails the test even
  // when the exports were right.
  EXPECT_EQ(m.wait(), 0) << m.err();
}

}  // namespace
}  // namespace dashboard::internal::services::export_service
