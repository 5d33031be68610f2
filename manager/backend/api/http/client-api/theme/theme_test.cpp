// The theme routes on a running manager, as a super user would use them: uploads, then create, read,
// list, update and delete, with the answers' errors.
#include "manager/backend/api/http/client-api/theme/theme.hpp"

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
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/redis_db.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/cmd/tests/shared_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ::tools::http::message::MultipartWriter;
using ::tools::platform::Ctx;
using Headers = ::tools::http::message::Headers;
using Response = ::tools::http_client::Response;

using ::tools::testing::files_under;

std::string read(const fs::path& p) { return ::tools::testing::slurp(p); }

class ThemeRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_ = new manager::cmd::testing::SharedManager("theme-routes"); }
  static void TearDownTestSuite() { delete s_; }
  void SetUp() override {
    ASSERT_TRUE(s_->ready()) << s_->output();
    ASSERT_FALSE(s_->admin_cookie().empty()) << s_->login_error();
  }
  static std::string url(const std::string& path) { return s_->url(path); }
  static fs::path storage() { return s_->storage(); }
  Headers user() const { return {{"Cookie", s_->admin_cookie()}}; }

  std::string upload(const std::string& name, const std::string& bytes) {
    MultipartWriter form;
    form.file("file", name, bytes);
    auto r = client_.send_multipart(Ctx(), "POST", url("/themes/upload"), std::move(form), user());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().what());
    if (!r || r->status != 200) return "";
    return nlohmann::json::parse(r->body)["relative_path"];
  }
  Response send(const std::string& method, const std::string& path, const nlohmann::json& body, Headers who) {
    auto r = client_.send_json(Ctx(), method, url(path), body, std::move(who));
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : Response{};
  }
  Response get(const std::string& path, Headers who) {
    auto r = client_.send(Ctx(), "GET", url(path), "", "", std::move(who));
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : Response{};
  }
  Response del(const std::string& path) {
    auto r = client_.send(Ctx(), "DELETE", url(path), "", "", user());
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : Response{};
  }
  std::uint64_t create(const nlohmann::json& body) {
    auto r = send("POST", "/themes", body, user());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body)["id"].get<std::uint64_t>() : 0;
  }

  static manager::cmd::testing::SharedManager* s_;
  ::tools::http_client::Client client_{[] {
    ::tools::http_client::ClientSettings s;
    s.redirects = ::tools::http_client::RedirectPolicy::none;
    return s;
  }()};
};

manager::cmd::testing::SharedManager* ThemeRoutes::s_ = nullptr;

TEST_F(ThemeRoutes, UploadCreateReadUpdateAndDelete) {
  const nlohmann::json body = {{"name", "  Sea  "},
                               {"description", " calm "},
                               {"css", ""},
                               {"javascript", "go()"},
                               {"icon", {{"name", "favicon.png"}, {"file_path", upload("x.png", "PNG")}}},
                               {"logo", {{"name", "brand.png"}, {"file_path", upload("y.png", "LOGO")}}},
                               {"fonts",
                                {{{"name", "a.woff"}, {"file_path", upload("a.woff", "FA")}},
                                 {{"name", "b.woff"}, {"file_path", upload("b.woff", "FB")}}}}};
  const auto id = create(body);
  ASSERT_NE(id, 0u);

  auto got = get("/themes/" + std::to_string(id), user());
  ASSERT_EQ(got.status, 200) << got.body;
  auto t = nlohmann::json::parse(got.body);
  EXPECT_EQ(t["name"], "Sea");
  EXPECT_EQ(t["description"], "calm");
  const std::string icon_path = t["icon"]["file_path"];
  const std::string folder = icon_path.substr(0, icon_path.rfind('/'));
  EXPECT_TRUE(std::regex_match(folder, std::regex("themes/[0-9]{19}"))) << folder;
  EXPECT_EQ(t["css_path"], folder + "/styles.css");
  EXPECT_EQ(files_under(storage() / folder), (std::set<std::string>{"styles.css", "script.js", "favicon.png",
                                                                    "brand.png", "fonts/a.woff", "fonts/b.woff"}));

  auto taken = send("POST", "/themes", body, user());
  EXPECT_EQ(taken.status, 400) << taken.body;
  auto taken_json = nlohmann::json::parse(taken.body);
  EXPECT_EQ(taken_json["title"], "already exists") << taken.body;
  EXPECT_EQ(taken_json["errors"]["name"]["key"], "exists") << taken.body;

  // Keep the icon by its stored path, rename a font, send no logo.
  nlohmann::json next = body;
  next["name"] = "Sea";
  next["icon"]["file_path"] = icon_path;
  next.erase("logo");
  next["fonts"] = {{{"name", "renamed.woff"}, {"file_path", t["fonts"][0]["file_path"]}}};
  auto put = send("PUT", "/themes/" + std::to_string(id), next, user());
  ASSERT_EQ(put.status, 200) << put.body;
  auto after = nlohmann::json::parse(get("/themes/" + std::to_string(id), user()).body);
  EXPECT_TRUE(after["logo"].is_null());
  const std::string icon2 = after["icon"]["file_path"];
  const std::string folder2 = icon2.substr(0, icon2.rfind('/'));
  EXPECT_FALSE(fs::exists(storage() / folder));
  EXPECT_EQ(files_under(storage() / folder2),
            (std::set<std::string>{"styles.css", "script.js", "favicon.png", "fonts/renamed.woff"}));
  EXPECT_EQ(read(storage() / folder2 / "fonts/renamed.woff"), "FA");

  next["name"] = "Nobody";
  auto missing = send("PUT", "/themes/999", next, user());
  EXPECT_EQ(missing.status, 404) << missing.body;

  auto list = get("/themes?search=Sea", user());
  ASSERT_EQ(list.status, 200) << list.body;
  auto l = nlohmann::json::parse(list.body);
  EXPECT_EQ(l["total"], 1);
  EXPECT_EQ(l["rows"][0]["name"], "Sea");
  EXPECT_EQ(l["rows"][0]["selected_as_global"], false);

  auto other = create({{"name", "Other"}});
  auto gone = del("/themes?ids=" + std::to_string(id) + "&ids=" + std::to_string(other));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(get("/themes/" + std::to_string(id), user()).status, 404);
  EXPECT_EQ(get("/themes/" + std::to_string(other), user()).status, 404);
  EXPECT_FALSE(fs::exists(storage() / folder2));
}

