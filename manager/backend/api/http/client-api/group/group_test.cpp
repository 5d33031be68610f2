// The six group routes on a test engine whose first step places the caller (user, access snapshot and
// audit logger) in the request, as the manager's authentication and authorization steps do; the store is
// a fresh, migrated PostgreSQL database and the snapshot cache a Redis database of the test's own.
// first: it names ::tools without the leading colons
#include "manager/backend/internal/logs/logs.hpp"
#include "manager/backend/api/http/client-api/group/group.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"

namespace manager::api::http::client_api::group {
namespace {

namespace mm = ::manager::internal::migrations;
namespace uac = ::manager::internal::cache::user_access_cache;
namespace acs = ::manager::internal::services::access_control_service;
namespace gu = ::manager::internal::use_cases::group_use_case;
namespace rdb = ::db_connector::tx;
using nlohmann::json;
using ::tools::http::message::Headers;

// Audit records as they reach the exchange hook. While `hold` is set a record waits, so a record
// written before the answer would hold the answer back.
struct Capture : ::tools::logging::Hook {
  // Guards both records and hold. The test thread and the threads that write records use them at
  // the same time.
  std::mutex m;
  // Shared by two different waits, for the end of the hold and for a number of records, which is
  // why each change notifies all waiters.
  std::condition_variable cv;
  std::vector<json> records;
  bool hold = false;
  // Records of other levels do not reach this hook, so the counts in the tests are counts of audit
  // records alone.
  std::vector<::tools::logging::Level> levels() const override { return {::tools::logging::Level::Audit}; }
  ::tools::platform::Status fire(::tools::logging::Entry& e) override {
    // The record is rendered by the logger's own formatter and parsed back below, so the tests
    // check the fields as they would be written out.
    auto s = e.logger->formatter()->format_entry(e);
    std::unique_lock l(m);
    // The wait ends after 10 seconds even if nobody releases the hold, so a forgotten release
    // slows a test down but does not hang it.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return !hold; });
    // A record that could not be formatted is left out without an error, and shows up as a missing
    // record in wait_for.
    if (s) records.push_back(json::parse(*s));
    cv.notify_all();
    return {};
  }
  // Clears the hold under the lock, so a record that is just about to wait cannot miss the change.
  void release() {
    std::lock_guard l(m);
    hold = false;
    cv.notify_all();
  }
  // Returns a copy of what has arrived once there are at least n records or 10 seconds have
  // passed. It may hold fewer than n, so callers that index into it check the size first.
  std::vector<json> wait_for(std::size_t n) {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return records.size() >= n; });
    return records;
  }
};

// The snapshot cache, with erasures that can be made to fail.
struct FlakyCache : uac::Interface {
  // Wraps the real cache and passes calls through to it, so the tests run against real Redis
  // entries until fail_erase is set.
  explicit FlakyCache(std::shared_ptr<uac::Interface> c) : inner(std::move(c)) {}
  std::shared_ptr<uac::Interface> inner;
  // Atomic because the test thread sets it while request threads may read it.
  std::atomic<bool> fail_erase{false};
  ::tools::platform::Status EraseByModule(const ::tools::platform::Ctx& ctx, const std::string& m) override {
    return inner->EraseByModule(ctx, m);
  }
  ::tools::platform::Status EraseByRole(const ::tools::platform::Ctx& ctx, std::uint64_t r) override {
    return inner->EraseByRole(ctx, r);
  }
  ::tools::platform::Status EraseByUser(const ::tools::platform::Ctx& ctx, std::uint64_t u) override {
    // The failure comes before the inner call, so the entry stays in Redis. Erasing by module or
    // by role is not affected.
    if (fail_erase) return ::tools::platform::fail("could not erase cache");
    return inner->EraseByUser(ctx, u);
  }
  ::tools::platform::Result<uac::UserAccessInfo> Get(const ::tools::platform::Ctx& ctx, const std::string& m,
                                                     std::uint64_t u) override {
    return inner->Get(ctx, m, u);
  }
  ::tools::platform::Status Set(const ::tools::platform::Ctx& ctx, const std::string& m, std::uint64_t u,
                                std::uint64_t r, const uac::UserAccessInfo& i) override {
    return inner->Set(ctx, m, u, r, i);
  }
};

