// The user routes through the manager's router on a fresh database, with a session store and snapshot
// cache on Redis; callers come from test headers ("Test-User: <id>|super|<codes>"), replication events go
// to a recording producer that can be switched to broken.
#include "manager/backend/internal/helpers/password.hpp"  // first: it names ::tools without the leading colons
#include "manager/backend/api/http/client-api/user/user.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/api/http/module-api/users-groups/users_groups.hpp"
#include "manager/backend/api/http/router_test_support.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::api::http::client_api::user {
namespace {

namespace mm = ::manager::internal::migrations;
namespace repo = ::manager::internal::repository;
namespace uac = ::manager::internal::cache::user_access_cache;
using json = nlohmann::json;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

// Test double that keeps events in memory. The three Event methods record and succeed whatever the
// flag says; the flag changes only what Broken() answers. With it set, an empty event list
// therefore shows that no Event method was called at all.
class RecordingProducer : public ::tools::synchronizer::producer::ProducerInterface {
 public:
  Status EventCreate(const Ctx&, uint64_t id) override { return add("create", id); }
  Status EventUpdate(const Ctx&, uint64_t id) override { return add("update", id); }
  Status EventDelete(const Ctx&, uint64_t id) override { return add("delete", id); }
  Status Broken() override {
    if (broken) return ::tools::platform::fail("rabbit is broken");
    return {};
  }
  // Returns a copy made under the lock, so a test can compare the list while the server's threads
  // may still be adding to it.
  std::vector<std::pair<std::string, uint64_t>> events() {
    std::lock_guard l(m_);
    return events_;
  }
  // Atomic because the test thread sets it while the handlers may read it from the server's
  // threads. A change takes effect at the next Broken() call, with no restart of the server.
  std::atomic<bool> broken{false};

 private:
  // Appends in call order, which lets a test take back() as the latest event.
  Status add(const char* what, uint64_t id) {
    std::lock_guard l(m_);
    events_.emplace_back(what, id);
    return {};
  }
  std::mutex m_;
  std::vector<std::pair<std::string, uint64_t>> events_;
};

// gtest builds a new fixture for each TEST_F, so events, ids, sessions and rows do not carry over
// from one test to the next. SetUp seeds three users, one role and one group, then starts one
// server that carries both the user routes and the module look-ups.
class UserRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    // A fatal failure here returns from SetUp, and gtest then skips the test body, so nothing runs
    // against a half-built schema.
    ASSERT_TRUE(migrated) << migrated.error().what();
    // The three seeded users differ in rights. Two are ordinary users that the as_ helpers tell
    // apart by their codes, and root_ is the super user. Tests that change the password of plain_
    // must send the one given here as the old password.
    admin_ = user("admin", false, "secret1");
    root_ = user("root", true, "secret2");
    plain_ = user("plain", false, "secret3");
    auto row = conn_->query_row(::tools::testing::test_ctx(), "INSERT INTO role (name) VALUES ('r') RETURNING id");
    role_ = *row->get<std::int64_t>("id");
    // GROUP is a reserved word in SQL, so the table name has to stay in quotes.
    row = conn_->query_row(::tools::testing::test_ctx(), "INSERT INTO \"group\" (name) VALUES ('g') RETURNING id");
    group_ = *row->get<std::int64_t>("id");

