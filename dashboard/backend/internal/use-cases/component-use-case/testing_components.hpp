/*
 * Lets tests drive the component use case from upload to stored file against test databases and an
 * in-process HTTP server. Components wires everything in its constructor, from the schema through
 * repositories, clients and services to the use case, and offers helpers to act as a user, upload
 * packages and query tables. FakeManager keeps both a log of requests and the real files, so a
 * test can check what was asked as well as what remains. File cleanup runs on a background
 * executor, so call settle() before checking its effects.
 */
#pragma once
// The component use case on a migrated dashboard schema (PostgreSQL), Redis, a temporary folder, and a
// loopback manager that answers users, groups and the storage routes, keeping stored files under a folder
// and recording every storage request.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"

namespace dashboard::internal::use_cases::component_use_case::testing {

namespace fs = std::filesystem;
namespace gw = ::tools::remote::gateway_client::testing;
using ::app_types::type_module::UserAccessInfo;
using ::tools::http::Context;

// Users below 100 and groups below 10 exist; storage requests are recorded in order.
struct FakeManager {
  struct StorageCall {
    std::string method;
    std::vector<std::string> paths;  // DELETE: the body's paths; POST: the stored archive
  };
  // Registers the routes first and starts the server last, so no request can arrive before its
  // handler exists.
  explicit FakeManager(fs::path root) : root(std::move(root)) {
    auto& m = e.group("/api/module/v1");
    m.GET("/user", [this](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      std::vector<std::string> asked;
      for (auto& id : ids_of(c)) {
        asked.push_back(id);
        // Unknown ids are left out of the answer without an error: asking for 5 and 150 returns
        // only u5, while user_requests records both. Ids must be numeric, as stoull throws
        // otherwise.
        if (std::stoull(id) < 100) a.push_back({{"id", std::stoull(id)}, {"username", "u" + id}});
      }
      // Handlers run on the server's side while the test reads the same lists, so each access
      // takes the lock.
      std::lock_guard l(mu);
      user_requests.push_back(asked);
      c.json(200, a);
    });
    m.GET("/group", [](Context& c) {
      nlohmann::json a = nlohmann::json::array();
      for (auto& id : ids_of(c))
        if (std::stoull(id) < 10) a.push_back({{"id", std::stoull(id)}, {"name", "g" + id}});
      c.json(200, a);
    });
    auto& s = e.group("/api/v1");
    s.POST("/storage", [this](Context& c) {
      auto form = c.form();
      const ::tools::http::FormFile* f = form ? (*form)->file("file") : nullptr;
      // A request without a "file" part is refused before anything is stored, numbered or
      // recorded.
      if (!f) return c.json(400, {{"message", "storage Handler Upload SaveUploadedFile failed"}});
      // The first upload becomes the folder component/1 and the archive component/1.zip, the
      // second component/2 and component/2.zip.
      const std::string name = "component/" + std::to_string(++seq);
      // The member must be written as this->root: the bare name would mean the constructor's
      // parameter, which has already been moved from.
      fs::create_directories(this->root / name);
      // The archive is not unpacked; a one-letter index.js stands for its content, so tests can
      // check that the folder exists but not what the package held.
      std::ofstream(this->root / name / "index.js") << "x";
      std::ofstream out(this->root / (name + ".zip"), std::ios::binary);
      auto bytes = f->bytes();
      out << (bytes ? *bytes : std::string());
      record({"POST", {name + ".zip"}});
      c.json(200, {{"row", name}, {"zip", name + ".zip"}});
    });
    s.DELETE("/storage", [this](Context& c) {
      auto body = c.json_body();
      StorageCall call{"DELETE", {}};
      // A body that is not JSON removes nothing, yet the call is still recorded, with no paths,
      // and answered with 200.
      if (body) {
        for (const auto& p : (*body)["paths"]) call.paths.push_back(p.get<std::string>());
      }
      for (const auto& p : call.paths) {
        std::error_code ec;
        // The error_code overload does not throw, so deleting a path that is already gone still
        // succeeds.
        fs::remove_all(this->root / p, ec);
      }
      // Recorded after the removal, so a test that sees the call in the log also finds the files
      // gone.
      record(std::move(call));
      c.status(200);
    });
    server = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  static std::vector<std::string> ids_of(Context& c) {
    const auto& q = c.request().query();
    auto it = q.find("ids");
    // A query without "ids" gives an empty list, and so an empty JSON array as the answer.
    return it == q.end() ? std::vector<std::string>{} : it->second;
  }
  void record(StorageCall call) {
    std::lock_guard l(mu);
    storage.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the test can walk through it while handlers go on
  // appending.
  std::vector<StorageCall> storage_calls() {
    std::lock_guard l(mu);
    return storage;
  }
  std::vector<std::vector<std::string>> users_asked() {
    std::lock_guard l(mu);
    return user_requests;
  }
  // Every stored file and folder, relative to the storage root.
  std::set<std::string> stored() const {
    // Reads the disk, not the request log. After one upload the set is {"component/1",
    // "component/1.zip"}; before the first upload the folder does not exist and the set is empty.
    std::set<std::string> out;
    if (!fs::exists(root / "component")) return out;
    for (const auto& e : fs::directory_iterator(root / "component"))
      out.insert("component/" + e.path().filename().string());
    return out;
  }

  fs::path root;
  std::atomic<int> seq{0};
  // Guards storage and user_requests; seq is atomic and needs no lock.
  std::mutex mu;
  std::vector<StorageCall> storage;
  std::vector<std::vector<std::string>> user_requests;
  ::tools::http::Engine e;
  std::unique_ptr<::tools::http::testing::TestServer> server;  // last: stops first
};

// A package with this config.json at its root.
inline std::string write_package(const fs::path& path, const nlohmann::json& config) {
  auto w = ::tools::zip::Writer::ToFile(path.string());
  EXPECT_TRUE(w);
  EXPECT_TRUE(w->add_bytes("config.json", config.dump()));
  EXPECT_TRUE(w->add_bytes("index.js", "export default 1;"));
  EXPECT_TRUE(w->close());
  return path.string();
}

// By default the user holds the single access code 16 and belongs to no group. Pass {} as codes
// for a user with none.
inline UserAccessInfo user(std::uint64_t id, std::vector<std::int64_t> codes = {16},
                           std::vector<std::uint64_t> groups = {}) {
  return UserAccessInfo{.has_access_codes = codes, .user_id = id, .groups_id = groups, .is_super_user = false};
}
// The list of codes is empty, so what this user may do rests on is_super_user alone.
inline UserAccessInfo super_user(std::uint64_t id) {
  return UserAccessInfo{.has_access_codes = std::vector<std::int64_t>{}, .user_id = id, .is_super_user = true};
}

class Components {
 public:
  // Settings can be adjusted by the test, except system_components, which is overwritten below.
  // The manager takes its root from storage_dir, so storage_dir has to be declared before it.
  explicit Components(Settings settings = {}) : manager(storage_dir.path()) {
    auto conn = pg.connect();
    auto runner = migrations::new_runner(*conn, "1.7.0.5");
    // Throws because a constructor cannot use the ASSERT macros, and a fixture without its schema
    // would only produce misleading failures later.
    if (!runner || !(*runner)->migrate(ctx)) throw std::runtime_error("dashboard migrations failed");
    pool = pg.pool();
    ext = ::db_connector::tx::NewDBExtractor(pool);
    injector = ::db_connector::tx::NewDBInjector(pool);
    repos = repository::db::NewRepositories(ext, log.logger);
    // The loopback server's address is registered under "manager" before the clients are built on
    // this gateway.
    gateway.set("manager", manager.server->url(""));
    auto gw_client = gw::TestGatewayClient(gateway, gw::TestHTTP());
    auto mc = ::tools::remote::manager_client::NewManagerHTTPClient(gw::TestHTTP(), gw_client, "dashboard", "s3cret",
                                                                    gw::FastOptions());
    storage =
        ::tools::remote::cloud_storage::NewStorageClient(gw_client, {.module_name = "dashboard",
                                                                     .module_secret = "s3cret",
                                                                     .lookup_pause = std::chrono::milliseconds(20),
                                                                     .log = log.logger});
    // The same rights repository goes to the rights service and to the component service, so both
    // work on the same data.
    rights_repo = services::access_rights_service::NewAccessRightsRepo(ext);
    rights = services::access_rights_service::NewAccessRightsService(rights_repo, mc, log.logger);
    service = services::component_service::NewComponentService({.injector = injector,
                                                                .components = repos.components,
                                                                .widgets = repos.widgets,
                                                                .storage = storage,
                                                                .rights = rights_repo,
                                                                .manager = mc,
                                                                .log = log.logger});
    auto t =
        repository::NewFileSystemRepo((tmp_dir.path() / "tmp").string(), timers, log.logger, [](const std::string&) {});
    if (!t) throw std::runtime_error(t.error().what());
    tmp = *t;
    background = std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{
        .name = "components", .threads = 1, .max_threads = 2, .queue_capacity = 256});
    // Has to be set before NewUseCase receives the settings. The folder starts empty; a test
    // writes packages into it to make system components available.
    settings.system_components = (tmp_dir.path() / "system").string();
    fs::create_directories(settings.system_components);
    system_dir = settings.system_components;
    uc = NewUseCase({.rights = rights,
                     .roles = services::role_model_service::NewRoleModelService(),
                     .components = repos.components,
                     .tmp = tmp,
                     .injector = injector,
                     .service = service,
                     .cache = cache::component_cache::NewCache(redis.client()),
                     .background = background,
                     .log = log.logger,
                     .settings = settings});
  }
  ~Components() {
    // Background tasks use the use case and the fake manager, so they are awaited, for up to 30
    // seconds, before the members are destroyed.
    if (uc) uc->WaitBackground(std::chrono::seconds(30));
  }

  // Copies info into shared ownership, so a temporary such as user(1) can be passed.
  UserContext as(const UserAccessInfo& info) const {
    return UserContext::New(ctx, {::tools::user_context::WithUserInfo(std::make_shared<UserAccessInfo>(info))});
  }
  UserContext system() const { return UserContext::New(ctx, {::tools::user_context::AsSystemContext()}); }

  // Uploads a package of this config as the user; the temporary name.
  std::string upload(const UserAccessInfo& who, const nlohmann::json& config,
                     const std::string& file_name = "pkg.zip") {
    // The counter gives each source package its own file, src-1.zip, then src-2.zip. It is
    // separate from file_name, which is the name reported to the use case.
    const auto path = write_package(tmp_dir.path() / ("src-" + std::to_string(++n) + ".zip"), config);
    // The use case supplies the descriptor and the callback fills it from the package on disk.
    auto r = uc->Upload(as(who), {.Write = [&](int fd) { return copy_to(path, fd); }, .FileName = file_name});
    EXPECT_TRUE(r) << r.error().what();
    // A failed upload is reported as a test failure and gives an empty name, so the test goes on
    // running.
    return r ? r->Path : "";
  }
  // Follows the callback's convention of 0 for success and an errno value otherwise; a short write
  // counts as EIO.
  static int copy_to(const std::string& path, int fd) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
  }
  // Meant for counts and ids: a failed query, no rows, NULL and a value that is not an integer all
  // give -1, so a stored -1 cannot be told apart from them.
  std::int64_t scalar(const std::string& sql) {
    auto rs = pool->query(ctx, sql);
    if (!rs || rs->rows.empty()) return -1;
    return rs->rows.front()[0].is_null() ? -1 : rs->rows.front()[0].as_int64().value_or(-1);
  }
  void exec(const std::string& sql) {
    auto st = pool->exec_script(ctx, sql);
    // ASSERT leaves only this helper, not the calling test, which continues after the failure is
    // reported.
    ASSERT_TRUE(st) << sql << ": " << st.error().what();
  }
  // Waits for queued work such as the file cleanup after an update. Call it before comparing
  // stored() or storage_calls() with the expected state.
  void settle() { ASSERT_TRUE(uc->WaitBackground(std::chrono::seconds(30))); }

