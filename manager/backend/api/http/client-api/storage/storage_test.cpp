// The storage routes on a running manager: uploads, moves and deletes as a signed-in user and as a module,
// and the read routes with ranges, conditional requests and the static folders.
#include "manager/backend/api/http/client-api/storage/storage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/message/multipart_writer.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"
#include "manager/backend/internal/helpers/password.hpp"

namespace {

namespace fs = std::filesystem;
using ::tools::http::message::MultipartWriter;
using ::tools::platform::Ctx;
using Headers = ::tools::http::message::Headers;

// The same value goes to the manager as a setting in SetUpTestSuite and out as the Module-Token
// header in module(). The two must stay equal, or the module requests would be answered 401 like
// the wrong token in RefusalsAndValidation.
const char* kSecret = "storage-test-module-secret-0123456789";

using ::tools::testing::files_under;

std::string read(const fs::path& p) { return ::tools::testing::slurp(p); }

// An entry name may hold slashes: "assets/a.css" unpacks into a subfolder "assets". A failing
// entry marks the test as failed, but the rest of the archive is still built.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto w = ::tools::zip::Writer::ToMemory();
  for (const auto& [n, b] : entries) EXPECT_TRUE(w->add_bytes(n, b));
  return *w->close();
}

// One manager, with one storage tree and one database, serves the whole suite, so files written by
// a test are still there for the next one. A test therefore makes the folders it needs itself or
// compares with a listing taken beforehand, and should not count on an empty tree.
class StorageRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The callback fills the assets folder that /static falls back to, and returns the settings
    // that point the manager at it and hand it the module secret.
    s_ = new manager::cmd::testing::SharedManager("storage-routes", [](const fs::path& dir) {
      fs::create_directories(dir / "assets/sub");
      std::ofstream(dir / "assets/styles.css") << "assets css";
      std::ofstream(dir / "assets/index.html") << "<html>front</html>";
      return std::map<std::string, std::string>{{"KESTROVANE_CORE_SHARED_SECRET_KEY", kSecret},
                                                {"KESTROVANE_CORE_ASSETS_STATIC_PATH", (dir / "assets").string()}};
    });
  }
  static void TearDownTestSuite() { delete s_; }

  // A user with a password, signed in: the user's id and the bearer header.
  struct User {
    std::uint64_t id = 0;
    Headers headers;
  };
  // The account is written straight into the table with a hashed password, then signed in through
  // the manager, so the bearer token is a real one. The password literal occurs twice and must
  // match, or the sign-in fails.
  static User make_user(const std::string& name) {
    auto conn = s_->db().connect();
    const auto hash = *::manager::internal::helpers::HashPassword("s3cret-pass");
    auto row = conn->query_row(::tools::testing::test_ctx(),
                               "INSERT INTO app_users (username, password_hash, auth_method) VALUES (?, ?, 'api') "
                               "RETURNING id",
                               {name, hash});
    EXPECT_TRUE(row) << (row ? "" : row.error().what());
    User u;
    // If the insert fails, the id stays 0 and the failed expectation above reports it. The
    // function still returns a user, so later checks may fail as a consequence.
    if (row) u.id = static_cast<std::uint64_t>(*row->template get<std::int64_t>("id"));
    auto token = s_->access_token(name, "s3cret-pass");
    EXPECT_TRUE(token) << (token ? "" : token.error().what());
    u.headers.add("Authorization", "Bearer " + (token ? *token : std::string()));
    return u;
  }
  // A share-link visitor of a link the user owns.
  static Headers share_visitor(const User& owner, const std::string& hash) {
    // The hash is stored in the row and sent back as the Shared-Hash header, which ties the
    // request to the link. For an owner with id 7 the access info reads
    // {"has_access_codes":[],"user_id":7,"groups_id":[],"is_super_user":false}. The headers hold
    // neither cookie nor token, so the caller counts as a visitor and not as the owner.
    auto conn = s_->db().connect();
    EXPECT_TRUE(
        conn->exec(::tools::testing::test_ctx(),
                   "INSERT INTO shared (owner_id, module_name, space, source_id, hash, type, password_hash, "
                   "user_access_info) VALUES (?, 'dashboard', 1, 5, ?, 'unlimited', '', ?)",
                   {static_cast<std::int64_t>(owner.id), hash,
                    ::tools::db::Value::bytes(R"({"has_access_codes":[],"user_id":)" + std::to_string(owner.id) +
                                              R"(,"groups_id":[],"is_super_user":false})")}));
    Headers h;
    h.add("Shared-Hash", hash);
    return h;
  }
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body, so a manager that did not
    // start gives one clear message with its output and not a chain of failed requests.
    ASSERT_TRUE(s_->ready()) << s_->output();
    ASSERT_FALSE(s_->admin_cookie().empty()) << s_->login_error();
  }

  static std::string url(const std::string& path) { return s_->url(path); }
  static fs::path storage() { return s_->storage(); }
  // The temporary area lies inside the storage root in this setup. That is why "tmp" is tested as
  // a refused namespace, a refused delete path and a path that /storage must not serve.
  static fs::path tmp() { return s_->storage() / "tmp"; }
  // This is the administrator's session, which acts as a super user: its uploads land directly
  // under the named namespace, without a "users/<id>" prefix. Tests of the ownership rules need
  // make_user instead.
  Headers user() const { return {{"Cookie", s_->admin_cookie()}}; }
  Headers module() const { return {{"Module-Name", "dashboard"}, {"Module-Token", kSecret}}; }

  ::tools::http_client::Response upload(const std::string& name, const std::string& bytes,
                                        std::vector<std::pair<std::string, std::string>> fields, Headers who) {
    MultipartWriter form;
    // The plain fields go before the file part. The client's file name matters only for its
    // extension, since the stored name is made from a time stamp.
    for (const auto& [k, v] : fields) form.field(k, v);
    form.file("file", name, bytes);
    auto r = client_.send_multipart(Ctx(), "POST", url("/storage"), std::move(form), std::move(who));
    // The message after the macro is evaluated only when the check fails, so error() is not asked
    // of a successful result.
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : ::tools::http_client::Response{};
  }
  ::tools::http_client::Response send(const std::string& method, const nlohmann::json& body, Headers who) {
    auto r = client_.send_json(Ctx(), method, url("/storage"), body, std::move(who));
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : ::tools::http_client::Response{};
  }
  ::tools::http_client::Response get(const std::string& path, Headers h = {}, const std::string& method = "GET") {
    ::tools::http_client::Request req;
    req.method = method;
    req.url = url(path);
    req.headers = std::move(h);
    auto r = client_.Do(Ctx(), std::move(req));
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : ::tools::http_client::Response{};
  }

  static manager::cmd::testing::SharedManager* s_;
  ::tools::http_client::Client client_{[] {
    ::tools::http_client::ClientSettings s;
    // With redirects off, a route that answered with a redirect would show its own 3xx status. The
    // checks for 200 and 404 below therefore concern the requested path itself and not a page it
    // leads to.
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    return s;
  }()};
};
// Allocated in SetUpTestSuite and deleted in TearDownTestSuite. It is static because the
// suite-level hooks and the static helpers have no fixture object to reach it through.
manager::cmd::testing::SharedManager* StorageRoutes::s_ = nullptr;

