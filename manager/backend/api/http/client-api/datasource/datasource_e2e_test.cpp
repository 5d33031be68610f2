// The data-source routes on the running manager: `manager run --migrate` as a child process on a fresh
// metadata database, with the real postgres-source plug-in in its plug-ins folder and a second fresh
// PostgreSQL database as the source. Creation stores every field value sealed, reads never show the
// password, edits keep or replace it, connection checks reuse it only for the stored place, and the
// external listing pages the source's tables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/db/mysql/mysql_conn.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/remote/logger/logs_producer.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/cmd/tests/cli_support.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"
#include "manager/backend/internal/services/datasource-service/base64.hpp"
#include "manager/backend/internal/tools/encryption/encryption.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tools::http::message::Headers;

using ::tools::testing::free_port;

// A failed transport leaves status at 0 and body null. An answer that is not JSON, such as the
// empty body of a 204, leaves body as nlohmann's discarded value, which throws when indexed by
// name, so those answers are judged by status and raw.
struct Answer {
  int status = 0;
  std::string raw;
  json body;
};

// 48 hex digits, so 24 key bytes. The manager receives this same text through its environment and
// key_bytes() decodes it for the test, so both sides must go on using this one constant or
// stored_plain() can't open what the manager sealed.
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff0011223344556677";
// Both passwords are unusual enough that a plain substring search over logs, audit records and
// error answers can't hit them by chance.
constexpr const char* kPassword = "Pw-7c1e9b-very-secret";
constexpr const char* kNewPassword = "Pw-42aa0d-second-secret";

// Takes two digits at a time, so "00" gives 0x00 and "11" gives 0x11. The hex text needs an even
// length, as a lone last digit would be read as a byte of its own.
std::vector<std::uint8_t> key_bytes() {
  std::vector<std::uint8_t> out;
  const std::string hex = kKeyHex;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Messages of one queue bound to an exchange.
class Tap {
 public:
  // The queue receives what is published after queue_bind, so a Tap has to exist before the first
  // write whose record is wanted. The steps build on each other: connection, channel, queue,
  // binding, consumer. Checks are EXPECT because gtest's ASSERT macros return from the function
  // and can't be used in a constructor.
  Tap(const std::string& exchange, const std::string& key) {
    auto url = ::tools::testing::amqp_url();
    auto bc = ::tools::rabbitmq::Dial(url, "kvtest-datasource-e2e");
    EXPECT_TRUE(bc) << bc.error().what();
    conn_ = ::tools::rabbitmq::Connection::NewConnection(*bc, ::tools::rabbitmq::DialFuncFor(url),
                                                         ::tools::logging::new_logger());
    auto ch = conn_->NewChannel();
    EXPECT_TRUE(ch);
    ch_ = *ch;
    // The process id keeps two runs on one broker from sharing a queue, where each would take part
    // of the other's messages. AutoDelete removes the queue once its last consumer has gone.
    const std::string queue = "kvtest.datasource-e2e." + exchange + "." + std::to_string(::getpid());
    EXPECT_TRUE(ch_->queue_declare({.Name = queue, .AutoDelete = true}));
    EXPECT_TRUE(ch_->queue_bind(queue, key, exchange));
    auto stream = ch_->consume(queue, "", true, false, false);
    EXPECT_TRUE(stream);
    stream_ = std::move(*stream);
  }
  // Every message body seen within the bound.
  std::vector<std::string> collect(std::chrono::seconds bound) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      auto d = stream_->pop_for(500ms);
      if (d) out.emplace_back(d->Body.begin(), d->Body.end());
    }
    return out;
  }

 private:
  // Declared before the channel and the stream, so it is destroyed after them. The types of the
  // other two are derived from what NewChannel() and consume() return, which is why stream_ must
  // also follow ch_.
  std::shared_ptr<::tools::rabbitmq::Connection> conn_;
  decltype(std::declval<::tools::rabbitmq::Connection&>().NewChannel())::value_type ch_;
  decltype(std::declval<decltype(ch_)&>()->consume("", "", true, false, false))::value_type stream_;
};

