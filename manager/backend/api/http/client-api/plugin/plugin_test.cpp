// The /plugin routes over the real use cases, process manager (the test plug-in), registry and data
// sources, one case table over the six routes.
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/api/http/client-api/plugin/plugin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/backend/service/test-plugin/test_support.hpp"
#include "common/backend/tools/http/message/multipart_writer.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::api::http::client_api::plugin {
namespace {

namespace fs = std::filesystem;
namespace mm = ::manager::internal::migrations;
namespace uc = ::manager::internal::use_cases::plugin_use_cases;
namespace pm = ::manager::internal::services::ms_manager_service;
using namespace std::chrono_literals;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// Counts the plug-ins asked for, to show that a refused request starts none.
class CountingPlugins final : public pm::Interface {
 public:
  // Wraps the real service and forwards every call, so plug-ins behave as usual and the count is a
  // side effect.
  explicit CountingPlugins(std::shared_ptr<pm::Interface> inner) : inner_(std::move(inner)) {}
  std::vector<::service::ColumnInfo> ConvertColumnAppToService(
      const std::vector<internal::models::Column>& c) override {
    return inner_->ConvertColumnAppToService(c);
  }
  std::vector<::service::FieldValue> ConvertConnect(
      const std::vector<internal::app_models::DatasourceField>& f) override {
    return inner_->ConvertConnect(f);
  }
  std::vector<::service::FieldValue> ConvertQuery(const std::vector<internal::models::DatasetField>& f) override {
    return inner_->ConvertQuery(f);
  }
  void ForceStop(const std::string& n) override { inner_->ForceStop(n); }
  Result<std::shared_ptr<pm::MsPoint>> Get(const std::string& n) override {
    // Counted before the call is forwarded, so a lookup that fails counts too. An unchanged count
    // thus shows that the request was refused before a plug-in was even looked up.
    ++gets;
    return inner_->Get(n);
  }
  std::vector<std::string> ListSql() override { return inner_->ListSql(); }
  Status Reload(const std::string& n) override { return inner_->Reload(n); }
  Result<std::shared_ptr<pm::MsPoint>> Start(const std::string& n) override { return inner_->Start(n); }
  void Shutdown() override { inner_->Shutdown(); }
  std::size_t Watchers() override { return inner_->Watchers(); }
  // Atomic because it is raised while the server handles a request and read from the test body.
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<pm::Interface> inner_;
};

namespace fsr = internal::repository::file_system_repo;

// Forwards everything to the real store and remembers the time to live of the latest file, which
// the HTTP answer does not reveal. Both ways of creating a file record it, so the check does not
// depend on which one the use case takes.
class TtlRecorder final : public uc::TmpFileRepo {
 public:
  explicit TtlRecorder(std::shared_ptr<uc::TmpFileRepo> inner) : inner_(std::move(inner)) {}
  Result<fsr::TempFile> CreateTemp(const Ctx& ctx, const std::string& pattern, std::chrono::nanoseconds ttl) override {
    // The cast cuts off fractions: 1.5 s would be recorded as 1 s.
    last_ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl);
    return inner_->CreateTemp(ctx, pattern, ttl);
  }
  ::tools::platform::Status DeleteRelative(const Ctx& ctx, const std::string& n) override {
    return inner_->DeleteRelative(ctx, n);
  }
  Result<fsr::File> OpenRelative(const Ctx& ctx, const std::string& n) override { return inner_->OpenRelative(ctx, n); }
  Result<fsr::TempFile> SaveTemp(const Ctx& ctx, const std::string& pattern, std::istream& in,
                                 std::chrono::nanoseconds ttl) override {
    last_ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl);
    return inner_->SaveTemp(ctx, pattern, in, ttl);
  }
  std::string RelativeToAbsolutePath(const std::string& r) override { return inner_->RelativeToAbsolutePath(r); }
  const std::string& root() const override { return inner_->root(); }
  // Stays zero until a file is created, so a use case that bypassed this store would fail the
  // comparison with 12 hours.
  std::chrono::seconds last_ttl{0};

 private:
  std::shared_ptr<uc::TmpFileRepo> inner_;
};