// As returned by call(): status 0 means that no answer came, and body is a discarded value when
// the text is not JSON.
struct Answer {
  int status = 0;
  json body;
  std::string raw;
};

// Each test gets its own databases, engine and server. Requests go over HTTP through call(), while
// rows are prepared and checked directly through conn_, so a test can compare the answer with what
// was stored.
class GroupRoutes : public ::testing::Test {
 protected:
  // The order matters: tables before any query, the cache before the two services that share it,
  // the handler and routes before the server starts, and the admin row last.
  void SetUp() override {
    // This connection belongs to the test. The code under test takes its connections from the pool
    // instead.
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    // One cache object goes to both the access service and the use case, so an erasure by a group
    // write is seen by the next snapshot read.
    cache_ = std::make_shared<FlakyCache>(uac::NewRedisCache(rdb_.client()));
    auto role_model = ::manager::internal::services::role_model_service::NewRoleModelService();
    snapshots_ = acs::NewAccessControlService(role_model, cache_, rdb::DB::from_pool(pg_.pool()));
    auto extractor = rdb::NewDBExtractor(pg_.pool());
    use_case_ = gu::NewUseCase({.groups = ::manager::internal::repository::group_repo::NewGroupRepo(extractor),
                                .users = ::manager::internal::repository::users_repo::NewUsersRepo(extractor),
                                .role_model = role_model,
                                .injector = rdb::NewDBInjector(pg_.pool()),
                                .access_cache = cache_,
                                .warn = [this](const std::string& s) {
                                  // Runs in the middle of a write request, so the list is locked
                                  // against the test that reads it.
                                  std::lock_guard l(warn_m_);
                                  warnings_.push_back(s);
                                }});
    handler_ = std::make_unique<Handler>(::tools::rest_service::NewRestService(), use_case_);
    // The capture hook is attached here. The caller step below derives a logger from this one for
    // each request, so audit records end up in capture_.
    auto ul = ::tools::logging::user_logger::NewUserLogger("manager", 1, "1.0.0", {capture_});
    audit_ = ul->WithTagsMap(::manager::internal::logs::ManagerTagsMap());

    // X-User: the caller's id; X-Codes: its right codes ("super" for a super user without codes).
    auto caller = [this](::tools::http::Context& c) {
      // std::stoull throws when the text is not a number. call() always fills the header from an
      // integer id.
      const std::uint64_t id = std::stoull(std::string(c.header("X-User")));
      const std::string codes(c.header("X-Codes"));
      ::manager::internal::models::Users u;
      u.Base.Id = id;
      u.Username = "caller";
      auto info = std::make_shared<::app_types::type_module::UserAccessInfo>();
      info->user_id = id;
      // Sets the optional to an empty list, so the caller belongs to no groups, which is different
      // from the list being absent.
      info->groups_id.emplace();
      info->is_super_user = codes == "super";
      info->has_access_codes.emplace();
      // At most one code is taken from the header: "64" gives the list [64], an empty header gives
      // an empty list, and "super" sets only the flag above.
      if (!codes.empty() && codes != "super") info->has_access_codes->push_back(std::stoll(codes));
      c.set(::manager::internal::helpers::kUserKey, u);
      c.set(::manager::internal::helpers::kUserAccessInfoKey, info);
      // The login and id added here appear as fields of each audit record, where the delete test
      // looks for userLogin.
      c.set("user_logger", audit_->WithFields({{"userLogin", "caller"}, {"userID", id}}));
      c.next();
    };
    // Turns a member function pointer into a route function. The handler is looked up at each
    // request, so it must outlive the server.
    auto h = [this](void (Handler::*m)(::tools::http::Context&)) {
      return [this, m](::tools::http::Context& c) { (handler_.get()->*m)(c); };
    };
    // The same for const member functions. Their pointer type differs, so the lambda above does
    // not accept List and Get.
    auto hc = [this](void (Handler::*m)(::tools::http::Context&) const) {
      return [this, m](::tools::http::Context& c) { (handler_.get()->*m)(c); };
    };
    // The caller step is attached to the whole prefix, so it runs before each of the six routes
    // and they all find the user, the access data and the logger in the request.
    auto& v1 = engine_.group("/api/v1", {caller});
    v1.GET("/group", hc(&Handler::List));
    v1.GET("/group/:id", hc(&Handler::Get));
    v1.POST("/group", h(&Handler::Create));
    v1.PUT("/group/:id", h(&Handler::Edit));
    v1.DELETE("/group/:id", h(&Handler::DeleteSingle));
    v1.DELETE("/group", h(&Handler::DeleteMultiple));
    server_ = std::make_unique<::tools::http::testing::TestServer>(engine_);
    // An ordinary row that serves as the default caller, and therefore as the owner of groups made
    // by create(). Its rights come from the X-Codes header, not from this row.
    admin_ = user("admin");
  }
  // Held records are let go first so that none keeps the shutdown waiting. The server goes before
  // the handler, because its routes call into the handler.
  void TearDown() override {
    capture_->release();
    server_.reset();
    handler_.reset();
  }

