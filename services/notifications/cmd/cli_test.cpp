// The notifications executable as a child process: echo with its secrets masked, migrate, and an unknown
// command.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/backend/tools/rabbitmq/testing_broker.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace {

namespace fs = std::filesystem;

fs::path binary() {
  fs::path p = fs::read_symlink("/proc/self/exe").parent_path();
  for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) return p / "bin" / "notifications";
  }
  return {};
}

std::string run(const std::string& env_and_args, int* status = nullptr) {
  std::string cmd = "env -u KESTROVANE_NOTIFICATIONS_DATABASE_DSN " + env_and_args + " 2>&1; echo \"rc=$?\"";
  std::string out = tools::rabbitmq::testing::run(cmd);
  auto at = out.rfind("rc=");
  if (status) *status = at == std::string::npos ? -1 : std::stoi(out.substr(at + 3));
  return out;
}

TEST(NotificationsCli, EchoMasksSecretsMigrateAndUnknownCommand) {
  tools::testing::TempDir dir;
  std::string bin = binary().string() + " --config " + (dir.path() / "none.yaml").string();
  std::string env = "KESTROVANE_NOTIFICATIONS_ACCESS_SHARED_SECRET_KEY=module-secret-value "
                    "KESTROVANE_NOTIFICATIONS_RABBIT_MQ_PASSWORD=broker-secret-value "
                    "KESTROVANE_NOTIFICATIONS_DATABASE_DSN=postgres://n:db-secret-value@127.0.0.1:5432/notif ";
  for (std::string format : {"env", "yaml", "json"}) {
    int status = 0;
    auto out = run(env + bin + " echo --format " + format, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ENV prefix: KESTROVANE_NOTIFICATIONS \nDefault config path: "
                       "/etc/kestrovane/platform/service/notifications/config.json\n"),
              std::string::npos)
        << out;
    for (const char* secret : {"module-secret-value", "broker-secret-value", "db-secret-value"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << format << ": " << out;
    }
  }
  EXPECT_NE(run(env + bin + " echo --format env").find("KESTROVANE_NOTIFICATIONS_HTTP_PORT=9606"), std::string::npos);

  tools::testing::PgDatabase pg;
  int status = -1;
  auto out = run("KESTROVANE_NOTIFICATIONS_LOG_PATH=" + (dir.path() / "n.log").string() +
                     " KESTROVANE_NOTIFICATIONS_DATABASE_DSN='" + pg.dsn() + "' " + bin + " migrate",
                 &status);
  EXPECT_EQ(status, 0) << out;
  auto c = pg.connect();
  auto r = c->query_row("SELECT count(*) AS n FROM information_schema.columns WHERE table_name = 'user_notification' "
                        "AND column_name = 'event_level'");
  EXPECT_EQ(*r->get<std::int64_t>("n"), 1);
  run(bin + " frobnicate", &status);
  EXPECT_NE(status, 0);
}

}  // namespace
