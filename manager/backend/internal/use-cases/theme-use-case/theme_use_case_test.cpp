#include "manager/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::use_cases::theme_use_case {
namespace {

namespace fs = std::filesystem;
namespace fsr = repository::file_system_repo;
namespace tr = repository::theme_repo;
namespace se = ::tools::server_errors;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The theme store with AddFont failing on demand: a transaction that breaks after the folder is written.
class FailingFonts final : public tr::Repository {
 public:
  explicit FailingFonts(std::shared_ptr<tr::Repository> r) : r_(std::move(r)) {}
  std::atomic<bool> fail{false};
  Result<std::uint64_t> AddFont(const Ctx& c, std::uint64_t id, models::ThemeFont f) override {
    if (fail) return std::unexpected(::tools::platform::Error("add font refused"));
    return r_->AddFont(c, id, std::move(f));
  }
  Result<std::uint64_t> CreateTheme(const Ctx& c, const models::Theme& t) override { return r_->CreateTheme(c, t); }
  Result<std::vector<models::Theme>> Delete(const Ctx& c, const std::vector<std::uint64_t>& ids) override {
    return r_->Delete(c, ids);
  }
  Status DropSelectedTheme(const Ctx& c) override { return r_->DropSelectedTheme(c); }
  Result<std::vector<models::ThemeFont>> GetAssociatedFonts(const Ctx& c, std::uint64_t id) override {
    return r_->GetAssociatedFonts(c, id);
  }
  Result<tr::FoundTheme> GetSelectedTheme(const Ctx& c) override { return r_->GetSelectedTheme(c); }
  Result<tr::FoundTheme> GetTheme(const Ctx& c, std::uint64_t id) override { return r_->GetTheme(c, id); }
  Result<tr::FoundTheme> GetThemeForUpdate(const Ctx& c, std::uint64_t id) override {
    return r_->GetThemeForUpdate(c, id);
  }
  Result<tr::ListViewPage> ListView(const Ctx& c, const tr::QueryListViewParams& p) override {
    return r_->ListView(c, p);
  }
  Status RemoveFonts(const Ctx& c, std::uint64_t id) override { return r_->RemoveFonts(c, id); }
  Status SaveAsSelectedTheme(const Ctx& c, std::uint64_t id) override { return r_->SaveAsSelectedTheme(c, id); }
  Result<bool> ThemeNameAlreadyExists(const Ctx& c, std::uint64_t id, const std::string& n) override {
    return r_->ThemeNameAlreadyExists(c, id, n);
  }
  Status UpdateTheme(const Ctx& c, const models::Theme& t) override { return r_->UpdateTheme(c, t); }

 private:
  std::shared_ptr<tr::Repository> r_;
};

class ThemeUseCase : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = ::manager::internal::migrations::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    auto clock = std::make_shared<::tools::platform::SystemClock>();
    auto storage = fsr::NewFileStorageRepo(root(), {.info = [](const std::string&) {}}, clock);
    ASSERT_TRUE(storage) << storage.error().what();
    storage_ = *storage;
    auto tmp = fsr::NewFileSystemRepo(dir_.path().string() + "/tmp", timers_,
                                      {.error = [](const std::string&) {}, .line = [](const std::string&) {}}, clock);
    ASSERT_TRUE(tmp) << tmp.error().what();
    tmp_ = *tmp;
    repo_ = std::make_shared<FailingFonts>(tr::NewRepo(::db_connector::tx::NewDBExtractor(pg_.pool())));
    uc_ = make({});
  }

  std::shared_ptr<Interface> make(Settings s) {
    return NewUseCase({.injector = ::db_connector::tx::NewDBInjector(pg_.pool()),
                       .repo = repo_,
                       .tmp = tmp_,
                       .storage = storage_,
                       .after_answer = after_,
                       .log_error =
                           [this](const std::string& l) {
                             std::lock_guard g(m_);
                             errors_.push_back(l);
                           }},
                      s);
  }

  std::string root() { return dir_.path().string() + "/storage"; }
  std::set<std::string> theme_folders() {
    std::set<std::string> out;
    if (!fs::exists(root() + "/themes")) return out;
    for (auto& e : fs::directory_iterator(root() + "/themes")) out.insert("themes/" + e.path().filename().string());
    return out;
  }
  std::int64_t count(const std::string& sql) {
    return *conn_->query_row(::tools::testing::test_ctx(), sql)->get<std::int64_t>("n");
  }

  std::string upload(const std::string& bytes, Interface* uc = nullptr) {
    auto r = (uc ? uc : uc_.get())->UploadFile(ctx_, [&](int fd) {
      ::tools::fsutil::File f(fd);
      const int e = f.write_all(bytes) ? 0 : errno;
      f.release();
      return e;
    });
    EXPECT_TRUE(r) << r.error().what();
    return r ? r->RelativePath : "";
  }

  Theme sample(const std::string& name) {
    Theme t;
    t.Name = name;
    t.Javascript = "console.log(1)";
    t.Icon = StorageFile{"favicon.png", upload("PNG-ICON")};
    t.Logo = StorageFile{"logo.svg", upload("<svg/>")};
    t.Fonts = {{0, {"a.woff", upload("font-a")}}, {0, {"b.ttf", upload("font-b")}}};
    return t;
  }

  std::shared_ptr<::tools::user_context::UserAccessInfo> info_ = [] {
    auto i = std::make_shared<::tools::user_context::UserAccessInfo>();
    i->is_super_user = true;
    return i;
  }();
  ::tools::testing::TempDir dir_;
  ::tools::testing::PgDatabase pg_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  ::tools::platform::TimerService timers_;
  std::shared_ptr<::tools::platform::Executor> after_ =
      std::make_shared<::tools::platform::Executor>(::tools::platform::Executor::Options{.name = "after-answer"});
  std::shared_ptr<fsr::FileStorageRepo> storage_;
  std::shared_ptr<fsr::TmpFileRepo> tmp_;
  std::shared_ptr<FailingFonts> repo_;
  std::shared_ptr<Interface> uc_;
  UserContext ctx_ = UserContext::New(::tools::testing::test_ctx());
  std::mutex m_;
  std::vector<std::string> errors_;
};