const std::regex kStamp("[0-9]{19}");

TEST_F(StorageRoutes, UploadForms) {
  // An image into "svg": stored under the storage root, read back through the read route.
  auto svg = upload("logo.png", "png bytes", {{"namespace", "svg"}}, user());
  ASSERT_EQ(svg.status, 200) << svg.body;
  auto j = nlohmann::json::parse(svg.body);
  // "row" is relative to the root the file went to, so the same string is looked up under
  // storage() for a lasting upload and under tmp() for a temporary one.
  const std::string row = j["row"];
  // Nineteen digits fit a count of nanoseconds since 1970: it reached 10^18 in 2001 and stays
  // below 10^19 until 2286.
  EXPECT_TRUE(std::regex_match(row, std::regex("svg/[0-9]{19}\\.png"))) << row;
  EXPECT_FALSE(j.contains("zip"));
  EXPECT_EQ(read(storage() / row), "png bytes");
  auto back = get("/storage/" + row);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "png bytes");
  EXPECT_EQ(back.headers.get("Content-Type"), "image/png");

  // A body larger than the server keeps in memory: the part is copied out of the spilled body.
  std::string large;
  // The text is full of line breaks followed by two dashes, the way a multipart delimiter begins.
  // A reader that cut the part there without comparing the whole boundary would store a shortened
  // file. The loop ends at the first size of 3 MiB (3145728 bytes) or more.
  for (int i = 0; large.size() < (std::size_t(3) << 20); ++i) large += std::to_string(i) + "\r\n--";
  auto big = upload("big.svg", large, {{"namespace", "svg"}}, user());
  ASSERT_EQ(big.status, 200) << big.body;
  EXPECT_EQ(read(storage() / nlohmann::json::parse(big.body)["row"].get<std::string>()), large);

  // Temporary, then moved into its lasting place by a module.
  auto t = upload("chart.svg", "<svg/>", {{"namespace", "svg"}, {"temporary", "true"}}, module());
  ASSERT_EQ(t.status, 200) << t.body;
  const std::string trow = nlohmann::json::parse(t.body)["row"];
  EXPECT_TRUE(fs::exists(tmp() / trow));
  auto moved = send("PUT", {{"paths", {trow}}, {"from_tmp", true}, {"namespace", "svg"}}, module());
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The reply maps each source path to its new path. Both are the same here because each is
  // relative to its own root: "svg/<stamp>.svg" in the temporary area becomes "svg/<stamp>.svg" in
  // the storage root.
  EXPECT_EQ(nlohmann::json::parse(moved.body), (nlohmann::json{{"response", {{trow, trow}}}}));
  EXPECT_EQ(read(storage() / trow), "<svg/>");
  EXPECT_FALSE(fs::exists(tmp() / trow));

  // No namespace: the temporary area even without "temporary".
  auto bare = upload("data.bin", "x", {}, user());
  ASSERT_EQ(bare.status, 200);
  const std::string brow = nlohmann::json::parse(bare.body)["row"];
  EXPECT_TRUE(std::regex_match(brow, std::regex("[0-9]{19}\\.bin"))) << brow;
  EXPECT_TRUE(fs::exists(tmp() / brow));

  // A component package, unpacked beside the archive; python's reader agrees with the entries.
  const std::string pack = zip_of({{"index.js", "js"}, {"assets/a.css", "css"}});
  auto comp = upload("pack.zip", pack, {{"namespace", "component"}, {"unzip", "true"}}, module());
  ASSERT_EQ(comp.status, 200) << comp.body;
  auto cj = nlohmann::json::parse(comp.body);
  const std::string folder = cj["row"], archive = cj["zip"];
  EXPECT_TRUE(std::regex_match(folder, std::regex("component/[0-9]{19}"))) << folder;
  EXPECT_TRUE(std::regex_match(archive, std::regex("component/[0-9]{19}\\.zip"))) << archive;
  // The folder and the archive each take their own stamp, so a client cannot derive the archive's
  // name by adding ".zip" to "row" and has to read it from "zip".
  EXPECT_NE(folder + ".zip", archive);
  EXPECT_EQ(files_under(storage() / folder), (std::set<std::string>{"index.js", "assets/a.css"}));
  EXPECT_EQ(read(storage() / archive), pack);

  // Not an archive: 400, only the empty unpack folder stays.
  const auto before = files_under(storage() / "component");
  auto notzip = upload("pack.zip", "plain text", {{"namespace", "component"}, {"unzip", "true"}}, user());
  EXPECT_EQ(notzip.status, 400);
  EXPECT_EQ(nlohmann::json::parse(notzip.body)["message"], "storage Handler Upload saveZip failed") << notzip.body;
  EXPECT_EQ(files_under(storage() / "component"), before);

  // Namespaces leaving the root or naming the manager's own folders: 400, nothing written.
  for (const char* ns : {"../x", "themes/global", "public", "tmp", "csv/../xls"}) {
    auto bad = upload("script.js", "evil", {{"namespace", ns}}, user());
    EXPECT_EQ(bad.status, 400) << ns << " " << bad.body;
    EXPECT_EQ(nlohmann::json::parse(bad.body)["code"], "bad request") << ns;
  }
  EXPECT_FALSE(fs::exists(s_->dir() / "x"));
  // This relies on the test being the first one defined:
  // MovesAndDeletesNeverReachTheManagersOwnFiles later puts files into both folders and leaves
  // them there.
  EXPECT_TRUE(files_under(storage() / "themes").empty());
  EXPECT_TRUE(files_under(storage() / "public").empty());
}

