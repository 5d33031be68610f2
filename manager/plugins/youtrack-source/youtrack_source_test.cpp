// youtrack-source run as the manager runs it, against a fake tracker on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/backend/source-plugins/web.hpp"
#include "common/backend/source-plugins/web_test_support.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "manager/plugins/youtrack-source/entities.hpp"

namespace youtrack_source {
namespace {

using service::FieldValue;
using source_plugins::testing::chunk_sizes;
using source_plugins::testing::WebHarness;
using tools::http::testing::TestServer;
using namespace std::chrono_literals;

// Runs the plug-in through a harness against a fake tracker and checks its answers from outside:
// navigation rows, columns, loaded chunks, error texts and the request bound. Rig joins the parts:
// the Fake's handler, a local server around it, and the harness that calls the plug-in with that
// server's address. A test sets the Fake's mode, language or project list, makes a call, then
// compares the result and often the last recorded request. The server and the test can touch the
// Fake at the same time, so its strings and request log are guarded by a mutex and `release` is
// atomic.
constexpr const char* kToken = "perm:yt-secret-3c9d";

// Ids count from 0, so projects(2) gives `0-0` and `0-1`. The doubled braces are how fmt writes a
// literal brace.
std::string projects(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + fmt::format(R"({{"id": "0-{}", "name": "P{}", "$type": "Project"}})", i, i);
  return out + "]";
}

// The tracker: whole lists only (a paging parameter fails the test), the bearer token checked, each raw
// path and `fields` value recorded; `mode` switches to a refusal, a redirect, a sign-in page, broken JSON
// or silence.
struct Fake {
  tools::http::Engine engine;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // raw path, fields
  std::string mode;
  std::string language = "ru";
  std::string project_list = projects(2);
  // Ends a silent answer early. Nothing sets it back to false, so silence no longer works in a Rig
  // once it is set.
  std::atomic<bool> release{false};
  Fake() {
    // No route is registered, so requests of whatever path land in serve, which records and
    // matches them itself.
    engine.no_route({[this](tools::http::Context& c) { serve(c); }});
  }
  ~Fake() { release = true; }
  // Replaces both values: a call that gives only a mode also puts the language back to `ru`.
  void set(std::string m, std::string lang = "ru") {
    std::lock_guard l(mu);
    mode = std::move(m);
    language = std::move(lang);
  }
  void set_projects(std::string text) {
    std::lock_guard l(mu);
    project_list = std::move(text);
  }
  // Returns a copy, so a test can look through it while the server goes on recording.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard l(mu);
    return seen;
  }
  void serve(tools::http::Context& c) {
    // The raw path keeps escapes such as `%2F`, which the tests of encoded id parts compare.
    const std::string p = c.request().raw_path;
    std::string m, lang, list;
    {
      // The lock covers only the copying. A silent answer that held it would block set and
      // requests for as long as it waits.
      std::lock_guard l(mu);
      seen.emplace_back(p, std::string(c.query("fields")));
      m = mode;
      lang = language;
      list = project_list;
    }
    for (const auto& [k, v] : c.request().query())
      if (k != "fields") ADD_FAILURE() << "unexpected query parameter " << k;
    // Comes after the recording and ahead of the mode: a refused request still counts as seen, and
    // a wrong token gives 401 in whatever mode is set.
    if (c.header("Authorization") != std::string("Bearer ") + kToken)
      return c.json_text(401, R"({"error": "Unauthorized"})");
    if (m == "silent") {
      // Waits at most 3000 times 10 ms, about 30 s, then falls through to the normal answer. A
      // bound under test has to be well below that.
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
    } else if (m == "429") {
      c.set_header("Retry-After", "3");
      return c.json_text(429, R"({"error": "too many"})");
    } else if (m == "500") {
      return c.data(500, "text/plain", "boom");
    } else if (m == "302") {
      c.set_header("Location", "/hub/auth/login");
      return c.data(302, "text/html", "");
    } else if (m == "html") {
      return c.data(200, "text/html", "<html><body>Log in</body></html>");
    } else if (m == "malformed") {
      return c.json_text(200, R"({"id": 1,, })");
    } else if (m == "cut") {
      return c.json_text(200, R"([{"id": "0-1", "name": "P)");
    }
    if (p == "/api/admin/globalSettings") return c.json_text(200, R"({"id": "gs", "$type": "GlobalSettings"})");
    if (p == "/api/admin/globalSettings/localeSettings")
      return c.json_text(200, fmt::format(R"({{"locale": {{"language": "{}", "name": "x", "locale": "x"}}}})", lang));
    if (p == "/api/admin/projects") return c.json_text(200, list);
    // For project 0-1 the filter has to keep b-1 and b-3, in this order; for 0-0 only b-1. b-2
    // lists no project, so it must not show up under either.
    if (p == "/api/agiles")
      return c.json_text(200, R"([
        {"id": "b-1", "name": "Both", "projects": [{"id": "0-0"}, {"id": "0-1"}]},
        {"id": "b-2", "name": "None", "projects": []},
        {"id": "b-3", "name": "Second", "projects": [{"id": "0-1"}], "currentSprint": {"name": "cur", "start": 5}}])");
    if (p == "/api/agiles/b-1/sprints")
      return c.json_text(200, R"([{"id": "s-1", "name": "One"}, {"id": "s-2", "name": "Two"}])");
    // The second issue has no customFields, which lets the load test look for null in a custom
    // column.
    if (p == "/api/agiles/b-1/sprints/s-1")
      return c.json_text(200, R"({"id": "s-1", "issues": [
        {"id": "2-1", "summary": "first", "customFields": [{"name": "Priority", "value": {"name": "Major"}}]},
        {"id": "2-2", "summary": "second"}]})");
    if (p == "/api/agiles/b-1/sprints/empty") return c.json_text(200, R"({"id": "empty", "issues": []})");
    // Two of the three fields belong to project 0-0; `Elsewhere` must not become a column there.
    if (p == "/api/admin/customFieldSettings/customFields")
      return c.json_text(200, R"([
        {"name": "Priority", "fieldType": {"valueType": "enum[1]"}, "instances": [{"project": {"id": "0-0"}}]},
        {"name": "Elsewhere", "fieldType": {"valueType": "string"}, "instances": [{"project": {"id": "0-7"}}]},
        {"name": "Points", "fieldType": {"valueType": "integer", "isMultiValue": true},
         "instances": [{"project": {"id": "0-0"}}]}])");
    c.json_text(404, R"({"error": "no such path"})");
  }
};