TEST_F(ThemeUseCase, CreateWritesExactlyThePackageAndRecordsItsPaths) {
  auto id = uc_->Create(ctx_, sample("blue"));
  ASSERT_TRUE(id) << id.error().what();
  auto t = uc_->Get(ctx_, *id);
  ASSERT_TRUE(t) << t.error().what();
  const std::string dir = t->StorageDirPath;
  EXPECT_TRUE(dir.size() == 7 + 19 && dir.starts_with("themes/")) << dir;
  EXPECT_EQ(files_under(root() + "/" + dir), (std::set<std::string>{"styles.css", "script.js", "favicon.png",
                                                                    "logo.svg", "fonts/a.woff", "fonts/b.ttf"}));
  EXPECT_EQ(read(root() + "/" + dir + "/styles.css"), "");
  EXPECT_EQ(read(root() + "/" + dir + "/fonts/b.ttf"), "font-b");
  EXPECT_EQ(t->CSSFile.Path, dir + "/styles.css");
  EXPECT_EQ(t->JavascriptFile.Path, dir + "/script.js");
  ASSERT_TRUE(t->Icon && t->Logo);
  EXPECT_EQ(t->Icon->Name, "favicon.png");
  EXPECT_EQ(t->Icon->Path, dir + "/favicon.png");
  ASSERT_EQ(t->Fonts.size(), 2u);
  EXPECT_EQ(t->Fonts[0].FontFile.Path, dir + "/fonts/a.woff");

  auto again = uc_->Create(ctx_, sample("blue"));
  ASSERT_FALSE(again);
  const auto* e = again.error().find<se::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_EQ(e->Title, "already exists");
  EXPECT_EQ(e->Errors["name"]["key"], "exists");
  EXPECT_EQ(theme_folders().size(), 1u);
}

TEST_F(ThemeUseCase, UpdateKeepsStoredFilesRenamesFontsAndDropsWhatIsNotSent) {
  auto id = *uc_->Create(ctx_, sample("blue"));
  auto before = *uc_->Get(ctx_, id);
  Theme next = before;  // own name: the check passes
  next.CSS = "body{}";
  next.Logo.reset();
  next.Fonts = {{0, {"renamed.woff", before.Fonts[0].FontFile.Path}}};
  ASSERT_TRUE(uc_->Update(ctx_, id, next));
  auto after = *uc_->Get(ctx_, id);
  ASSERT_NE(after.StorageDirPath, before.StorageDirPath);
  EXPECT_FALSE(fs::exists(root() + "/" + before.StorageDirPath));
  EXPECT_EQ(theme_folders(), std::set<std::string>{after.StorageDirPath});
  EXPECT_EQ(files_under(root() + "/" + after.StorageDirPath),
            (std::set<std::string>{"styles.css", "script.js", "favicon.png", "fonts/renamed.woff"}));
  EXPECT_EQ(read(root() + "/" + after.Icon->Path), "PNG-ICON");
  EXPECT_EQ(read(root() + "/" + after.StorageDirPath + "/fonts/renamed.woff"), "font-a");
  EXPECT_EQ(read(root() + "/" + after.CSSFile.Path), "body{}");
  EXPECT_FALSE(after.Logo);

  auto missing = uc_->Update(ctx_, 999, sample("other"));
  ASSERT_FALSE(missing);
  const auto* e = missing.error().find<se::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->HttpCode, 404);
  EXPECT_EQ(e->Message, "theme with provided id not found");
  EXPECT_EQ(theme_folders(), std::set<std::string>{after.StorageDirPath});
}