TEST_F(StorageRoutes, RefusalsAndValidation) {
  // Neither a user nor a module.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto r = client_.send(Ctx(), method, url("/storage"), "{}", "application/json",
                          {{"Module-Name", "x"}, {"Module-Token", "wrong"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << method;
    // The code is the number 0 here, while validation and bad-request errors carry a text code, so
    // a client has to accept both kinds.
    EXPECT_EQ(nlohmann::json::parse(r->body), (nlohmann::json{{"message", "Unauthorized"}, {"code", 0}})) << method;
  }
  MultipartWriter no_file;
  no_file.field("namespace", "svg");
  auto missing = client_.send_multipart(Ctx(), "POST", url("/storage"), std::move(no_file), user());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  auto mj = nlohmann::json::parse(missing->body);
  EXPECT_EQ(mj["code"], "validation error");
  EXPECT_EQ(mj["title"], "Validation request error");
  // Errors are keyed by the name used on the wire, "file", and not by the member or label in
  // RequestBody. The condition is empty because "required" takes no parameter.
  EXPECT_EQ(mj["errors"], (nlohmann::json{{"file", {{"key", "required"}, {"condition", ""}}}})) << missing->body;

  // One field is absent and the other is an empty string. Both break "required", and both are
  // reported in one answer, so checking does not stop at the first bad field.
  auto move = send("PUT", {{"from_tmp", true}, {"namespace", ""}}, user());
  EXPECT_EQ(move.status, 400);
  EXPECT_EQ(nlohmann::json::parse(move.body)["errors"],
            (nlohmann::json{{"paths", {{"key", "required"}, {"condition", ""}}},
                            {"namespace", {{"key", "required"}, {"condition", ""}}}}))
      << move.body;
  // A number where a list belongs already fails while the JSON is decoded, before the field rules
  // apply, hence a general message and not an entry per field.
  auto garbage = client_.send(Ctx(), "PUT", url("/storage"), "{\"paths\": 5}", "application/json", user());
  ASSERT_TRUE(garbage);
  EXPECT_EQ(nlohmann::json::parse(garbage->body)["message"], "received unexpected data types") << garbage->body;
}

// The callers are the super user and a module, whom the ownership rules do not hold back. What is
// refused here is refused by the reserved areas and the confinement to the root alone.
TEST_F(StorageRoutes, MovesAndDeletesNeverReachTheManagersOwnFiles) {
  fs::create_directories(storage() / "themes/global");
  std::ofstream(storage() / "themes/global/script.js") << "trusted";
  // Opening a stream makes no folder, so "public" has to exist already. If it did not, the file
  // would be missing and the check near the end of this test would fail.
  std::ofstream(storage() / "public/1.1.zip") << "export";
  auto comp =
      upload("pack.zip", zip_of({{"script.js", "evil"}}), {{"namespace", "component"}, {"unzip", "true"}}, user());
  ASSERT_EQ(comp.status, 200);
  const std::string script = nlohmann::json::parse(comp.body)["row"].get<std::string>() + "/script.js";

  struct Case {
    const char* what;
    nlohmann::json body;
  };
  // Each case breaks a rule on one side only, in the source path or in the namespace, and keeps
  // the other side valid, so the refusal can be traced to that side. The path "." is inside the
  // root by its text but cleans to the root itself.
  const Case refused[] = {
      {"into the global theme", {{"paths", {script}}, {"namespace", "themes/global"}}},
      {"out of the exports", {{"paths", {"public/1.1.zip"}}, {"namespace", "svg"}}},
      {"namespace leaving the root", {{"paths", {script}}, {"namespace", "../up"}}},
      {"path leaving the root", {{"paths", {"../../etc/hostname"}}, {"namespace", "svg"}}},
      {"the root itself", {{"paths", {"."}}, {"namespace", "svg"}}},
  };
  for (const auto& c : refused) {
    auto r = send("PUT", c.body, user());
    EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["message"], "storage Handler Move Copy failed") << c.what;
  }
  EXPECT_EQ(read(storage() / "themes/global/script.js"), "trusted");
  // The refused moves must leave their source in place too: removing it before the checks were
  // done would lose the package.
  EXPECT_TRUE(fs::exists(storage() / script));

  // A failed copy leaves the file at the destination as it was.
  fs::create_directories(storage() / "svg");
  std::ofstream(storage() / "svg/keep.png") << "kept";
  // The missing source shares its file name with the existing svg/keep.png, so the move aims at
  // that very file. Clearing the destination before the copy had succeeded would lose it.
  auto failed = send("PUT", {{"paths", {"nowhere/keep.png"}}, {"namespace", "svg"}}, user());
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(read(storage() / "svg/keep.png"), "kept");

  // Deletes: the manager's folders, the root and paths outside are refused and end the list.
  for (const char* p : {"public", "themes", " themes/global ", "", ".", "../storage", "tmp"}) {
    auto r = send("DELETE", {{"paths", {p, "svg/keep.png"}}}, module());
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "") << p;
    EXPECT_TRUE(fs::exists(storage() / "svg/keep.png")) << p;
  }
  EXPECT_TRUE(fs::exists(storage() / "public/1.1.zip"));
  EXPECT_TRUE(fs::exists(storage() / "themes/global/script.js"));
  EXPECT_TRUE(fs::exists(tmp()));
  // A missing path first stops the list; the other order removes the file.
  EXPECT_EQ(send("DELETE", {{"paths", {"svg/missing", "svg/keep.png"}}}, user()).status, 200);
  EXPECT_TRUE(fs::exists(storage() / "svg/keep.png"));
  // The spaces around the path are trimmed, so svg/keep.png is really removed. The missing path
  // behind it ends the list only after that.
  EXPECT_EQ(send("DELETE", {{"paths", {" svg/keep.png ", "svg/missing"}}}, user()).status, 200);
  EXPECT_FALSE(fs::exists(storage() / "svg/keep.png"));
}