  ::tools::platform::Ctx ctx = ::tools::testing::test_ctx();
  ::tools::testing::TempDir storage_dir;
  ::tools::testing::TempDir tmp_dir;
  gw::MemoryLog log;
  ::tools::testing::PgDatabase pg;
  ::tools::testing::RedisDb redis;
  ::tools::platform::TimerService timers;
  // Declared after storage_dir and therefore destroyed before it, so the server stops while its
  // storage root still exists.
  FakeManager manager;
  gw::FakeGateway gateway;
  std::shared_ptr<::tools::db::Pool> pool;
  std::shared_ptr<::db_connector::tx::Extractor> ext;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  repository::db::Repositories repos;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage;
  std::shared_ptr<services::access_rights_service::AccessRightsRepo> rights_repo;
  std::shared_ptr<services::access_rights_service::Service> rights;
  std::shared_ptr<services::component_service::Service> service;
  std::shared_ptr<::tools::tmp_files::TmpFileRepo> tmp;
  std::shared_ptr<::tools::platform::Executor> background;
  std::string system_dir;
  // Declared after the objects it was built from, so this reference is released before theirs.
  std::shared_ptr<Interface> uc;
  int n = 0;
};

// Null means either success or an error that carries no service error, so a test should also check
// r itself.
inline const ::tools::server_errors::ServiceError* service_error(const Result<models::ComponentWithRights>& r) {
  return r ? nullptr : ::tools::server_errors::find_service_error(r.error());
}

}  // namespace dashboard::internal::use_cases::component_use_case::testing
