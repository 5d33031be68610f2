// analytics-source as the manager runs it: its calls over the plug-in RPC against the fake server.
#include <gtest/gtest.h>

#include "common/backend/source-plugins/plugin_test_support.hpp"
#include "manager/plugins/analytics-source/analytics_fake.hpp"
#include "manager/plugins/analytics-source/handlers.hpp"

namespace analytics_source {
namespace {

using cache_connector::common::ColumnType;
using nlohmann::json;
using source_plugins::testing::eventually;
using testing::AnalyticsFake;

TEST(AnalyticsHandlers, AddressesAndFlags) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"host:8080/", "http://host:8080"},
                                                                         {"https://h/", "https://h"},
                                                                         {"htt", "http://htt"},
                                                                         {"http://h//", "http://h/"},
                                                                         {"http://h", "http://h"}})
    EXPECT_EQ(NormalizeAddress(in), out) << in;
  // The accepted spellings form a closed list and not a case-insensitive match: "True" and "TRUE"
  // pass, while "tRUE" below is refused.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (auto t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(t), false) << t;
  for (auto t : {"", "yes", "tRUE"}) {
    auto r = ParseBool(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().what(), std::string("strconv.ParseBool: parsing \"") + t + "\": invalid syntax");
  }
  // Lower-casing has to cover Cyrillic as well as ASCII, because the scenario search compares
  // names and authors typed in either alphabet.
  EXPECT_EQ(LowerCase("ИВАНОВ Ivan"), "иванов ivan");
}

// Runs the real plug-in process between a fake analytics server and a fake core. The order of the
// members matters: the receiver's socket lies in the plug-in's directory, so plugin comes before
// receiver, and core needs receiver. Destruction runs in reverse, so the fake server outlives the
// plug-in that talks to it.
class AnalyticsPlugin : public ::testing::Test {
 protected:
  // The address carries a trailing slash on purpose, so that each call made with this account also
  // depends on the address being normalized.
  std::vector<service::FieldValue> account(std::string password = "pass") const {
    return {{"address", fake.address() + "/", {}}, {"login", "analyst", {}}, {"password", std::move(password), {}}};
  }
  // The fake serves requests while the test runs, so its script is changed under its lock. Changes
  // add up within a test: a field set by an earlier call keeps its value until another call
  // overwrites it.
  void set(const std::function<void(AnalyticsFake::Script&)>& f) {
    auto l = fake.lock();
    f(fake.script());
  }
  // Every log-in is matched by a log-out (a load's once its task has ended).
  void expect_sessions_closed() {
    // The counts are polled and not compared once, since a load's log-out may arrive after the
    // call that started it has answered. Only totals are compared, so a test without any log-in
    // passes here as well.
    EXPECT_TRUE(eventually([&] { return fake.logouts.load() == fake.logins.load(); }))
        << fake.logins.load() << " log-ins, " << fake.logouts.load() << " log-outs";
  }
  AnalyticsFake fake;
  source_plugins::testing::PluginProcess plugin{"analytics-source"};
  std::shared_ptr<source_plugins::testing::Receiver> receiver =
      std::make_shared<source_plugins::testing::Receiver>(plugin.dir().file("core.sock"));
  source_plugins::testing::CoreServer core{receiver};
};