struct Rig {
  Fake fake;
  // Declared after fake, whose engine it serves, and so destroyed before it.
  TestServer ts{fake.engine};
  WebHarness h;
  // This body runs before the members are destroyed. The Fake goes after the server, so the
  // release in its own destructor would come too late to end a silent answer.
  ~Rig() { fake.release = true; }  // a silent answer lets the server stop
  explicit Rig(std::string timeout = "") : h("youtrack-source", {{source_plugins::kRequestTimeoutEnv, timeout}}) {}
  std::vector<FieldValue> connect(const std::string& token = kToken) const {
    // The plug-in has to trim the extra slashes: the Fake compares whole paths, and a leftover
    // slash would end in its 404.
    return {{"address", ts.url("/") + "//", {}}, {"token", token, {}}};
  }
  tools::platform::Result<service::MsTransportDatasetListResponse> list(const std::string& id) {
    return h.call<service::MsTransportDatasetListResponse>(
        "DatasetList", service::MsTransportDatasetListRequest{connect(), {{"id", id, {}}}});
  }
  tools::platform::Result<service::MsTransportGetColumnsResponse> columns(const std::string& id) {
    return h.call<service::MsTransportGetColumnsResponse>(
        "GetColumns", service::MsTransportGetColumnsRequest{connect(), {{"id", id, {}}}});
  }
  // Asks for the columns first, since a load request carries them. The requests of both calls are
  // recorded, those of the load last.
  tools::platform::Status load(const std::string& id, int64_t limit, const std::string& token) {
    auto cols = columns(id);
    if (!cols) return tools::platform::fail(cols.error());
    return h.start(h.request(connect(), {{"id", id, {}}}, cols->Columns, limit, token));
  }
};

