// The route table of the manager as it runs: built by the real composition root, read from its OpenAPI
// document, each route's access label and whether its subsystem is built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sstream>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/cmd/tests/manager_process.hpp"

namespace {

namespace fs = std::filesystem;

// METHOD path | access | name | built or not implemented (HEAD twins of GET routes are not documented).
const char* kExpected = R"(GET /api/health-check | none | client-api/health-check Get | built
GET /api/v1/metrics | none | client-api/metrics Metrics | built
POST /api/v1/auth/api/login | none | client-api/auth LoginStandard | built
POST /api/v1/auth/ldap/login | none | client-api/auth LoginLDAP | built
GET /api/v1/auth/oidc/{provider_name} | none | client-api/auth OIDCAuthRedirect | built
POST /api/v1/auth/oidc/{provider_name}/login | none | client-api/auth OIDCAuthorize | built
POST /api/v1/auth/custom-client-rec/login | none | client-api/auth LoginCustomClientREC | built
GET /api/v1/auth/logout | none | client-api/auth Logout | built
POST /api/v1/auth/resend-password | none | client-api/auth ResendPassword | built
POST /api/v1/auth/change-password | none | client-api/auth ChangePassword | built
GET /api/v1/data/page | none | client-api/app Info | built
GET /api/v1/storage/{filepath} | none | client-api/storage RouteStorageHandler | built
GET /api/v1/static/{filepath} | none | client-api/storage RouteStaticHandler | built
POST /api/v1/storage | user or module | client-api/storage Upload | built
PUT /api/v1/storage | user or module | client-api/storage Move | built
DELETE /api/v1/storage | user or module | client-api/storage Delete | built
POST /api/v1/data/dataset | user or share | client-api/data Dataset | built
POST /api/v1/data/export | user or share (GET) | client-api/data Export | built
GET /api/v1/data/aggregate-funcs-implemented/{dataset_id} | user or share (GET) | client-api/data AggregateFuncsImplemented | built
POST /api/v1/data-line/{dataset_id} | user or share (GET) | client-api/data-line InsertLine | built
POST /api/v1/data-line/{dataset_id}/rows | user or share (GET) | client-api/data-line InsertLines | built
GET /api/v1/data-line/{dataset_id}/{id} | user or share (GET) | client-api/data-line GetLine | built
PUT /api/v1/data-line/{dataset_id}/{id} | user or share (GET) | client-api/data-line EditLine | built
DELETE /api/v1/data-line/{dataset_id}/{id} | user or share (GET) | client-api/data-line DeleteLine | built
GET /api/v1/entity/{entity_type}/{id}/dependencies | user or share (GET) | client-api/entity-dependencies GetDependencies | built
POST /api/v1/user | user | client-api/user Create | built
PUT /api/v1/user/{id} | user | client-api/user Edit | built
GET /api/v1/user | user | client-api/user List | built
GET /api/v1/user/{id} | user | client-api/user Get | built
DELETE /api/v1/user/{id} | user | client-api/user Delete | built
DELETE /api/v1/user | user | client-api/user DeleteList | built
POST /api/v1/user/update-token | user | client-api/user UpdateToken | built
POST /api/v1/user/change-password | user | client-api/user ChangePassword | built
PUT /api/v1/user/me | user | client-api/user EditSelf | built
GET /api/v1/group | user | client-api/group List | built
GET /api/v1/group/{id} | user | client-api/group Get | built
POST /api/v1/group | user | client-api/group Create | built
DELETE /api/v1/group | user | client-api/group DeleteMultiple | built
PUT /api/v1/group/{id} | user | client-api/group Edit | built
DELETE /api/v1/group/{id} | user | client-api/group DeleteSingle | built
POST /api/v1/role | user | client-api/role Create | built
GET /api/v1/role/{id} | user | client-api/role Get | built
GET /api/v1/role | user | client-api/role List | built
PUT /api/v1/role/{id} | user | client-api/role Edit | built
DELETE /api/v1/role | user | client-api/role DeleteMultiple | built
POST /api/v1/role/validate | user | client-api/role Validate | built
GET /api/v1/dataset | user or share (GET) | client-api/dataset List | built
GET /api/v1/dataset/{id} | user or share (GET) | client-api/dataset Get | built
GET /api/v1/dataset/ping | user or share (GET) | client-api/dataset PingState | built
PUT /api/v1/dataset/{id}/insert | user or share (GET) | client-api/dataset InsertApply | built
PUT /api/v1/dataset/{id}/override | user or share (GET) | client-api/dataset OverrideApply | built
POST /api/v1/dataset/{id}/insert | user or share (GET) | client-api/dataset InsertPreview | built
POST /api/v1/dataset/{id}/override | user or share (GET) | client-api/dataset OverridePreview | built
PUT /api/v1/dataset/{id}/replace-sql | user or share (GET) | client-api/dataset ReplaceSql | built
POST /api/v1/dataset/{id}/replace-sql/preview | user or share (GET) | client-api/dataset ReplaceSqlPreview | built
DELETE /api/v1/dataset | user or share (GET) | client-api/dataset DeleteMultiple | built
PUT /api/v1/dataset/{id} | user or share (GET) | client-api/dataset Edit | built
POST /api/v1/dataset/{id}/update-data | user or share (GET) | client-api/dataset UpdateData | built
POST /api/v1/dataset/{id}/lock | user or share (GET) | client-api/dataset LockDataset | built
POST /api/v1/dataset/{id}/unlock | user or share (GET) | client-api/dataset UnlockDataset | built
GET /api/v1/dataset/{id}/redirect | user | client-api/dataset RedirectToKestroAnal | built
PUT /api/v1/dataset/{id}/schedule-updates | user or share (GET) | client-api/dataset ScheduleUpdate | built
GET /api/v1/dataset/{id}/schedule-updates | user or share (GET) | client-api/dataset GetScheduleUpdatesParams | built
POST /api/v1/dataset-local | user or share (GET) | client-api/dataset-local Create | built
PUT /api/v1/dataset-local/{id} | user or share (GET) | client-api/dataset-local Edit | built
POST /api/v1/dataset-merge | user or share (GET) | client-api/dataset-merge Create | built
GET /api/v1/dataset/segment | user or share (GET) + right 4 | client-api/dataset/segment ListSegments | built
GET /api/v1/dataset/{id}/segment/{segment_id} | user or share (GET) + right 4 | client-api/dataset/segment Get | built
PUT /api/v1/dataset/{id}/segment/{segment_id} | user or share (GET) + right 4 | client-api/dataset/segment UpdateSegment | built
POST /api/v1/dataset/{id}/segment | user or share (GET) + right 4 | client-api/dataset/segment CreateSegment | built
DELETE /api/v1/dataset/{id}/segment/{segment_id} | user or share (GET) + right 4 | client-api/dataset/segment DeleteSegment | built
GET /api/v1/dataset/{id}/column | user or share (GET) | client-api/dataset/column List | built
GET /api/v1/dataset/{id}/column/{column_id} | user or share (GET) | client-api/dataset/column Get | built
POST /api/v1/dataset/{id}/column/{column_id}/get-conversion-preview | user or share (GET) | client-api/dataset/column GetConversionPreview | built
POST /api/v1/dataset/{id}/column | user or share (GET) | client-api/dataset/column CreateColumn | built
POST /api/v1/dataset/{id}/column-calculate | user or share (GET) | client-api/dataset/column CreateColumnCalculate | built
PUT /api/v1/dataset/{id}/column-reset/{column_id} | user or share (GET) | client-api/dataset/column ColumnFormatReset | built
PUT /api/v1/dataset/{id}/column/{column_id} | user or share (GET) | client-api/dataset/column EditColumn | built
PUT /api/v1/dataset/{id}/column-calculate/{column_id} | user or share (GET) | client-api/dataset/column EditColumnCalculate | built
DELETE /api/v1/dataset/{id}/column/{column_id} | user or share (GET) | client-api/dataset/column DeleteColumn | built
POST /api/v1/dataset/{id}/column-calculate/preview | user or share (GET) | client-api/dataset/column PreviewColumnCalculate | built
GET /api/v1/dataset/{id}/data-restrictions/{restriction}/rules/{rule_id} | user or share (GET) | client-api/dataset/data-restrictions GetRule | built
GET /api/v1/dataset/{id}/data-restrictions/{restriction}/rules | user or share (GET) | client-api/dataset/data-restrictions ListRules | built
GET /api/v1/dataset/{id}/data-restrictions/{restriction}/rules-groups | user or share (GET) | client-api/dataset/data-restrictions ListAvailableRuleGroups | built
GET /api/v1/dataset/{id}/data-restrictions/{restriction}/rules-users | user or share (GET) | client-api/dataset/data-restrictions ListAvailableRuleUsers | built
GET /api/v1/dataset/{id}/data-restrictions/{restriction}/groups | user or share (GET) | client-api/dataset/data-restrictions ListRestrictionGroups | built
GET /api/v1/dataset/{id}/data-restrictions/{restriction}/users | user or share (GET) | client-api/dataset/data-restrictions ListRestrictionUsers | built
PATCH /api/v1/dataset/{id}/data-restrictions | user or share (GET) | client-api/dataset/data-restrictions Patch | built
PUT /api/v1/dataset/{id}/data-restrictions/{restriction}/rules | user or share (GET) | client-api/dataset/data-restrictions SaveRule | built
DELETE /api/v1/dataset/{id}/data-restrictions/{restriction}/rules | user or share (GET) | client-api/dataset/data-restrictions DeleteRules | built
GET /api/v1/data-source | user | client-api/datasource List | built
GET /api/v1/data-source/{id} | user | client-api/datasource Get | built
POST /api/v1/data-source | user | client-api/datasource Create | built
DELETE /api/v1/data-source/{id} | user | client-api/datasource Delete | built
DELETE /api/v1/data-source | user | client-api/datasource DeleteMultiple | built
PUT /api/v1/data-source/{id} | user | client-api/datasource Edit | built
GET /api/v1/data-source/{id}/connect-fields | user | client-api/datasource GetConnectFields | built
POST /api/v1/data-source/{id}/check-connection | user | client-api/datasource CheckConnection | built
GET /api/v1/datasource-external | user | client-api/datasource-external List | built
GET /api/v1/datasource-external/{id} | user | client-api/datasource-external Get | built
GET /api/v1/plugin | user or share (GET) | client-api/plugin List | built
PUT /api/v1/plugin/upload-file | user or share (GET) | client-api/plugin Upload | built
GET /api/v1/plugin/{name} | user or share (GET) | client-api/plugin Get | built
POST /api/v1/plugin/{name}/dataset-list | user or share (GET) | client-api/plugin DatasetList | built
POST /api/v1/plugin/{name}/get-columns | user or share (GET) | client-api/plugin GetColumns | built
POST /api/v1/plugin/{name}/check-connection | user or share (GET) | client-api/plugin CheckConnection | built
GET /api/v1/ws | user or share | client-api/ws ServeWebSocket | built
GET /api/v1/ws-server | user or module | client-api/ws-server ServeWSClient | built
POST /api/v1/notification | user or module | client-api/notification Send | built
POST /api/v1/notification/{id} | user or module | client-api/notification SendUser | built
GET /api/v1/shared/{hash} | none | client-api/shared GetByHash | built
POST /api/v1/shared/{hash}/auth | none | client-api/shared Auth | built
GET /api/v1/filter/{id} | user | client-api/filter Get | built
GET /api/v1/filter/{id}/datasets/{dataset_id} | user | client-api/filter GetAssociatedDataset | built
GET /api/v1/filter | user or share | client-api/filter List | built
POST /api/v1/filter | user + right 2048 | client-api/filter Create | built
PUT /api/v1/filter/{id} | user + right 2048 | client-api/filter Update | built
DELETE /api/v1/filter | user + right 2048 | client-api/filter Delete | built
GET /api/v1/openid/auth | none | client-api/openid Auth | built
GET /api/v1/openid/login | none | client-api/openid GetLoginForm | built
POST /api/v1/openid/login | none | client-api/openid Login | built
GET /api/v1/openid/agreement | none | client-api/openid GetAgreementForm | built
POST /api/v1/openid/agreement | none | client-api/openid Agreement | built
POST /api/v1/openid/token | none | client-api/openid GetToken | built
GET /api/v1/themes | user or share (GET) + super user | client-api/theme List | built
GET /api/v1/themes/{id} | user or share (GET) + super user | client-api/theme Get | built
GET /api/v1/themes/current | none | client-api/theme GetCurrent | built
POST /api/v1/themes | user or share (GET) + super user | client-api/theme Create | built
PUT /api/v1/themes/{id} | user or share (GET) + super user | client-api/theme Update | built
DELETE /api/v1/themes | user or share (GET) + super user | client-api/theme Delete | built
POST /api/v1/themes/upload | user or share (GET) + super user | client-api/theme UploadFile | built
POST /api/v1/themes/import | user or share (GET) + super user | client-api/theme Import | built
POST /api/v1/themes/{id}/export | user or share (GET) + super user | client-api/theme Export | built
POST /api/v1/themes/{id}/select | user or share (GET) + super user | client-api/theme SelectAsGlobal | built
POST /api/v1/themes/reset-global | user or share (GET) + super user | client-api/theme ResetGlobal | built
GET /api/v1/debug/statsviz/{filepath} | user + super user | debug Statsviz | built
POST /api/module/v1/check-access | module | module-api/check-access GetUserAccess | built
GET /api/module/v1/check-access/logs | user | module-api/check-access HasLogsAccess | built
GET /api/module/v1/check-access/modules | module | module-api/check-access GetModulesWithAccess | built
POST /api/module/v1/sharing/user/{user_id} | module | module-api/shared Create | built
POST /api/module/v1/shared/check-access | module or share | module-api/shared CheckAccess | built
GET /api/module/v1/sharing/user/{user_id}/space/{space}/source/{id} | module | module-api/shared Get | built
PUT /api/module/v1/sharing/user/{user_id}/space/{space}/source/{id} | module | module-api/shared Update | built
DELETE /api/module/v1/sharing/user/{user_id}/space/{space}/source/{id} | module | module-api/shared Delete | built
DELETE /api/module/v1/sharing/space/{space}/source/{id}/all-users | module | module-api/shared DeleteSource | built
POST /api/module/v1/sharing/user/{user_id}/space/{space}/source/{id}/update-url | module | module-api/shared UpdateUrl | built
GET /api/module/v1/user | module | module-api/users-groups ListUsers | built
GET /api/module/v1/group | module | module-api/users-groups ListGroup | built
GET /api/module/v1/dataset | module | module-api/dataset ListDatasets | built
GET /api/module/v1/dataset/{id} | module | module-api/dataset Dataset | built
GET /api/module/v1/dataset/{id}/access | module | module-api/dataset DatasetCheckAccess | built
POST /api/module/v1/dataset/data | module | module-api/dataset GetData | built
)";