  // Appends RETURNING id, so the statement must be one that accepts this clause and does not
  // already end with its own.
  std::uint64_t id(const std::string& sql, const ::tools::db::Params& p = {}) {
    auto r = conn_->query_row(::tools::testing::test_ctx(), sql + " RETURNING id", p);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().what());
    return static_cast<std::uint64_t>(*r->get<std::int64_t>("id"));
  }
  // Without a role the column is written as SQL NULL.
  std::uint64_t user(const std::string& name, std::optional<std::uint64_t> role = std::nullopt) {
    return id("INSERT INTO app_users (username, role_id) VALUES (?, ?)",
              {name, role ? ::tools::db::Value(static_cast<std::int64_t>(*role)) : ::tools::db::Value(nullptr)});
  }
  // The query becomes a subquery cast to text, so it must give one column and at most one row. A
  // count of three comes back as "3", and NULL as "null".
  std::string scalar(const std::string& sql) {
    auto r = conn_->query_row(::tools::testing::test_ctx(), "SELECT (" + sql + ")::text AS v");
    EXPECT_TRUE(r) << sql;
    auto v = r->values().at(0);
    return v.is_null() ? "null" : *v.as_text();
  }
  // A failed ASSERT leaves only this helper. The test is marked as failed but goes on with its
  // next line.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), sql)) << sql; }

  // By default the admin calls with right code 64, which the write routes ask for. Tests of
  // refused access pass other codes.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
              const std::string& codes = "64", std::optional<std::uint64_t> caller = std::nullopt) {
    Headers hs{{"X-User", std::to_string(caller.value_or(admin_))}, {"X-Codes", codes}};
    auto client = ::tools::http::testing::no_redirect_client();
    // A null body sends no JSON, as for GET and DELETE.
    auto r = body.is_null() ? client.send(::tools::platform::Ctx(), method, server_->url(path), "", "", hs)
                            : client.send_json(::tools::platform::Ctx(), method, server_->url(path), body, hs);
    Answer a;
    if (!r) {
      // A transport error fails the test here, and the returned status 0 then also fails the
      // caller's comparison.
      ADD_FAILURE() << method << " " << path << ": " << r.error().what();
      return a;
    }
    a.status = r->status;
    a.raw = r->body;
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  // Goes through the route rather than SQL, so it also writes an audit record and erases the
  // members' snapshots. Tests that watch either must allow for that.
  std::uint64_t create(const std::string& name, std::vector<std::uint64_t> users = {},
                       const std::string& comment = "") {
    auto a = call("POST", "/api/v1/group", {{"name", name}, {"users", users}, {"comment", comment}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["row"]["id"].get<std::uint64_t>();
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb rdb_;
  // Used for migration, preparation and checks by the test thread.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::shared_ptr<FlakyCache> cache_;
  std::shared_ptr<acs::Service> snapshots_;
  std::shared_ptr<gu::Interface> use_case_;
  // Created with the fixture, before SetUp hands it to the logger as a hook.
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::optional<::tools::logging::user_logger::UserLogger> audit_;
  // Reached by the routes through this pointer at request time, so it is reset only after the
  // server.
  std::unique_ptr<Handler> handler_;
  ::tools::http::Engine engine_;
  std::unique_ptr<::tools::http::testing::TestServer> server_;
  // Stays 0 until the last step of SetUp, and call() uses it when no caller is given.
  std::uint64_t admin_ = 0;
  // Guards warnings_. It must not be held while a request is sent, since the use case may need it
  // to report a warning.
  std::mutex warn_m_;
  std::vector<std::string> warnings_;
};

// First a table of refused requests, each with its status and error, then a look at the tables to
// see that nothing was written, and last the successful answers in detail.
TEST_F(GroupRoutes, TableOfCases) {
  const auto ann = user("ann"), bob = user("bob"), gone = user("gone");
  // The row stays and is only flagged, so the "deleted member" case shows that the flag alone
  // makes a user unfit as a member.
  exec("UPDATE app_users SET is_deleted = true WHERE id = " + std::to_string(gone));
  const auto team = create("Team", {ann});
  // The letter takes two bytes in UTF-8, so this name is 250 characters but 500 bytes. It is
  // accepted further down while one letter more is refused, which shows that the limit counts
  // characters.
  const std::string name250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "ж";
    return s;
  }();
  const std::string t = std::to_string(team);
  // The codes column is the X-Codes header: reads pass with an empty one, while writes need 64 or
  // "super". A case that breaks one rule keeps the rest valid, so the expected error can only come
  // from that rule.
  struct Case {
    const char* name;
    std::string method, path;
    json body;
    std::string codes;
    int status;
    std::string code;    // the answer's "code"
    std::string errors;  // its "errors" as JSON text, when it should have some
  } cases[] = {
      {"create without right 64", "POST", "/api/v1/group", {{"name", "x"}}, "32", 403, "permission", ""},
      {"edit without right 64", "PUT", "/api/v1/group/" + t, {{"name", "x"}}, "", 403, "permission", ""},
      {"delete without right 64", "DELETE", "/api/v1/group/" + t, nullptr, "4", 403, "forbidden", ""},
      {"multiple delete without right 64", "DELETE", "/api/v1/group?ids=" + t, nullptr, "", 403, "forbidden", ""},
      {"same name",
       "POST",
       "/api/v1/group",
       {{"name", "Team"}},
       "64",
       400,
       "validation error",
       R"({"name":{"condition":"","key":"exists"}})"},
      {"same name after trimming",
       "POST",
       "/api/v1/group",
       {{"name", "  Team \t"}},
       "super",
       400,
       "validation error",
       R"({"name":{"condition":"","key":"exists"}})"},
      {"rename to a used name",
       "PUT",
       "/api/v1/group/" + t,
       {{"name", "Other"}},
       "64",
       400,
       "validation error",
       R"({"name":{"condition":"","key":"exists"}})"},
      {"deleted member",
       "POST",
       "/api/v1/group",
       {{"name", "g1"}, {"users", {gone}}},
       "64",
       400,
       "validation error",
       R"({"users":{"condition":"","key":"user not found"}})"},
      {"repeated member",
       "POST",
       "/api/v1/group",
       {{"name", "g2"}, {"users", {ann, ann}}},
       "64",
       400,
       "validation error",
       R"({"users":{"condition":"","key":"user not found"}})"},
      {"unknown member on edit",
       "PUT",
       "/api/v1/group/" + t,
       {{"name", "Team"}, {"users", {999999}}},
       "64",
       400,
       "validation error",
       R"({"users":{"condition":"","key":"user not found"}})"},
      {"name of 251 characters",
       "POST",
       "/api/v1/group",
       {{"name", name250 + "ж"}},
       "64",
       400,
       "validation error",
       R"({"name":{"condition":"250","key":"max"}})"},
      {"name of only spaces",
       "POST",
       "/api/v1/group",
       {{"name", "   "}},
       "64",
       400,
       "validation error",
       R"({"name":{"condition":"","key":"required"}})"},
      {"edit of a missing group", "PUT", "/api/v1/group/999999", {{"name", "x"}}, "64", 404, "group", ""},
      {"edit with a bad path",
       "PUT",
       "/api/v1/group/0",
       {{"name", "x"}},
       "64",
       400,
       "validation error",
       R"({"id":{"condition":"","key":"required"}})"},
      {"delete of a missing group", "DELETE", "/api/v1/group/999999", nullptr, "64", 404, "not found", ""},
      {"multiple delete naming no group", "DELETE", "/api/v1/group?ids=999998&ids=999999", nullptr, "64", 404,
       "not found", ""},
      {"multiple delete without ids", "DELETE", "/api/v1/group", nullptr, "64", 400, "validation error",
       R"({"ids":{"condition":"","key":"required"}})"},
      {"get of a missing group", "GET", "/api/v1/group/999999", nullptr, "", 404, "not found", ""},
      {"list with limit 0", "GET", "/api/v1/group?limit=0", nullptr, "", 400, "validation error",
       R"({"limit":{"condition":"1","key":"min"}})"},
      {"list with limit 251", "GET", "/api/v1/group?limit=251", nullptr, "", 400, "validation error",
       R"({"limit":{"condition":"250","key":"max"}})"},
      {"list with lower-case direction", "GET", "/api/v1/group?order_direction=asc", nullptr, "", 400,
       "validation error", R"({"order_direction":{"condition":"ASC DESC","key":"oneof"}})"},
      {"list ordered by another column", "GET", "/api/v1/group?order_by=search", nullptr, "", 400, "validation error",
       R"({"order_by":{"condition":"id create_date update_date name comment owner_id users_length","key":"oneof"}})"},
  };
  // Must exist before the loop, since the "rename to a used name" case needs a second group whose
  // name is taken.
  create("Other");
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, c.body, c.codes);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    // The default "?" makes an answer without a code fail the comparison instead of throwing.
    EXPECT_EQ(a.body.value("code", "?"), c.code) << c.name << ": " << a.raw;
    if (!c.errors.empty()) {
      // nlohmann's json sorts object keys when it writes them, so "condition" comes before "key"
      // here whatever the order in the answer.
      EXPECT_EQ(a.body["errors"].dump(), c.errors) << c.name;
    }
  }
  // None of the refused writes changed anything: the rename of "Team" to "Other" was refused too.
  EXPECT_EQ(scalar("SELECT string_agg(name, ',' ORDER BY id) FROM \"group\""), "Team,Other");
  // The edit with an unknown member was refused as a whole: ann is still the one member of "Team".
  EXPECT_EQ(scalar("SELECT string_agg(users_id::text, ',') FROM group_users WHERE group_id = " + t),
            std::to_string(ann));

  // The answers' shapes: the permission error in full, a created group with its members, trimming,
  // names differing only in case, 250 characters.
  auto denied = call("POST", "/api/v1/group", {{"name", "x"}}, "");
  // Compared as raw text, so the order of the keys is checked as well.
  EXPECT_EQ(denied.raw,
            R"({"code":"permission","httpCode":403,"title":"Role permission access denied",)"
            R"("message":"You haven't role for this request, you need to get role for your administrator"})");
  auto made = call("POST", "/api/v1/group", {{"name", "  team  "}, {"users", {bob, ann}}, {"comment", "c"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  // ordered_json keeps the keys in the order they were sent. The plain json type would sort them
  // and hide a change of order.
  const auto row = nlohmann::ordered_json::parse(made.raw)["row"];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "create_date", "update_date", "name", "comment", "owner", "users"}));
  EXPECT_EQ(row["name"], "team");
  // The create answer has a null owner although the owner is stored, as the query below shows. The
  // owner's data appears when the group is read.
  EXPECT_TRUE(row["owner"].is_null());
  ASSERT_EQ(row["users"].size(), 2u);
  // The request named bob first, so the members are not returned in the order they were sent.
  EXPECT_EQ(row["users"][0]["username"], "ann");
  EXPECT_EQ(scalar("SELECT owner_id FROM \"group\" WHERE name = 'team'"), std::to_string(admin_));
  EXPECT_EQ(call("POST", "/api/v1/group", {{"name", name250}}).status, 200);

  // Get: owner loaded, deleted members left out, no "users" key when none is left.
  auto got = call("GET", "/api/v1/group/" + t);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["row"]["owner"]["username"], "admin");
  // The group itself is not edited. The next reads must leave ann out because of her flag.
  exec("UPDATE app_users SET is_deleted = true WHERE id = " + std::to_string(ann));
  got = call("GET", "/api/v1/group/" + t);
  EXPECT_FALSE(got.body["row"].contains("users")) << got.raw;
  auto listed = call("GET", "/api/v1/group?name=Team");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body["total"], 2);  // "Team" and "team"
  for (const auto& r : listed.body["rows"]) {
    if (r["id"] == team) {
      // "Team" was created with ann alone, so the count goes from 1 to 0: it counts members who
      // are not deleted, not stored links.
      EXPECT_EQ(r["users_length"], 0);
    }
  }
}

