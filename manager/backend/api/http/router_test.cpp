/*
 * Runs a manager router behind a test HTTP server and checks it from outside: the route table,
 * access decisions, body limits, redirects, logging, tracing and the OpenAPI document. Each test
 * builds a Fixture, which takes the module secret, a flag, handlers, a hook that adjusts the
 * dependencies, and server settings; the tests that name a caller by Test-User or Test-Share set
 * that flag to true. Routes without a handler answer 501 naming themselves, so a 501 serves
 * throughout as proof that a request passed its access steps and reached the intended route. The
 * OpenAPI test compares the document with the keys of the records themselves, so both sides change
 * together.
 */
#include "manager/backend/api/http/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/backend/tools/http/test_server.hpp"
#include "manager/backend/api/http/router_test_support.hpp"
#include "common/backend/tools/logging/trace_context.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/models/records.hpp"
#include "manager/backend/internal/models/users.hpp"
// after the headers above: these declare manager::internal::tools, which hides ::tools for them
#include "manager/backend/api/http/client-api/role/role.hpp"
#include "manager/backend/api/http/client-api/user/user.hpp"
#include "manager/backend/api/http/client-api/datasource-external/datasource_external.hpp"
#include "manager/backend/api/http/client-api/datasource/datasource.hpp"
#include "manager/backend/api/http/client-api/notification/notification.hpp"
#include "manager/backend/api/http/client-api/plugin/plugin.hpp"
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"
#include "manager/backend/internal/models/datasource.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"
#include "manager/backend/api/http/client-api/shared/shared.hpp"
#include "manager/backend/api/http/module-api/check-access/check_access.hpp"