TEST_F(ThemeRoutes, RefusedRequests) {
  for (int i = 0; i < 31; ++i) create({{"name", "page-" + std::to_string(i)}});
  auto page = get("/themes", user());
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(nlohmann::json::parse(page.body)["rows"].size(), 30u);
  EXPECT_GE(nlohmann::json::parse(page.body)["total"].get<int>(), 31);

  struct Case {
    const char* what;
    std::string method, path;
    nlohmann::json body;
    Headers who;
    int status;
  };
  const std::vector<Case> cases = {
      {"limit 251", "GET", "/themes?limit=251", nullptr, user(), 400},
      {"order by owner_id", "GET", "/themes?order_by=owner_id", nullptr, user(), 400},
      {"delete without ids", "DELETE", "/themes", nullptr, user(), 400},
      {"blank name", "POST", "/themes", {{"name", "   "}}, user(), 400},
      {"id 0", "GET", "/themes/0", nullptr, user(), 400},
      {"unknown id", "GET", "/themes/999999", nullptr, user(), 404},
      {"no log-in", "GET", "/themes", nullptr, {}, 401},
      {"no log-in create", "POST", "/themes", {{"name", "x"}}, {}, 401},
      {"font climbing out",
       "POST",
       "/themes",
       {{"name", "climb"}, {"fonts", {{{"name", "../styles.css"}, {"file_path", upload("f", "F")}}}}},
       user(),
       400},
  };
  for (const auto& c : cases) {
    auto r = c.body.is_null() ? client_.send(Ctx(), c.method, url(c.path), "", "", c.who)
                              : client_.send_json(Ctx(), c.method, url(c.path), c.body, c.who);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
  }
}

// A signed-in user who is no super user is refused every theme route but the current theme.
TEST_F(ThemeRoutes, OnlySuperUsers) {
  auto made = send("POST", "/user",
                   {{"username", "plainuser"},
                    {"first_name", "Plain"},
                    {"last_name", "User"},
                    {"email", "plain@example.com"},
                    {"password", "Plain12345"}},
                   user());
  ASSERT_EQ(made.status, 200) << made.body;
  auto login =
      client_.send_json(Ctx(), "POST", url("/auth/api/login"), {{"username", "plainuser"}, {"password", "Plain12345"}});
  ASSERT_TRUE(login && login->status == 200) << (login ? login->body : login.error().what());
  std::smatch m;
  const std::string set_cookie(login->headers.get("Set-Cookie"));
  ASSERT_TRUE(std::regex_search(set_cookie, m, std::regex("token=([^;]+)"))) << set_cookie;
  const Headers plain = {{"Cookie", "token=" + m[1].str()}};
  EXPECT_EQ(get("/themes", plain).status, 403);
  EXPECT_EQ(send("POST", "/themes", {{"name", "mine"}}, plain).status, 403);
  EXPECT_EQ(send("POST", "/themes/reset-global", nullptr, plain).status, 403);
  EXPECT_EQ(get("/themes/current", plain).status, 200);
}