    auto extractor = ::db_connector::tx::NewDBExtractor(pg_.pool());
    // The fixture keeps the repository, the session store, the cache and the producer that it
    // hands to the use cases. Tests can so plant a session or a snapshot directly and see what a
    // request did to it.
    users_ = repo::users_repo::NewUsersRepo(extractor);
    // Sessions and snapshots live in two different Redis databases, so clearing or filling one
    // cannot touch the keys of the other.
    sessions_ = repo::token_repo::NewTokenRepository(tokens_.client(), ::tools::logging::new_logger());
    cache_ = uac::NewRedisCache(snapshots_.client());
    auto uc =
        uuc::NewUserUseCases({.users = users_,
                              .roles = repo::role_repo::NewRoleRepo(extractor),
                              .role_model = ::manager::internal::services::role_model_service::NewRoleModelService(),
                              .injector = ::db_connector::tx::NewDBInjector(pg_.pool()),
                              .sessions = sessions_,
                              .cache = cache_,
                              .producer = producer_,
                              .error_log = {},
                              .warn_log = {}});
    after_ = std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{.name = "after"});
    auto rest = ::tools::rest_service::NewRestService();
    handler_ = std::make_unique<Handler>(uc, rest, after_);
    // Works on the same users repository as the user routes, so a module look-up sees what an
    // earlier user request wrote.
    module_ = std::make_unique<module_api::users_groups::Handler>(users_, rest);
    testing::ResourceHandlers hs;
    hs.add(bind(*handler_, user_routes()));
    hs.add(bind(*module_, users_groups_routes()));
    // The first argument is the token that module requests must repeat in their Module-Token
    // header. The handler list is moved in, so hs is not to be used afterwards.
    fx_ = std::make_unique<testing::Fixture>("module-secret", true, std::move(hs));
  }

  // Inserts the row by SQL, past the use cases: no rule is checked and no event is recorded, which
  // is why the event list is still empty when a test starts. Without a password the hashing is
  // skipped, which suits users that never log in.
  std::int64_t user(const std::string& name, bool super, const std::string& password = "") {
    auto hash = password.empty() ? std::string() : *::manager::internal::helpers::HashPassword(password);
    auto row = conn_->query_row(
        ::tools::testing::test_ctx(),
        "INSERT INTO app_users (create_date, update_date, username, first_name, last_name, middle_name, email,"
        " super_user, password_hash) VALUES (now(), now(), ?, 'F', 'L', '', ?, ?, ?) RETURNING id",
        {name, name + "@example.org", super, hash});
    return *row->get<std::int64_t>("id");
  }

  // The fields are id, super mark and codes; the empty middle field means not super. In these
  // tests code 32 is enough to create, edit and delete ordinary users.
  std::string as_admin() const { return std::to_string(admin_) + "||32"; }
  // Carries the super mark and no codes, so whatever this caller may do comes from being super.
  std::string as_root() const { return std::to_string(root_) + "|super|"; }
  // Code 4 lets the caller read and list users. Writes to other records, and to its own record
  // through the id route, are refused with 403.
  std::string as_plain() const { return std::to_string(plain_) + "||4"; }

  // The body is JSON null when the answer was empty, and a discarded value when it was not valid
  // JSON.
  struct Answer {
    int status = 0;
    json body;
  };
  // Sends one request and waits for its answer. An empty caller leaves out the Test-User header,
  // which is how the module routes are called, with their own headers instead. Extra headers are
  // taken over first and the common ones added to them.
  Answer call(const std::string& method, const std::string& path, const std::string& caller, const json& body = {},
              ::tools::http_client::Headers headers = {}) {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = fx_->server->url(path);
    r.headers = std::move(headers);
    if (!caller.empty()) r.headers.add("Test-User", caller);
    r.headers.add("Content-Type", "application/json");
    // The default argument {} is JSON null, not an empty object, so a call without a body sends
    // none.
    if (!body.is_null()) r.body = body.dump();
    auto res = fx_->client.Do(::tools::platform::Ctx(), r);
    EXPECT_TRUE(res) << res.error().what();
    Answer a{res->status, json()};
    // Parsing with exceptions turned off keeps a malformed body from ending the test with a throw;
    // the later comparisons fail and print it instead.
    if (!res->body.empty()) a.body = json::parse(res->body, nullptr, false);
    return a;
  }

  // A body that passes validation as it stands. Tests change just the fields they are about, so
  // that a refusal can be put down to that change.
  static json new_user(const std::string& name) {
    return {{"username", name},
            {"first_name", "Ann"},
            {"last_name", "Lee"},
            {"email", name + "@example.org"},
            {"password", "passw0rd"}};
  }

  // The statement must return one row and name its number n, as in "SELECT count(*) AS n". It runs
  // on the fixture's own connection, outside the transactions of the requests, so it sees
  // committed rows only.
  std::int64_t count(const std::string& sql, ::tools::db::Params p = {}) {
    return *conn_->query_row(::tools::testing::test_ctx(), sql, p)->get<std::int64_t>("n");
  }

  ::tools::testing::PgDatabase pg_;
  ::tools::testing::RedisDb tokens_, snapshots_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::int64_t admin_ = 0, root_ = 0, plain_ = 0, role_ = 0, group_ = 0;
  std::shared_ptr<repo::users_repo::Repository> users_;
  std::shared_ptr<repo::token_repo::Interface> sessions_;
  std::shared_ptr<uac::Interface> cache_;
  std::shared_ptr<RecordingProducer> producer_ = std::make_shared<RecordingProducer>();
  std::shared_ptr<::tools::platform::Executor> after_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<module_api::users_groups::Handler> module_;
  // Declared last and so destroyed first, while the handlers bound into it, and the databases
  // behind them, still exist. Keep it below them.
  std::unique_ptr<testing::Fixture> fx_;
};