TEST_F(AnalyticsPlugin, LogInAndVersions) {
  ASSERT_TRUE(plugin.ok());
  auto info = plugin.call<service::MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "1.0.7");
  EXPECT_EQ(info->QueryView, 2);
  ASSERT_EQ(info->ConnectFields.size(), 3u);
  // Index 2 is the password, the third field in the order that account() fills in.
  EXPECT_TRUE(info->ConnectFields[2].KeepSecure);

  // Wrong password: the server's error code 3 and its message.
  auto refused = plugin.call<std::string>("CheckConnection", service::MsTransportConnectRequest{account("wrong")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Неверный логин или пароль");

  // Commands only at the root: "/api/v1" answers 404, the bare address serves every later command too.
  set([](auto& s) {
    s.root_only = true;
    // A three-part version must be cut to "5.7" before VersionOf sees it, since that compares the
    // whole string.
    s.version = "5.7.12";
    s.scenarios = json::array({json{{"name", "Sales"}, {"uuid", "s1"}, {"created_by", "Петров"}},
                               json{{"name", "Stock"}, {"uuid", "s2"}, {"created_by", "ivanov"}}});
  });
  service::MsTransportDatasetListRequest list;
  list.ConnectFields = account();
  // The search text is upper-case and matches only the author "Петров", not the name "Sales". It
  // thus shows that the author is searched too and that case is ignored.
  list.QueryFields = {{"search", "ПЕТР", {}}};
  auto rows = plugin.call<service::MsTransportDatasetListResponse>("DatasetList", list);
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->Rows.size(), 1u);
  EXPECT_EQ(rows->Rows[0].Id, "s1");
  EXPECT_EQ(rows->Rows[0].Name, "Sales / Автор: Петров");
  EXPECT_EQ(rows->Rows[0].Next, false);
  // Total counts the rows left after the search, 1 of the 2 scenarios; without the search below it
  // is 2.
  EXPECT_EQ(rows->Total, 1);
  list.QueryFields.clear();
  rows = plugin.call<service::MsTransportDatasetListResponse>("DatasetList", list);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Total, 2);

  // 6.0: the common client lists nothing ("panic recovery"), yet checks the connection.
  set([](auto& s) { s.version = "6.0"; });
  // Logging in does not depend on the version, so the check passes. The listing then ends in the
  // client's Abort, which the caller sees as "panic recovery" while the real reason goes to the
  // log.
  EXPECT_TRUE(plugin.call<std::string>("CheckConnection", service::MsTransportConnectRequest{account()}));
  auto unknown = plugin.call<service::MsTransportDatasetListResponse>("DatasetList", list);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "panic recovery");
  EXPECT_NE(plugin.log().find("panic recovered: Unknown version!"), std::string::npos) << plugin.log();

  // An answer without a query, a 500, a body that is no JSON.
  set([](auto& s) {
    // The version goes back to a known one first. With "6.0" still set, the listing would answer
    // "panic recovery" for the version alone and prove nothing about the empty answer.
    s.version = "5.6";
    s.no_queries = true;
  });
  auto empty = plugin.call<service::MsTransportDatasetListResponse>("DatasetList", list);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "panic recovery");
  set([](auto& s) {
    // The previous fault is switched off so that the status 500 is the only cause left for the
    // failure.
    s.no_queries = false;
    s.fail_500 = true;
  });
  auto down = plugin.call<service::MsTransportDatasetListResponse>("DatasetList", list);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().what(), "StatusCode: 500");
  expect_sessions_closed();
}