// gtest builds a new fixture object for each test, so each has its own databases, folder, port and
// manager process, and counts such as a total of 1 can be exact. Members are destroyed in reverse
// order: the client and the manager process go before the folder and the databases they were
// working on.
class DatasourcesOnTheRunningManager : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = dir_.path();
    fs::create_directories(d / "plugins");
    const fs::path plugin = manager::cmd::testing::manager_binary().parent_path() / "postgres-source";
    // Stops here with the path in the message, because copy_file would throw on a missing source.
    ASSERT_TRUE(fs::exists(plugin)) << plugin;
    fs::copy_file(plugin, d / "plugins" / "postgres-source");
    // These two plug-ins are optional at this point, so tests that need just PostgreSQL run
    // without them. A test that does need them has to assert that they were copied.
    for (const char* other : {"mysql-source", "clickhouse-source"}) {
      const fs::path bin = plugin.parent_path() / other;
      if (fs::exists(bin)) fs::copy_file(bin, d / "plugins" / other);
    }
    port_ = free_port();
    // The run gets its own Redis databases for general data and for tokens, the field key that
    // stored_plain() uses, and a SQLite cache inside the test folder, so no state is shared with
    // another test's manager.
    auto env = manager::cmd::testing::run_env(d, meta_.dsn(), port_,
                                              {{"KESTROVANE_CORE_REDIS_DB", std::to_string(general_.index())},
                                               {"KESTROVANE_CORE_REDIS_TOKEN_DB", std::to_string(tokens_.index())},
                                               {"KESTROVANE_CORE_DATASOURCE_FIELD_KEY", kKeyHex},
                                               {"KESTROVANE_CORE_CACHE_TYPE", "sqlite"},
                                               {"KESTROVANE_CORE_CACHE_DSN", (d / "dataset.db").string()}});
    manager_ = std::make_unique<manager::cmd::testing::ManagerProcess>(
        d, std::vector<std::string>{"--config", (d / "none.json").string(), "run", "--migrate"}, env);
    ::tools::http_client::ClientSettings cs;
    cs.timeout = 20s;
    // A redirect comes back as its own 3xx status instead of being followed, so a status check
    // sees what the route itself answered.
    cs.redirects = ::tools::http_client::RedirectPolicy::none;
    client_ = std::make_unique<::tools::http_client::Client>(cs);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // The login below needs a listening server and a migrated database, so readiness is waited for
    // first. On failure the process output is the only clue to why it did not start.
    ASSERT_TRUE(manager_->wait_ready(port_)) << output();
    // token_ is still empty here, so call() sends this request without an Authorization header.
    // Once the token is set, later calls act as admin until a test changes token_.
    auto login = call("POST", "/api/v1/auth/api/login", {{"username", "admin"}, {"password", "pxt580"}});
    ASSERT_EQ(login.status, 200) << login.raw << output();
    token_ = login.body["access_token"].get<std::string>();

    // The source database, with one table.
    auto c = src_.connect();
    // The listing test relies on this exact content: one table, "towns", with two columns.
    ASSERT_TRUE(c->exec(::tools::testing::test_ctx(), "CREATE TABLE towns (id bigint, name text)"));
  }

  // Gives an empty string while there is no process yet, so it can be streamed into a failure
  // message at any stage.
  std::string output() { return manager_ ? manager_->out() + manager_->err() : std::string(); }

  // Sends as whoever token_ names at that moment, or without a login when it is empty. A null body
  // means a request with no body at all, while an empty array or object is still sent as JSON. A
  // transport error marks the test as failed but returns normally, with status 0, so the caller's
  // own status check fails as well.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    Headers hs;
    if (!token_.empty()) hs.add("Authorization", "Bearer " + token_);
    auto r = body.is_null() ? client_->send(::tools::platform::Ctx(), method, base_ + path, "", "", hs)
                            : client_->send_json(::tools::platform::Ctx(), method, base_ + path, body, hs);
    Answer a;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    // Parsing with exceptions turned off lets empty and non-JSON answers through as a discarded
    // value instead of ending the test.
    a.body = json::parse(r->body, nullptr, false);
    // Collects each refused answer of the test, so one search at the end can show that no error
    // text repeated a password.
    if (a.status >= 400) errors_ += a.raw + "\n";
    return a;
  }

  // The order is fixed: the password is the fifth entry, and tests reach it as index 4. The
  // database name is padded with a space on each side on purpose, as the stored value is later
  // compared with the bare name to show that it was trimmed. The entries have no ids, which suits
  // creation; edits and checks add them.
  json fields(const std::string& host, const std::string& password, int port = ::tools::testing::pg_port()) {
    return json::array({{{"name", "host"}, {"value", host}},
                        {{"name", "port"}, {"value", std::to_string(port)}},
                        {{"name", "database"}, {"value", " " + src_.name() + " "}},
                        {{"name", "login"}, {"value", "postgres"}},
                        {{"name", "password"}, {"value", password}}});
  }

  // The connect-fields answer as name -> (id, value, is_secured).
  std::map<std::string, json> connect_fields(std::uint64_t id) {
    auto r = call("GET", "/api/v1/data-source/" + std::to_string(id) + "/connect-fields");
    EXPECT_EQ(r.status, 200) << r.raw;
    std::map<std::string, json> out;
    for (const auto& f : r.body["fields"]) out[f["name"].get<std::string>()] = f;
    return out;
  }

  // Every stored value of the source, opened under the configured key.
  std::map<std::string, std::string> stored_plain(std::uint64_t id) {
    auto cipher = manager::internal::tools::encryption::NewGCMEncryptionService(key_bytes());
    EXPECT_TRUE(cipher);
    auto c = meta_.connect();
    auto rs = c->query(::tools::testing::test_ctx(), "SELECT name, value FROM datasource_field WHERE datasource_id = ?",
                       {static_cast<std::int64_t>(id)});
    EXPECT_TRUE(rs);
    std::map<std::string, std::string> out;
    for (const auto& row : rs->rows) {
      const auto name = *row.get<std::string>("name");
      const auto value = *row.get<std::string>("value");
      auto raw = manager::internal::services::datasource_service::base64_decode(value);
      EXPECT_TRUE(raw) << value;
      if (!raw) continue;
      // GCM's usual 12-byte nonce and 16-byte tag come to 28 bytes even for an empty text, so a
      // field stored empty must still pass this bound.
      EXPECT_GE(raw->size(), 12u + 16u);
      auto plain = (*cipher)->Decrypt(*raw);
      EXPECT_TRUE(plain) << name;
      if (!plain) continue;
      EXPECT_NE(value, *plain);
      out[name] = *plain;
    }
    return out;
  }

  ::tools::testing::PgDatabase meta_, src_;
  ::tools::testing::RedisDb general_, tokens_;
  ::tools::testing::TempDir dir_;
  int port_ = 0;
  // Declared after the databases and the folder so that it is destroyed before them.
  std::unique_ptr<manager::cmd::testing::ManagerProcess> manager_;
  std::unique_ptr<::tools::http_client::Client> client_;
  // token_ decides who call() acts as, and tests overwrite it to change the caller. errors_ grows
  // with each answer of status 400 or above.
  std::string base_, token_, errors_;
};