TEST(YoutrackSource, NavigationWithAllRowsInTheServersLanguage) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  auto top = s.list("");
  ASSERT_TRUE(top) << top.error().what();
  EXPECT_EQ(top->Total, 2);
  EXPECT_EQ(top->Rows, (std::vector<service::ResultDatasetList>{
                           {"all", "Все проекты", false}, {"0-0", "P0", true}, {"0-1", "P1", true}}));
  // The fields value the tracker received, byte for byte.
  EXPECT_EQ(s.fake.requests().back(), std::make_pair(std::string("/api/admin/projects"), CollectFields(Rec::Project)));

  s.fake.set("", "en");
  // The new language shows in the very next call, because it is read again for each list.
  auto boards = s.list("0-1");
  ASSERT_TRUE(boards) << boards.error().what();
  EXPECT_EQ(boards->Rows,
            (std::vector<service::ResultDatasetList>{
                {"0-1@all", "All agile boards", false}, {"0-1@b-1", "Both", true}, {"0-1@b-3", "Second", true}}));
  EXPECT_EQ(boards->Total, 2);
  // Another language keeps the one in use.
  s.fake.set("", "de");
  auto sprints = s.list("0-1@b-1");
  ASSERT_TRUE(sprints) << sprints.error().what();
  EXPECT_EQ(sprints->Rows,
            (std::vector<service::ResultDatasetList>{
                {"0-1@b-1@all", "All sprints", false}, {"0-1@b-1@s-1", "One", false}, {"0-1@b-1@s-2", "Two", false}}));
  s.fake.set("", "ru");
  // An id that ends in `all` lists the same level as the id without it.
  auto again = s.list("0-1@b-1@all");
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->Rows.front().Name, "Все спринты");

  // A sprint's id is valid and can be loaded, but there is no list below it.
  auto sprint = s.list("0-1@b-1@s-1");
  ASSERT_FALSE(sprint);
  EXPECT_EQ(sprint.error().what(), "Bad request");
  auto four = s.list("a@b@c@d");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().what(), "Bad request, invalid id");

  // An id part holding "/" or ".." reaches the tracker as one encoded segment.
  (void)s.list("0-1@../admin");
  // The Fake knows no such path and answers 404; only the recorded path matters here, so the
  // result is dropped.
  EXPECT_EQ(s.fake.requests().back().first, "/api/agiles/..%2Fadmin/sprints");
  (void)s.list("0-1@..");
  EXPECT_EQ(s.fake.requests().back().first, "/api/agiles/%2E%2E/sprints");

  // A server without projects: no rows, no "all" row.
  s.fake.set_projects("[]");
  auto none = s.list("");
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_TRUE(none->Rows.empty());
  EXPECT_EQ(none->Total, 0);
}