TEST_F(ThemeUseCase, FailedTransactionsRemoveTheirNewFolder) {
  auto id = *uc_->Create(ctx_, sample("blue"));
  const auto folders = theme_folders();
  repo_->fail = true;
  EXPECT_FALSE(uc_->Create(ctx_, sample("green")));
  auto up = uc_->Get(ctx_, id);
  EXPECT_FALSE(uc_->Update(ctx_, id, *up));
  EXPECT_EQ(theme_folders(), folders);  // the old folder stays with its row
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme"), 1);
}

TEST_F(ThemeUseCase, ConcurrentUpdatesOfOneThemeLeaveOneFolderNamedByTheRow) {
  Theme plain;
  plain.Name = "blue";
  auto id = *uc_->Create(ctx_, plain);
  auto base = *uc_->Get(ctx_, id);
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        Theme t = base;
        t.CSS = "v" + std::to_string(i);
        if (!uc_->Update(ctx_, id, t)) ++failed;
      });
    }
  }
  EXPECT_EQ(failed, 0);
  auto now = *uc_->Get(ctx_, id);
  EXPECT_EQ(theme_folders(), std::set<std::string>{now.StorageDirPath});
  std::lock_guard g(m_);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(ThemeUseCase, ClientNamesMustBePlainAndDistinctEntries) {
  struct Case {
    const char* what;
    std::function<void(Theme&)> edit;
  };
  const std::vector<Case> cases = {
      {"font climbing onto styles.css", [](Theme& t) { t.Fonts[0].FontFile.Name = "../styles.css"; }},
      {"icon named script.js", [](Theme& t) { t.Icon->Name = "script.js"; }},
      {"logo named like the icon", [](Theme& t) { t.Logo->Name = "favicon.png"; }},
      {"font with a folder", [](Theme& t) { t.Fonts[0].FontFile.Name = "x/a.woff"; }},
      {"two fonts of one name", [](Theme& t) { t.Fonts[1].FontFile.Name = "a.woff"; }},
      {"dot name", [](Theme& t) { t.Icon->Name = ".."; }},
      {"empty font name", [](Theme& t) { t.Fonts[0].FontFile.Name = ""; }},
  };
  for (const auto& c : cases) {
    Theme t = sample("named");
    c.edit(t);
    auto r = uc_->Create(ctx_, t);
    ASSERT_FALSE(r) << c.what;
    const auto* e = r.error().find<se::ServiceError>();
    ASSERT_TRUE(e) << c.what << ": " << r.error().what();
    EXPECT_EQ(e->HttpCode, 400) << c.what;
    EXPECT_EQ(e->Type, se::kValidationError) << c.what;
  }
  EXPECT_TRUE(theme_folders().empty());
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme"), 0);
}

TEST_F(ThemeUseCase, CreateAfterTheUploadExpiredWritesNothing) {
  auto short_lived = make({.upload_ttl = 50ms});
  Theme t;
  t.Name = "late";
  t.Icon = StorageFile{"favicon.png", upload("PNG", short_lived.get())};
  const auto path = tmp_->RelativeToAbsolutePath(t.Icon->Path);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(path) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fs::exists(path));
  EXPECT_FALSE(short_lived->Create(ctx_, t));
  EXPECT_EQ(count("SELECT count(*) AS n FROM theme"), 0);
  EXPECT_TRUE(theme_folders().empty());
}

TEST_F(ThemeUseCase, DeleteRemovesFoldersAndTheGlobalFolderWithoutSelection) {
  auto a = *uc_->Create(ctx_, sample("a"));
  auto b = *uc_->Create(ctx_, sample("b"));
  auto kept = uc_->Get(ctx_, b)->StorageDirPath;
  fs::create_directories(root() + "/themes/global");
  ASSERT_TRUE(uc_->Delete(ctx_, {a, 999}));
  EXPECT_EQ(theme_folders(), std::set<std::string>{kept});
  EXPECT_FALSE(uc_->Get(ctx_, a));
  EXPECT_TRUE(uc_->Delete(ctx_, {999}));
  std::lock_guard g(m_);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

}  // namespace
}  // namespace manager::internal::use_cases::theme_use_case