// Three groups are enough to tell the filters apart: two names differ only in the character that
// SQL LIKE treats as a wildcard, and the third is in Cyrillic.
TEST_F(GroupRoutes, ListFiltersOrderAndPaging) {
  const auto ann = user("ann");
  // Created in the order a, b, c, so the default order, newest first, gives c, b, a.
  const auto a = create("a_b", {ann}, "first");
  const auto b = create("axb", {}, "second");
  const auto c = create("Жёлтые", {}, "xyz");
  // As LIKE wildcards, "a_b" would also match "axb" and "%" (sent as %25) would match all three.
  // The "bfirst" search would match "a_b" and "first" if the two columns were joined without a
  // separator, so it must find nothing.
  struct Case {
    const char* name;
    std::string query;
    // In the expected order, since the comparison below checks the sequence and not just the set.
    std::vector<std::uint64_t> ids;
    // Counts the matches before paging: limit=1 and offset=1 on c, b, a returns only b, yet the
    // total is 3.
    int total;
  } cases[] = {
      {"newest first", "", {c, b, a}, 3},
      {"underscore matches itself", "name=a_b", {a}, 1},
      {"percent matches itself", "name=%25", {}, 0},
      {"search across name and comment matches nothing", "search=bfirst", {}, 0},
      {"search inside the comment", "search=SECO", {b}, 1},
      {"Cyrillic in another case", "name=жЁЛТ", {c}, 1},
      {"comment filter", "comment=xy", {c}, 1},
      {"include_ids", "include_ids=" + std::to_string(a) + "&include_ids=" + std::to_string(c), {c, a}, 2},
      {"order by name ascending", "order_by=name&order_direction=ASC", {a, b, c}, 3},
      {"order by members", "order_by=users_length&order_direction=DESC&limit=1", {a}, 3},
      {"paging keeps the total", "limit=1&offset=1", {b}, 3},
  };
  for (const auto& k : cases) {
    auto r = call("GET", "/api/v1/group?" + k.query);
    ASSERT_EQ(r.status, 200) << k.name << ": " << r.raw;
    std::vector<std::uint64_t> got;
    for (const auto& row : r.body["rows"]) got.push_back(row["id"].get<std::uint64_t>());
    EXPECT_EQ(got, k.ids) << k.name;
    EXPECT_EQ(r.body["total"], k.total) << k.name;
  }
  auto r = call("GET", "/api/v1/group?name=a_b");
  EXPECT_EQ(r.body["rows"][0]["users_length"], 1);
  EXPECT_EQ(r.body["rows"][0]["owner"]["username"], "admin");
}