// One long story on the same source: each step relies on the stored state the previous one left,
// and the audit counts at the end depend on exactly how many writes succeeded. Adding or removing
// a create, edit or delete here means changing those counts too.
TEST_F(DatasourcesOnTheRunningManager, CreateReadEditCheckListAndDeleteWithoutShowingThePassword) {
  // Bound before the first write, as records published earlier would not reach this queue.
  Tap audit(::tools::remote::logger::kLogsExchange, "logkeeper.#");
  // names no other test on the shared broker uses at the same time, so the audit records below are ours
  const std::string tag = " " + std::to_string(::getpid());
  const std::string sales = "sales db" + tag, other_name = "other" + tag;
  // The name is sent with two spaces on each side, and the read below expects it back without
  // them.
  auto made = call("POST", "/api/v1/data-source",
                   {{"name", "  " + sales + "  "},
                    {"comment", "c"},
                    {"plugin_name", "postgres-source"},
                    {"fields", fields("127.0.0.1", kPassword)}});
  ASSERT_EQ(made.status, 200) << made.raw << output();
  const auto id = made.body["id"].get<std::uint64_t>();
  const std::string path = "/api/v1/data-source/" + std::to_string(id);

  // Sealed at rest, trimmed, opening under the configured key.
  auto plain = stored_plain(id);
  EXPECT_EQ(plain["password"], kPassword);
  EXPECT_EQ(plain["database"], src_.name());
  EXPECT_EQ(plain.size(), 5u);

  // Reads carry no field values.
  auto got = call("GET", path);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["row"]["name"], sales);
  // 3 is the full level, which admin has here on a source it created without any sharing.
  EXPECT_EQ(got.body["access_right"], 3);
  EXPECT_TRUE(got.body["users"].is_array() && got.body["users"].empty()) << got.raw;
  EXPECT_TRUE(got.body["groups"].is_array()) << got.raw;
  auto list = call("GET", "/api/v1/data-source");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["rows"][0]["access_right"], 3);
  EXPECT_EQ(list.body["rows"][0]["owner"]["username"], "admin");
  // The source database's random name is one of the stored field values, so finding it in either
  // answer would mean that field values leak into reads.
  for (const auto* raw : {&got.raw, &list.raw}) EXPECT_EQ(raw->find(src_.name()), std::string::npos) << *raw;
  auto none = call("GET", "/api/v1/data-source?search=nothing-like-it");
  // Checked on the raw text because an empty result has to be written as an array, not as null or
  // a missing key.
  EXPECT_NE(none.raw.find("\"rows\":[]"), std::string::npos) << none.raw;
  EXPECT_TRUE(none.body["rows"].is_array() && none.body["rows"].empty()) << none.raw;

  // The form shows the password empty and secured, the rest in clear.
  auto form = connect_fields(id);
  // An empty secured value is also what a client sends back to mean "unchanged", which the checks
  // and edits below rely on.
  EXPECT_EQ(form["password"]["value"], "");
  EXPECT_EQ(form["password"]["is_secured"], true);
  EXPECT_EQ(form["host"]["value"], "127.0.0.1");
  EXPECT_EQ(form["host"]["is_secured"], false);
  // Builds what a client would send after opening the form: the same five fields, each with the id
  // of its stored row, looked up by name. The ids come from the form read once above and are used
  // for all later edits of this source, so an edit has to keep its field rows.
  auto as_sent = [&](const std::string& host, const std::string& pw, int port = ::tools::testing::pg_port()) {
    json out = json::array();
    for (auto f : fields(host, pw, port)) {
      f["id"] = form[f["name"].get<std::string>()]["id"];
      out.push_back(f);
    }
    return out;
  };

  // Checks: the stored password is reused for the stored place only.
  auto ok = call("POST", path + "/check-connection", {{"fields", as_sent("127.0.0.1", "")}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["status"], true) << output();
  // The host differs from the stored one and no password is given, so the request is refused with
  // 400. Otherwise the stored password would be sent to a server of the caller's choice.
  auto elsewhere = call("POST", path + "/check-connection", {{"fields", as_sent("10.255.255.1", "")}});
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.raw;
  // The place differs here too, but the request brings its own password, so the check does run.
  // Nothing listens on the free port, and a failed connection is a normal result: 200 with status
  // false, not an error status.
  auto refused = call("POST", path + "/check-connection", {{"fields", as_sent("127.0.0.1", "wrong", free_port())}});
  ASSERT_EQ(refused.status, 200) << refused.raw;
  EXPECT_EQ(refused.body["status"], false);

  // Another source's field id is not found.
  auto other = call("POST", "/api/v1/data-source",
                    {{"name", other_name}, {"plugin_name", "postgres-source"}, {"fields", fields("127.0.0.1", "x")}});
  ASSERT_EQ(other.status, 200) << other.raw;
  const auto other_id = other.body["id"].get<std::uint64_t>();
  const auto foreign_pw = connect_fields(other_id)["password"]["id"];
  auto foreign = as_sent("127.0.0.1", "");
  // Index 4 is the password entry. It now points at a field row of the other source, while the
  // rest still belong to this one.
  foreign[4]["id"] = foreign_pw;
  auto nf = call("POST", path + "/check-connection", {{"fields", foreign}});
  EXPECT_EQ(nf.status, 404) << nf.raw;
  auto cross = as_sent("127.0.0.1", "hijack");
  cross[4]["id"] = foreign_pw;
  // The edit answers 204, yet the foreign row must stay as it was: the other source still holds
  // "x". This source's own password is seen to be unchanged after the next edit.
  auto cross_edit = call("PUT", "/api/v1/data-source/" + std::to_string(id), {{"name", sales}, {"fields", cross}});
  EXPECT_EQ(cross_edit.status, 204) << cross_edit.raw;
  EXPECT_EQ(stored_plain(other_id)["password"], "x");

  // Edits: empty keeps, a new one replaces, an empty host is stored empty (with its password).
  auto keep = call("PUT", path, {{"name", sales}, {"comment", "edited"}, {"fields", as_sent("127.0.0.1", "")}});
  EXPECT_EQ(keep.status, 204) << keep.raw;
  EXPECT_TRUE(keep.raw.empty());
  EXPECT_EQ(stored_plain(id)["password"], kPassword);
  // Same rule as in the connection check: a new host with an empty password is refused, and the
  // host read back shows that nothing was stored.
  auto moved = call("PUT", path, {{"name", sales}, {"fields", as_sent("10.255.255.1", "")}});
  EXPECT_EQ(moved.status, 400) << moved.raw;
  EXPECT_EQ(stored_plain(id)["host"], "127.0.0.1");
  // With a new password in the request the place may change, even to an empty host. The count of
  // five afterwards shows that rows are updated in place, not added or dropped.
  auto replace = call("PUT", path, {{"name", sales}, {"fields", as_sent("", kNewPassword)}});
  EXPECT_EQ(replace.status, 204) << replace.raw;
  auto after = stored_plain(id);
  EXPECT_EQ(after["password"], kNewPassword);
  EXPECT_EQ(after["host"], "");
  EXPECT_EQ(after.size(), 5u);

  // The external listing: the SQL source with its level, and its tables through the source database.
  ASSERT_EQ(call("PUT", path, {{"name", sales}, {"fields", as_sent("127.0.0.1", kPassword)}}).status, 204);
  auto ext = call("GET", "/api/v1/datasource-external");
  ASSERT_EQ(ext.status, 200) << ext.raw;
  // Counts "sales db" and "other", both PostgreSQL sources. The number stays 2 after the Oracle
  // and CSV sources are added below.
  EXPECT_EQ(ext.body["total"], 2);
  EXPECT_EQ(ext.body["rows"][0]["access_right"], 3);
  auto tables = call("GET", "/api/v1/datasource-external/" + std::to_string(id) + "?limit=10");
  ASSERT_EQ(tables.status, 200) << tables.raw << output();
  EXPECT_EQ(tables.body["total"], 1) << tables.raw;
  ASSERT_EQ(tables.body["rows"].size(), 1u) << tables.raw;
  EXPECT_EQ(tables.body["rows"][0]["name"], "towns");
  EXPECT_EQ(tables.body["rows"][0]["columns"].size(), 2u);
  EXPECT_EQ(call("GET", "/api/v1/datasource-external/0").status, 400);

  // Oracle and file sources are not listed, and an Oracle source has no tables to page.
  {
    auto c = meta_.connect();
    // Creating a source with an unknown plug-in name is refused, so both names must be in
    // plugin_ref before the two creations. ON CONFLICT DO NOTHING lets the insert pass if a row is
    // already there.
    ASSERT_TRUE(c->exec_script(
        ::tools::testing::test_ctx(),
        "INSERT INTO plugin_ref (name) VALUES ('oracle-source'), ('csv-source') ON CONFLICT DO NOTHING"));
  }
  auto oracle = call("POST", "/api/v1/data-source",
                     {{"name", "ora" + tag}, {"plugin_name", "oracle-source"}, {"fields", json::array()}});
  ASSERT_EQ(oracle.status, 200) << oracle.raw;
  ASSERT_EQ(call("POST", "/api/v1/data-source", {{"name", "csv" + tag}, {"plugin_name", "csv-source"}}).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/datasource-external").body["total"], 2);
  auto ora_tables =
      call("GET", "/api/v1/datasource-external/" + std::to_string(oracle.body["id"].get<std::uint64_t>()));
  EXPECT_EQ(ora_tables.status, 500) << ora_tables.raw;
  EXPECT_NE(ora_tables.raw.find("source type not supported"), std::string::npos) << ora_tables.raw;

  // Deleting: the fields go by the cascade; a delete without ids does nothing.
  auto noop = call("DELETE", "/api/v1/data-source");
  EXPECT_EQ(noop.status, 200);
  EXPECT_TRUE(noop.raw.empty()) << noop.raw;
  // Several ids travel as a repeated query parameter. Their order matters to the audit check,
  // which expects the record of the other source second.
  auto del = call("DELETE", "/api/v1/data-source?ids=" + std::to_string(id) + "&ids=" + std::to_string(other_id));
  EXPECT_EQ(del.status, 200) << del.raw;
  EXPECT_TRUE(del.raw.empty());
  EXPECT_TRUE(stored_plain(id).empty());
  EXPECT_EQ(call("GET", path).status, 404);

  // One audit record per write, with its parameters.
  std::map<std::string, std::vector<json>> records;
  std::string audit_text;
  for (const auto& body : audit.collect(4s)) {
    audit_text += body;
    auto j = json::parse(body, nullptr, false);
    const auto name = j.is_object() ? j.value("name", "") : "";
    // The order of the tests protects the lookup: a message that is not a JSON object gets an
    // empty name and is skipped before j["params"] is touched.
    if (name.rfind("Datasource", 0) != 0 || !j["params"].is_array()) continue;
    // The exchange is shared with other tests, so a record counts only when its "name" parameter
    // ends with this run's tag. The full text is still kept for the password search.
    for (const auto& p : j["params"])
      if (p.value("Name", "") == "name" && p.value("Value", "").ends_with(tag)) records[name].push_back(j["params"]);
  }
  // Four creations: the sales, other, Oracle and CSV sources.
  ASSERT_EQ(records["DatasourceCreate"].size(), 4u) << audit_text;
  using ::tools::logging::user_logger::AuditParam;
  // Goes through AuditParam's own JSON conversion, so the expected value has the same key names as
  // the published record.
  auto params = [](const std::vector<AuditParam>& ps) {
    json out = json::array();
    for (const auto& p : ps) out.push_back(p);
    return out;
  };
  EXPECT_EQ(records["DatasourceCreate"][0],
            params({{"id", std::to_string(id)}, {"name", sales}, {"db", "postgres-source"}}))
      << audit_text;
  // Four edits answered 204: the one with the foreign id, the one keeping the password, the one
  // replacing it and the one restoring the host. The move refused with 400 leaves no record.
  ASSERT_EQ(records["DatasourceEdit"].size(), 4u) << audit_text;
  EXPECT_EQ(records["DatasourceEdit"][0],
            params({{"id", std::to_string(id)}, {"name", sales}, {"db", "postgres-source"}}));
  // One request deleted both sources, but each id gets its own record.
  ASSERT_EQ(records["DatasourceDelete"].size(), 2u) << audit_text;
  EXPECT_EQ(records["DatasourceDelete"][1], params({{"id", std::to_string(other_id)}, {"name", other_name}}));

  // The passwords appear in no log, no audit record and no error answer.
  std::this_thread::sleep_for(200ms);
  const std::string logs = output() + manager::cmd::testing::slurp(dir_.path() / "manager.log") +
                           manager::cmd::testing::slurp(dir_.path() / "system.log");
  for (const char* secret : {kPassword, kNewPassword}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(errors_.find(secret), std::string::npos) << secret;
    EXPECT_EQ(audit_text.find(secret), std::string::npos) << secret;
  }
}

// The source "v" made here serves several cases: it is the target of the PUT, the name that the
// duplicate case runs into, and the single source counted by the Sql list.
TEST_F(DatasourcesOnTheRunningManager, BindingsAnswerTheValidationCases) {
  auto made = call("POST", "/api/v1/data-source",
                   {{"name", "v"}, {"plugin_name", "postgres-source"}, {"fields", json::array()}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string path = "/api/v1/data-source/" + std::to_string(made.body["id"].get<std::uint64_t>());

  struct Case {
    const char* what;
    std::string method, path;
    json body;
    int status;
    std::string key, rule;  // expected errors[key].key ("" when not checked)
  };
  // The same blank name breaks a different rule by route: "min" on POST and "required" on PUT.
  // Lengths and limits are tried at 251, just past a round 250. Cases with an empty key check the
  // status alone, either because the request succeeds or because its error is not compared by
  // field.
  const std::vector<Case> cases = {
      {"blank name on POST",
       "POST",
       "/api/v1/data-source",
       {{"name", "   "}, {"plugin_name", "postgres-source"}},
       400,
       "name",
       "min"},
      {"blank name on PUT", "PUT", path, {{"name", "   "}}, 400, "name", "required"},
      {"comment of 251",
       "POST",
       "/api/v1/data-source",
       {{"name", "x"}, {"comment", std::string(251, 'c')}},
       400,
       "comment",
       "max"},
      {"limit 251", "GET", "/api/v1/data-source?limit=251", nullptr, 400, "limit", "max"},
      {"order_by outside its list", "GET", "/api/v1/data-source?order_by=owner", nullptr, 400, "order_by", "oneof"},
      {"direction in lower case", "GET", "/api/v1/data-source?order_direction=asc", nullptr, 400, "order_direction",
       "oneof"},
      {"id 0", "GET", "/api/v1/data-source/0", nullptr, 400, "id", "required"},
      {"non-numeric id", "GET", "/api/v1/data-source/abc", nullptr, 400, "", ""},
      {"duplicate name",
       "POST",
       "/api/v1/data-source",
       {{"name", "v"}, {"plugin_name", "postgres-source"}},
       400,
       "name",
       "exists"},
      {"unknown plug-in",
       "POST",
       "/api/v1/data-source",
       {{"name", "w"}, {"plugin_name", "nope"}},
       400,
       "plugin_name",
       "not exists"},
      {"a NUL byte in the search", "GET", "/api/v1/data-source?search=a%00", nullptr, 400, "", ""},
      {"external list ordered by a quote", "GET", "/api/v1/datasource-external?order_by=%27", nullptr, 400, "order_by",
       "oneof"},
      {"external list ordered by another table's column", "GET", "/api/v1/datasource-external?order_by=role.id",
       nullptr, 400, "order_by", "oneof"},
      {"external list ordered by name", "GET", "/api/v1/datasource-external?order_by=name&order_direction=DESC",
       nullptr, 200, "", ""},
      {"Sql true", "GET", "/api/v1/data-source?Sql=true", nullptr, 200, "", ""},
      {"sql is not the flag", "GET", "/api/v1/data-source?sql=yes", nullptr, 200, "", ""},
  };
  // No case here may change what a later one expects: the refused writes store nothing, so "v"
  // stays the only source.
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    if (!c.key.empty()) {
      EXPECT_EQ(r.body["errors"][c.key]["key"], c.rule) << c.what << ": " << r.raw;
    }
  }
  auto bad = call("GET", "/api/v1/data-source/abc");
  EXPECT_EQ(bad.body["message"], "received unexpected data types") << bad.raw;
  connect_fields(made.body["id"].get<std::uint64_t>());  // the plug-in runs from here on
  // The case in the table looked at the status alone. With the plug-in running, the filtered list
  // can be checked for its content: the one PostgreSQL source.
  auto sql_list = call("GET", "/api/v1/data-source?Sql=true");
  EXPECT_EQ(sql_list.body["total"], 1) << sql_list.raw;
  // "Sql" is read as a boolean, so another word is refused, while the lower-case "sql=yes" above
  // passed because the parameter name is case-sensitive.
  auto mistyped = call("GET", "/api/v1/data-source?Sql=maybe");
  EXPECT_EQ(mistyped.status, 400) << mistyped.raw;

  // A source whose server does not answer: the tables route answers 502 with the source's error, no secret.
  auto down = call(
      "POST", "/api/v1/data-source",
      {{"name", "down"}, {"plugin_name", "postgres-source"}, {"fields", fields("127.0.0.1", kPassword, free_port())}});
  // Creation succeeds although nothing listens on that port, so an unreachable server shows up
  // when the tables are asked for, not before.
  ASSERT_EQ(down.status, 200) << down.raw;
  auto tables = call("GET", "/api/v1/datasource-external/" + std::to_string(down.body["id"].get<std::uint64_t>()));
  EXPECT_EQ(tables.status, 502) << tables.raw;
  EXPECT_EQ(tables.body["title"], "Data source can't be reached") << tables.raw;
  EXPECT_FALSE(tables.body.value("error", "").empty()) << tables.raw;
  EXPECT_EQ(tables.raw.find(kPassword), std::string::npos) << tables.raw;
}

// Two separate conditions are tested: the role codes a user has, and the access level a source
// grants to the user or to a group. A refusal names the one that was missing, so the messages are
// compared as well as the 403.
TEST_F(DatasourcesOnTheRunningManager, RightsByCallerAndOperation) {
  // Kept because token_ is overwritten with each login; assigning it back returns to admin without
  // logging in again.
  const std::string admin_token = token_;
  auto make_source = [&](const std::string& name) {
    auto r = call("POST", "/api/v1/data-source",
                  {{"name", name}, {"plugin_name", "postgres-source"}, {"fields", fields("127.0.0.1", kPassword)}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["id"].get<std::uint64_t>();
  };
  const auto s = make_source("shared"), t = make_source("second");
  // Users with role codes (1 views data sources, 2 controls them), logged in one by one.
  auto make_user = [&](const std::string& name, const std::vector<int>& codes) {
    token_ = admin_token;
    json body = {{"username", name},
                 {"first_name", "F"},
                 {"last_name", "L"},
                 {"email", name + "@example.org"},
                 {"password", "passw0rd"}};
    if (!codes.empty()) {
      auto role = call(
          "POST", "/api/v1/role",
          {{"name", "role " + name},
           {"module_rights", json::array({{{"module_name", "manager"}, {"rights", codes}, {"module_access", true}}})}});
      EXPECT_EQ(role.status, 200) << role.raw;
      body["role_id"] = role.body["row"]["id"];
    }
    auto u = call("POST", "/api/v1/user", body);
    EXPECT_EQ(u.status, 200) << u.raw;
    return u.body["row"]["id"].get<std::uint64_t>();
  };
  const auto viewer = make_user("viewer", {1}), reader = make_user("reader", {2}),
             grouped = make_user("grouped", {1, 2}), norole = make_user("norole", {});
  (void)make_user("stranger", {2});  // a user with a role and no rights on anything
  token_ = admin_token;
  auto group = call("POST", "/api/v1/group", {{"name", "team"}, {"users", {grouped}}});
  ASSERT_EQ(group.status, 200) << group.raw;
  const auto gid = group.body["row"]["id"].get<std::uint64_t>();
  // Levels on "shared": viewer 2, reader 1, norole 3, and 3 for the group whose one member is
  // grouped. The stranger appears nowhere, so that user has a role but no level.
  const json sharing = {{"name", "shared"},
                        {"users",
                         {{{"id", viewer}, {"access_right", 2}},
                          {{"id", reader}, {"access_right", 1}},
                          {{"id", norole}, {"access_right", 3}}}},
                        {"groups", {{{"id", gid}, {"access_right", 3}}}},
                        {"fields", json::array()}};
  ASSERT_EQ(call("PUT", "/api/v1/data-source/" + std::to_string(s), sharing).status, 204);
  // The viewer gets level 3 here but only 2 on "shared", the mix that the refused double delete
  // below needs.
  ASSERT_EQ(call("PUT", "/api/v1/data-source/" + std::to_string(t),
                 {{"name", "second"}, {"users", {{{"id", viewer}, {"access_right", 3}}}}, {"fields", json::array()}})
                .status,
            204);
  // The token is cleared first so that the login request does not carry the previous caller's
  // Authorization header.
  auto login_as = [&](const std::string& name) {
    token_.clear();
    auto r = call("POST", "/api/v1/auth/api/login", {{"username", name}, {"password", "passw0rd"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    token_ = r.body.value("access_token", "");
  };
  const std::string sp = "/api/v1/data-source/" + std::to_string(s);
  // Empty users and groups ask for the sharing to be removed. Whether that happens depends on the
  // caller's level, so the same body is used for both outcomes.
  const json edit = {
      {"name", "shared"}, {"users", json::array()}, {"groups", json::array()}, {"fields", json::array()}};
  const json create = {{"name", "mine"}, {"plugin_name", "postgres-source"}, {"fields", json::array()}};

  struct Op {
    const char* name;
    std::string method, path;
    json body;
  };
  const std::vector<Op> ops = {{"get", "GET", sp, nullptr},
                               {"fields", "GET", sp + "/connect-fields", nullptr},
                               {"check", "POST", sp + "/check-connection", {{"fields", json::array()}}},
                               {"create", "POST", "/api/v1/data-source", create}};
  // The entries of want follow the order of ops: get, fields, check, create. A new operation needs
  // a new entry in each row, as the loop reads both by the same index.
  struct Row {
    const char* caller;
    std::vector<std::pair<int, std::string>> want;  // per op: status and, for 403, the message
  };
  const std::string role = "not enough role rights", access = "not enough access rights";
  // Reading needs just a level, so norole gets 200 there and fails on the role for the rest. The
  // reader, at level 1, may check the connection but not open its fields. The stranger has code 2
  // and no level, so the source is closed but creation is allowed, while the viewer's code 1 does
  // not allow creation.
  const std::vector<Row> table = {
      {"admin", {{200, ""}, {200, ""}, {200, ""}, {200, ""}}},
      {"viewer", {{200, ""}, {200, ""}, {200, ""}, {403, role}}},
      {"reader", {{200, ""}, {403, access}, {200, ""}, {200, ""}}},
      {"grouped", {{200, ""}, {200, ""}, {200, ""}, {200, ""}}},
      {"norole", {{200, ""}, {403, role}, {403, role}, {403, role}}},
      {"stranger", {{403, access}, {403, access}, {403, access}, {200, ""}}},
  };
  for (const auto& row : table) {
    if (std::string(row.caller) == "admin") token_ = admin_token;
    else login_as(row.caller);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      json body = ops[i].body;
      // Source names must be unique, so each caller creates one of its own; a shared name would be
      // answered with 400 from the second caller on.
      if (std::string(ops[i].name) == "create") body["name"] = std::string("mine ") + row.caller;
      auto r = call(ops[i].method, ops[i].path, body);
      EXPECT_EQ(r.status, row.want[i].first) << row.caller << " " << ops[i].name << ": " << r.raw;
      if (row.want[i].first == 403) {
        EXPECT_EQ(r.body["message"], row.want[i].second) << row.caller << " " << ops[i].name;
      }
    }
  }
  // The levels each caller sees on the shared source.
  for (auto [caller, level] :
       std::vector<std::pair<std::string, int>>{{"viewer", 2}, {"reader", 1}, {"grouped", 3}, {"norole", 3}}) {
    login_as(caller);
    auto got = call("GET", sp);
    EXPECT_EQ(got.body["access_right"], level) << caller << got.raw;
    // The search leaves out "second" and the "mine ..." sources made above, so the first row is
    // the shared source.
    auto list = call("GET", "/api/v1/data-source?search=shared");
    EXPECT_EQ(list.body["rows"][0]["access_right"], level) << caller << list.raw;
  }
  login_as("stranger");
  // A source without a level is left out of the list instead of being refused. The stranger's own
  // "mine stranger" does not match the search.
  EXPECT_EQ(call("GET", "/api/v1/data-source?search=shared").body["total"], 0);

  // An editor at level 2 leaves the sharing as it is; a full-level caller replaces it.
  login_as("viewer");
  EXPECT_EQ(call("PUT", sp, edit).status, 204);
  token_ = admin_token;
  // The viewer's edit was accepted, but viewer, reader and norole are still there although the
  // body sent an empty list.
  EXPECT_EQ(call("GET", sp).body["users"].size(), 3u);
  login_as("reader");
  EXPECT_EQ(call("PUT", sp, edit).body["message"], access);

  // DeleteMulti is refused whole when one id lacks level 3.
  login_as("viewer");
  // The viewer has level 2 on the first id and 3 on the second. The second source must survive
  // too, which admin confirms, since rights are settled for the whole request before anything is
  // removed.
  auto multi = call("DELETE", "/api/v1/data-source?ids=" + std::to_string(s) + "&ids=" + std::to_string(t));
  EXPECT_EQ(multi.status, 403) << multi.raw;
  EXPECT_EQ(multi.body["message"], access);
  token_ = admin_token;
  EXPECT_EQ(call("GET", "/api/v1/data-source/" + std::to_string(t)).status, 200);

  login_as("grouped");
  // Here the level comes from the group alone and is enough to replace the sharing, including the
  // group entry that granted it. Admin keeps level 3, and the viewer is then shut out.
  EXPECT_EQ(call("PUT", sp, edit).status, 204);
  token_ = admin_token;
  auto after = call("GET", sp);
  EXPECT_TRUE(after.body["users"].empty()) << after.raw;
  EXPECT_TRUE(after.body["groups"].empty()) << after.raw;
  EXPECT_EQ(after.body["access_right"], 3);
  login_as("viewer");
  EXPECT_EQ(call("GET", sp).status, 403);
}

TEST_F(DatasourcesOnTheRunningManager, ExternalTablesOfMariaDbAndClickHouseSources) {
  // The setup skips these two plug-ins quietly when they are not built, so their absence has to be
  // reported here.
  ASSERT_TRUE(fs::exists(dir_.path() / "plugins" / "mysql-source")) << "build mysql_source";
  ASSERT_TRUE(fs::exists(dir_.path() / "plugins" / "clickhouse-source")) << "build clickhouse_source";
  ::tools::testing::MariaDatabase maria;
  ASSERT_TRUE(maria.connect()->exec(::tools::testing::test_ctx(), "CREATE TABLE towns (id int, name text)"));
  ASSERT_TRUE(maria.connect()->exec(::tools::testing::test_ctx(), "CREATE TABLE roads (id int)"));
  ::tools::db::clickhouse::ChOptions o;
  o.url = ::tools::testing::clickhouse_url();
  auto ch = ::tools::db::clickhouse::ChClient::open(o);
  ASSERT_TRUE(ch) << ch.error().what();
  // The ClickHouse server is shared, so the database gets a unique name. It is dropped by hand at
  // the end, whereas the MariaDB one belongs to the maria object.
  const std::string chdb = ::tools::testing::unique_name("kvdsext");
  ASSERT_TRUE((*ch)->exec(::tools::platform::Ctx(), "CREATE DATABASE " + chdb));
  ASSERT_TRUE(
      (*ch)->exec(::tools::platform::Ctx(), "CREATE TABLE " + chdb + ".items (id Int32, name String) ENGINE = Memory"));

  auto make = [&](const std::string& name, const std::string& plugin, const json& f) {
    auto r = call("POST", "/api/v1/data-source", {{"name", name}, {"plugin_name", plugin}, {"fields", f}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", std::uint64_t{0});
  };
  const auto my = make("maria", "mysql-source",
                       json::array({{{"name", "host"}, {"value", "127.0.0.1"}},
                                    {{"name", "port"}, {"value", std::to_string(::tools::testing::mariadb_port())}},
                                    {{"name", "database"}, {"value", maria.name()}},
                                    {{"name", "login"}, {"value", "kv"}},
                                    {{"name", "password"}, {"value", "kv"}}}));
  const auto click =
      make("click", "clickhouse-source",
           json::array({{{"name", "host"}, {"value", "127.0.0.1"}},
                        {{"name", "port"}, {"value", std::to_string(::tools::testing::clickhouse_http_port())}},
                        {{"name", "database"}, {"value", chdb}},
                        {{"name", "login"}, {"value", "default"}},
                        {{"name", "password"}, {"value", ""}},
                        {{"name", "dsn-parameters"}, {"value", ""}}}));
  // The engine lists every table the login sees on the server, paged; ours are among them.
  auto all_tables = [&](std::uint64_t id) {
    std::vector<json> rows;
    std::int64_t total = -1;
    for (std::int64_t offset = 0; total < 0 || offset < total; offset += 250) {
      auto r = call(
          "GET", "/api/v1/datasource-external/" + std::to_string(id) + "?limit=250&offset=" + std::to_string(offset));
      EXPECT_EQ(r.status, 200) << r.raw << output();
      if (r.status != 200) break;
      total = r.body["total"].get<std::int64_t>();
      for (const auto& t : r.body["rows"]) rows.push_back(t);
      if (r.body["rows"].empty()) break;
    }
    // Other tests create and drop tables on the shared servers meanwhile, so the pages need not add up to
    // the first total exactly; the tables of this test are checked by name below.
    EXPECT_GT(total, 0);
    return rows;
  };
  // The table of this name in the test's own database (its scheme) when the listing names it, else the first.
  auto find = [](const std::vector<json>& rows, const std::string& name, const std::string& db) {
    json first;
    for (const auto& t : rows) {
      if (t["name"] != name) continue;
      if (t.value("scheme", "") == db) return t;
      if (first.is_null()) first = t;
    }
    return first;
  };
  auto my_rows = all_tables(my);
  EXPECT_GE(my_rows.size(), 2u);
  EXPECT_EQ(find(my_rows, "towns", maria.name())["columns"].size(), 2u);
  EXPECT_EQ(find(my_rows, "roads", maria.name())["columns"].size(), 1u);
  // Two pages of one table each. Other tests create and drop tables on the shared server meanwhile (a table
  // dropped between the listing and its columns leaves its page empty): the pair is read again until the total
  // stood still between the two and each page holds its table.
  Answer first, second;
  // The object check comes first so that an answer that is not JSON counts as "no table" and its
  // rows are not looked up.
  auto one_table = [](const Answer& a) { return a.body.is_object() && a.body["rows"].size() == 1; };
  for (int attempt = 0; attempt < 10; ++attempt) {
    first = call("GET", "/api/v1/datasource-external/" + std::to_string(my) + "?limit=1");
    second = call("GET", "/api/v1/datasource-external/" + std::to_string(my) + "?limit=1&offset=1");
    // An equal total on both pages suggests that the list did not shift between the two reads.
    // After ten tries the last pair is kept, and the assertions below judge it.
    if (one_table(first) && one_table(second) && first.body["total"] == second.body["total"]) break;
  }
  ASSERT_EQ(first.body["rows"].size(), 1u) << first.raw;
  ASSERT_EQ(second.body["rows"].size(), 1u) << second.raw;
  // Two different tables show that the offset really moves through the list.
  EXPECT_NE(first.body["rows"][0], second.body["rows"][0]);
  auto ch_rows = all_tables(click);
  EXPECT_EQ(find(ch_rows, "items", chdb)["columns"].size(), 2u);

  // MariaDB checks passwords: the stored one connects, a wrong one is refused with status false.
  auto form = connect_fields(my);
  json sent = json::array();
  // This order puts the password at index 4, which is replaced below. Its value from the form is
  // empty, so the first check connects with the stored password.
  for (const char* n : {"host", "port", "database", "login", "password"}) {
    sent.push_back({{"id", form[n]["id"]}, {"name", n}, {"value", form[n]["value"]}});
  }
  auto ok = call("POST", "/api/v1/data-source/" + std::to_string(my) + "/check-connection", {{"fields", sent}});
  EXPECT_EQ(ok.body["status"], true) << ok.raw << output();
  // A non-empty value takes the place of the stored password for this check, so the server itself
  // refuses the login.
  sent[4]["value"] = "not-the-password";
  auto wrong = call("POST", "/api/v1/data-source/" + std::to_string(my) + "/check-connection", {{"fields", sent}});
  EXPECT_EQ(wrong.status, 200) << wrong.raw;
  EXPECT_EQ(wrong.body["status"], false) << wrong.raw;
  (void)(*ch)->exec(::tools::platform::Ctx(), "DROP DATABASE IF EXISTS " + chdb);
  // A password that was only tried, and not stored, must stay out of the manager's output as well.
  EXPECT_EQ(output().find("not-the-password"), std::string::npos);
}

}  // namespace