TEST_F(ThemeRoutes, GlobalThemeServedWithoutLogIn) {
  auto current = get("/themes/current", {});
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(current.body, "");

  const auto id = create({{"name", "Global"},
                          {"css", "g{}"},
                          {"icon", {{"name", "favicon.png"}, {"file_path", upload("i.png", "ICON")}}},
                          {"logo", {{"name", "brand.png"}, {"file_path", upload("l.png", "LOGO")}}}});
  EXPECT_EQ(send("POST", "/themes/0/select", nullptr, user()).status, 400);
  EXPECT_EQ(send("POST", "/themes/999999/select", nullptr, user()).status, 200);
  auto sel = send("POST", "/themes/" + std::to_string(id) + "/select", nullptr, user());
  ASSERT_EQ(sel.status, 200) << sel.body;

  current = get("/themes/current", {});
  ASSERT_EQ(current.status, 200);
  EXPECT_EQ(nlohmann::json::parse(current.body)["name"], "Global") << current.body;
  auto logo = get("/static/logo.svg", {});
  EXPECT_EQ(logo.status, 200);
  EXPECT_NE(logo.body.find("data:image/png;base64,"), std::string::npos) << logo.body;
  EXPECT_EQ(get("/static/icon.ico", {}).body, "ICON");
  EXPECT_EQ(get("/static/styles.css", {}).body, "g{}");

  auto reset = send("POST", "/themes/reset-global", nullptr, user());
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(get("/themes/current", {}).body, "");
  EXPECT_FALSE(fs::exists(storage() / "themes/global"));
  EXPECT_EQ(del("/themes?ids=" + std::to_string(id)).status, 200);
}

TEST_F(ThemeRoutes, ExportAndImport) {
  const auto id = create({{"name", "Отчёт; 2024"},
                          {"css", "x{}"},
                          {"icon", {{"name", "site.ico"}, {"file_path", upload("s.ico", "ICO")}}},
                          {"fonts", {{{"name", "a.ttf"}, {"file_path", upload("a.ttf", "FA")}}}}});
  auto ex = send("POST", "/themes/" + std::to_string(id) + "/export", nullptr, user());
  ASSERT_EQ(ex.status, 200) << ex.body;
  EXPECT_EQ(std::string(ex.headers.get("Content-Disposition")),
            "attachment; filename=\"Отчёт; 2024.zip\"; "
            "filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%3B%202024.zip");
  auto reader = ::tools::zip::Reader::FromMemory(ex.body);
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < reader->size(); ++i) names.push_back(reader->entry(i)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"fonts/a.ttf", "script.js", "site.ico", "styles.css"}));

  auto import = [&](const std::string& file_name, const std::string& bytes) {
    MultipartWriter form;
    form.file("file", file_name, bytes);
    auto r = client_.send_multipart(Ctx(), "POST", url("/themes/import"), std::move(form), user());
    EXPECT_TRUE(r);
    return r ? *r : Response{};
  };
  auto capitals = import("theme.ZIP", ex.body);
  EXPECT_EQ(capitals.status, 400);
  EXPECT_NE(capitals.body.find("incorrect file"), std::string::npos) << capitals.body;
  auto im = import("theme.zip", ex.body);
  ASSERT_EQ(im.status, 200) << im.body;
  auto t = nlohmann::json::parse(im.body);
  EXPECT_EQ(t["css"], "x{}");
  EXPECT_EQ(t["icon"]["name"], "site.ico");
  EXPECT_EQ(t["fonts"][0]["name"], "a.ttf");
  // An archive larger than the server keeps in memory is read where the body was spilled.
  {
    std::string font(3u << 20, '\0');
    for (std::size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto w = ::tools::zip::Writer::ToMemory();
    ASSERT_TRUE(w->add_bytes("styles.css", "big{}"));
    ASSERT_TRUE(w->add_bytes("fonts/big.ttf", font));
    auto big = import("big.zip", *w->close());
    ASSERT_EQ(big.status, 200) << big.body;
    EXPECT_EQ(nlohmann::json::parse(big.body)["fonts"][0]["name"], "big.ttf");
  }
  t["name"] = "imported";
  const auto copy = create(t);
  ASSERT_NE(copy, 0u);
  EXPECT_EQ(del("/themes?ids=" + std::to_string(id) + "&ids=" + std::to_string(copy)).status, 200);
}

}  // namespace