// Covers both delete routes: links in three tables must go with the group, and the audit records
// must not delay the answer.
TEST_F(GroupRoutes, DeleteRemovesLinksAndWritesOneAuditRecordPerGroupAfterTheAnswer) {
  const auto g1 = create("g1"), g2 = create("g2"), g3 = create("g3");
  // The rights and restriction rows below all refer to dataset 1.
  exec("INSERT INTO dataset (id, name) VALUES (1, 'd')");
  const auto rule =
      id("INSERT INTO data_restriction_rule (name, dataset_id, data_access_restriction) VALUES ('r', 1, 'allow')");
  // Each group gets one row in each of three link tables, so links() gives "3" before the delete
  // and "0" after it.
  for (auto g : {g1, g2, g3}) {
    const std::string s = std::to_string(g);
    exec("INSERT INTO groups_rights (entity_type, entity_id, group_id, access_right) VALUES ('dataset', 1, " + s +
         ", 1)");
    exec("INSERT INTO data_restriction_group (dataset_id, group_id, data_access_restriction) VALUES (1, " + s +
         ", 'allow')");
    exec(
        "INSERT INTO data_restriction_rule_group (data_restriction_rule_id, group_id, dataset_id, "
        "data_access_restriction)"
        " VALUES (" +
        std::to_string(rule) + ", " + s + ", 1, 'allow')");
  }
  auto links = [&](std::uint64_t g) {
    const std::string s = std::to_string(g);
    return scalar("SELECT (SELECT count(*) FROM groups_rights WHERE group_id = " + s +
                  ") + (SELECT count(*) FROM data_restriction_group WHERE group_id = " + s +
                  ") + (SELECT count(*) FROM data_restriction_rule_group WHERE group_id = " + s + ")");
  };
  ASSERT_EQ(links(g1), "3");
  // Creation records may arrive after their answers. Without this wait a late one could land in
  // the list after it is cleared and be counted as a delete.
  capture_->wait_for(3);  // the three creations
  {
    // Clearing and holding happen under one lock, so no record can slip in between them.
    std::lock_guard l(capture_->m);
    capture_->records.clear();
    capture_->hold = true;
  }
  // The answers come while the audit records are held back.
  const auto start = std::chrono::steady_clock::now();
  auto one = call("DELETE", "/api/v1/group/" + std::to_string(g1));
  // The unknown id in the middle is skipped, and the two real groups are given in the order g3, g2
  // so that the order of the records can be checked.
  auto many = call("DELETE", "/api/v1/group?ids=" + std::to_string(g3) + "&ids=999999&ids=" + std::to_string(g2));
  // The limit lies below the 10 seconds a held record waits, so a delete that wrote its record
  // before answering would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.raw, "");
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(many.raw, "");
  capture_->release();
  auto records = capture_->wait_for(3);
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& r : records) {
    EXPECT_EQ(r["name"], "GroupDelete");
    EXPECT_EQ(r["tags"], json({"Group", "Delete"}));
    EXPECT_EQ(r["userLogin"], "caller");
    // The first two parameters are the id and the name, both as text, so a group with id 1 named
    // "g1" gives "1=g1".
    seen.push_back(r["params"][0]["Value"].get<std::string>() + "=" + r["params"][1]["Value"].get<std::string>());
  }
  // g1 comes from the first request, then g3 and g2 in the order of the ids in the second. The id
  // 999999 leaves no record.
  EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(g1) + "=g1", std::to_string(g3) + "=g3",
                                            std::to_string(g2) + "=g2"}));
  for (auto g : {g1, g2, g3}) EXPECT_EQ(links(g), "0") << g;
  EXPECT_EQ(scalar("SELECT count(*) FROM \"group\""), "0");
}