// The rules of creating, editing and deleting users, one table of requests and their answers.
TEST_F(UserRoutes, Rules) {
  // Creating the role and deleting it again gives an id that once existed, which the first case
  // expects to be reported as "removed".
  const auto deleted_role =
      *conn_->query_row(::tools::testing::test_ctx(), "INSERT INTO role (name) VALUES ('gone') RETURNING id")
           ->get<std::int64_t>("id");
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "DELETE FROM role WHERE id = ?", {deleted_role}));
  // Three faults at once: the user name of admin, the e-mail of root and the deleted role. The
  // answer has to list all three, not stop at the first.
  auto taken = new_user("admin");
  taken["email"] = "root@example.org";
  taken["role_id"] = deleted_role;
  // Valid except that it asks for the super flag. The same body is sent again further down by root
  // and accepted, so the refusal in the table depends on the caller, and the refused attempt
  // cannot have taken the name.
  auto super = new_user("newsuper");
  super["super_user"] = true;
  auto short_pw = new_user("x1");
  short_pw["password"] = "abc";
  auto bad_name = new_user("bad name");
  // The derived address would contain the space of the name and could add a finding of its own. A
  // plain address leaves the user name as the single error.
  bad_name["email"] = "bad@example.org";
  const auto a = std::to_string(admin_), r = std::to_string(root_);
  // One id here and 250 from the loop, 2 to 251, make 251 ids, the count that the bulk delete case
  // expects to be refused with "max".
  std::string many_ids = "/api/v1/user?ids=1";
  for (int i = 2; i <= 251; ++i) many_ids += "&ids=" + std::to_string(i);

  // One request and the refusal expected for it. An empty errors list leaves the errors part of
  // the answer unchecked, and a null body means that no body is sent.
  struct Case {
    const char* what;
    std::string method, path, caller;
    json body;
    int status;
    std::vector<std::pair<std::string, std::string>> errors;  // field -> key
    std::string message;
  };
  // Each entry must be refused without changing anything, so the entries do not depend on their
  // order and a new one can go anywhere. A case that succeeds belongs after the loop, because the
  // checks there expect an unchanged user count and no events. The bulk delete naming the caller
  // also lists plain_, who must survive: one forbidden id refuses the whole request.
  const std::vector<Case> cases = {
      {"findings gathered in one answer",
       "POST",
       "/api/v1/user",
       as_admin(),
       taken,
       400,
       {{"username", "exists"}, {"email", "exists"}, {"role_id", "removed"}},
       ""},
      {"no users right", "POST", "/api/v1/user", as_plain(), new_user("n1"), 403, {}, ""},
      {"super-user flag from a non-super user", "POST", "/api/v1/user", as_admin(), super, 403, {}, ""},
      {"short password", "POST", "/api/v1/user", as_admin(), short_pw, 400, {{"password", "min"}}, "validation error"},
      {"user-name rule",
       "POST",
       "/api/v1/user",
       as_admin(),
       bad_name,
       400,
       {{"username", "username-custom"}},
       "validation error"},
      {"edit of a super user by a non-super user",
       "PUT",
       "/api/v1/user/" + r,
       as_admin(),
       new_user("root"),
       403,
       {},
       ""},
      {"edit without the right, own record",
       "PUT",
       "/api/v1/user/" + std::to_string(plain_),
       as_plain(),
       new_user("plain"),
       403,
       {},
       ""},
      {"edit of nobody", "PUT", "/api/v1/user/99999", as_admin(), new_user("zz"), 404, {}, "user not found"},
      {"delete oneself", "DELETE", "/api/v1/user/" + a, as_admin(), {}, 403, {}, ""},
      {"delete a super user as non-super", "DELETE", "/api/v1/user/" + r, as_admin(), {}, 403, {}, ""},
      {"delete nobody", "DELETE", "/api/v1/user/99999", as_admin(), {}, 404, {}, "user not found"},
      {"bulk delete naming the caller",
       "DELETE",
       "/api/v1/user?ids=" + std::to_string(plain_) + "&ids=" + a,
       as_admin(),
       {},
       403,
       {},
       ""},
      {"bulk delete of none", "DELETE", "/api/v1/user", as_admin(), {}, 400, {{"ids", "required"}}, "validation error"},
      {"user name change without the right",
       "PUT",
       "/api/v1/user/me",
       as_plain(),
       {{"username", "other"}, {"first_name", "F"}, {"last_name", "L"}, {"email", "plain@example.org"}},
       403,
       {},
       "cannot change username"},
      {"e-mail of another user",
       "PUT",
       "/api/v1/user/me",
       as_plain(),
       {{"username", "plain"}, {"first_name", "F"}, {"last_name", "L"}, {"email", "root@example.org"}},
       400,
       {{"email", "exists"}},
       "email already exist"},
      {"wrong old password",
       "POST",
       "/api/v1/user/change-password",
       as_plain(),
       {{"old_password", "nope"}, {"new_password", "secret9"}},
       400,
       {{"old_password", "wrong-password"}},
       "incorrect password"},
      {"short new password",
       "POST",
       "/api/v1/user/change-password",
       as_plain(),
       {{"old_password", "secret3"}, {"new_password", "abc"}},
       400,
       {{"new_password", "min"}},
       "validation error"},
      {"list limit 0", "GET", "/api/v1/user?limit=0", as_plain(), {}, 400, {{"limit", "min"}}, "validation error"},
      {"list limit 251", "GET", "/api/v1/user?limit=251", as_plain(), {}, 400, {{"limit", "max"}}, "validation error"},
      {"list lower-case direction",
       "GET",
       "/api/v1/user?order_direction=asc",
       as_plain(),
       {},
       400,
       {{"order_direction", "oneof"}},
       "validation error"},
      {"list order by a hidden column",
       "GET",
       "/api/v1/user?order_by=password_hash",
       as_plain(),
       {},
       400,
       {{"order_by", "oneof"}},
       "validation error"},
      {"bulk delete of 251", "DELETE", many_ids, as_admin(), {}, 400, {{"ids", "max"}}, "validation error"},
      {"update-token without the right", "POST", "/api/v1/user/update-token", as_plain(), {}, 403, {}, ""},
  };
  // Taken before the loop, so that it covers the seeded users and nothing the cases might add.
  const auto users_before = count("SELECT count(*) AS n FROM app_users WHERE NOT is_deleted");
  for (const auto& c : cases) {
    // All cases share the same EXPECT lines, so the name of the case has to be attached to a
    // failure to tell which one it was.
    SCOPED_TRACE(c.what);
    auto ans = call(c.method, c.path, c.caller, c.body);
    EXPECT_EQ(ans.status, c.status) << ans.body.dump();
    // A missing message reads as the empty string, so the cases with "" accept an answer without
    // one. value() throws on anything but an object, so a refusal has to carry a JSON object.
    EXPECT_EQ(ans.body.value("message", ""), c.message) << ans.body.dump();
    for (const auto& [field, key] : c.errors) EXPECT_EQ(ans.body["errors"][field]["key"], key) << ans.body.dump();
    if (!c.errors.empty()) {
      // Catches findings that the table does not name. A named one that is missing has already
      // failed on its key, since the look-up above yields null for it.
      EXPECT_EQ(ans.body["errors"].size(), c.errors.size()) << ans.body.dump();
    }
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE NOT is_deleted"), users_before);
  // The count alone would miss an edit that slipped through; an edit would show up here as an
  // event.
  EXPECT_TRUE(producer_->events().empty());

  // a bulk delete ends the sessions of everyone it deletes
  const auto b1 = user("b1", false), b2 = user("b2", false);
  ASSERT_TRUE(sessions_->SetAuthorizedUser(::tools::testing::test_ctx(), b1, "b1", "tok-b1", std::chrono::seconds(60)));
  ASSERT_TRUE(sessions_->SetAuthorizedUser(::tools::testing::test_ctx(), b2, "b2", "tok-b2", std::chrono::seconds(60)));
  // The id 99999 belongs to nobody. A bulk delete passes over it and still answers 200, unlike the
  // single delete, which answers 404.
  EXPECT_EQ(
      call("DELETE", "/api/v1/user?ids=" + std::to_string(b1) + "&ids=" + std::to_string(b2) + "&ids=99999", as_admin())
          .status,
      200);
  // The dereference takes the result of the call, which must have succeeded; the false inside it
  // means that there is no such session.
  EXPECT_FALSE(*sessions_->GetSession(::tools::testing::test_ctx(), "tok-b1"));
  EXPECT_FALSE(*sessions_->GetSession(::tools::testing::test_ctx(), "tok-b2"));
  // One event for each of the two deleted users and none for the unknown id.
  EXPECT_EQ(producer_->events().size(), 2u);

  // allowed: the same name after a rename, a super user by a super user, the user name kept by EditSelf
  EXPECT_EQ(call("POST", "/api/v1/user", as_root(), super).status, 200);
  // The same caller was refused in the table for sending another user name. Repeating the current
  // one is no change, so the right to edit users is not needed.
  auto self =
      call("PUT", "/api/v1/user/me", as_plain(),
           {{"username", "plain"}, {"first_name", "F"}, {"last_name", "Newname"}, {"email", "plain@example.org"}});
  EXPECT_EQ(self.status, 200) << self.body.dump();
  // Lower-case "newname" has to find the stored "Newname", so the search ignores case, and it must
  // match this one user only.
  EXPECT_EQ(call("GET", "/api/v1/user?search=newname", as_plain()).body["total"], 1);
  // The old password still works here, which also shows that the two refused changes in the table
  // left it alone.
  EXPECT_EQ(call("POST", "/api/v1/user/change-password", as_plain(),
                 {{"old_password", "secret3"}, {"new_password", "secret9"}})
                .body,
            json({{"success", true}}));
}