namespace manager::api::http {
namespace {

using namespace testing;
namespace mw = middleware;
namespace ab = middleware::auth_backends;

// A concrete path for a route pattern.
std::string concrete(const std::string& pattern) {
  std::string out;
  std::stringstream ss(pattern);
  for (std::string seg; std::getline(ss, seg, '/');) {
    // The pattern starts with a slash, so the first piece is empty; keeping it would put a second
    // slash at the front of the path.
    if (seg.empty()) continue;
    out += "/";
    // The digit fills numeric ids as well as text parameters such as :hash and :name, so one value
    // does for every pattern.
    if (seg[0] == ':') out += "1";
    else if (seg[0] == '*') out += "x";
    else out += seg;
  }
  return out;
}

// Compared byte for byte. Its code is the number 0, while the other error answers carry a text
// code such as "forbidden", so the two shapes are checked in different ways.
const char* kUnauthorized = R"({"code":0,"message":"Unauthorized"})";

// The route table as the system's documentation lists it (METHOD path | access | handler).
const char* kTable = R"(GET /swagger/*any | none | swagger
GET /api/health-check | none | client-api/health-check Get
GET /api/v1/metrics | none | client-api/metrics Metrics
POST /api/v1/auth/api/login | none | client-api/auth LoginStandard
POST /api/v1/auth/ldap/login | none | client-api/auth LoginLDAP
GET /api/v1/auth/oidc/:provider_name | none | client-api/auth OIDCAuthRedirect
POST /api/v1/auth/oidc/:provider_name/login | none | client-api/auth OIDCAuthorize
POST /api/v1/auth/custom-client-rec/login | none | client-api/auth LoginCustomClientREC
GET /api/v1/auth/logout | none | client-api/auth Logout
POST /api/v1/auth/resend-password | none | client-api/auth ResendPassword
POST /api/v1/auth/change-password | none | client-api/auth ChangePassword
GET /api/v1/data/page | none | client-api/app Info
GET /api/v1/storage/*filepath | none | client-api/storage RouteStorageHandler
HEAD /api/v1/storage/*filepath | none | client-api/storage RouteStorageHandler
GET /api/v1/static/*filepath | none | client-api/storage RouteStaticHandler
HEAD /api/v1/static/*filepath | none | client-api/storage RouteStaticHandler
POST /api/v1/storage | user or module | client-api/storage Upload
PUT /api/v1/storage | user or module | client-api/storage Move
DELETE /api/v1/storage | user or module | client-api/storage Delete
POST /api/v1/data/dataset | user or share | client-api/data Dataset
POST /api/v1/data/export | user or share (GET) | client-api/data Export
GET /api/v1/data/aggregate-funcs-implemented/:dataset_id | user or share (GET) | client-api/data AggregateFuncsImplemented
POST /api/v1/data-line/:dataset_id | user or share (GET) | client-api/data-line InsertLine
POST /api/v1/data-line/:dataset_id/rows | user or share (GET) | client-api/data-line InsertLines
GET /api/v1/data-line/:dataset_id/:id | user or share (GET) | client-api/data-line GetLine
PUT /api/v1/data-line/:dataset_id/:id | user or share (GET) | client-api/data-line EditLine
DELETE /api/v1/data-line/:dataset_id/:id | user or share (GET) | client-api/data-line DeleteLine
GET /api/v1/entity/:entity_type/:id/dependencies | user or share (GET) | client-api/entity-dependencies GetDependencies
POST /api/v1/user | user | client-api/user Create
PUT /api/v1/user/:id | user | client-api/user Edit
GET /api/v1/user | user | client-api/user List
GET /api/v1/user/:id | user | client-api/user Get
DELETE /api/v1/user/:id | user | client-api/user Delete
DELETE /api/v1/user | user | client-api/user DeleteList
POST /api/v1/user/update-token | user | client-api/user UpdateToken
POST /api/v1/user/change-password | user | client-api/user ChangePassword
PUT /api/v1/user/me | user | client-api/user EditSelf
GET /api/v1/group | user | client-api/group List
GET /api/v1/group/:id | user | client-api/group Get
POST /api/v1/group | user | client-api/group Create
DELETE /api/v1/group | user | client-api/group DeleteMultiple
PUT /api/v1/group/:id | user | client-api/group Edit
DELETE /api/v1/group/:id | user | client-api/group DeleteSingle
POST /api/v1/role | user | client-api/role Create
GET /api/v1/role/:id | user | client-api/role Get
GET /api/v1/role | user | client-api/role List
PUT /api/v1/role/:id | user | client-api/role Edit
DELETE /api/v1/role | user | client-api/role DeleteMultiple
POST /api/v1/role/validate | user | client-api/role Validate
GET /api/v1/dataset | user or share (GET) | client-api/dataset List
GET /api/v1/dataset/:id | user or share (GET) | client-api/dataset Get
GET /api/v1/dataset/ping | user or share (GET) | client-api/dataset PingState
PUT /api/v1/dataset/:id/insert | user or share (GET) | client-api/dataset InsertApply
PUT /api/v1/dataset/:id/override | user or share (GET) | client-api/dataset OverrideApply
POST /api/v1/dataset/:id/insert | user or share (GET) | client-api/dataset InsertPreview
POST /api/v1/dataset/:id/override | user or share (GET) | client-api/dataset OverridePreview
PUT /api/v1/dataset/:id/replace-sql | user or share (GET) | client-api/dataset ReplaceSql
POST /api/v1/dataset/:id/replace-sql/preview | user or share (GET) | client-api/dataset ReplaceSqlPreview
DELETE /api/v1/dataset | user or share (GET) | client-api/dataset DeleteMultiple
PUT /api/v1/dataset/:id | user or share (GET) | client-api/dataset Edit
POST /api/v1/dataset/:id/update-data | user or share (GET) | client-api/dataset UpdateData
POST /api/v1/dataset/:id/lock | user or share (GET) | client-api/dataset LockDataset
POST /api/v1/dataset/:id/unlock | user or share (GET) | client-api/dataset UnlockDataset
GET /api/v1/dataset/:id/redirect | user | client-api/dataset RedirectToKestroAnal
PUT /api/v1/dataset/:id/schedule-updates | user or share (GET) | client-api/dataset ScheduleUpdate
GET /api/v1/dataset/:id/schedule-updates | user or share (GET) | client-api/dataset GetScheduleUpdatesParams
POST /api/v1/dataset-local | user or share (GET) | client-api/dataset-local Create
PUT /api/v1/dataset-local/:id | user or share (GET) | client-api/dataset-local Edit
POST /api/v1/dataset-merge | user or share (GET) | client-api/dataset-merge Create
GET /api/v1/dataset/segment | user or share (GET) + right 4 | client-api/dataset/segment ListSegments
GET /api/v1/dataset/:id/segment/:segment_id | user or share (GET) + right 4 | client-api/dataset/segment Get
PUT /api/v1/dataset/:id/segment/:segment_id | user or share (GET) + right 4 | client-api/dataset/segment UpdateSegment
POST /api/v1/dataset/:id/segment | user or share (GET) + right 4 | client-api/dataset/segment CreateSegment
DELETE /api/v1/dataset/:id/segment/:segment_id | user or share (GET) + right 4 | client-api/dataset/segment DeleteSegment
GET /api/v1/dataset/:id/column | user or share (GET) | client-api/dataset/column List
GET /api/v1/dataset/:id/column/:column_id | user or share (GET) | client-api/dataset/column Get
POST /api/v1/dataset/:id/column/:column_id/get-conversion-preview | user or share (GET) | client-api/dataset/column GetConversionPreview
POST /api/v1/dataset/:id/column | user or share (GET) | client-api/dataset/column CreateColumn
POST /api/v1/dataset/:id/column-calculate | user or share (GET) | client-api/dataset/column CreateColumnCalculate
PUT /api/v1/dataset/:id/column-reset/:column_id | user or share (GET) | client-api/dataset/column ColumnFormatReset
PUT /api/v1/dataset/:id/column/:column_id | user or share (GET) | client-api/dataset/column EditColumn
PUT /api/v1/dataset/:id/column-calculate/:column_id | user or share (GET) | client-api/dataset/column EditColumnCalculate
DELETE /api/v1/dataset/:id/column/:column_id | user or share (GET) | client-api/dataset/column DeleteColumn
POST /api/v1/dataset/:id/column-calculate/preview | user or share (GET) | client-api/dataset/column PreviewColumnCalculate
GET /api/v1/dataset/:id/data-restrictions/:restriction/rules/:rule_id | user or share (GET) | client-api/dataset/data-restrictions GetRule
GET /api/v1/dataset/:id/data-restrictions/:restriction/rules | user or share (GET) | client-api/dataset/data-restrictions ListRules
GET /api/v1/dataset/:id/data-restrictions/:restriction/rules-groups | user or share (GET) | client-api/dataset/data-restrictions ListAvailableRuleGroups
GET /api/v1/dataset/:id/data-restrictions/:restriction/rules-users | user or share (GET) | client-api/dataset/data-restrictions ListAvailableRuleUsers
GET /api/v1/dataset/:id/data-restrictions/:restriction/groups | user or share (GET) | client-api/dataset/data-restrictions ListRestrictionGroups
GET /api/v1/dataset/:id/data-restrictions/:restriction/users | user or share (GET) | client-api/dataset/data-restrictions ListRestrictionUsers
PATCH /api/v1/dataset/:id/data-restrictions | user or share (GET) | client-api/dataset/data-restrictions Patch
PUT /api/v1/dataset/:id/data-restrictions/:restriction/rules | user or share (GET) | client-api/dataset/data-restrictions SaveRule
DELETE /api/v1/dataset/:id/data-restrictions/:restriction/rules | user or share (GET) | client-api/dataset/data-restrictions DeleteRules
GET /api/v1/data-source | user | client-api/datasource List
GET /api/v1/data-source/:id | user | client-api/datasource Get
POST /api/v1/data-source | user | client-api/datasource Create
DELETE /api/v1/data-source/:id | user | client-api/datasource Delete
DELETE /api/v1/data-source | user | client-api/datasource DeleteMultiple
PUT /api/v1/data-source/:id | user | client-api/datasource Edit
GET /api/v1/data-source/:id/connect-fields | user | client-api/datasource GetConnectFields
POST /api/v1/data-source/:id/check-connection | user | client-api/datasource CheckConnection
GET /api/v1/datasource-external | user | client-api/datasource-external List
GET /api/v1/datasource-external/:id | user | client-api/datasource-external Get
GET /api/v1/plugin | user or share (GET) | client-api/plugin List
PUT /api/v1/plugin/upload-file | user or share (GET) | client-api/plugin Upload
GET /api/v1/plugin/:name | user or share (GET) | client-api/plugin Get
POST /api/v1/plugin/:name/dataset-list | user or share (GET) | client-api/plugin DatasetList
POST /api/v1/plugin/:name/get-columns | user or share (GET) | client-api/plugin GetColumns
POST /api/v1/plugin/:name/check-connection | user or share (GET) | client-api/plugin CheckConnection
GET /api/v1/ws | user or share | client-api/ws ServeWebSocket
GET /api/v1/ws-server | user or module | client-api/ws-server ServeWSClient
POST /api/v1/notification | user or module | client-api/notification Send
POST /api/v1/notification/:id | user or module | client-api/notification SendUser
GET /api/v1/shared/:hash | none | client-api/shared GetByHash
POST /api/v1/shared/:hash/auth | none | client-api/shared Auth
GET /api/v1/filter/:id | user | client-api/filter Get
GET /api/v1/filter/:id/datasets/:dataset_id | user | client-api/filter GetAssociatedDataset
GET /api/v1/filter | user or share | client-api/filter List
POST /api/v1/filter | user + right 2048 | client-api/filter Create
PUT /api/v1/filter/:id | user + right 2048 | client-api/filter Update
DELETE /api/v1/filter | user + right 2048 | client-api/filter Delete
GET /api/v1/openid/auth | none | client-api/openid Auth
GET /api/v1/openid/login | none | client-api/openid GetLoginForm
POST /api/v1/openid/login | none | client-api/openid Login
GET /api/v1/openid/agreement | none | client-api/openid GetAgreementForm
POST /api/v1/openid/agreement | none | client-api/openid Agreement
POST /api/v1/openid/token | none | client-api/openid GetToken
GET /api/v1/themes | user or share (GET) + super user | client-api/theme List
GET /api/v1/themes/:id | user or share (GET) + super user | client-api/theme Get
GET /api/v1/themes/current | none | client-api/theme GetCurrent
POST /api/v1/themes | user or share (GET) + super user | client-api/theme Create
PUT /api/v1/themes/:id | user or share (GET) + super user | client-api/theme Update
DELETE /api/v1/themes | user or share (GET) + super user | client-api/theme Delete
POST /api/v1/themes/upload | user or share (GET) + super user | client-api/theme UploadFile
POST /api/v1/themes/import | user or share (GET) + super user | client-api/theme Import
POST /api/v1/themes/:id/export | user or share (GET) + super user | client-api/theme Export
POST /api/v1/themes/:id/select | user or share (GET) + super user | client-api/theme SelectAsGlobal
POST /api/v1/themes/reset-global | user or share (GET) + super user | client-api/theme ResetGlobal
GET /api/v1/debug/statsviz/*filepath | user + super user | debug Statsviz
POST /api/module/v1/check-access | module | module-api/check-access GetUserAccess
GET /api/module/v1/check-access/logs | user | module-api/check-access HasLogsAccess
GET /api/module/v1/check-access/modules | module | module-api/check-access GetModulesWithAccess
POST /api/module/v1/sharing/user/:user_id | module | module-api/shared Create
POST /api/module/v1/shared/check-access | module or share | module-api/shared CheckAccess
GET /api/module/v1/sharing/user/:user_id/space/:space/source/:id | module | module-api/shared Get
PUT /api/module/v1/sharing/user/:user_id/space/:space/source/:id | module | module-api/shared Update
DELETE /api/module/v1/sharing/user/:user_id/space/:space/source/:id | module | module-api/shared Delete
DELETE /api/module/v1/sharing/space/:space/source/:id/all-users | module | module-api/shared DeleteSource
POST /api/module/v1/sharing/user/:user_id/space/:space/source/:id/update-url | module | module-api/shared UpdateUrl
GET /api/module/v1/user | module | module-api/users-groups ListUsers
GET /api/module/v1/group | module | module-api/users-groups ListGroup
GET /api/module/v1/dataset | module | module-api/dataset ListDatasets
GET /api/module/v1/dataset/:id | module | module-api/dataset Dataset
GET /api/module/v1/dataset/:id/access | module | module-api/dataset DatasetCheckAccess
POST /api/module/v1/dataset/data | module | module-api/dataset GetData
)";

// The table's lines in one order (the engine matches by path, whatever the order of registration).
std::vector<std::string> sorted_lines(const std::string& text) {
  // Duplicates are kept, so a line occurring twice on one side only still makes the comparison
  // fail. The newline that ends the text adds no empty last line, because getline stops there.
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Writes each registered route in the notation of kTable and compares the two as sorted lists. A
// route that is added, removed, renamed or given other access steps therefore needs the same
// change in kTable, spacing included, since whole lines are compared.
TEST(Router, RoutesEqualTheDocumentedTable) {
  Fixture f("", false);
  std::string got;
  for (const auto& r : f.router->routes()) got += r.method + " " + r.path + " | " + r.label + " | " + r.handler + "\n";
  EXPECT_EQ(sorted_lines(got), sorted_lines(kTable));
  // Sorting has thrown the order away, so the position of the first registered route is checked on
  // its own.
  EXPECT_EQ(f.router->routes().front().handler, "swagger");
}

// Walks the router's own table, so a new route is covered without touching this test. Open routes
// must not ask for credentials; the others must refuse with the one fixed body.
TEST(Router, EveryRouteWithoutCredentials) {
  Fixture f("", false);
  for (const auto& r : f.router->routes()) {
    // The swagger pages have a test of their own, and an answer to HEAD carries no body that could
    // be parsed or compared.
    if (r.handler == "swagger" || r.method == "HEAD") continue;
    auto res = f.send(r.method, concrete(r.path));
    SCOPED_TRACE(r.method + " " + r.path);
    if (r.label == "none") {
      EXPECT_NE(res.status, 401);
      // For these two only the absence of a 401 is required; the 501 check below does not apply to
      // them.
      if (r.handler == "client-api/health-check Get" || r.handler == "client-api/metrics Metrics") continue;
      // unbuilt handlers answer 501 naming themselves
      EXPECT_EQ(res.status, 501);
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      EXPECT_EQ(j.value("code", ""), "not implemented");
      // The handler's name in the message shows that the request landed on this very route and not
      // on a neighbour that a pattern also matches.
      EXPECT_NE(j.value("message", "").find(r.handler), std::string::npos) << res.body;
    } else {
      // Authentication comes before the right and super-user steps, so routes that need more than
      // a user answer 401 here as well. POST /api/v1/filter, for one, answers 403 only once a user
      // is known who lacks right 2048.
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, kUnauthorized);
    }
  }
}

// A JSON route refuses a body over the JSON limit before any step runs (the log-in route included); the
// upload routes read up to the upload limit and go on to their access steps.
TEST(Router, BodyLimitsByRouteClass) {
  // The two limits are set far apart, so that one body size can tell the route classes from each
  // other.
  Fixture f("", false, {}, [](RouterDependencies& d, ResourceHandlers&) {
    d.JsonBodyLimit = 1024;
    d.UploadBodyLimit = 8192;
  });
  struct Case {
    const char* method;
    const char* path;
    std::size_t bytes;
    int status;
  };
  // 4096 bytes lie between the limits of 1024 and 8192: a JSON route answers 413, while an upload
  // route reads the body and goes on to refuse the missing credentials with 401. The sizes 1025
  // and 8193 are one byte over each limit, and 1024 shows that the limit itself is still accepted.
  // The unknown path answers 413 and not 404, as it falls under the JSON limit.
  const Case cases[] = {
      {"POST", "/api/v1/auth/api/login", 1024, 501},  // within the limit: the (unbuilt) handler answers
      {"POST", "/api/v1/auth/api/login", 1025, 413},    {"PUT", "/api/v1/user/me", 4096, 413},
      {"POST", "/api/v1/storage", 4096, 401},           {"POST", "/api/v1/storage", 8193, 413},
      {"PUT", "/api/v1/plugin/upload-file", 4096, 401}, {"POST", "/api/v1/themes/upload", 4096, 401},
      {"POST", "/api/v1/themes/import", 4096, 401},     {"POST", "/api/v1/no-such-route", 4096, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.bytes));
    // Blanks are enough for a body, since only its length matters: no expected answer here comes
    // from code that would parse it.
    auto r = f.client.send(::tools::platform::Ctx(), c.method, f.server->url(c.path), std::string(c.bytes, ' '),
                           "application/json");
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // after a failed exchange.
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

// The answer to raw request bytes (the head of a body that never follows, say), read until the server
// closes or 10 s pass.
std::string raw_answer(std::uint16_t port, const std::string& bytes) {
  return ::tools::http::testing::raw_exchange(port, bytes, std::chrono::seconds(10));
}

// Upload routes check their caller on the header: one without the right is answered before any byte of
// the body is read (here the 1 GiB declared never comes); a caller with it gets the body read and the
// route run.
TEST(Router, UploadCallersAreCheckedBeforeTheBody) {
  // 2 << 30 is 2147483648 bytes, above the 1073741824 that the cases declare, so a refusal cannot
  // come from the size limit. The cast keeps the shift out of int, which cannot hold that value.
  Fixture f("", true, {}, [](RouterDependencies& d, ResourceHandlers&) { d.UploadBodyLimit = std::size_t(2) << 30; });
  struct Case {
    const char* name;
    std::string path, headers, body;
    std::string answer;
  };
  const std::string huge = "Content-Length: 1073741824\r\n";
  // The plug-in upload is a PUT and admits shares on GET only, so the visitor counts as
  // unauthenticated and gets 401. The theme upload knows user 5 but asks for a super user, hence
  // 403. The last case sends its two bytes in full and asks for the connection to be closed, so
  // that reading the answer ends without waiting out the timeout.
  const Case cases[] = {
      {"no credentials", "/api/v1/plugin/upload-file", huge, "", "HTTP/1.1 401"},
      {"a share-link visitor", "/api/v1/plugin/upload-file", "Test-Share: unlimited\r\n" + huge, "", "HTTP/1.1 401"},
      {"a user without the super-user right", "/api/v1/themes/upload", "Test-User: 5\r\n" + huge, "", "HTTP/1.1 403"},
      {"a user, body read, route run", "/api/v1/plugin/upload-file",
       "Test-User: 5\r\nContent-Length: 2\r\nConnection: close\r\n", "ab", "HTTP/1.1 501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The method follows from the path: the plug-in file goes in by PUT, the theme file by POST.
    const std::string method = c.path.ends_with("upload-file") ? "PUT" : "POST";
    // Each header in a case ends with its own CRLF, so the single CRLF added here makes the blank
    // line that closes the head. A case whose headers lack the final CRLF would run into the body.
    auto got = raw_answer(f.server->server.port(),
                          method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body);
    // Only the start of the status line is compared, as the headers after it are of no interest; a
    // failure prints the first 300 characters.
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 300);
  }
}

// Sends the same module headers to each route a module may call and expects one status for them
// all: 501 when the token is the configured one, 401 when it is not.
TEST(Router, ModuleRoutesNeedTheConfiguredToken) {
  struct Case {
    std::string secret, token;
    int status;
  };
  for (const auto& c :
       std::vector<Case>{{"s3cret", "s3cret", 501}, {"s3cret", "wrong", 401}, {"s3cret", "", 401}, {"", "", 401}}) {
    // The secret is given when the router is built, so each pair needs a fresh Fixture.
    Fixture f(c.secret, false);
    SCOPED_TRACE("secret=" + c.secret + " token=" + c.token);
    for (const auto& r : f.router->routes()) {
      // Selects by label and not by path, because the prefix /api/module/v1 also holds a route for
      // users, which is checked after the loop. Routes labelled "user or module" are left out.
      if (r.label != "module" && r.label != "module or share") continue;
      auto res = f.send(r.method, concrete(r.path), {{"Module-Name", "dashboard"}, {"Module-Token", c.token}});
      EXPECT_EQ(res.status, c.status) << r.method << " " << r.path;
    }
    // the logs-access route takes the user's own credentials, not the module's
    EXPECT_EQ(f.send("GET", "/api/module/v1/check-access/logs", {{"Module-Token", c.token}}).status, 401);
  }
}

// Checks which route wins where several patterns match, and what the engine answers when none
// does.
TEST(Router, FixedSegmentsRedirectsAndUnknownPaths) {
  Fixture f("", true);
  // Returns the message of the answer, which for an unbuilt route contains the handler's name, or
  // the whole body if the object has no message.
  auto name_of = [&](const std::string& m, const std::string& p, ::tools::http_client::Headers h = {}) {
    auto res = f.send(m, p, std::move(h));
    return nlohmann::json::parse(res.body, nullptr, false).value("message", res.body);
  };
  // The Test-User value reads as id, super-user mark and right codes between bars: "1||" is user 1
  // with neither, "1|super|" a super user, "1||4,8" a user holding codes 4 and 8.
  const ::tools::http_client::Headers user{{"Test-User", "1||"}};
  // /dataset/:id would match "ping" too, with Get as its handler; the fixed segment has to win.
  EXPECT_NE(name_of("GET", "/api/v1/dataset/ping", user).find("PingState"), std::string::npos);
  // Listing segments needs right 4, so a plain user would be stopped with 403 before the handler
  // could name itself; the super user gets through.
  EXPECT_NE(name_of("GET", "/api/v1/dataset/segment", {{"Test-User", "1|super|"}}).find("ListSegments"),
            std::string::npos);
  EXPECT_NE(name_of("PUT", "/api/v1/user/me", user).find("EditSelf"), std::string::npos);
  // The blank after Edit matters: without it the text would be found in "EditSelf" as well, and
  // the two routes could not be told apart.
  EXPECT_NE(name_of("PUT", "/api/v1/user/5", user).find("client-api/user Edit "), std::string::npos);
  EXPECT_NE(name_of("GET", "/api/v1/themes/current").find("GetCurrent"), std::string::npos);

  // No credentials are sent, yet the answer is a redirect and not a 401, so the trailing slash is
  // dealt with before the access steps. GET gets 301; POST gets 307, which obliges the client to
  // repeat the request with the same method and body.
  auto get_slash = f.send("GET", "/api/v1/dataset/");
  EXPECT_EQ(get_slash.status, 301);
  EXPECT_EQ(get_slash.headers.get("Location"), "/api/v1/dataset");
  EXPECT_EQ(f.send("POST", "/api/v1/user/").status, 307);
  // An unknown path is answered in plain text, without the JSON error object and without asking
  // for credentials.
  auto unknown = f.send("GET", "/api/v1/no-such-thing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found");
}

// Takes the access steps through their outcomes: 401 when no permitted backend accepts the caller,
// 403 when the caller is known but may not use the route, 400 for an expired share, and 501 when
// each step has let the request pass.
TEST(Router, ChainDecisions) {
  struct Case {
    std::string name, method, path;
    ::tools::http_client::Headers headers;
    int status;
    std::string body;  // exact when not empty
    std::string code;  // error code when not empty
  };
  const std::string expired_body = R"({"code":"bad request","httpCode":400,"title":"Bad request","message":""})";
  // The Authorization-Backend header narrows the choice to one backend, so a valid Test-User does
  // not help when another is named. Test-Share picks a kind of link, and the unlimited one covers
  // dataset 1 but not dataset 2. A share gets 401 where the route's label or method excludes
  // shares, as on /data-source, but 403 where it is let in and a later step stops it, as on
  // /themes or /filter. The filter case shows that "user or share" in a label does not yet open a
  // route to visitors.
  std::vector<Case> cases = {
      {"backend header picks the share backend only",
       "GET",
       "/api/v1/data-source",
       {{"Authorization-Backend", "userShared"}, {"Test-User", "1||"}},
       401,
       kUnauthorized,
       ""},
      {"backend header naming no backend",
       "GET",
       "/api/v1/dataset",
       {{"Authorization-Backend", "nobody"}, {"Test-User", "1||"}},
       401,
       kUnauthorized,
       ""},
      {"backend header user",
       "GET",
       "/api/v1/data-source",
       {{"Authorization-Backend", "user"}, {"Test-User", "1||"}},
       501,
       "",
       "not implemented"},
      {"expired share on a share route",
       "GET",
       "/api/v1/dataset/1",
       {{"Test-Share", "expired"}},
       400,
       "",
       "bad request"},
      {"share reads a dataset", "GET", "/api/v1/dataset/1", {{"Test-Share", "unlimited"}}, 501, "", "not implemented"},
      {"share reads no dataset of another link",
       "GET",
       "/api/v1/dataset/2",
       {{"Test-Share", "unlimited"}},
       403,
       "",
       "forbidden"},
      {"share reaches no route unmarked for visitors",
       "GET",
       "/api/v1/filter",
       {{"Test-Share", "unlimited"}},
       403,
       "",
       "forbidden"},
      {"a user reaches the same route", "GET", "/api/v1/filter", {{"Test-User", "1||"}}, 501, "", "not implemented"},
      {"share on non-GET", "PUT", "/api/v1/dataset/1", {{"Test-Share", "unlimited"}}, 401, kUnauthorized, ""},
      {"share queries data on any method",
       "POST",
       "/api/v1/data/dataset",
       {{"Test-Share", "unlimited"}},
       501,
       "",
       "not implemented"},
      {"share export is GET only",
       "POST",
       "/api/v1/data/export",
       {{"Test-Share", "unlimited"}},
       401,
       kUnauthorized,
       ""},
      {"password share without a share token",
       "GET",
       "/api/v1/dataset/1",
       {{"Test-Share", "password"}},
       401,
       kUnauthorized,
       ""},
      {"share never reaches the user routes",
       "GET",
       "/api/v1/user",
       {{"Test-Share", "unlimited"}},
       401,
       kUnauthorized,
       ""},
      {"share never passes super-user-only",
       "GET",
       "/api/v1/themes",
       {{"Test-Share", "unlimited"}},
       403,
       "",
       "forbidden"},
      {"share is no user for data sources",
       "GET",
       "/api/v1/data-source",
       {{"Test-Share", "unlimited"}},
       401,
       kUnauthorized,
       ""},
      {"right 4 against codes 8", "GET", "/api/v1/dataset/segment", {{"Test-User", "1||8"}}, 403, "", "forbidden"},
      {"right 4 against codes 4 and 8",
       "GET",
       "/api/v1/dataset/segment",
       {{"Test-User", "1||4,8"}},
       501,
       "",
       "not implemented"},
      {"right 4 against a bare super user",
       "GET",
       "/api/v1/dataset/segment",
       {{"Test-User", "1|super|"}},
       501,
       "",
       "not implemented"},
      {"right 4 without codes", "GET", "/api/v1/dataset/segment", {{"Test-User", "1||"}}, 403, "", "forbidden"},
      {"super user only without user id", "GET", "/api/v1/themes", {{"Test-User", "|super|"}}, 403, "", "forbidden"},
      {"super user only, not super", "GET", "/api/v1/themes", {{"Test-User", "1||"}}, 403, "", "forbidden"},
      {"super user only passes", "GET", "/api/v1/themes", {{"Test-User", "1|super|"}}, 501, "", "not implemented"},
      {"plug-in data file upload for a user without codes",
       "PUT",
       "/api/v1/plugin/upload-file",
       {{"Test-User", "1||"}},
       501,
       "",
       "not implemented"},
      {"debug page without super user", "GET", "/api/v1/debug/statsviz/", {{"Test-User", "1||"}}, 403, "", "forbidden"},
      {"filters need right 2048", "POST", "/api/v1/filter", {{"Test-User", "1||4"}}, 403, "", "forbidden"},
  };
  // One router serves the whole list. A request that passes its access steps ends at an unbuilt
  // handler, so no case leaves behind anything that the next could notice.
  Fixture f("", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = f.send(c.method, c.path, c.headers);
    EXPECT_EQ(res.status, c.status);
    // The 401 cases give an exact body, the others an error code, so each case goes through just
    // one of the two checks.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    if (!c.code.empty()) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      EXPECT_EQ(j.value("code", ""), c.code) << res.body;
      // A 501 names its handler in the message; the 400 and 403 answers must leave it empty. The
      // default "x" makes an absent message fail too, where an empty default would let it pass.
      if (c.code != "not implemented") {
        EXPECT_EQ(j.value("message", "x"), "") << res.body;
      }
    }
  }
  (void)expired_body;
}

// Installs four small handlers in place of the 501 answers, sends one request to each, and only
// then reads the log, so that the lines of the whole run are judged together.
TEST(Router, RecoveryAccessLogAndTracing) {
  ResourceHandlers h;
  // Stands for an unexpected failure inside a handler; its text is looked for in the log further
  // down.
  h.set("client-api/dataset List", [](Context&) { throw std::runtime_error("boom"); });
  // Answers with the trace id found in the request's context, which makes that id visible to the
  // client.
  h.set("client-api/dataset PingState", [](Context& c) { c.text(200, ::tools::logging::trace_id_of(c.ctx())); });
  h.set("client-api/health-check Get", [](Context& c) { c.text(200, "ok"); });
  h.set("client-api/metrics Metrics", [](Context& c) { c.text(200, "{}"); });
  Fixture f("", true, std::move(h));

  auto res = f.send("GET", "/api/v1/dataset", {{"Test-User", "1||"}});
  EXPECT_EQ(res.status, 500);
  // The client learns nothing of the exception's text. The key is spelled "Message" with a capital
  // here, unlike in the other error answers, and the comparison is exact.
  EXPECT_EQ(res.body, R"({"Message":"internal server error"})");

  // The traceparent header holds version, trace id, parent span id and flags, joined by dashes.
  // Only the trace id, its 32 hexadecimal digits, must come back from the handler.
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  auto traced = f.send("GET", "/api/v1/dataset/ping",
                       {{"Test-User", "1||"}, {"traceparent", "00-" + trace + "-00f067aa0ba902b7-01"}});
  EXPECT_EQ(traced.body, trace);

  // Both requests must succeed, since the check that they leave no access-log line would otherwise
  // say little.
  EXPECT_EQ(f.send("GET", "/api/health-check").status, 200);
  EXPECT_EQ(f.send("GET", "/api/v1/metrics").status, 200);

  bool saw_500 = false, saw_recovery = false;
  for (const auto& line : f.log->lines()) {
    EXPECT_EQ(line.find("Path=/api/health-check"), std::string::npos) << line;
    EXPECT_EQ(line.find("Path=/api/v1/metrics"), std::string::npos) << line;
    // find() == 0 asks for the text at the start of the line. The " |" after the path ends the
    // match there, so the line for /api/v1/dataset/ping cannot be taken for that of the failed
    // request.
    if (line.find(" server request | Latency=") == 0 && line.find("StatusCode=500") != std::string::npos &&
        line.find("Path=/api/v1/dataset |") != std::string::npos)
      saw_500 = true;
    // The exception's text has to reach the log, because the answer withholds it and the cause
    // would otherwise be lost.
    if (line.find("boom") != std::string::npos) saw_recovery = true;
  }
  EXPECT_TRUE(saw_500);
  EXPECT_TRUE(saw_recovery);
}

TEST(Router, BlockedHandlersDoNotHoldUpTheirIoThread) {
  // one I/O thread: requests held in handlers must not stop it from answering other connections
  std::promise<void> release;
  // Two handlers wait for the same signal, which a plain future does not allow; the shared one
  // wakes both with a single set_value.
  std::shared_future<void> released = release.get_future().share();
  // Counted up on the handlers' threads and read on the test's thread, hence atomic.
  std::atomic<int> held{0};
  ResourceHandlers h;
  // The handler holds references to locals of this test. They are declared before the Fixture and
  // so are destroyed after it, which keeps them valid as long as the server can run the handler.
  h.set("client-api/dataset List", [&](Context& c) {
    ++held;
    released.wait();
    c.text(200, "done");
  });
  h.set("client-api/health-check Get", [](Context& c) { c.text(200, "ok"); });
  ::tools::http::ServerSettings s;
  // With a second I/O thread the health check could be answered even while the first was stuck,
  // and the test would prove nothing.
  s.io_threads = 1;
  // Two requests are held, so four threads leave two free for the health check. With only two, it
  // could be left waiting for a release that comes after it.
  s.handler_threads = 4;
  Fixture f("", true, std::move(h), nullptr, s);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    // Each request blocks its sender until the release, so it needs a thread of its own.
    clients.emplace_back([&] { EXPECT_EQ(f.send("GET", "/api/v1/dataset", {{"Test-User", "1||"}}).body, "done"); });
  }
  while (held < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Sent only after the loop above has seen both handlers running. Sent earlier, it could be
  // answered before anything was blocked.
  auto health = f.send("GET", "/api/health-check");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(held.load(), 2);  // still held while the health check was answered
  // Must come before the joins: the clients wait for answers that the handlers give only after the
  // release, so joining first would never end.
  release.set_value();
  for (auto& t : clients) t.join();
}

// The keys of a request record at one place (fields()), and of an answer record (visit()).
std::vector<std::string> request_keys(const ::tools::rest_service::RecordSchema* s, bool json) {
  // Walks the schema in its own order and takes each field's JSON name or form name; an empty name
  // means that the field is not read from that place. Query parameters and form data both use the
  // form names.
  std::vector<std::string> out;
  for (const auto& f : s->fields) {
    if (!(json ? f.json : f.form).empty()) out.push_back(json ? f.json : f.form);
  }
  return out;
}
// A visitor for a record's visit(): it notes the key of each member it is called with and ignores
// the value.
struct KeyList {
  std::vector<std::string> keys;
  // A template, so that members of any type fit, with a third argument that visit() may pass or
  // leave out.
  template <class M>
  void operator()(const char* key, M&, unsigned = 0) {
    keys.push_back(key);
  }
};
template <class T>
std::vector<std::string> answer_keys() {
  // Its values are never looked at; visit() merely needs an object to run on. The keys come out in
  // the order in which visit() names them.
  T record{};
  KeyList v;
  record.visit(v);
  return v.keys;
}
// Takes ordered_json, which keeps the order of the document. The plain json type would sort the
// keys, and the comparisons with the records' own order would fail.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The document describes each route from the route table and from the records its handler binds and
// answers: the body and query members, the answer's members, and the error answers the route can give.
TEST(Router, OpenApiFollowsTheRecords) {
  // The document is read straight from the router here; that it is also served over HTTP is
  // checked by the swagger test.
  Fixture f("", false);
  auto doc = nlohmann::ordered_json::parse(f.router->openapi_document());
  const auto& paths = doc["paths"];
  using ::tools::rest_service::schema_of;

  // The document writes path parameters in braces, so the route /api/v1/user/:id is found as
  // /api/v1/user/{id}.
  const auto& create = paths["/api/v1/user"]["post"];
  // ASSERT, because the next line takes element 0, which must exist.
  ASSERT_EQ(create["parameters"].size(), 1u) << create.dump();
  const auto& body = create["parameters"][0];
  EXPECT_EQ(body["in"], "body");
  EXPECT_EQ(keys_of(body["schema"]["properties"]), request_keys(schema_of<client_api::user::RequestCreate>(), true));
  EXPECT_EQ(body["schema"]["required"],
            nlohmann::ordered_json({"username", "first_name", "last_name", "email", "password"}));
  EXPECT_EQ(body["schema"]["properties"]["groups"]["type"], "array");
  // Index 1, as the path parameter id stands at 0 and the body follows it.
  EXPECT_EQ(paths["/api/v1/user/{id}"]["put"]["parameters"][1]["schema"]["required"],
            nlohmann::ordered_json({"username", "first_name", "last_name", "email"}));  // no password to edit

  std::vector<std::string> query;
  // Each query member is a parameter of its own, whereas a JSON body is a single parameter with
  // the members inside its schema.
  for (const auto& p : paths["/api/v1/user"]["get"]["parameters"]) {
    EXPECT_EQ(p["in"], "query");
    query.push_back(p["name"]);
  }
  EXPECT_EQ(query, request_keys(schema_of<client_api::user::RequestListParams>(), false));

  // Reading a user and editing one both answer with the full record under "row", so the same keys
  // are expected of each.
  for (const char* method : {"get", "put"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(
        keys_of(paths["/api/v1/user/{id}"][method]["responses"]["200"]["schema"]["properties"]["row"]["properties"]),
        answer_keys<internal::models::Users>());
  }
  EXPECT_EQ(
      keys_of(paths["/api/v1/user"]["get"]["responses"]["200"]["schema"]["properties"]["rows"]["items"]["properties"]),
      answer_keys<internal::models::Users>());
  const auto& role = paths["/api/v1/role/{id}"]["get"]["responses"]["200"]["schema"]["properties"]["row"];
  EXPECT_EQ(keys_of(role["properties"]), answer_keys<internal::models::Role>());
  // The list answers with a different record than the single role: ViewRole under "rows" against
  // Role under "row", with the total beside the rows.
  const auto& roles = paths["/api/v1/role"]["get"]["responses"]["200"]["schema"]["properties"];
  EXPECT_EQ(keys_of(roles["rows"]["items"]["properties"]), answer_keys<internal::models::ViewRole>());
  EXPECT_EQ(roles["total"]["type"], "integer");
  EXPECT_EQ(
      keys_of(paths["/api/v1/group/{id}"]["get"]["responses"]["200"]["schema"]["properties"]["row"]["properties"]),
      answer_keys<internal::models::Group>());

  // other handlers' records: each route's parameters in the place it reads them from, path members first
  struct RecordCase {
    const char* path;
    const char* method;
    // Where the document places the record's members: body, query or formData.
    const char* in;
    const ::tools::rest_service::RecordSchema* record;
  };
  namespace ds = client_api::datasource;
  namespace plugin = client_api::plugin;
  // Pairs a route with the record its handler binds. The keys come from the record's schema, so a
  // new field needs no change here, but it does have to show up in the document.
  const RecordCase records[] = {
      {"/api/v1/data-source", "post", "body", schema_of<ds::RequestCreate>()},
      {"/api/v1/data-source/{id}", "put", "body", schema_of<ds::RequestUpdate>()},
      {"/api/v1/data-source/{id}/check-connection", "post", "body", schema_of<ds::RequestCheckConnection>()},
      {"/api/v1/plugin/{name}/dataset-list", "post", "body", schema_of<plugin::RequestBody>()},
      {"/api/v1/notification/{id}", "post", "body", schema_of<client_api::notification::RequestMessage>()},
      {"/api/v1/data-source", "get", "query", schema_of<ds::RequestListParams>()},
      {"/api/v1/datasource-external/{id}", "get", "query", schema_of<client_api::datasource_external::RequestList>()},
      {"/api/v1/plugin", "get", "query", schema_of<plugin::RequestListParams>()},
      {"/api/module/v1/user", "get", "query", schema_of<module_api::users_groups::RequestIdsArray>()},
      {"/api/v1/plugin/upload-file", "put", "formData", schema_of<plugin::RequestUpload>()},
      {"/api/v1/auth/api/login", "post", "body", schema_of<client_api::auth::RequestLogin>()},
      {"/api/v1/shared/{hash}/auth", "post", "body", schema_of<client_api::shared::RequestAuth>()},
      {"/api/module/v1/check-access", "post", "body", schema_of<module_api::check_access::RequestGetUserAccess>()},
  };
  for (const auto& c : records) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto& op = paths[c.path][c.method];
    std::vector<std::string> path_names, names;
    // Sorts the parameters by place. A path parameter met after a member has been collected breaks
    // the order, and a parameter in any place other than the path or the expected one is a
    // failure.
    for (const auto& p : op["parameters"]) {
      if (p["in"] == "path") {
        EXPECT_TRUE(names.empty()) << "path parameters come first";
        path_names.push_back(p["name"]);
      } else if (p["in"] == c.in) {
        if (p["in"] == "body") {
          names = keys_of(p["schema"]["properties"]);
        } else {
          names.push_back(p["name"]);
        }
      } else {
        ADD_FAILURE() << p.dump();
      }
    }
    // Each opening brace in the path stands for one path parameter:
    // /api/v1/data-source/{id}/check-connection has one, /api/v1/plugin none.
    EXPECT_EQ(path_names.size(), static_cast<size_t>(std::count(c.path, c.path + strlen(c.path), '{')));
    // The vectors are compared in order, so the document must list the members as the record does.
    // Only the body uses the JSON names.
    EXPECT_EQ(names, request_keys(c.record, std::string_view(c.in) == "body"));
    // Each of these routes binds input that may be invalid, so 400 has to be among its answers.
    EXPECT_TRUE(op["responses"].contains("400"));
  }
  // A file upload is described as multipart form data, with the file itself as a required
  // parameter.
  const auto& upload = paths["/api/v1/plugin/upload-file"]["put"];
  EXPECT_EQ(upload["consumes"], nlohmann::ordered_json({"multipart/form-data"}));
  EXPECT_EQ(upload["parameters"][0]["type"], "file");
  EXPECT_EQ(upload["parameters"][0]["required"], true);
  EXPECT_EQ(paths["/api/v1/data-source/{id}"]["put"]["parameters"][1]["schema"]["required"],
            nlohmann::ordered_json({"name"}));

  namespace ar = internal::repository::access_rights_repo;
  const auto& source = paths["/api/v1/data-source/{id}"]["get"]["responses"]["200"]["schema"]["properties"];
  EXPECT_EQ(keys_of(source), (std::vector<std::string>{"row", "access_right", "users", "groups"}));
  EXPECT_EQ(keys_of(source["row"]["properties"]), answer_keys<internal::models::Datasource>());
  EXPECT_EQ(keys_of(source["users"]["items"]["properties"]), answer_keys<ar::UsersRights>());
  EXPECT_EQ(keys_of(source["groups"]["items"]["properties"]), answer_keys<ar::GroupsRights>());
  // The rows of the list carry the view's members and then the access right, so the extra key goes
  // at the end; the order counts in the comparison.
  auto listed = answer_keys<internal::models::ViewDatasource>();
  listed.push_back("access_right");
  const auto& sources = paths["/api/v1/data-source"]["get"]["responses"]["200"]["schema"]["properties"];
  EXPECT_EQ(keys_of(sources["rows"]["items"]["properties"]), listed);
  EXPECT_EQ(paths["/api/v1/data-source"]["post"]["responses"]["200"]["schema"]["properties"]["id"]["type"], "integer");

  // error answers: by access, right, parameters and method
  struct Case {
    const char* path;
    const char* method;
    std::vector<std::string> answers;
  };
  // What a route takes and asks decides its answers. The log-in binds a body and asks for no
  // caller: 400 and 413, but no 401. Deleting users needs a user and binds parameters: 401 and
  // 400, but no 413. Creating a filter adds 403 for its right. The health check asks for nothing
  // and keeps only 200 and 500.
  const Case cases[] = {
      {"/api/v1/auth/api/login", "post", {"200", "400", "413", "500"}},
      {"/api/v1/user", "delete", {"200", "400", "401", "500"}},
      {"/api/v1/filter", "post", {"200", "401", "403", "413", "500"}},
      {"/api/health-check", "get", {"200", "500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto& answers = paths[c.path][c.method]["responses"];
    EXPECT_EQ(keys_of(answers), c.answers);
    for (const auto& [code, a] : answers.items()) {
      if (code == "200") continue;
      // 401 has a definition of its own because its body has another shape than the remaining
      // errors, as kUnauthorized shows.
      EXPECT_EQ(a["schema"]["$ref"], code == "401" ? "#/definitions/Unauthorized" : "#/definitions/ErrorAnswer");
    }
  }
  EXPECT_EQ(keys_of(doc["definitions"]["ErrorAnswer"]["properties"]),
            (std::vector<std::string>{"code", "httpCode", "title", "message", "error", "errors"}));
}

// Fetches the document and the pages around it through the server, without credentials, as the
// swagger route asks for none.
TEST(Router, SwaggerPage) {
  Fixture f("", false);
  auto doc = f.send("GET", "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  auto j = nlohmann::json::parse(doc.body, nullptr, false);
  EXPECT_EQ(j["info"]["title"], "Platform manager service");
  EXPECT_EQ(j["securityDefinitions"]["ApiKeyAuth"]["name"], "Authorization");
  // Shows that the served document holds the API's routes, with the :id of the pattern turned into
  // braces.
  EXPECT_TRUE(j["paths"].contains("/api/v1/dataset/{id}"));
  auto index = f.send("GET", "/swagger/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>Swagger UI</title>"), std::string::npos);
  auto bundle = f.send("GET", "/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200);
  // A lower bound and not an exact size: it tells the real script from a short error page without
  // tying the test to one build of it.
  EXPECT_GT(bundle.body.size(), 100000u);
  // The table has only GET for the swagger path, and another method gets 405 with an empty body
  // instead of the 404 for unknown paths.
  auto post = f.send("POST", "/swagger/doc.json");
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.body.empty());
  // The wildcard matches this name too, so the answer comes from the swagger handler: "Not Found",
  // where a path that no route matches gives "404 page not found".
  auto other = f.send("GET", "/swagger/other.txt");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "Not Found");
}

}  // namespace
}  // namespace manager::api::http