// The edit changes the name, the comment and the members together, so a partial write would show
// in one of the two queries at the end.
TEST_F(GroupRoutes, AFailingEditTransactionChangesNothing) {
  const auto ann = user("ann"), bob = user("bob");
  const auto g = create("g", {ann}, "before");
  exec(
      R"(CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$ LANGUAGE plpgsql)");
  // Added after the group was created, and only for updates, so the database refuses the edit
  // itself rather than the preparation.
  exec(R"(CREATE TRIGGER refuse BEFORE UPDATE ON "group" FOR EACH ROW EXECUTE FUNCTION refuse())");
  auto a =
      call("PUT", "/api/v1/group/" + std::to_string(g), {{"name", "renamed"}, {"users", {bob}}, {"comment", "after"}});
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.body["title"], "Group transaction error");
  EXPECT_NE(a.body.value("error", "").find("refused by the test"), std::string::npos) << a.raw;
  // The table holds a single group, so no condition is needed. The value must be the old name and
  // comment.
  EXPECT_EQ(scalar("SELECT name || '/' || comment FROM \"group\""), "g/before");
  // ann is still the one member, so replacing her with bob was undone or not carried out.
  EXPECT_EQ(scalar("SELECT string_agg(users_id::text, ',') FROM group_users"), std::to_string(ann));
}