// Builds the whole chain for each test: database, plug-in folder, process manager, data sources,
// temporary store, use cases, handler and a server on top. Only the authentication is replaced, by
// a header that names the user.
class PluginApi : public ::testing::Test {
 protected:
  // 4194304 bytes, so the size limit can be crossed with a small body instead of one above the
  // default 1 GiB.
  static constexpr std::size_t kMaxUpload = 4 << 20;
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    // The creation times are an hour apart, which fixes the order of the list: other-source is the
    // newer one and comes first. The two users are the caller who owns the data sources and one
    // who has no rights to them.
    ASSERT_TRUE(conn_->exec_script(::tools::testing::test_ctx(),
                                   "INSERT INTO plugin_ref (create_date, version, name, types, names, status) VALUES"
                                   " (now() - interval '1 hour', '1.0.0', 'test-source', '0', 'Test, Tests', false),"
                                   " (now(), '1.0.0', 'other-source', '0', 'Other', false);"
                                   "INSERT INTO app_users (username) VALUES ('owner'), ('stranger');"));
    // The same test program is installed under both names, so each registered plug-in has a file
    // to run, and the names alone tell them apart.
    for (const char* n : {"test-source", "other-source"}) {
      fs::copy_file(::service::test_plugin::plugin_path(), plugins_.file(n));
    }
    auto extractor = ::db_connector::tx::NewDBExtractor(pg_.pool());
    registry_ = internal::repository::plugins_repo::NewPluginRepo(extractor);
    pm::Settings ps;
    ps.plugins_path = plugins_.path();
    ps.plugin_socket_path = sockets_.path() + "/p";
    // The counting wrapper goes to the data source service and to the use cases alike, so a lookup
    // made through either is counted.
    plugins_pm_ = std::make_shared<CountingPlugins>(pm::NewService(registry_, nullptr, ps));
    datasources_ = internal::repository::datasource_repo::NewDatasourceRepo(extractor);
    // The key is 24 bytes long and the same for the whole test. The service built here also
    // encrypts the fields in datasource(), so the values written there can be decrypted when a
    // request uses them.
    ds_service_ = internal::services::datasource_service::NewService(
        datasources_, *internal::tools::encryption::NewGCMEncryptionService(std::vector<std::uint8_t>(24, 3)),
        plugins_pm_);
    tmp_ = std::make_shared<TtlRecorder>(new_tmp_repo(tmp_dir_.path() + "/tmp"));
    auto use_cases =
        uc::NewUseCase({registry_, plugins_pm_, datasources_, ds_service_, tmp_,
                        internal::services::access_rights_service::NewAccessRightsService(
                            internal::repository::access_rights_repo::NewAccRightsRepo(extractor), extractor),
                        [](const std::string&) {}});
    handler_ = std::make_unique<Handler>(::tools::rest_service::NewRestService(), use_cases, kMaxUpload);