TEST(YoutrackSource, ColumnsAndLoads) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  // The level follows from the parts before `all`: `0-0@all` describes boards with 45 columns,
  // `0-0@b-1` sprints with 11.
  for (const auto& [id, count] :
       std::vector<std::pair<std::string, std::size_t>>{{"all", 39}, {"0-0@all", 45}, {"0-0@b-1", 11}}) {
    auto cols = s.columns(id);
    ASSERT_TRUE(cols) << cols.error().what();
    EXPECT_EQ(cols->Columns.size(), count) << id;
    EXPECT_FALSE(cols->ProgressType);
  }
  auto issue = s.columns("0-0@b-1@s-1");
  ASSERT_TRUE(issue) << issue.error().what();
  // 47 fixed columns and the two custom fields of project 0-0.
  ASSERT_EQ(issue->Columns.size(), 49u);
  EXPECT_EQ(issue->Columns[47], (service::ColumnInfo{"Priority", "col_47", "string", {}}));
  EXPECT_EQ(issue->Columns[48], (service::ColumnInfo{"Points", "col_48", "array", {}}));
  EXPECT_EQ(s.fake.requests().back().second, CollectFields(Rec::CustomField));

  // Limit 2: five projects give 2, 2, 1; four give 2, 2 and an empty last chunk.
  for (const auto& [n, want] : std::vector<std::pair<int, std::vector<std::size_t>>>{{5, {2, 2, 1}}, {4, {2, 2, 0}}}) {
    s.fake.set_projects(projects(n));
    // This token names the load, not the access to the tracker. Chunks are looked up by it, so
    // each load needs its own.
    const std::string token = "projects-" + std::to_string(n);
    ASSERT_TRUE(s.load("", 2, token));
    auto got = s.h.until_end(token);
    EXPECT_EQ(chunk_sizes(got), want);
    ASSERT_FALSE(got.empty());
    // For four projects this mark sits on the empty third chunk.
    EXPECT_TRUE(got.back().Complete);
    EXPECT_EQ(got[0].Rows[0].at("col_0"), service::Value("0-0"));
  }
  // The boards of a project; the issues of a sprint with their custom values.
  ASSERT_TRUE(s.load("0-1", 1000, "boards"));
  auto boards = s.h.until_end("boards");
  ASSERT_EQ(chunk_sizes(boards), std::vector<std::size_t>{2});
  // Row 1 is b-3, because b-2 does not pass the filter.
  EXPECT_EQ(boards[0].Rows[1].at("col_36"), service::Value(int64_t{5}));  // currentSprint_start
  ASSERT_TRUE(s.load("0-0@b-1@s-1", 1000, "issues"));
  auto issues = s.h.until_end("issues");
  ASSERT_EQ(chunk_sizes(issues), std::vector<std::size_t>{2});
  EXPECT_EQ(issues[0].Rows[0].at("col_7"), service::Value("first"));
  EXPECT_EQ(issues[0].Rows[0].at("col_47"), service::Value("Major"));
  // The key is there with a null value; `at` would throw if the column were left out of the row.
  EXPECT_EQ(issues[0].Rows[1].at("col_47"), service::Value());
  EXPECT_EQ(s.fake.requests().back(),
            std::make_pair(std::string("/api/agiles/b-1/sprints/s-1"), CollectFields(Rec::Sprint)));
  ASSERT_TRUE(s.load("0-0@b-1@empty", 1000, "empty"));
  // A sprint without issues still sends one chunk, which tells the receiver that the load has
  // ended.
  EXPECT_EQ(chunk_sizes(s.h.until_end("empty")), std::vector<std::size_t>{0});

  // A stop answer to the first chunk ends the load. A load seen to its end afterwards shows the first had
  // its chance to push more.
  s.fake.set_projects(projects(7));
  {
    std::lock_guard l(s.h.receiver().mu);
    // Counted on from the chunks already received, since the loads above sent some too; the stop
    // then falls on the first chunk of the next load.
    s.h.receiver().stop_at = static_cast<int>(s.h.receiver().chunks.size()) + 1;
  }
  ASSERT_TRUE(s.load("", 2, "stopped"));
  // The second load must not start before this chunk is in, or its own first chunk might be the
  // one that gets the stop.
  ASSERT_TRUE(source_plugins::testing::eventually([&] { return !s.h.chunks("stopped").empty(); }));
  ASSERT_TRUE(s.load("", 2, "after"));
  // Seven projects at limit 2 run through as 2, 2, 2, 1, so the stop ended one load and not the
  // next.
  EXPECT_EQ(chunk_sizes(s.h.until_end("after")), (std::vector<std::size_t>{2, 2, 2, 1}));
  EXPECT_EQ(chunk_sizes(s.h.chunks("stopped")), std::vector<std::size_t>{2});
}