// Follows three users through create, edit and delete. A snapshot must vanish when its user joins
// or leaves a group, and stay when the membership did not change.
TEST_F(GroupRoutes, WritesEraseTheSnapshotsOfUsersWhoseMembershipChanged) {
  const auto role = id("INSERT INTO role (name) VALUES ('r')");
  const auto ann = user("ann", role), bob = user("bob", role), cid = user("cid", role);
  // Reading has a side effect: it puts the user's snapshot into the cache when it is missing. The
  // steps below rely on this to fill the cache again before the next write.
  auto groups_of = [&](std::uint64_t u) {
    auto r = snapshots_->GetUserAccessInfo(::tools::testing::test_ctx(), "manager", u);
    EXPECT_TRUE(r.ok());
    return r.info ? *r.info->groups_id : std::vector<std::uint64_t>{};
  };
  // Looks at the Redis key directly, so checking does not create the snapshot.
  auto cached = [&](std::uint64_t u) {
    return *rdb_.client()->exists(::tools::testing::test_ctx(), uac::SnapshotKey("manager", u));
  };
  // Fills the cache for all three users. Otherwise the checks for an absent snapshot after the
  // create would pass without any erasure.
  for (auto u : {ann, bob, cid}) EXPECT_TRUE(groups_of(u).empty());

  const auto g = create("g", {ann, bob});
  EXPECT_FALSE(cached(ann));
  EXPECT_FALSE(cached(bob));
  // cid is not in the new group, so the erasure reaches only the members and not the whole module.
  EXPECT_TRUE(cached(cid));
  // The fresh read must show the new group, and it caches ann again for the edit step.
  EXPECT_EQ(groups_of(ann), std::vector<std::uint64_t>{g});
  (void)groups_of(bob);

  // bob leaves, cid joins, ann stays: ann's snapshot is kept.
  ASSERT_EQ(call("PUT", "/api/v1/group/" + std::to_string(g), {{"name", "g"}, {"users", {ann, cid}}}).status, 200);
  EXPECT_TRUE(cached(ann));
  EXPECT_FALSE(cached(bob));
  EXPECT_FALSE(cached(cid));
  // These two reads check the new memberships and also store the snapshots again. cid's must be
  // present for the check after the delete to mean anything.
  EXPECT_TRUE(groups_of(bob).empty());
  EXPECT_EQ(groups_of(cid), std::vector<std::uint64_t>{g});

  ASSERT_EQ(call("DELETE", "/api/v1/group/" + std::to_string(g)).status, 200);
  // The delete erases the snapshots of the members at that time, ann and cid.
  EXPECT_FALSE(cached(ann));
  EXPECT_FALSE(cached(cid));
  EXPECT_TRUE(groups_of(ann).empty());
  {
    // The block gives the lock back before the next request, whose warning callback needs the same
    // mutex.
    std::lock_guard l(warn_m_);
    EXPECT_TRUE(warnings_.empty());
  }

  // A failed erasure does not fail the write: it is a warning naming the user.
  cache_->fail_erase = true;
  EXPECT_EQ(call("POST", "/api/v1/group", {{"name", "h"}, {"users", {bob}}}).status, 200);
  std::lock_guard l(warn_m_);
  // bob is the only member of the new group, so there is one erasure to fail and one warning.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            fmt::format("group_use_case useCase Create EraseByUser {} failed: could not erase cache", bob));
}