    // the caller: user id from a header (the authentication of the router stands behind this)
    engine_.use([](::tools::http::Context& c) {
      // Without the header no snapshot is stored, and the request goes on as one without a user.
      auto id = c.header("X-User");
      if (!id.empty()) {
        auto info = std::make_shared<::app_types::type_module::UserAccessInfo>();
        info->user_id = std::stoull(std::string(id));
        // Stored as a shared_ptr to the non-const type, which is exactly what the handler casts
        // to; with another type the caller would be silently treated as absent.
        c.set(internal::helpers::kUserAccessInfoKey, info);
      }
      c.next();
    });
    // The routes keep this raw pointer, so handler_ must live as long as the server can still
    // answer.
    auto* h = handler_.get();
    engine_.GET("/plugin", [h](::tools::http::Context& c) { h->List(c); });
    engine_.PUT("/plugin/upload-file", [h](::tools::http::Context& c) { h->Upload(c); });
    engine_.GET("/plugin/:name", [h](::tools::http::Context& c) { h->Get(c); });
    engine_.POST("/plugin/:name/dataset-list", [h](::tools::http::Context& c) { h->DatasetList(c); });
    engine_.POST("/plugin/:name/get-columns", [h](::tools::http::Context& c) { h->GetColumns(c); });
    engine_.POST("/plugin/:name/check-connection", [h](::tools::http::Context& c) { h->CheckConnection(c); });
    // Started last, when the middleware and all routes are in place.
    server_ = std::make_unique<::tools::http::testing::TestServer>(engine_);
  }
  // Stops the plug-ins while the fixture's members are still alive, so that their temporary
  // folders and the database are not removed from under them.
  void TearDown() override { plugins_pm_->Shutdown(); }

  std::int64_t user(const std::string& name) {
    // The row and its column are dereferenced unchecked, so the name must be one of the two that
    // SetUp inserts.
    return *conn_->query_row(::tools::testing::test_ctx(), "SELECT id FROM app_users WHERE username = ?", {name})
                ->get<std::int64_t>("id");
  }
  // A data source of the plug-in, owned by "owner", whose stored fields are the given ones.
  std::uint64_t datasource(const std::string& plugin, std::vector<std::pair<std::string, std::string>> fields) {
    // Returns the id of the new source. The name is the same for each source, so tests must tell
    // sources apart by id.
    internal::models::Datasource d;
    d.Name = "s";
    d.PluginName = plugin;
    auto id = *datasources_->Create(ctx_, d);
    std::vector<internal::models::DatasourceField> rows;
    // The values are encrypted here because the rows are written straight to the repository, past
    // the service that would be asked to decrypt them later.
    for (auto& [n, v] : fields) rows.push_back({0, id, n, *ds_service_->EncryptFieldValue({0, n, v, false})});
    EXPECT_TRUE(datasources_->CreateFields(ctx_, id, rows));
    // This row is what makes "owner" the owner: the insert of the source itself names no user.
    // Without it the owner's requests would meet the same refusal as the stranger's.
    EXPECT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                            "INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('datasource', ?, ?)",
                            {static_cast<std::int64_t>(id), user("owner")}));
    return id;
  }

  // Status 0 is no valid HTTP status, so an answer that never came cannot match an expected one.
  struct Answer {
    int status = 0;
    nlohmann::json body;
  };
  // Sends one request and waits for the answer. With as equal to 0 no user header is sent, and an
  // empty body goes without a content type.
  Answer call(const std::string& method, const std::string& path, const std::string& body, std::int64_t as,
              std::string content_type = "application/json") {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = server_->url(path);
    r.body = body;
    if (!body.empty()) r.headers.set("Content-Type", content_type);
    if (as) r.headers.set("X-User", std::to_string(as));
    auto resp = ::tools::http::testing::no_redirect_client().Do(ctx_, r);
    EXPECT_TRUE(resp) << path;
    // The failure has been recorded just above; returning the default answer lets the remaining
    // cases run.
    if (!resp) return {};
    // With exceptions switched off, a body that is not JSON gives a discarded value instead of
    // ending the test with a throw.
    return {resp->status, nlohmann::json::parse(resp->body, nullptr, false)};
  }

  ::tools::testing::PgDatabase pg_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  ::service::test_plugin::TempDir plugins_, sockets_, tmp_dir_;
  ::tools::platform::TimerService timers_;
  // Shares the fixture's timers, which are declared before tmp_ and are therefore destroyed after
  // it. A failure is recorded and gives a null pointer.
  std::shared_ptr<uc::TmpFileRepo> new_tmp_repo(const std::string& root) {
    auto r = fsr::NewFileSystemRepo(root, timers_, {}, std::make_shared<::tools::platform::SystemClock>());
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }
  std::shared_ptr<internal::repository::plugins_repo::Repository> registry_;
  std::shared_ptr<CountingPlugins> plugins_pm_;
  std::shared_ptr<internal::repository::datasource_repo::Repository> datasources_;
  std::shared_ptr<internal::services::datasource_service::Interface> ds_service_;
  std::shared_ptr<TtlRecorder> tmp_;
  // Declared before the engine and the server. Members are destroyed in reverse order, so the
  // server goes first and no route can reach a deleted handler.
  std::unique_ptr<Handler> handler_;
  ::tools::http::Engine engine_;
  std::unique_ptr<::tools::http::testing::TestServer> server_;
  Ctx ctx_;
};