// A password set by an administrator, or changed by the user, ends the sessions opened with the old one;
// an edit that keeps the password keeps them.
TEST_F(UserRoutes, PasswordChangesEndTheUsersSessions) {
  const auto id = user("dora", false, "secret4");
  const std::string path = "/api/v1/user/" + std::to_string(id);
  // Planted directly in the store, as if the user had logged in. The 60 seconds are meant to
  // outlast the test, so that a vanished session was ended and did not expire.
  ASSERT_TRUE(
      sessions_->SetAuthorizedUser(::tools::testing::test_ctx(), id, "dora", "tok-d1", std::chrono::seconds(60)));
  auto edit = new_user("dora");
  // new_user() fills in a password, so it has to be blanked to say "keep the present one".
  edit["password"] = "";
  ASSERT_EQ(call("PUT", path, as_admin(), edit).status, 200);
  EXPECT_TRUE(sessions_->IsSessionExists(::tools::testing::test_ctx(), "tok-d1", id));
  edit["password"] = "passw0rd2";
  ASSERT_EQ(call("PUT", path, as_admin(), edit).status, 200);
  EXPECT_FALSE(*sessions_->GetSession(::tools::testing::test_ctx(), "tok-d1"));
  // The store can be asked by token and by user name, and both answers must be gone; a name left
  // behind would still count as logged in.
  EXPECT_FALSE(sessions_->IsUserAuthorized(::tools::testing::test_ctx(), "dora"));

  // The first session is gone by now, so the second half needs one of its own.
  ASSERT_TRUE(
      sessions_->SetAuthorizedUser(::tools::testing::test_ctx(), id, "dora", "tok-d2", std::chrono::seconds(60)));
  // The user acts with code 4 alone, so changing one's own password needs no right to edit users.
  // The old password sent is the one the administrator has just set, so success also proves that
  // the edit stored it.
  auto changed = call("POST", "/api/v1/user/change-password", std::to_string(id) + "||4",
                      {{"old_password", "passw0rd2"}, {"new_password", "secret9"}});
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_FALSE(*sessions_->GetSession(::tools::testing::test_ctx(), "tok-d2"))
      << "the request did not come with that session";
}