// A server that answers the commands with a redirect to the real one: the log-in's name and password are
// never resent there; the redirect fails the call as any answer other than 200 does.
TEST_F(AnalyticsPlugin, RedirectsAreNotFollowed) {
  ASSERT_TRUE(plugin.ok());
  auto http = tools::http::testing::no_redirect_client();
  // The fake's own code table is fetched and served again by the redirector, so the plug-in gets
  // past reading the codes and fails at its first command.
  auto codes = http.get(tools::platform::Ctx(), fake.address() + "/server-codes.json");
  ASSERT_TRUE(codes && codes->status == 200);
  tools::http::Engine e;
  e.GET("/server-codes.json", [body = codes->body](tools::http::Context& c) { c.data(200, "application/json", body); });
  const std::string target = fake.address() + "/api/v1";
  // Both paths redirect because the plug-in may send its commands to "/api/v1" or to the bare
  // address.
  for (const char* path : {"/api/v1", "/"}) {
    // A 307 keeps the method and the body, so a client that followed it would post the name and
    // password again to the target.
    e.POST(path, [target](tools::http::Context& c) { c.redirect(307, target); });
  }
  tools::http::testing::TestServer redirector(e);
  auto r = plugin.call<std::string>(
      "CheckConnection",
      service::MsTransportConnectRequest{
          {{"address", redirector.url("/"), {}}, {"login", "analyst", {}}, {"password", "pass", {}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "StatusCode: 307");
  // The target is a working server that would have accepted this account, so zero log-ins and an
  // empty request list show that nothing reached it.
  EXPECT_EQ(fake.logins.load(), 0);
  EXPECT_TRUE(fake.asked().empty());
}

TEST_F(AnalyticsPlugin, Columns) {
  ASSERT_TRUE(plugin.ok());
  set([](auto& s) {
    // Type codes are positions in the client's type table: 5 is "string", 8 is "datetime" and
    // becomes "date", 4 is "double". Columns come from the first module alone; the second one is
    // there to be left out.
    s.metadata_modules =
        json::array({json{{"used_dimensions", json::array({json{{"id", "d-reg"}, {"name", "Region"}, {"type", 5}},
                                                           json{{"id", "d-day"}, {"name", "Day"}, {"type", 8}}})},
                          {"used_measures", json::array({json{{"id", "m-sum"}, {"name", "Sum"}, {"type", 4}}})}},
                     json{{"used_dimensions", json::array({json{{"id", "ignored"}, {"name", "X"}, {"type", 1}}})}}});
  });
  service::MsTransportGetColumnsRequest req;
  req.ConnectFields = account();
  req.QueryFields = {{"id", "scn", {}}};
  auto cols = plugin.call<service::MsTransportGetColumnsResponse>("GetColumns", req);
  ASSERT_TRUE(cols) << cols.error().what();
  // Dimensions come before measures, and Path holds the server's id, here "d-reg", not a position.
  EXPECT_EQ(cols->Columns, (std::vector<service::ColumnInfo>{{"Region", "d-reg", "string", ColumnType::Text},
                                                             {"Day", "d-day", "date", ColumnType::DateTime},
                                                             {"Sum", "m-sum", "double", ColumnType::Number}}));
  EXPECT_EQ(cols->ProgressType, 1);
  auto sent = fake.commands_named("227/25");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["script_id"], "scn");

  set([](auto& s) { s.metadata_modules[0]["used_measures"][0]["type"] = 18; });
  // 18 is the first code past the end of the type table, whose last index is 17. One unknown type
  // fails the whole call instead of dropping the column.
  auto bad = plugin.call<service::MsTransportGetColumnsResponse>("GetColumns", req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "Неизвестный тип данных с идентификатором 18!");
  set([](auto& s) { s.metadata_modules = json::array(); });
  bad = plugin.call<service::MsTransportGetColumnsResponse>("GetColumns", req);
  ASSERT_FALSE(bad);
  // Metadata without modules is an error, not an empty list of columns.
  EXPECT_EQ(bad.error().what(), "failed to get script metadata");
  expect_sessions_closed();
}

TEST_F(AnalyticsPlugin, Load) {
  ASSERT_TRUE(plugin.ok());
  set([](auto& s) {
    s.version = "5.6.1";
    // 207 is the code that ends a 5.6 run, so the first poll already finishes it and the test
    // waits for no pause.
    s.progress = {json{{"code", 207}}};
    s.left_dims = {"reg"};
    // "day" starts on top and is moved in front of "reg", which is why the header below reads Day,
    // Region, Sum.
    s.top_dims = {"day"};
    s.header = {"Day", "Region", "Sum"};
    s.metadata_modules =
        json::array({json{{"used_dimensions", json::array({json{{"id", "reg"}, {"name", "Region"}, {"type", 5}},
                                                           json{{"id", "day"}, {"name", "Day"}, {"type", 6}}})},
                          {"used_measures", json::array({json{{"id", "sum"}, {"name", "Sum"}, {"type", 4}}})}}});
    // The null in the second row stands under a repeated dimension value; the loader must fill it
    // with the date of the row above.
    s.rows = {{"25.12.2023", "North", 5}, {nullptr, "South", 7}};
  });
  const std::vector<service::ColumnInfo> cols = {
      {"Region", "reg", "string", {}}, {"Day", "day", "date", {}}, {"Sum", "sum", "double", {}}};

  // Refused before anything runs: no expand_dims, no columns; the session is closed all the same.
  auto req = core.load_with(account(), {{"id", "scn", {}}}, 1000);
  req.Columns = cols;
  auto refused = plugin.call<std::string>("LoadData", req);
  ASSERT_FALSE(refused);
  // A missing expand_dims is parsed as an empty string, hence the empty quotes in the message.
  EXPECT_EQ(refused.error().what(), "strconv.ParseBool: parsing \"\": invalid syntax");
  req.QueryFields.push_back({"expand_dims", "false", {}});
  req.Columns.clear();
  refused = plugin.call<std::string>("LoadData", req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Должна быть указана хотя бы одна колонка!");
  // Both refusals must come before the scenario is started, so the server has seen no run command.
  EXPECT_TRUE(fake.commands_named("manager/script/run").empty());

  req.Columns = cols;
  ASSERT_TRUE(plugin.call<std::string>("LoadData", req));
  // LoadData answers once the load is accepted and the rows follow from a task, so the test waits
  // for the end before it looks at the chunks.
  ASSERT_TRUE(eventually([&] { return receiver->done.load(); }));
  {
    std::lock_guard l(receiver->mu);
    ASSERT_EQ(receiver->chunks.size(), 1u);
    // Values are keyed by the column's Path and not its name. "25.12.2023" arrives as "2023-12-25
    // 00:00:00", and the integers 5 and 7 as doubles.
    EXPECT_EQ(receiver->chunks[0].Rows, (std::vector<service::DataItem>{{{"day", service::Value("2023-12-25 00:00:00")},
                                                                         {"reg", service::Value("North")},
                                                                         {"sum", service::Value(5.0)}},
                                                                        {{"day", service::Value("2023-12-25 00:00:00")},
                                                                         {"reg", service::Value("South")},
                                                                         {"sum", service::Value(7.0)}}}));
  }
  // The top dimension moved, and with two dimensions in all the levels unfolded though expand_dims is false.
  EXPECT_EQ(fake.commands_named("olap/dimension/move").size(), 1u);
  // Two dimensions need a single unfolding, that of level 0; the last level gets none.
  EXPECT_EQ(fake.folds().size(), 1u);
  expect_sessions_closed();

  // 6.0: the load is refused at once ("panic recovery"), nothing runs.
  set([](auto& s) { s.version = "6.0"; });
  auto unknown = plugin.call<std::string>("LoadData", req);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "panic recovery");
  expect_sessions_closed();
}

// A run that fails after LoadData answered reaches the manager as the load's Error chunk.
TEST_F(AnalyticsPlugin, FailedRunEndsTheLoad) {
  ASSERT_TRUE(plugin.ok());
  set([](auto& s) { s.statuses = {json{{"status", 7}, {"errors", json::array()}}}; });
  auto req = core.load_with(account(), {{"id", "scn", {}}, {"expand_dims", "1", {}}}, 1000);
  // With an empty error list, status 7 matches none of the states that the 5.7 run knows, so the
  // run ends with the general error text. "1" is as good as "true" for expand_dims.
  req.Columns = {{"Region", "reg", "string", {}}};
  ASSERT_TRUE(plugin.call<std::string>("LoadData", req));
  // The predicate takes the receiver's lock on each try, because chunks are added by another
  // thread while the test polls.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(receiver->mu);
    return !receiver->chunks.empty();
  }));
  {
    std::lock_guard l(receiver->mu);
    EXPECT_EQ(receiver->chunks[0].Error, "Неизвестная ошибка воспроизведения сценария!");
  }
  expect_sessions_closed();
}

}  // namespace
}  // namespace analytics_source