TEST_F(PluginApi, RoutesAnswerAsTheClientExpects) {
  // The ids are given out by the database, so they are looked up at run time, and the request
  // bodies below are built from them.
  const auto owner = user("owner"), stranger = user("stranger");
  const auto mine = datasource("test-source", {{"host", "db"}, {"panic", "the plug-in saw the stored fields"}});
  // Belongs to the same owner as the first source. A refusal when it is sent to test-source
  // therefore comes from the plug-in names not matching and not from missing rights.
  const auto others = datasource("other-source", {{"host", "db"}});
  const std::string mine_body = nlohmann::json{{"source_id", mine}, {"query_fields", nlohmann::json::array()}}.dump();
  const std::string others_body =
      nlohmann::json{{"source_id", others}, {"query_fields", nlohmann::json::array()}}.dump();

  struct Case {
    std::string name, method, path, body;
    std::int64_t as;
    int status;
    // An empty function, written as nullptr in the table, means that only the status is compared.
    std::function<void(const nlohmann::json&)> check;
    // Set for requests that must be refused before a plug-in is looked up. The default leaves the
    // count unchecked.
    bool no_plugin_call = false;
  };
  const std::vector<Case> cases = {
      {"list, newest first", "GET", "/plugin", "", owner, 200,
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["total"], 2);
         // The size is asserted, not just expected, because the next lines index into the array,
         // and reading past the end of a const json array is undefined.
         ASSERT_EQ(j["rows"].size(), 2u);
         EXPECT_EQ(j["rows"][0]["sys_name"], "other-source");
         EXPECT_EQ(j["rows"][1]["sys_name"], "test-source");
       }},
      {"list searched in display names", "GET", "/plugin?search=test", "", owner, 200,
       [](const nlohmann::json& j) { EXPECT_EQ(j["total"], 1); }},
      {"list limit out of range", "GET", "/plugin?limit=0", "", owner, 400,
       [](const nlohmann::json& j) { EXPECT_EQ(j["message"], "received unexpected data types"); }},
      {"list bad direction", "GET", "/plugin?order_direction=UP", "", owner, 400, nullptr},
      {"get", "GET", "/plugin/test-source", "", owner, 200,
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["row"]["sys_name"], "test-source");
         EXPECT_EQ(j["row"]["version"], "1.0.0");
       }},
      {"get of a name not installed", "GET", "/plugin/nothing-here", "", owner, 500, nullptr},
      // client mistakes are the client's: a name no plug-in can have, an ordering column the registry lacks
      {"get of a name that is no plug-in name", "GET", "/plugin/%2E%2E", "", owner, 404,
       [](const nlohmann::json& j) { EXPECT_EQ(j["message"], "plugin not found"); }, true},
      {"columns of a name that is no plug-in name", "POST", "/plugin/%2E%2E/get-columns", R"({"query_fields":[]})",
       owner, 404, nullptr, true},
      {"list ordered by a quote", "GET", "/plugin?order_by=%27", "", owner, 400,
       [](const nlohmann::json& j) { EXPECT_EQ(j["errors"]["order_by"]["key"], "oneof"); }},
      {"list ordered by another table's column", "GET", "/plugin?order_by=role.id", "", owner, 400, nullptr},
      {"list ordered by name", "GET", "/plugin?order_by=name&order_direction=ASC", "", owner, 200,
       [](const nlohmann::json& j) { EXPECT_EQ(j["rows"][0]["sys_name"], "other-source"); }},
      {"check connection", "POST", "/plugin/test-source/check-connection",
       R"({"fields":[{"name":"host","value":"db"}]})", owner, 200,
       [](const nlohmann::json& j) { EXPECT_EQ(j["status"], 1); }},
      {"check connection, wrong password", "POST", "/plugin/test-source/check-connection",
       R"({"fields":[{"name":"host","value":"db"},{"name":"fail","value":"password authentication failed"}]})", owner,
       200, [](const nlohmann::json& j) { EXPECT_EQ(j["status"], 0); }},
      {"check connection, unbindable", "POST", "/plugin/test-source/check-connection", R"({"fields":7})", owner, 400,
       nullptr},
      {"columns without a source", "POST", "/plugin/test-source/get-columns", R"({"query_fields":[]})", owner, 200,
       [](const nlohmann::json& j) {
         // Four columns are needed before index 2 can be read.
         ASSERT_EQ(j["rows"].size(), 4u);
         EXPECT_EQ(j["rows"][2]["path"], "col_2");
         EXPECT_EQ(j["rows"][2]["source_path"], "at");
         // Zero despite the four rows, since this route does not count its columns.
         EXPECT_EQ(j["total"], 0);
         EXPECT_EQ(j["field_name"], "progress_type");
         EXPECT_EQ(j["progress_type"], 1);
       }},
      // the source's decrypted fields reach its plug-in (its "panic" field makes the plug-in fail: 400)
      {"columns with the owner's source", "POST", "/plugin/test-source/get-columns", mine_body, owner, 400, nullptr},
      {"columns with a source the caller may not read", "POST", "/plugin/test-source/get-columns", mine_body, stranger,
       403, [](const nlohmann::json& j) { EXPECT_EQ(j["message"], "not enough access rights"); }, true},
      {"dataset list with a source the caller may not read", "POST", "/plugin/test-source/dataset-list", mine_body,
       stranger, 403, nullptr, true},
      {"a source's fields go only to its own plug-in", "POST", "/plugin/test-source/dataset-list", others_body, owner,
       400, nullptr, true},
      {"dataset list", "POST", "/plugin/test-source/dataset-list", R"({"query_fields":[]})", owner, 200,
       [](const nlohmann::json& j) {
         // Unlike the column route, this one passes on the total it gets from the use case.
         EXPECT_EQ(j["total"], 2);
         EXPECT_EQ(j["rows"][0]["id"], "t1");
       }},
  };
  // The cases share one fixture, so a plug-in looked up by an early case may still be running in a
  // later one. They only read or get refused, which keeps the expected rows valid throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter adds up over the whole table, so each case compares it with its value just
    // before the request.
    const int before = plugins_pm_->gets.load();
    auto a = call(c.method, c.path, c.body, c.as);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    // The body is examined only when the status is the expected one. An error answer lacks the
    // keys the checks read, and looking up a missing key in a const json object is undefined.
    if (c.check && a.status == c.status) c.check(a.body);
    if (c.no_plugin_call) {
      EXPECT_EQ(plugins_pm_->gets.load(), before);
    }
  }
}