// Create with a role and groups, edit, read, list, delete: rows, events, snapshots and sessions.
TEST_F(UserRoutes, LifeOfAUser) {
  auto body = new_user("ann");
  body["role_id"] = role_;
  // A list of two numbers becomes a JSON array. Group 99999 does not exist and is dropped without
  // an error, so the answer below holds one group, not two.
  body["groups"] = {group_, 99999};
  auto made = call("POST", "/api/v1/user", as_admin(), body);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const auto id = made.body["row"]["id"].get<std::uint64_t>();
  EXPECT_EQ(made.body["row"]["role_id"], role_);
  ASSERT_EQ(made.body["row"]["groups"].size(), 1u);
  EXPECT_EQ(made.body["row"]["groups"][0]["id"], group_);
  // The hash must not leave the server, not even in the answer to the administrator who set the
  // password.
  EXPECT_FALSE(made.body["row"].contains("password_hash"));
  EXPECT_EQ(made.body["row"]["auth_method"], "api");
  // Compares the whole list: creating a user with a role and a group gives a single event,
  // carrying the id from the answer.
  EXPECT_EQ(producer_->events(), (std::vector<std::pair<std::string, uint64_t>>{{"create", id}}));
  // The prefix is that of a bcrypt hash with cost 10, so this fails both for a password stored as
  // plain text and for a changed cost.
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE id = ? AND password_hash LIKE '$2a$10$%'",
                  {static_cast<std::int64_t>(id)}),
            1);

  // edit: no groups removes the memberships, an empty password keeps the hash, the snapshot goes
  ::app_types::type_module::UserAccessInfo info;
  // Planted by hand, so that its absence after the edit can be put down to the edit.
  ASSERT_TRUE(cache_->Set(::tools::testing::test_ctx(), "manager", id, role_, info));
  const auto hash =
      *conn_
           ->query_row(::tools::testing::test_ctx(), "SELECT password_hash AS h FROM app_users WHERE id = ?",
                       {static_cast<std::int64_t>(id)})
           ->get<std::string>("h");
  // The body names neither role nor groups. An edit replaces the whole record, so leaving them out
  // clears them instead of keeping the old values.
  auto edit = new_user("ann");
  edit["password"] = "";
  edit["last_name"] = "Changed";
  auto edited = call("PUT", "/api/v1/user/" + std::to_string(id), as_admin(), edit);
  ASSERT_EQ(edited.status, 200) << edited.body.dump();
  // Reading with [] gives null for an absent key too, so these two checks hold whether the field
  // is null or left out.
  EXPECT_TRUE(edited.body["row"]["groups"].is_null());
  EXPECT_TRUE(edited.body["row"]["role_id"].is_null());
  EXPECT_EQ(count("SELECT count(*) AS n FROM group_users WHERE users_id = ?", {static_cast<std::int64_t>(id)}), 0);
  EXPECT_EQ(*conn_
                 ->query_row(::tools::testing::test_ctx(), "SELECT password_hash AS h FROM app_users WHERE id = ?",
                             {static_cast<std::int64_t>(id)})
                 ->get<std::string>("h"),
            hash);
  // Read right after the answer, without waiting, so the eviction has to be finished before the
  // answer goes out.
  EXPECT_FALSE(cache_->Get(::tools::testing::test_ctx(), "manager", id));

  auto got = call("GET", "/api/v1/user/" + std::to_string(id), as_plain());
  EXPECT_EQ(got.body["row"]["last_name"], "Changed");
  // Reading a user without groups gives an empty array, where the edit above answered null.
  // Clients meet both forms, and the test pins both.
  EXPECT_EQ(got.body["row"]["groups"], json::array());
  auto list = call("GET", "/api/v1/user", as_plain());
  // The three seeded users and ann.
  EXPECT_EQ(list.body["total"], 4);
  EXPECT_EQ(list.body["rows"][0]["username"], "ann");  // newest first

  // delete a logged-in user: the session ends, the row stays marked
  ASSERT_TRUE(
      sessions_->SetAuthorizedUser(::tools::testing::test_ctx(), id, "ann", "tok-ann", std::chrono::seconds(60)));
  ASSERT_EQ(call("DELETE", "/api/v1/user/" + std::to_string(id), as_admin()).status, 200);
  EXPECT_FALSE(*sessions_->GetSession(::tools::testing::test_ctx(), "tok-ann"));
  EXPECT_FALSE(sessions_->IsUserAuthorized(::tools::testing::test_ctx(), "ann"));
  // The row is marked and not removed, so it can still be counted here while the route below
  // answers 404.
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE id = ? AND is_deleted", {static_cast<std::int64_t>(id)}),
            1);
  // Since the row stays, a delete is published as an "update" of it, not as a "delete".
  EXPECT_EQ(producer_->events().back(), (std::pair<std::string, uint64_t>{"update", id}));
  EXPECT_EQ(call("GET", "/api/v1/user/" + std::to_string(id), as_plain()).status, 404);

  // module look-ups: living users only, bare arrays, the module token required
  ::tools::http_client::Headers module{{"Module-Token", "module-secret"}, {"Module-Name", "dashboard"}};
  // One deleted and one living user: of the two ids, only admin may come back.
  auto ids = "?ids=" + std::to_string(id) + "&ids=" + std::to_string(admin_);
  // No caller and no module headers, so the request is refused before any look-up.
  EXPECT_EQ(call("GET", "/api/module/v1/user" + ids, "").status, 401);
  auto mod = call("GET", "/api/module/v1/user" + ids, "", {}, module);
  ASSERT_EQ(mod.status, 200);
  ASSERT_TRUE(mod.body.is_array());
  ASSERT_EQ(mod.body.size(), 1u);
  EXPECT_EQ(mod.body[0]["username"], "admin");
  EXPECT_TRUE(mod.body[0]["groups"].is_null());
  // Without ids the answer is an empty array, neither an error nor the full list.
  EXPECT_EQ(call("GET", "/api/module/v1/user", "", {}, module).body, json::array());
  auto groups = call("GET", "/api/module/v1/group?ids=" + std::to_string(group_) + "&ids=99999", "", {}, module);
  ASSERT_EQ(groups.body.size(), 1u);
  EXPECT_EQ(groups.body[0]["name"], "g");
  EXPECT_TRUE(groups.body[0]["owner"].is_null());
  // contains() looks at the key itself, so a "users" field would fail here even if it were null.
  EXPECT_FALSE(groups.body[0].contains("users"));
}

