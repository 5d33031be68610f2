// `manager run` as a child process: a load pushed to its push server ends in a notification on the broker's
// "notifications" exchange, naming the dataset's readers.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backend/service/core-client/core_client.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace fs = std::filesystem;
namespace rmq = ::tools::rabbitmq;
using namespace std::chrono_literals;

namespace {

TEST(LoadNotification, ACompletedLoadIsAnnouncedToTheDatasetsReaders) {
  const fs::path dir = fs::temp_directory_path() / ("kv-manager-notify-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::tools::testing::PgDatabase db;
  ::tools::testing::RedisDb general, tokens;
  const int http_port = ::tools::testing::free_port();
  const std::string name = ::tools::testing::unique_name("notified");

  // The test's own queue on "notifications.#" first, so the event cannot pass before it is bound.
  auto bc = rmq::Dial(::tools::testing::amqp_url(), ::tools::testing::unique_name("kvt_notify_e2e"));
  ASSERT_TRUE(bc) << bc.error().what();
  auto conn = rmq::Connection::NewConnection(*bc, rmq::DialFuncFor(::tools::testing::amqp_url()),
                                             ::tools::logging::new_logger());
  auto ch = conn->NewChannel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->exchange_declare({.Name = "notifications", .Kind = "topic", .Durable = true}));
  auto q = (*ch)->queue_declare(
      {.Name = ::tools::testing::unique_name("kvt_notify_e2e"), .AutoDelete = true, .Exclusive = true});
  ASSERT_TRUE(q);
  ASSERT_TRUE((*ch)->queue_bind(q->Name, "notifications.#", "notifications"));

  manager::cmd::testing::ManagerProcess m(
      dir, {"--config", (dir / "none.json").string(), "run", "--migrate"},
      manager::cmd::testing::run_env(dir, db.dsn(), http_port,
                                     {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                                      {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())},
                                      {"KESTROVANE_CORE_CACHE_DSN", (dir / "cache.db").string()}}));
  ASSERT_TRUE(m.wait_ready(http_port)) << m.err();

  // A dataset loading into its first table, owned by ann and readable by bob; carl has no right.
  auto meta = db.connect();
  auto id_of = [&](const std::string& sql, const ::tools::db::Params& p = {}) -> std::int64_t {
    auto row = meta->query_row(::tools::testing::test_ctx(), sql, p);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().what());
    return row ? *row->get<std::int64_t>("id") : 0;
  };
  auto user = [&](const std::string& u) {
    return id_of(
        "INSERT INTO app_users (username, first_name, last_name, search, create_date, update_date)"
        " VALUES (?, 'F', 'L', ?, now(), now()) RETURNING id",
        {u, u});
  };
  const auto ann = user(name + "-ann"), bob = user(name + "-bob");
  (void)user(name + "-carl");
  const std::string table = "collection_1700000000000000001";
  const auto local = id_of(
      "INSERT INTO dataset_local (create_date, update_date, plugin_name, collection_name, pending_collection_name,"
      " progress_total, progress_current) VALUES (now(), now(), 'postgres-source', '', ?, 0, 0) RETURNING id",
      {table});
  const auto id = id_of(
      "INSERT INTO dataset (create_date, update_date, name, state, error_message, dataset_type, local_id,"
      " column_index, internal) VALUES (now(), now(), ?, 0, '', 'local', ?, 0, false) RETURNING id",
      {name, local});
  ASSERT_TRUE(meta->exec(::tools::testing::test_ctx(),
                         "INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('dataset', ?, ?)", {id, ann}));
  ASSERT_TRUE(meta->exec(::tools::testing::test_ctx(),
                         "INSERT INTO users_rights (entity_type, entity_id, user_id, access_right) VALUES"
                         " ('dataset', ?, ?, 1)",
                         {id, bob}));
  {
    auto cache = ::tools::db::sqlite::SqliteConn::open((dir / "cache.db").string());
    ASSERT_TRUE(cache) << cache.error().what();
    ASSERT_TRUE((*cache)->exec(::tools::testing::test_ctx(), "CREATE TABLE " + table + " (col_0 REAL)"));
  }
  const std::string token = ::tools::testing::unique_name("token");
  ASSERT_TRUE(general.client()->set(
      ::tools::testing::test_ctx(), token,
      nlohmann::json{{"dataset_id", id}, {"load_data_type", 8}, {"collection", table}}.dump(), 60s));

  // The plug-in's last (empty) chunk. The push server listens in a task of its own, started after the HTTP
  // server: a health check that answers does not mean its socket is there yet.
  const fs::path sock = dir / "sock" / "MANAGER.sock";
  ASSERT_TRUE(::tools::testing::eventually([&] { return fs::is_socket(sock); }, 60s)) << m.err();
  ::service::core_client::CoreClient client;
  ::service::MsTransportLoadDataRequest load;
  load.Network = "unix";
  load.Address = sock.string();
  load.ServiceName = "CORE";
  load.Token = token;
  auto stop = client.PushData(::tools::testing::test_ctx(), token, true, {}, std::nullopt, std::nullopt, load);
  ASSERT_TRUE(stop) << stop.error().what();

  std::optional<nlohmann::json> event;
  std::string key;
  for (auto end = std::chrono::steady_clock::now() + 60s; !event && std::chrono::steady_clock::now() < end;) {
    auto d = (*ch)->get(q->Name, true);
    ASSERT_TRUE(d) << d.error().what();
    if (!*d) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    auto body = nlohmann::json::parse((*d)->Body, nullptr, false);
    if (body.is_object() && body["event_data"]["name"] == name) {
      event = body;
      key = (*d)->RoutingKey;
    }
  }
  ASSERT_TRUE(event) << "no notification of the load; manager log:\n" << m.err();
  EXPECT_EQ(key, "notifications.dataset_loaded");
  EXPECT_EQ((*event)["event_level"], 0) << event->dump();
  EXPECT_EQ((*event)["event_data"], (nlohmann::json{{"name", name}, {"id", id}}));
  EXPECT_EQ((*event)["source_module_name"], "manager");
  auto users = (*event)["users"].get<std::vector<std::int64_t>>();
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::int64_t>{std::min(ann, bob), std::max(ann, bob)}));

  m.signal(SIGTERM);
  EXPECT_EQ(m.wait(), 0) << m.err();
  conn->Close();
  fs::remove_all(dir);
}

}  // namespace