TEST_F(PluginApi, UploadStoresATemporaryFile) {
  const auto owner = user("owner");
  ::tools::http::message::MultipartWriter none;
  // The form is well formed but has no part named file, so the required rule refuses it with 400
  // while binding.
  none.field("other", "x");
  // The content type names the boundary that separates the parts, so it has to come from the same
  // writer as the body.
  const std::string ct_none = none.content_type();
  auto a = call("PUT", "/plugin/upload-file", none.finish(), owner, ct_none);
  EXPECT_EQ(a.status, 400);

  ::tools::http::message::MultipartWriter form;
  form.file("file", "data.csv", "a,b\n1,2\n", "text/csv");
  const std::string ct = form.content_type();
  a = call("PUT", "/plugin/upload-file", form.finish(), owner, ct);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::string path = a.body["absolute_path"];
  // The file must lie directly in the store's root. The expected path is made absolute too,
  // because the answer gives an absolute one.
  EXPECT_EQ(fs::path(path).parent_path(), fs::absolute(tmp_dir_.path() + "/tmp"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b\n1,2\n");
  // 12 hours of 3600 seconds each.
  EXPECT_EQ(tmp_->last_ttl, std::chrono::seconds(43'200));

  // A part of a body the server keeps in its temporary file (above 1 MiB) lands byte for byte, copied from
  // that file; binary bytes, line ends and boundary-like runs included.
  std::string blob(3 * 1024 * 1024 + 5, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
  // product wraps at 32 bits, and the shift keeps the top byte: from 7 the seed becomes
  // 3429651764, and the first byte is 204. The blob has 3145733 bytes, above the 1 MiB at which
  // the server turns to a file and below the 4 MiB limit.
  std::uint32_t seed = 7;
  for (auto& ch : blob) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  // Six bytes replace six, so the length stays the same. The run looks like the start of a
  // boundary line but does not carry the real boundary, so it must be kept as data.
  blob.replace(1000, 6, "\r\n--\r\n");
  ::tools::http::message::MultipartWriter large;
  large.file("file", "large.bin", blob);
  const std::string ct_large = large.content_type();
  a = call("PUT", "/plugin/upload-file", large.finish(), owner, ct_large);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  std::ifstream large_in(std::string(a.body["absolute_path"]), std::ios::binary);
  const std::string landed(std::istreambuf_iterator<char>(large_in), {});
  // Compared on its own so that a cut-off file shows up as two numbers.
  EXPECT_EQ(landed.size(), blob.size());
  // A plain true or false check, because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(landed == blob) << "the stored bytes differ";

  // over the size limit
  ::tools::http::message::MultipartWriter big;
  // One byte over the limit, 4194305, which is the smallest size the handler refuses.
  big.file("file", "big.bin", std::string(kMaxUpload + 1, 'x'));
  const std::string ct_big = big.content_type();
  EXPECT_EQ(call("PUT", "/plugin/upload-file", big.finish(), owner, ct_big).status, 413);

  // the store deletes a file when its time to live has passed
  auto store = new_tmp_repo(tmp_dir_.path() + "/short");
  std::istringstream x("x");
  // The lifetime of one second starts here, so the check that the file exists has to follow at
  // once.
  auto rel = store->SaveTemp(ctx_, "*", x, 1s);
  ASSERT_TRUE(rel);
  const std::string short_path = store->RelativeToAbsolutePath(rel->name);
  EXPECT_TRUE(fs::exists(short_path));
  // Polls every 50 ms for at most 5 s. The test goes on as soon as the file is gone, and a slow
  // machine has some room beyond the one second.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (fs::exists(short_path) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  // Decides the outcome, since the loop also ends when the time has run out.
  EXPECT_FALSE(fs::exists(short_path));
}

}  // namespace
}  // namespace manager::api::http::client_api::plugin