TEST_F(StorageRoutes, WritesReachOnlyWhatTheCallerOwns) {
  static const User ann = make_user("storage-ann"), bob = make_user("storage-bob");
  static const Headers visitor = share_visitor(ann, "storage-share-hash");
  const std::string own_folder = "users/" + std::to_string(ann.id);

  // One user's upload lands in that user's folder, whatever namespace it names.
  auto up = upload("pic.png", "ann's", {{"namespace", "svg"}}, ann.headers);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(std::regex_match(nlohmann::json::parse(up.body)["row"].get<std::string>(),
                               std::regex(own_folder + "/svg/[0-9]{19}\\.png")))
      << up.body;
  // Joined to the user's folder, "users/7/../../svg" cleans to "svg": still inside the storage
  // root but outside the user's own folder. The refusal shows that a user is confined to that
  // folder and not merely to the root.
  EXPECT_EQ(upload("pic.png", "x", {{"namespace", "../../svg"}}, ann.headers).status, 400);
  EXPECT_EQ(upload("pic.png", "x", {{"namespace", "svg"}}, visitor).status, 401);

  // The order must match the names array below, which is indexed by these values.
  enum Who { owner, other, share, super_user, service };
  auto headers_of = [&](Who w) -> Headers {
    switch (w) {
      case owner: return ann.headers;
      case other: return bob.headers;
      case share: return visitor;
      case super_user: return user();
      case service: return module();
    }
    return {};
  };
  // The paths every case starts from: a file of ann's, a component package, an SVG picture, and files of the
  // temporary area (ann's own upload, a working file of the manager).
  const std::string ann_file = own_folder + "/img/a.png", package = "component/100", picture = "svg/p.svg";
  const std::string ann_tmp = own_folder + "/t.png", manager_tmp = "4242";
  // Runs before each case because a successful one removes or moves its file. Opening the streams
  // truncates, so the content is again "original <path>" whatever happened before.
  auto reset = [&] {
    for (const auto& p : {ann_file, picture, package + "/index.js"}) {
      fs::create_directories((storage() / p).parent_path());
      std::ofstream(storage() / p) << "original " << p;
    }
    for (const auto& p : {ann_tmp, manager_tmp}) {
      fs::create_directories((tmp() / p).parent_path());
      std::ofstream(tmp() / p) << "original " << p;
    }
    // A move makes no folder: the callers' "grab" folders are there, empty.
    for (const auto& d : {std::string("grab"), "users/" + std::to_string(bob.id), own_folder + "/grab"}) {
      fs::remove_all(storage() / d);
    }
    fs::create_directories(storage() / "grab");
    // Only the shared folder and ann's get a "grab". Bob needs none, since the table expects his
    // moves to be refused before a destination matters.
    fs::create_directories(storage() / own_folder / "grab");
  };
  // In the table a share visitor gets 401, being no accepted caller for these routes, while a
  // signed-in user touching what belongs to others gets 403. The last two rows differ: deleting in
  // the temporary area answers 200 and removes nothing, as with the other reserved areas, so
  // "kept" carries the real result there.
  struct Case {
    Who who;
    std::string method;  // DELETE, PUT (a move into the caller's "grab") or PUT-TMP (the same from the area)
    std::string path;
    int status;
    bool kept;  // the path is still there, as it was
  };
  // clang-format off
  const std::vector<Case> cases = {
      {owner, "DELETE", ann_file, 200, false}, {other, "DELETE", ann_file, 403, true},
      {share, "DELETE", ann_file, 401, true},  {super_user, "DELETE", ann_file, 200, false},
      {service, "DELETE", ann_file, 200, false},
      {owner, "PUT", ann_file, 200, false},    {other, "PUT", ann_file, 403, true},
      {share, "PUT", ann_file, 401, true},     {super_user, "PUT", ann_file, 200, false},
      {service, "PUT", ann_file, 200, false},
      {owner, "DELETE", package, 403, true},   {other, "DELETE", package, 403, true},
      {share, "DELETE", package, 401, true},   {super_user, "DELETE", package, 200, false},
      {service, "DELETE", package, 200, false},
      {owner, "PUT", package + "/index.js", 403, true}, {other, "PUT", package, 403, true},
      {share, "PUT", package, 401, true},      {super_user, "PUT", package, 200, false},
      {service, "PUT", package, 200, false},
      {owner, "DELETE", picture, 403, true},   {other, "DELETE", picture, 403, true},
      {share, "DELETE", picture, 401, true},   {super_user, "DELETE", picture, 200, false},
      {service, "DELETE", picture, 200, false},
      {owner, "PUT", picture, 403, true},      {other, "PUT", picture, 403, true},
      {share, "PUT", picture, 401, true},      {super_user, "PUT", picture, 200, false},
      {service, "PUT", picture, 200, false},
      // The temporary area: a user moves only the user's own uploads out of it; nobody deletes there.
      {owner, "PUT-TMP", ann_tmp, 200, false}, {other, "PUT-TMP", ann_tmp, 403, true},
      {share, "PUT-TMP", ann_tmp, 401, true},  {super_user, "PUT-TMP", ann_tmp, 200, false},
      {service, "PUT-TMP", ann_tmp, 200, false},
      {owner, "PUT-TMP", manager_tmp, 403, true}, {other, "PUT-TMP", manager_tmp, 403, true},
      {owner, "DELETE", "tmp/" + manager_tmp, 200, true}, {service, "DELETE", "tmp/" + manager_tmp, 200, true},
  };
  // clang-format on
  const char* names[] = {"owner", "other user", "share visitor", "super user", "service"};
  for (const auto& c : cases) {
    reset();
    const std::string what = std::string(names[c.who]) + " " + c.method + " " + c.path;
    const bool from_tmp = c.method == "PUT-TMP";
    // A "PUT-TMP" path is relative to the temporary area, the others to the storage root.
    // "tmp/4242" in the delete rows thus names the same file as "4242" in the move rows.
    const fs::path target = (from_tmp ? tmp() : storage()) / c.path;
    // For a package folder this stays empty and the content comparison is skipped, leaving only
    // the check that the folder exists.
    const std::string before = fs::is_regular_file(target) ? read(target) : "";
    ::tools::http_client::Response r;
    if (c.method == "DELETE") {
      r = send("DELETE", {{"paths", {c.path}}}, headers_of(c.who));
    } else {
      r = send("PUT", {{"paths", {c.path}}, {"from_tmp", from_tmp}, {"namespace", "grab"}}, headers_of(c.who));
    }
    EXPECT_EQ(r.status, c.status) << what << " " << r.body;
    EXPECT_EQ(fs::exists(target), c.kept) << what;
    if (c.kept && !before.empty()) {
      EXPECT_EQ(read(target), before) << what;
    }
    if (c.method != "DELETE" && r.status == 200) {
      // Moved, not lost: into the caller's own "grab" (a user's lies in the user's folder).
      const std::string ns = c.who == owner ? own_folder + "/grab" : "grab";
      // A move keeps only the last part of the path: "users/7/img/a.png" becomes "<ns>/a.png", and
      // the folder "component/100" becomes "<ns>/100".
      const std::string moved = ns + "/" + fs::path(c.path).filename().string();
      EXPECT_EQ(nlohmann::json::parse(r.body)["response"][c.path], moved) << what;
      EXPECT_TRUE(fs::exists(storage() / moved)) << what;
    }
  }
  // What another user can write never reaches ann's folder.
  reset();
  EXPECT_EQ(send("PUT", {{"paths", {ann_file}}, {"namespace", own_folder + "/img"}}, bob.headers).status, 403);
  // Naming ann's folder does not lead there. With bob as 8 and ann as 7 the namespace becomes
  // "users/8/users/7/img", so the upload succeeds but inside bob's folder.
  auto theirs = upload("a.png", "bob's", {{"namespace", own_folder + "/img"}}, bob.headers);
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_TRUE(
      nlohmann::json::parse(theirs.body)["row"].get<std::string>().starts_with("users/" + std::to_string(bob.id) + "/"))
      << theirs.body;
  EXPECT_EQ(read(storage() / ann_file), "original " + ann_file);
}