// A broken producer: every write answers 500 and stores nothing.
TEST_F(UserRoutes, BrokenProducerStoresNothing) {
  // Set after SetUp and before the first request. The seeded rows do not pass through the
  // producer, so they are there either way.
  producer_->broken = true;
  const auto before = count("SELECT count(*) AS n FROM app_users WHERE NOT is_deleted");
  const auto p = std::to_string(plain_);
  // Carries a new user name and a new first name, so an edit that got through would show in the
  // row checked at the end.
  auto edit = new_user("plain2");
  EXPECT_EQ(call("POST", "/api/v1/user", as_admin(), new_user("nobody")).status, 500);
  EXPECT_EQ(call("PUT", "/api/v1/user/" + p, as_admin(), edit).status, 500);
  EXPECT_EQ(call("DELETE", "/api/v1/user/" + p, as_admin()).status, 500);
  EXPECT_EQ(call("DELETE", "/api/v1/user?ids=" + p, as_admin()).status, 500);
  EXPECT_EQ(call("POST", "/api/v1/user/update-token", as_admin()).status, 500);
  EXPECT_EQ(call("PUT", "/api/v1/user/me", as_plain(),
                 {{"username", "plain"}, {"first_name", "X"}, {"last_name", "L"}, {"email", "plain@example.org"}})
                .status,
            500);
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE NOT is_deleted"), before);
  // An edit by id would leave "plain2" and "Ann" in this row, and an edit through the me route the
  // first name "X". Finding exactly one row with the seeded names rules out both.
  EXPECT_EQ(
      count("SELECT count(*) AS n FROM app_users WHERE username = 'plain' AND first_name = 'F' AND token IS NULL"), 1);
  EXPECT_TRUE(producer_->events().empty());
}