// Sixteen requests compete for one name. One may win, and the others must get the "name"
// validation error rather than some other failure.
TEST_F(GroupRoutes, SimultaneousCreatesAndRenamesToOneNameLeaveOneGroupWithIt) {
  std::vector<std::uint64_t> renamed;
  // Made before the slowing trigger exists, so the preparation is quick. Each renaming thread gets
  // a group of its own, so the threads compete only for the name.
  for (int i = 0; i < 8; ++i) renamed.push_back(create("old" + std::to_string(i)));
  // Slow writes widen the gap between a name check and its write.
  exec(
      R"(CREATE FUNCTION slow() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.1); RETURN NEW; END $$ LANGUAGE plpgsql)");
  exec(R"(CREATE TRIGGER slow BEFORE INSERT OR UPDATE ON "group" FOR EACH ROW EXECUTE FUNCTION slow())");
  // Counted by all threads at once, hence atomic.
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Even
    // values 0 to 14 rename groups 0 to 7, and odd values create.
    ts.emplace_back([&, i] {
      // half create "Same", half rename a group of their own to it
      auto a = i % 2 ? call("POST", "/api/v1/group", {{"name", "Same"}})
                     : call("PUT", "/api/v1/group/" + std::to_string(renamed[i / 2]), {{"name", "Same"}});
      if (a.status == 200) ++ok;
      if (a.status == 400 && a.body["errors"].contains("name")) ++exists;
    });
  }
  // All threads must finish before the counters are read, and before the locals they refer to go
  // out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  // With one success this accounts for all 16 requests, so a request that ended in any other way
  // would fail the test.
  EXPECT_EQ(exists.load(), 15);
  // The table is checked too, since the answers alone would not show a second row with the name.
  EXPECT_EQ(scalar("SELECT count(*) FROM \"group\" WHERE name = 'Same'"), "1");
}

}  // namespace
}  // namespace manager::api::http::client_api::group