// Splits a route table into sorted lines, so that the table built from the running manager and the
// expected one compare as collections, whatever their order. Repeated lines are kept: a route
// listed twice on one side and once on the other is a difference.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  // getline drops the line break, and a break at the very end adds no empty entry: "a\nb\n" gives
  // two lines, and an empty text gives none. Both tables end with a line break, so neither gains a
  // stray blank line.
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  // The expected table is grouped by subject, while the document is walked in the key order of its
  // JSON objects. For /api/v1/user the walk gives DELETE, GET, POST, but the table lists POST
  // first; without sorting these would count as differences.
  std::sort(out.begin(), out.end());
  return out;
}

// The route table, each route with its access label and kind; the routes of subsystems not built yet answer 501
// (the list is printed). A route open to all answers 501 exactly when it is not built.
TEST(ManagerRoutes, TheRunningTableMatchesItsExpectations) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // logs, sockets and storage.
  const fs::path dir = fs::temp_directory_path() / ("kv-manager-routes-" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left, for instance one that
  // stopped at a failed ASSERT and never reached the removal at the end.
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::tools::testing::PgDatabase db;
  // Picked before the start, because the child learns its port from the environment and the test
  // needs the same number for its requests.
  const int port = ::tools::testing::free_port();
  // The database is fresh, so the manager has to create its tables on the way up, hence
  // `--migrate`. No Redis indexes of its own are passed, as this test never logs in. The object is
  // declared after db and so destroyed before it: when an ASSERT returns early, the manager is
  // killed while its database still exists.
  manager::cmd::testing::ManagerProcess m(dir, {"--config", (dir / "none.json").string(), "run", "--migrate"},
                                          manager::cmd::testing::run_env(dir, db.dsn(), port));
  // Stops waiting as soon as the process ends, so a manager that fails to start does not cost the
  // full bound. It has to be fatal, since everything below needs a manager that answers; both
  // outputs are added because the cause may be in either.
  ASSERT_TRUE(m.wait_ready(port)) << m.out() << m.err();
  // No slash at the end, because the paths of the document begin with one.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  ::tools::http_client::ClientSettings cs;
  // Applies to each request, so a handler that hangs costs five seconds and then shows up as a
  // missing response for the route named in the message.
  cs.timeout = std::chrono::seconds(5);
  // The status has to come from the route that was asked. If redirects were followed, the client
  // would report the status of the target, and a 501 or its absence would be credited to the wrong
  // route.
  cs.redirects = ::tools::http_client::RedirectPolicy::none;
  ::tools::http_client::Client client(cs);
  // Fetched without credentials, like every request of this test; the document has to be readable
  // that way.
  auto doc = client.get(::tools::platform::Ctx(), base + "/swagger/doc.json");
  // Tests the result before its status is read, and the status before the body is parsed, as an
  // error page need not be JSON.
  ASSERT_TRUE(doc && doc->status == 200);
  // Held by value on purpose: the parsed document is a temporary that ends with this statement,
  // and a reference into it would dangle during the loops below.
  const auto paths = nlohmann::json::parse(doc->body)["paths"];

  // got receives a line for every documented route and is what the test compares; not_built
  // collects only the routes flagged as missing and serves the printed list.
  std::string got, not_built;
  // The document nests path, then method, then the description of the operation.
  for (const auto& [path, ops] : paths.items()) {
    // One path yields as many lines as it has methods: /api/v1/user gives three,
    // /api/v1/user/change-password just one.
    for (const auto& [method, op] : ops.items()) {
      // A copy, because the key belongs to the constant document and cannot be changed in place.
      std::string upper = method;
      // OpenAPI writes methods in lower case, while the expected table and the request further
      // down need them in upper case: "get" becomes "GET".
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      // Drops the first eight characters, the length of "Access: ", so "Access: user or module"
      // becomes "user or module". A description that is missing or shorter than that makes substr
      // throw std::out_of_range, which fails the test, so each documented route has to carry its
      // access label in this form.
      const std::string label = op.value("description", "").substr(std::string("Access: ").size());
      // Only a route that is not built needs the flag; where it is absent the route counts as
      // built, and the request below checks that claim for the open routes.
      const bool built = !op.value("x-not-implemented", false);
      // Has to match the layout of kExpected character by character, separators included, as whole
      // lines are compared. The summary supplies the name column, for example "POST /api/v1/user |
      // user | client-api/user Create | built". A change of format here means changing every line
      // of the expected table.
      got += upper + " " + path + " | " + label + " | " + op.value("summary", "") + " | " +
             (built ? "built" : "not implemented") + "\n";
      if (!built) not_built += "  " + upper + " " + path + " (" + op.value("summary", "") + ")\n";
      // Stands after the line is added to got, so skipped routes are still compared, just not
      // called. A guarded route asked without credentials may answer about access instead of
      // whether it is built, and a path with a placeholder has no real value to send. So POST
      // /api/v1/auth/api/login is called, GET /api/v1/shared/{hash} is skipped for its brace and
      // GET /api/v1/user for its label.
      if (label != "none" || path.find('{') != std::string::npos) continue;
      // The body is empty whatever the route expects, so built routes may well reject the request;
      // that is enough, since only the difference between 501 and any other status is used. The
      // document holds full paths, so base needs no further prefix.
      auto res = client.send(::tools::platform::Ctx(), upper, base + path, "", "application/json");
      // Without a response there is no status to look at on the next line, so this check is fatal,
      // and it names the route that gave no answer.
      ASSERT_TRUE(res) << upper << " " << path;
      // Works in both directions: a route called built that answers 501 fails, and so does a
      // flagged one that answers anything else. A 400, 401 or 500 from a built route passes. The
      // check is not fatal, so one run reports every route that is wrong.
      EXPECT_EQ(res->status == 501, !built) << upper << " " << path << ": " << res->status << " " << res->body;
    }
  }
  // Catches a route that was added, removed or renamed as well as one whose access label changed,
  // because each alters at least one line. Whoever changes a route or its protection has to change
  // the same line of kExpected, which makes a loosened access rule visible as an edit of this
  // table.
  EXPECT_EQ(lines_of(got), lines_of(kExpected));
  // Printed whether or not the comparison held. Every expected line says "built", so the list is
  // empty whenever the tables match; entries appear only together with a failure above.
  std::cout << "routes answering 501 (not implemented):\n" << not_built << std::flush;

  // Ends the manager through its own shutdown rather than by the kill that would follow from
  // destroying m, so that the exit status can be checked.
  m.signal(SIGTERM);
  // wait returns -1 when the process is still running after its default bound of 40 seconds, so a
  // shutdown that hangs fails here just like a non-zero exit status.
  EXPECT_EQ(m.wait(), 0) << m.err();
  // Comes after the wait because the manager keeps its logs, storage and sockets in this folder
  // while it runs. A fatal failure further up skips this line, and the folder then stays behind
  // with the logs in it.
  fs::remove_all(dir);
}

}  // namespace