// Each new API token replaces the previous one; the column holds only the digest.
TEST_F(UserRoutes, UpdateTokenStoresOnlyTheDigest) {
  auto first = call("POST", "/api/v1/user/update-token", as_admin());
  ASSERT_EQ(first.status, 200) << first.body.dump();
  auto second = call("POST", "/api/v1/user/update-token", as_admin());
  const auto t1 = first.body["token"].get<std::string>(), t2 = second.body["token"].get<std::string>();
  // The text form of a UUID: 32 hex digits and 4 hyphens. The version digit opens the third group,
  // so its index is 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(t1.size(), 36u);
  EXPECT_EQ(t1[14], '4');  // version 4
  EXPECT_NE(t1, t2);
  auto stored = *conn_->query_row(::tools::testing::test_ctx(), "SELECT token FROM app_users WHERE id = ?", {admin_})
                     ->get<std::string>("token");
  // Computed with the repository's own function from the token in the answer, which is the only
  // place where the plain token appears.
  EXPECT_EQ(stored, repo::users_repo::ApiTokenDigest(t2));
  EXPECT_NE(stored, t2);
  // Looks for the first token both as digest and as plain text; neither may be left, so only the
  // latest token can still match.
  EXPECT_EQ(count("SELECT count(*) AS n FROM app_users WHERE token = ? OR token = ?",
                  {repo::users_repo::ApiTokenDigest(t1), t1}),
            0);
}

}  // namespace
}  // namespace manager::api::http::client_api::user
