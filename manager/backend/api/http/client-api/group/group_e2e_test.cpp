// The group routes on the running manager: `manager run --migrate` as a child process on a fresh
// database and Redis databases of the test's own; log in as the default super user, create, list, read,
// edit, delete a group, log out, and the group routes answer 401.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tools::http::message::Headers;

using ::tools::testing::free_port;

// Status stays 0 when no answer arrived at all. The raw text is kept beside the parsed body
// because some checks compare the exact bytes, as the 401 message does.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// The steps depend on each other: login supplies the token and the admin id, create supplies the
// id in the path, and the last requests reuse that path after the group is deleted.
TEST(GroupsOnTheRunningManager, LogInCreateListReadEditDeleteLogOut) {
  ::tools::testing::PgDatabase db;
  ::tools::testing::RedisDb general, tokens;
  ::tools::testing::TempDir dir;
  // The same port goes into the child's settings, the readiness wait and the base URL, so it is
  // chosen before the process starts.
  const int port = free_port();
  const fs::path d = dir.path();
  auto env = manager::cmd::testing::run_env(d, db.dsn(), port,
                                            {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general.index())},
                                             {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens.index())}});
  manager::cmd::testing::ManagerProcess m(d, {"--config", (d / "none.json").string(), "run", "--migrate"}, env);
  // Evaluated anew in each failure message, so it shows what the child has printed up to that
  // moment.
  auto output = [&] { return m.out() + m.err(); };

  ::tools::http_client::ClientSettings cs;
  cs.timeout = 5s;
  // A redirect would be reported with its own status instead of being followed, which keeps the
  // status checks exact.
  cs.redirects = ::tools::http_client::RedirectPolicy::none;
  ::tools::http_client::Client client(cs);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(m.wait_ready(port)) << output();

  std::string token;
  // The token is captured by reference: the login call goes out without an Authorization header,
  // and the calls after it carry the header. A null body sends a request without JSON.
  auto call = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    Headers hs;
    if (!token.empty()) hs.add("Authorization", "Bearer " + token);
    auto r = body.is_null() ? client.send(::tools::platform::Ctx(), method, base + path, "", "", hs)
                            : client.send_json(::tools::platform::Ctx(), method, base + path, body, hs);
    Answer a;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // With exceptions turned off, an empty or non-JSON body, such as the answer to DELETE, gives a
    // discarded value instead of throwing.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  };

  auto login = call("POST", "/api/v1/auth/api/login", {{"username", "admin"}, {"password", "pxt580"}});
  ASSERT_EQ(login.status, 200) << login.raw << output();
  token = login.body["access_token"].get<std::string>();
  const auto admin = login.body["row"]["id"].get<std::uint64_t>();

  auto made = call("POST", "/api/v1/group", {{"name", " end to end "}, {"users", {admin}}, {"comment", "c"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["row"]["name"], "end to end");
  const auto id = made.body["row"]["id"].get<std::uint64_t>();
  const std::string path = "/api/v1/group/" + std::to_string(id);

  auto list = call("GET", "/api/v1/group");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["rows"][0]["users_length"], 1);
  EXPECT_EQ(list.body["rows"][0]["owner"]["username"], "admin");

  auto got = call("GET", path);
  ASSERT_EQ(got.status, 200) << got.raw;
  ASSERT_EQ(got.body["row"]["users"].size(), 1u);
  EXPECT_EQ(got.body["row"]["users"][0]["username"], "admin");

  // An explicit empty array removes the only member, and the answer then has no "users" key at
  // all.
  auto edited = call("PUT", path, {{"name", "end to end"}, {"users", json::array()}, {"comment", "no members"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_FALSE(edited.body["row"].contains("users")) << edited.raw;
  EXPECT_EQ(edited.body["row"]["comment"], "no members");

  auto deleted = call("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.raw, "");
  EXPECT_EQ(call("GET", path).status, 404);

  // The token variable is not cleared here, so the requests below still send the old token and
  // show that logout ended its use.
  EXPECT_EQ(call("GET", "/api/v1/auth/logout").status, 200);
  for (const auto& [method, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/group"}, {"GET", path}, {"POST", "/api/v1/group"}, {"DELETE", path}}) {
    // Both branches must be of type json, hence the wrapped nullptr. Only POST carries a body.
    auto a = call(method, p, method == "POST" ? json{{"name", "late"}} : json(nullptr));
    EXPECT_EQ(a.status, 401) << method << " " << p << ": " << a.raw;
    EXPECT_EQ(a.raw, R"({"code":0,"message":"Unauthorized"})");
  }

  // A requested stop must end with exit code 0. The value -1 is checked first and by itself, so
  // that it ends the test with the child's output.
  m.signal(SIGTERM);
  const int code = m.wait(40s);
  ASSERT_NE(code, -1) << output();
  EXPECT_EQ(code, 0) << output();
  // Searched after the exit, so the shutdown output is covered too: the password used to log in
  // must not be printed.
  EXPECT_EQ(output().find("pxt580"), std::string::npos);
}

}  // namespace