TEST_F(StorageRoutes, MoveOntoItselfKeepsTheFile) {
  // A file and a package folder moved into the folder they lie in: nothing changes.
  fs::create_directories(storage() / "component/200");
  std::ofstream(storage() / "component/200/index.js") << "code";
  fs::create_directories(storage() / "svg");
  std::ofstream(storage() / "svg/same.svg") << "<svg/>";
  // A move that copied and then removed its source would lose the only copy here. The last pair,
  // "svg//same.svg" into "svg/", names the same place in other words, so the comparison has to use
  // cleaned paths.
  for (const auto& [path, ns] : std::vector<std::pair<std::string, std::string>>{
           {"component/200", "component"}, {"svg/same.svg", "svg"}, {"svg//same.svg", "svg/"}}) {
    auto r = send("PUT", {{"paths", {path}}, {"namespace", ns}}, module());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
  }
  EXPECT_EQ(read(storage() / "component/200/index.js"), "code");
  EXPECT_EQ(read(storage() / "svg/same.svg"), "<svg/>");
  // Source and destination are the same path again, but nothing lies there. Treating equal paths
  // as done without looking for the source would wrongly answer 200.
  EXPECT_EQ(send("PUT", {{"paths", {"svg/none.svg"}}, {"namespace", "svg"}}, module()).status, 400);

  // Onto another folder: replaced whole, never merged into.
  fs::create_directories(storage() / "packs/200");
  std::ofstream(storage() / "packs/200/stale.js") << "stale";
  // The destination is the namespace plus the source's last part, "packs/200", which already
  // exists. Its stale.js has to disappear, or old files would mix with the new package.
  ASSERT_EQ(send("PUT", {{"paths", {"component/200"}}, {"namespace", "packs"}}, module()).status, 200);
  EXPECT_EQ(files_under(storage() / "packs/200"), (std::set<std::string>{"index.js"}));
}