// Refusals, redirects, sign-in pages and broken answers are errors in every call; the token shows in no
// error text and no log line.
TEST(YoutrackSource, RefusedAnswersAreErrors) {
  // A mode covers all paths, so list, columns and load fail at their first request, the one for
  // the language. This is why one expected text serves all three.
  Rig s;
  ASSERT_TRUE(s.h.ok());
  const std::string declined = "Bad request, youtrack response declined, status: ";
  struct Case {
    std::string mode;
    std::string want;        // DatasetList, GetColumns of a sprint, LoadData
    std::string want_check;  // CheckConnection
  };
  // CheckConnection words its errors differently: no `youtrack response declined` before a status,
  // and no `Bad request` before a decoding error. The 302 is reported as the answer itself and not
  // followed. The sign-in page comes with status 200 and is turned down only because it is not
  // JSON.
  const std::vector<Case> cases = {
      {"429", declined + "429 Too Many Requests", "Bad request, 429 Too Many Requests"},
      {"500", declined + "500 Internal Server Error", "Bad request, 500 Internal Server Error"},
      {"302", declined + "302 Found", "Bad request, 302 Found"},
      {"html", declined + "200 OK, the answer is not JSON", "Bad request, 200 OK, the answer is not JSON"},
      {"malformed", "Bad request, decode answer: not valid JSON", "decode answer: not a JSON object"},
      {"cut", "Bad request, decode answer: not valid JSON", "decode answer: not a JSON object"},
  };
  for (const auto& c : cases) {
    s.fake.set(c.mode);
    auto list = s.list("");
    ASSERT_FALSE(list) << c.mode;
    EXPECT_EQ(list.error().what(), c.want);
    auto cols = s.columns("0-0@b-1@s-1");
    ASSERT_FALSE(cols) << c.mode;
    EXPECT_EQ(cols.error().what(), c.want);
    // Built here with the local column table, because Rig::load would already fail when it asks
    // for the columns.
    auto load = s.h.start(s.h.request(s.connect(), {{"id", "", {}}}, CollectColumns(Rec::Project), 100, "r"));
    ASSERT_FALSE(load) << c.mode;
    EXPECT_EQ(load.error().what(), c.want);
    auto check = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{s.connect()});
    ASSERT_FALSE(check) << c.mode;
    EXPECT_EQ(check.error().what(), c.want_check);
  }
  s.fake.set("");
  ASSERT_TRUE(s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{s.connect()}));
  // The check just above passed in the same mode, so the token alone causes this 401.
  auto revoked = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{s.connect("revoked")});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().what(), "Bad request, 401 Unauthorized");
  auto list = s.h.call<service::MsTransportDatasetListResponse>(
      "DatasetList", service::MsTransportDatasetListRequest{s.connect("revoked"), {}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().what(), declined + "401 Unauthorized");
  // The loads above were refused before they started, so not even an empty closing chunk may
  // arrive.
  EXPECT_TRUE(s.h.chunks("r").empty());

  // The connection fields are checked before any request.
  const auto before = s.fake.requests().size();
  auto text = [](std::string field, std::string tag) {
    return "Key: 'ConnectFields." + field + "' Error:Field validation for '" + field + "' failed on the '" + tag +
           "' tag";
  };
  struct Bad {
    std::vector<FieldValue> connect;
    std::string want;
  };
  // An absent address fails `required` only, with no second line for `url`. With both fields
  // absent the lines follow the order of the fields, joined by a line break.
  for (const auto& b : std::vector<Bad>{
           {{{"token", kToken, {}}}, "Bad request, " + text("Address", "required")},
           {{{"address", "tracker.example.org", {}}, {"token", kToken, {}}}, "Bad request, " + text("Address", "url")},
           {{}, "Bad request, " + text("Address", "required") + "\n" + text("Token", "required")},
       }) {
    auto check = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{b.connect});
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().what(), b.want);
    auto l = s.h.call<service::MsTransportDatasetListResponse>("DatasetList",
                                                               service::MsTransportDatasetListRequest{b.connect, {}});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().what(), b.want);
  }
  EXPECT_EQ(s.fake.requests().size(), before);
  EXPECT_EQ(s.h.plugin().log().find(kToken), std::string::npos);
}

TEST(YoutrackSource, SilentServerEndsAtTheBound) {
  // One second for the plug-in against about 30 s of silence in the Fake, so the bound ends the
  // call long before an answer could.
  Rig s("1s");
  ASSERT_TRUE(s.h.ok());
  s.fake.set("silent");
  auto list = s.list("");
  ASSERT_FALSE(list);
  auto check = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{s.connect()});
  ASSERT_FALSE(check);
  // The plug-in's own bound ended both (the text names the request), not the caller's.
  for (const auto& t : {list.error().what(), check.error().what()}) {
    // The list call hangs in its language request, whose path starts with `/api/admin/` too, so
    // one search text fits both errors.
    EXPECT_NE(t.find("/api/admin/"), std::string::npos) << t;
    EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  }
  // Frees the handlers that still wait in the Fake, so they need not sit out the 30 s.
  s.fake.release = true;
}

}  // namespace
}  // namespace youtrack_source