TEST_F(StorageRoutes, ReadRoutes) {
  fs::create_directories(storage() / "exported_data/empty");
  std::string digits;
  // The byte at offset n is the digit n % 10, so the expected body of a range follows from its
  // offsets: 10-14 gives "01234", and the last three bytes, 97 to 99, give "789".
  for (int i = 0; i < 100; ++i) digits += static_cast<char>('0' + i % 10);
  std::ofstream(storage() / "exported_data/d.txt") << digits;
  // The content starts like a PDF but the name has no extension. The generic type expected below
  // shows that the type comes from the name and not from the bytes.
  std::ofstream(storage() / "exported_data/noext") << "%PDF-1.4 rest";

  auto whole = get("/storage/exported_data/d.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, digits);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  const std::string modified(whole.headers.get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get("/storage/exported_data/noext").headers.get("Content-Type"), "application/octet-stream");

  auto head = get("/storage/exported_data/d.txt", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A HEAD answer has no body but still states the length a GET would have, here the 100 digits.
  EXPECT_EQ(head.headers.get("Content-Length"), "100");

  auto one = get("/storage/exported_data/d.txt", {{"Range", "bytes=10-14"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "01234");
  EXPECT_EQ(one.headers.get("Content-Range"), "bytes 10-14/100");
  EXPECT_EQ(get("/storage/exported_data/d.txt", {{"Range", "bytes=-3"}}).body, "789");

  auto two = get("/storage/exported_data/d.txt", {{"Range", "bytes=0-1,98-"}});
  EXPECT_EQ(two.status, 206);
  const std::string ct(two.headers.get("Content-Type"));
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The server picks the boundary, so the test takes it from the header and builds the expected
  // body around it.
  const std::string b = ct.substr(ct.find('=') + 1);
  // The open range "98-" ends at the last byte, 99. Each part repeats its own range and type, and
  // the closing delimiter carries two more dashes. The length checked next counts these headings
  // as well as the four bytes of data.
  EXPECT_EQ(two.body, "--" + b +
                          "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: application/octet-stream\r\n\r\n01" +
                          "\r\n--" + b +
                          "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: application/octet-stream\r\n\r\n89" +
                          "\r\n--" + b + "--\r\n");
  EXPECT_EQ(two.headers.get("Content-Length"), std::to_string(two.body.size()));

  auto beyond = get("/storage/exported_data/d.txt", {{"Range", "bytes=100-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.get("Content-Range"), "bytes */100");

  EXPECT_EQ(get("/storage/exported_data/d.txt", {{"If-Modified-Since", modified}}).status, 304);
  // The file was written after 2001, so the condition "unmodified since" fails and the answer is
  // 412, not the content.
  EXPECT_EQ(get("/storage/exported_data/d.txt", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status,
            412);
  // If-Range: the same version gets its range, an older date the whole file.
  EXPECT_EQ(get("/storage/exported_data/d.txt", {{"Range", "bytes=0-0"}, {"If-Range", modified}}).status, 206);
  EXPECT_EQ(get("/storage/exported_data/d.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}})
                .status,
            200);

  auto listing = get("/storage/exported_data/empty/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, "<pre>\n</pre>\n");
  auto missing = get("/storage/exported_data/none.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // Encoded dots and slashes stay inside the root.
  fs::create_directories(s_->dir() / "secret");
  std::ofstream(s_->dir() / "secret/s.txt") << "secret";
  for (const char* p :
       {"/storage/%2e%2e/secret/s.txt", "/storage/..%2fsecret%2fs.txt", "/storage/%2e%2e%2f%2e%2e%2fetc%2fhostname"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << p;
  }

  // /static: the global theme before the assets, never cached, index.html served as a file.
  auto css = get("/static/styles.css", {{"If-Modified-Since", "Mon, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "assets css");
  EXPECT_EQ(css.headers.get("Cache-Control"), "no-cache, private, max-age=0");
  fs::create_directories(storage() / "themes/global");
  std::ofstream(storage() / "themes/global/styles.css") << "global css";
  // The same address now gives the theme's file without a restart, so the two folders are searched
  // anew on each request. The assets version had to be read before the theme file was written,
  // because the theme hides it from then on.
  css = get("/static/styles.css");
  EXPECT_EQ(css.body, "global css");
  EXPECT_EQ(css.headers.get("Cache-Control"), "no-cache, private, max-age=0");
  auto index = get("/static/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>front</html>");
  auto none = get("/static/nothing.css");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
}

TEST_F(StorageRoutes, UnpackingIsBounded) {
  // Bombs by ratio and by entry count: 400, and neither a folder nor the archive stays.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 10001; ++i) many.emplace_back("f" + std::to_string(i), "");
  // Each archive goes too far in one way: 20 MiB of spaces shrink to very little when compressed,
  // while 10001 empty files hold no content at all and can only be refused for their number.
  const std::pair<const char*, std::string> bombs[] = {
      {"ratio", zip_of({{"index.js", std::string(20u << 20, ' ')}})},
      {"entries", zip_of(many)},
  };
  fs::create_directories(storage() / "component");
  const auto before = files_under(storage() / "component");
  for (const auto& [what, archive] : bombs) {
    auto r = upload("pack.zip", archive, {{"namespace", "component"}, {"unzip", "true"}}, module());
    EXPECT_EQ(r.status, 400) << what << " " << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["message"], "storage Handler Upload saveZip failed") << what;
    EXPECT_EQ(files_under(storage() / "component"), before) << what;
  }
  std::set<std::string> folders;
  // files_under reports files only, so an unpack folder left empty would not show in it. The
  // direct entries of "component" are listed instead, before and after a second round of refused
  // uploads.
  for (const auto& e : fs::directory_iterator(storage() / "component")) folders.insert(e.path().filename());
  for (const auto& [what, archive] : bombs) {
    EXPECT_EQ(upload("pack.zip", archive, {{"namespace", "component"}, {"unzip", "true"}}, module()).status, 400);
  }
  std::set<std::string> still;
  for (const auto& e : fs::directory_iterator(storage() / "component")) still.insert(e.path().filename());
  EXPECT_EQ(still, folders);  // no empty folder, no archive
  // A real 50 MB package still unpacks.
  std::string script;
  // The changing numbers keep the text from shrinking the way a run of spaces does, so a large but
  // ordinary script stays within the limits that stopped the first archive.
  for (std::uint64_t i = 0; script.size() < (50u << 20); ++i) {
    script += "export const v" + std::to_string(i) + " = " + std::to_string(i * 2654435761u % 1000003) + ";\n";
  }
  auto ok = upload("pack.zip", zip_of({{"index.js", script}, {"config.json", "{}"}}),
                   {{"namespace", "component"}, {"unzip", "true"}}, module());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(fs::file_size(storage() / nlohmann::json::parse(ok.body)["row"].get<std::string>() / "index.js"),
            script.size());
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(storage() / "component")) after.insert(e.path().filename());
  EXPECT_EQ(after.size(), folders.size() + 2);  // the package's folder and its archive
}

TEST_F(StorageRoutes, StoredFilesAreNeverServedAsPages) {
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
  auto pic = upload("p.svg", svg, {{"namespace", "svg"}}, module());
  auto page = upload("x.html", "<html><script>alert(1)</script></html>", {{"namespace", "svg"}}, module());
  auto script = upload("x.js", "alert(1)", {{"namespace", "svg"}}, module());
  auto pack = upload("pack.zip", zip_of({{"index.js", "export default 1"}, {"index.html", "<html/>"}}),
                     {{"namespace", "component"}, {"unzip", "true"}}, module());
  // Stopping here on a failed upload matters because row() reads "row" from the body without
  // checking, and an error answer has none.
  for (const auto* r : {&pic, &page, &script, &pack}) ASSERT_EQ(r->status, 200) << r->body;
  auto row = [](const ::tools::http_client::Response& r) {
    return nlohmann::json::parse(r.body)["row"].get<std::string>();
  };
  // The text repeats kStoredFilePolicy from storage.hpp, so a change of the policy there makes
  // this test fail until both are changed.
  const std::string policy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";

  // The disposition is compared as a prefix, so an empty string there makes no demand on the
  // header.
  struct Case {
    std::string path, type, disposition;
  };
  const std::vector<Case> cases = {
      {"/storage/" + row(pic), "image/svg+xml", ""},
      {"/storage/" + row(page), "application/octet-stream", "attachment"},
      {"/storage/" + row(script), "application/octet-stream", "attachment"},  // scripts only in components
      {"/storage/" + row(pack) + "/index.js", "text/javascript; charset=utf-8", ""},
      {"/storage/" + row(pack) + "/index.html", "application/octet-stream", "attachment"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), policy) << c.path;
    EXPECT_TRUE(std::string(r.headers.get("Content-Disposition")).starts_with(c.disposition)) << c.path;
  }
  // The global theme's files likewise; the front end's own page as it is.
  fs::create_directories(storage() / "themes/global");
  std::ofstream(storage() / "themes/global/logo.svg") << svg;
  auto logo = get("/static/logo.svg");
  EXPECT_EQ(logo.headers.get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo.headers.get("Content-Security-Policy"), policy);
  auto front = get("/static/index.html");
  EXPECT_EQ(front.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(front.headers.get("Content-Security-Policy"), "");
  // The front end's page gets no policy, but it is still sent with "nosniff", as stored files are.
  EXPECT_EQ(front.headers.get("X-Content-Type-Options"), "nosniff");

  // The temporary area is not served, neither an upload nor a working file.
  auto t = upload("rows.csv", "secret rows", {{"temporary", "true"}}, module());
  ASSERT_EQ(t.status, 200);
  // The mask keeps the nine permission bits and drops special ones such as the sticky bit. What
  // remains must be read and write for the owner only.
  EXPECT_EQ(fs::status(tmp() / row(t)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The last path has a doubled slash and a step up and back down. It cleans to the first one, so
  // the temporary area has to be recognized after cleaning and not by how the request spells it.
  for (const std::string& p :
       std::vector<std::string>{"/storage/tmp/" + row(t), "/storage/tmp/", "/storage//tmp/../tmp/" + row(t)}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << p;
  }
}

}  // namespace
